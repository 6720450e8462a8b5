#ifndef KELVARO_TESTS_ODOMETRY_SESSION_SESSION_RUN_HPP
#define KELVARO_TESTS_ODOMETRY_SESSION_SESSION_RUN_HPP

// Drives an EKF session directly with a synthetic recording: every IMU sample
// becomes a synchronised sample, and each frame rides on an extra sample at
// the frame's own time with the IMU reading interpolated there.

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "odometry/session/session.hpp"
#include "odometry/sync/back_end.hpp"
#include "odometry/sync/output.hpp"
#include "parameters/parameters.hpp"
#include "support/synthetic_sequence.hpp"

namespace kelvaro {
namespace test {

struct SessionRunRecord {
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    double time = 0;
    int result = 0;
    int status = 0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
    std::size_t poseTrailSize = 0;
    bool hasPointCloud = false;
    // A copy: the output's vector returns to its pool.
    std::vector<odometry::PointFeature> points;
};

using SessionRunRecords = std::vector<SessionRunRecord, Eigen::aligned_allocator<SessionRunRecord>>;

// Runs frames [0, frameLimit) through the back end; `afterSample` sees every
// sample with the back end after it was processed; `posesAt` gives the
// global pose samples handed in with a sample.
inline SessionRunRecords runSession(odometry::BackEnd &backEnd, SyntheticSequence &sequence,
    const odometry::Parameters &parameters, int frameLimit,
    const std::function<void(const odometry::SyncedSample &)> &afterSample = nullptr,
    const std::function<std::vector<slam::PoseSample>(const odometry::SyncedSample &)> &posesAt = nullptr)
{
    SessionRunRecords records;
    const auto &imu = sequence.imu();
    const int frames = std::min(frameLimit, sequence.frameCount());
    int nextFrame = 0;
    const std::vector<slam::PoseSample> noPoses;
    const std::optional<util::GnssConverter> noGnss;
    auto feed = [&](odometry::SyncedSample &sample) {
        odometry::Output out;
        const auto result =
            backEnd.process(sample, posesAt ? posesAt(sample) : noPoses, nullptr, noGnss, nullptr, out);
        if (result != odometry::BackEnd::NO_OUTPUT) {
            SessionRunRecord record;
            record.time = sample.time;
            record.result = result;
            record.status = out.status;
            record.position = out.getPosition();
            record.orientation = out.getOrientation();
            record.poseTrailSize = out.poseTrailSize();
            record.hasPointCloud = out.pointFeatures != nullptr;
            if (out.pointFeatures) record.points = *out.pointFeatures;
            records.push_back(record);
        }
        if (afterSample) afterSample(sample);
    };
    for (std::size_t i = 0; i < imu.size(); ++i) {
        while (nextFrame < frames && i > 0 && sequence.frameTime(nextFrame) < imu[i].time) {
            const double tf = sequence.frameTime(nextFrame);
            const ImuSample &a = imu[i - 1];
            const ImuSample &b = imu[i];
            const double w = (tf - a.time) / (b.time - a.time);
            odometry::SyncedSample sample;
            sample.time = tf;
            sample.accelerometerTime = tf;
            sample.gyroscope = (1 - w) * a.gyroscope + w * b.gyroscope;
            sample.accelerometer = (1 - w) * a.accelerometer + w * b.accelerometer;
            sample.frameSet = sequence.frameSet(nextFrame, parameters);
            feed(sample);
            ++nextFrame;
        }
        if (nextFrame >= frames && imu[i].time > sequence.frameTime(frames - 1)) break;
        odometry::SyncedSample sample;
        sample.time = imu[i].time;
        sample.accelerometerTime = imu[i].time;
        sample.gyroscope = imu[i].gyroscope;
        sample.accelerometer = imu[i].accelerometer;
        feed(sample);
    }
    return records;
}

// Every IMU sample as a synchronised sample, each frame riding on the IMU
// pair nearest its time, as the sample synchroniser hands them over (up to
// half an IMU interval off the frame's time). `each` gets the sample and the
// time of its frame (NaN without one); false from it stops the run.
inline void forEachNearestPairSample(SyntheticSequence &sequence, const odometry::Parameters &parameters,
    const std::function<bool(odometry::SyncedSample &, double frameTime)> &each)
{
    const auto &imu = sequence.imu();
    int k = 0;
    for (std::size_t i = 0; i < imu.size() && k < sequence.frameCount(); ++i) {
        odometry::SyncedSample sample;
        sample.time = sample.accelerometerTime = imu[i].time;
        sample.gyroscope = imu[i].gyroscope;
        sample.accelerometer = imu[i].accelerometer;
        const double next = i + 1 < imu.size() ? imu[i + 1].time : imu[i].time + 1.0;
        const double candidate = sequence.frameTime(k);
        double frameTime = std::numeric_limits<double>::quiet_NaN();
        if (candidate <= imu[i].time || candidate - imu[i].time < next - candidate) {
            frameTime = candidate;
            sample.frameSet = sequence.frameSet(k++, parameters);
        }
        if (!each(sample, frameTime)) return;
    }
}

// RMS position error after the best rigid alignment (rotation and
// translation) of the estimated positions onto the true ones.
inline double alignedPositionRmse(const SessionRunRecords &records, const SyntheticSequence &sequence, double fromTime) {
    std::vector<Eigen::Vector3d> estimated, truth;
    for (const SessionRunRecord &record : records) {
        if (record.time < fromTime) continue;
        estimated.push_back(record.position);
        truth.push_back(sequence.truth(record.time).position);
    }
    if (estimated.size() < 3) return 1e9;
    Eigen::Matrix3Xd a(3, estimated.size()), b(3, truth.size());
    for (std::size_t k = 0; k < estimated.size(); ++k) {
        a.col(static_cast<Eigen::Index>(k)) = estimated[k];
        b.col(static_cast<Eigen::Index>(k)) = truth[k];
    }
    const Eigen::Matrix4d transform = Eigen::umeyama(a, b, false);
    double sum = 0;
    for (Eigen::Index k = 0; k < a.cols(); ++k) {
        const Eigen::Vector3d moved = transform.topLeftCorner<3, 3>() * a.col(k) + transform.block<3, 1>(0, 3);
        sum += (moved - b.col(k)).squaredNorm();
    }
    return std::sqrt(sum / static_cast<double>(a.cols()));
}

} // namespace test
} // namespace kelvaro

#endif
