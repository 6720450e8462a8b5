#ifndef KELVARO_ODOMETRY_SENSORS_HEADING_STATE_HPP
#define KELVARO_ODOMETRY_SENSORS_HEADING_STATE_HPP

// Rate-aware measurement variances and the compass-heading input of the
// filter.

#include <memory>

#include <Eigen/Core>

#include "odometry/sync/back_end.hpp"

namespace kelvaro {
namespace odometry {

struct Parameters;

// A sensor that reports more often than `interval` gets a proportionally
// larger variance per update, so the information it adds per second stays
// the same.
class EkfUpdateUncertainty {
public:
    virtual ~EkfUpdateUncertainty();
    // The base variance when t is at least the interval after the previous
    // call (and on the first call), else base * interval / max(1e-5, dt).
    virtual double variance(double t) = 0;
};

std::unique_ptr<EkfUpdateUncertainty> createEkfUpdateUncertainty(double interval, double baseVariance);

class HeadingState {
public:
    struct Result {
        bool valid = false;
        double time = 0.0;
        float heading = 0.0f; // degrees
        double variance = 0.0;
        // After a run of large disagreements: an orientation whose forward
        // axis points along the heading, to be set instead of an update.
        bool resetOrientation = false;
        Eigen::Vector4d orientation = Eigen::Vector4d::Zero(); // (w, x, y, z)
    };

    virtual ~HeadingState();
    // orientation: the filter's orientation at the sample time.
    virtual Result process(const HeadingSample &sample, const Eigen::Vector4d &orientation) = 0;
};

std::unique_ptr<HeadingState> createHeadingState(const Parameters &parameters);

} // namespace odometry
} // namespace kelvaro

#endif
