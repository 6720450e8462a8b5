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
//
// A knock (a shock, a glitching sensor: readings far off the last sound one,
// or none at all, for a moment) changes the velocity it integrates to at
// once, and such tracks do not show that for a second or more: until the
// motion since the knock has been judged, the estimate is unconfirmed. The
// knocked readings themselves are compared as the last sound one, as the
// estimators distrust them.

#include <cstddef>
#include <deque>

#include <Eigen/Core>

namespace kelvaro {
namespace odometry {

class ImuMotionAgreement {
public:
    // gravity: the magnitude the accelerometer reads at rest (m/s^2).
    explicit ImuMotionAgreement(double gravity);
    void addAccelerometer(double time, const Eigen::Vector3d &accelerometer);
    // One output the back end calls tracking: position, world-to-IMU
    // orientation (w, x, y, z) and accelerometer bias. Returns false while
    // the last seconds' motion disagrees with the accelerometer, and once
    // when the motion since a knock has been judged and disagrees.
    bool check(double time, const Eigen::Vector3d &position, const Eigen::Vector4d &orientation,
        const Eigen::Vector3d &accelerometerBias);
    void reset();
    // The estimate's world moved as a whole (world to world): the outputs
    // compared so far are carried along, so that the move is not taken for
    // motion the accelerometer does not explain.
    void moveWorld(const Eigen::Matrix3d &rotation, const Eigen::Vector3d &translation);
    // True once enough motion has been compared to judge the scale.
    bool judged() const;
    // From a knock until enough motion since it has been judged, or until
    // tracks that see the scale confirmed it.
    bool knockUnconfirmed() const { return knockPending; }
    void confirmKnock() { knockPending = false; }
    // The last check's false came from the motion since a knock.
    bool knockRejected() const { return knockRejectedLast; }

private:
    struct Record {
        double time = 0;
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        // World acceleration over the interval since the previous record.
        Eigen::Vector3d acceleration = Eigen::Vector3d::Zero();
    };
    bool agrees() const;
    static bool agree(double residual, double imu, double weight);

    double gravity;
    std::deque<Record> records;
    Eigen::Vector3d forceSum = Eigen::Vector3d::Zero();
    std::size_t forceCount = 0;
    double residualSum = 0; // decayed sums of squares
    double imuSum = 0;
    double weightSum = 0;
    double lastJudged = 0; // time of the last judgement
    bool hasJudged = false;
    // The last sound accelerometer reading, and the knock in progress.
    Eigen::Vector3d soundReading = Eigen::Vector3d::Zero();
    double lastReadingTime = 0;
    bool hasSoundReading = false;
    bool knockActive = false;
    double knockStart = 0;
    // The newest knock awaits its verdict; the evidence judged since it
    // (undecayed sums of squares, as above).
    bool knockPending = false;
    bool knockRejectedLast = false;
    double knockResidualSum = 0;
    double knockImuSum = 0;
    double knockWeightSum = 0;
};

} // namespace odometry
} // namespace kelvaro

#endif
