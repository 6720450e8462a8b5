#ifndef KELVARO_ODOMETRY_SENSORS_VELOCITY_GENERATOR_HPP
#define KELVARO_ODOMETRY_SENSORS_VELOCITY_GENERATOR_HPP

#include <memory>

#include "odometry/sync/back_end.hpp"

namespace kelvaro {
namespace odometry {

struct Parameters;

// Finite-difference velocities from global pose samples, for when no
// velocity sensor exists.
class VelocityGenerator {
public:
    virtual ~VelocityGenerator() = default;
    // Samples not newer than the newest stored one are ignored.
    virtual void addPoseSample(const slam::PoseSample &sample) = 0;
    // Fills an empty velocity slot when the stored samples allow it. A slot
    // that is already filled (a real velocity input) disables generation for
    // good.
    virtual void generate(double time, bool &hasVelocity, VelocitySample &velocity) = 0;
    virtual void setEnabled(int enabled) = 0;
    // A session built or rebuilt generates again, from the positions that
    // come from now on: those held from before a restart may include the
    // very fix that threw the estimate off, and differenced across it they
    // give a velocity of tens of metres per second.
    virtual void setActive(bool active) = 0;
};

std::unique_ptr<VelocityGenerator> createVelocityGenerator(const Parameters &parameters);

} // namespace odometry
} // namespace kelvaro

#endif
