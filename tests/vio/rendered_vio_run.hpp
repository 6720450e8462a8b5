#ifndef KELVARO_TESTS_VIO_RENDERED_VIO_RUN_HPP
#define KELVARO_TESTS_VIO_RENDERED_VIO_RUN_HPP

// What the live-input tests share: one rendered stereo sequence of a few
// seconds (rendered once per test program), a Vio built from its calibration,
// the outputs a run keeps, and their errors against the true trajectory.

#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "kelvaro/gnss_vio_output.hpp"
#include "kelvaro/vio.hpp"
#include "kelvaro/vio_output.hpp"
#include "support/synthetic_sequence.hpp"
#include "support/trajectory.hpp"

namespace kelvaro {
namespace test {
namespace rendered_run {

struct RenderedSequence {
    RenderedSequence() : RenderedSequence(settings()) {}
    explicit RenderedSequence(const SequenceSettings &settings) : sequence(settings, odometry::Parameters()) {
        for (int k = 0; k < sequence.frameCount(); ++k) images.push_back(sequence.render(k));
    }

    static SequenceSettings settings() {
        SequenceSettings s;
        s.duration = 4.0;
        // One ray a pixel: rendered four times faster, tracked as well.
        s.room.supersampling = 1;
        return s;
    }

    SyntheticSequence sequence;
    std::vector<std::vector<cv::Mat>> images; // per frame, left and right
};

inline RenderedSequence &renderedSequence() {
    static RenderedSequence rendered;
    return rendered;
}

// OpenCV's own worker threads, from the environment (the thread sanitizer
// run turns them off: OpenCV's TBB back end reports races of its own).
inline int openCvThreadsFromEnvironment() {
    const char *value = std::getenv("KELVARO_OPENCV_THREADS");
    return value ? std::atoi(value) : 4;
}

inline std::unique_ptr<Vio> buildVio(const RenderedSequence &rendered, const std::string &configuration) {
    return Vio::builder()
        .setConfigurationYAML(
            configuration + "openCvThreadCount: " + std::to_string(openCvThreadsFromEnvironment()) + "\n")
        .setCalibrationJSON(rendered.sequence.calibrationJson())
        .build();
}

// A back end a live-input table runs on: its name in the test names and the
// settings that choose it.
struct BackEndChoice {
    const char *name;
    std::string configuration;
};

inline const BackEndChoice EKF_BACK_END{"Ekf", ""};
inline const BackEndChoice FACTOR_GRAPH_BACK_END{"FactorGraph", "useFactorGraphBackEnd: true\n"};
// The preset's window with its SLAM side, on the odometry's thread: which
// keyframes the SLAM side has made when does not depend on the machine's load.
inline const BackEndChoice FACTOR_GRAPH_PRESET{
    "FactorGraphPreset", "parameterSets: [factor-graph]\nslamOwnThread: false\n"};

inline void PrintTo(const BackEndChoice &backEnd, std::ostream *os) { *os << backEnd.name; }

inline std::string backEndTestName(const testing::TestParamInfo<BackEndChoice> &info) { return info.param.name; }

inline Vector3d toApi(const Eigen::Vector3d &v) { return {v.x(), v.y(), v.z()}; }

// Feeds the whole sequence in time order on this thread: its IMU samples and
// frame k's stereo pair `images(k)`, tagged k.
inline void playStereo(
    Vio &vio, const SyntheticSequence &sequence, const std::function<std::vector<cv::Mat>(int)> &images) {
    sequence.play(
        -1,
        [&](const ImuSample &s) {
            vio.addGyro(s.time, toApi(s.gyroscope));
            vio.addAcc(s.time, toApi(s.accelerometer));
        },
        [&](int k) {
            const std::vector<cv::Mat> pair = images(k);
            vio.addFrameStereo(sequence.frameTime(k), pair[0].cols, pair[0].rows, pair[0].data, pair[1].data,
                ColorFormat::GRAY, k);
        });
}

// What a run keeps of one output (IMU position and velocity in the
// odometry's world; the calibration has no output transform).
struct Seen {
    double time = 0;
    int tag = 0;
    TrackingStatus status = TrackingStatus::INIT;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    Eigen::Matrix3d imuToWorld = Eigen::Matrix3d::Identity();
    // The global (WGS-84) output, when the output has one.
    bool hasGlobal = false;
    WgsCoordinates global;
};

inline Seen seen(const VioOutput &out) {
    Seen s;
    s.time = out.pose.time;
    s.tag = out.tag;
    s.status = out.status;
    s.position = Eigen::Vector3d(out.pose.position.x, out.pose.position.y, out.pose.position.z);
    s.velocity = Eigen::Vector3d(out.velocity.x, out.velocity.y, out.velocity.z);
    const Quaternion &q = out.pose.orientation;
    s.imuToWorld = Eigen::Quaterniond(q.w, q.x, q.y, q.z).normalized().toRotationMatrix();
    if (out.globalPose) {
        s.hasGlobal = true;
        s.global = out.globalPose->coordinates;
    }
    return s;
}

inline std::vector<Seen> tracking(const std::vector<Seen> &outputs) {
    std::vector<Seen> out;
    for (const Seen &s : outputs) {
        if (s.status == TrackingStatus::TRACKING) out.push_back(s);
    }
    return out;
}

// The rigid transform that best maps the positions of `outputs` onto the
// true positions at their times.
inline Eigen::Matrix4d alignment(const SyntheticSequence &sequence, const std::vector<Seen> &outputs) {
    std::vector<Eigen::Vector3d> estimate, truth;
    for (const Seen &s : outputs) {
        estimate.push_back(s.position);
        truth.push_back(sequence.truth(s.time).position);
    }
    return rigidAlignment(estimate, truth);
}

inline double positionError(const SyntheticSequence &sequence, const Eigen::Matrix4d &align, const Seen &s) {
    const Eigen::Vector3d mapped = align.topLeftCorner<3, 3>() * s.position + align.topRightCorner<3, 1>();
    return (mapped - sequence.truth(s.time).position).norm();
}

inline double velocityError(const SyntheticSequence &sequence, const Eigen::Matrix4d &align, const Seen &s) {
    return (align.topLeftCorner<3, 3>() * s.velocity - sequence.truth(s.time).velocity).norm();
}

// Position RMSE of the TRACKING outputs after their rigid alignment; -1
// with too few of them to align.
inline double alignedError(const SyntheticSequence &sequence, const std::vector<Seen> &outputs) {
    const std::vector<Seen> kept = tracking(outputs);
    if (kept.size() < 3) return -1;
    std::vector<Eigen::Vector3d> estimate, truth;
    for (const Seen &s : kept) {
        estimate.push_back(s.position);
        truth.push_back(sequence.truth(s.time).position);
    }
    return alignedRmse(estimate, truth);
}

// How far a run may be from its reference run: twice the reference's error,
// but never less than a centimetre.
inline double errorLimit(double reference) { return std::max(2.0 * reference, 0.01); }

inline bool hasLineStartingWith(const std::string &text, const std::string &start) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, start.size(), start) == 0) return true;
    }
    return false;
}

} // namespace rendered_run
} // namespace test
} // namespace kelvaro

#endif
