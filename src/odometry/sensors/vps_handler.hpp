#ifndef KELVARO_ODOMETRY_SENSORS_VPS_HANDLER_HPP
#define KELVARO_ODOMETRY_SENSORS_VPS_HANDLER_HPP

// What a visual positioning handler may do to the back end that owns it.
// This build processes no VPS input, so no handler exists and nothing calls
// these hooks; the EKF session implements them so that the interface stays
// complete and testable.

#include <optional>
#include <vector>

#include <Eigen/Core>

#include "odometry/sync/back_end.hpp"

namespace kelvaro {
namespace tracker {
class Frame;
}
namespace odometry {

struct FrameVisualization;

class VpsHandler {
public:
    // Called on the odometry processing thread with the control's lock held.
    class Callbacks {
    public:
        virtual ~Callbacks() = default;
        // Overwrites the pose of a trail slot (-1 the current pose) and
        // forgets the tracking-quality histories.
        virtual void setPose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation, int slot) = 0;
        // Horizontal direction of an IMU-frame vector against a compass angle.
        virtual void updateDirection(
            double angleDegrees, const Eigen::Vector3d &direction, double variance, int slot, double gateScale) = 0;
        virtual void updateHorizontalSpeed(double speed, double variance) = 0;
        // True when the matches were used.
        virtual bool vpsVisualUpdate(const VpsSample &sample, const std::vector<const tracker::Frame *> &frames,
            FrameVisualization *visualization) = 0;
        // Keeps a frame in the pose trail; with oldestNeeded, frames kept
        // earlier and numbered at most that are released.
        virtual void markKeptFrame(int frameNumber, std::optional<int> oldestNeeded) = 0;
        // An altitude (metres) the barometer may calibrate against.
        virtual void addReferenceAltitude(double time, double altitude, double varianceScale) = 0;
    };

    virtual ~VpsHandler() = default;
};

} // namespace odometry
} // namespace kelvaro

#endif
