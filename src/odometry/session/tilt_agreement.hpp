#ifndef KELVARO_ODOMETRY_SESSION_TILT_AGREEMENT_HPP
#define KELVARO_ODOMETRY_SESSION_TILT_AGREEMENT_HPP

#include <deque>

#include <Eigen/Core>

namespace kelvaro {
namespace odometry {

// Whether the vertical of the outputs turns only as the gyroscope turns the
// device. A window whose gravity direction is poorly held (its accelerometer
// bias taking up a tilt) can turn as a whole, newest pose and trail alike:
// its tracks still agree, but its world tilts, by degrees within a second,
// and its positions run off. Between two outputs the gyroscope (less the
// output's bias) predicts the newest orientation; the change of tilt beyond
// that prediction, summed over the last second, must not stay large for
// half a second. Yaw is not judged: it is not held by anything the window
// measures. Used on the odometry processing thread only.
class TiltAgreement {
public:
    void addGyroscope(double time, const Eigen::Vector3d &gyroscope);
    // One output: its time, world-to-IMU orientation (w, x, y, z) and
    // gyroscope bias. False once the last second's unexplained change of
    // tilt has been too large for half a second, until it is not.
    bool check(double time, const Eigen::Vector4d &orientation, const Eigen::Vector3d &gyroscopeBias);
    // Forgets the unexplained changes so far (the next output still
    // continues from the last one).
    void restart();
    // Radians: the last second's unexplained change of tilt.
    double unexplainedTilt() const { return sum.norm(); }

private:
    struct Reading {
        double time = 0;
        Eigen::Vector3d rate = Eigen::Vector3d::Zero();
    };
    struct Change {
        double time = 0;
        Eigen::Vector2d tilt = Eigen::Vector2d::Zero(); // world x and y of the correction's rotation vector
    };

    std::deque<Reading> readings;
    std::deque<Change> changes;
    Eigen::Vector2d sum = Eigen::Vector2d::Zero();
    bool hasPrevious = false;
    bool exceeding = false;
    double exceedingSince = 0;
    double previousTime = 0;
    Eigen::Matrix3d previousImuToWorld = Eigen::Matrix3d::Identity();
};

} // namespace odometry
} // namespace kelvaro

#endif
