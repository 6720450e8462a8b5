#ifndef KELVARO_ODOMETRY_SESSION_IMU_MOTION_AGREEMENT_HPP
#define KELVARO_ODOMETRY_SESSION_IMU_MOTION_AGREEMENT_HPP

// Whether the motion of an estimate agrees with the accelerometer, for a
// back end whose tracks cannot tell a wrong scale (one camera: a track
// without depth only constrains the direction of a motion). Over the last
// second of outputs, the change of the mean velocity between its two halves
// is compared with the one the accelerometer integrates (turned into the
// world by the output orientations, gravity and bias removed); velocity
// itself cancels out. A scale far from the truth, or an estimate that moves
// while the IMU does not, leaves most of that change unexplained. Used on
// the odometry processing thread only.

#include <cstddef>
#include <deque>

#include <Eigen/Core>

namespace kelvaro {
namespace odometry {

class ImuMotionAgreement {
public:
    // gravity: the magnitude the accelerometer reads at rest (m/s^2).
    explicit ImuMotionAgreement(double gravity);
    void addAccelerometer(const Eigen::Vector3d &accelerometer);
    // One output the back end calls tracking: position, world-to-IMU
    // orientation (w, x, y, z) and accelerometer bias. Returns false while
    // the last seconds' motion disagrees with the accelerometer.
    bool check(double time, const Eigen::Vector3d &position, const Eigen::Vector4d &orientation,
        const Eigen::Vector3d &accelerometerBias);
    void reset();
    // True once enough motion has been compared to judge the scale.
    bool judged() const;

private:
    struct Record {
        double time = 0;
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        // World acceleration over the interval since the previous record.
        Eigen::Vector3d acceleration = Eigen::Vector3d::Zero();
    };
    bool agrees() const;

    double gravity;
    std::deque<Record> records;
    Eigen::Vector3d forceSum = Eigen::Vector3d::Zero();
    std::size_t forceCount = 0;
    double residualSum = 0; // decayed sums of squares
    double imuSum = 0;
    double weightSum = 0;
    double lastJudged = 0; // time of the last judgement
    bool hasJudged = false;
};

} // namespace odometry
} // namespace kelvaro

#endif
