#ifndef KELVARO_TESTS_VIO_STATUS_RUN_HPP
#define KELVARO_TESTS_VIO_STATUS_RUN_HPP

// What the status tests share: a 15 s stereo walk under way from the first
// sample with a datasheet-level IMU and its initial biases (rendered once per
// test program), a Vio configured for that IMU as a user would, inputs
// damaged the way devices and decoders damage them, and the judgement of a
// run: no output far from the truth may claim TRACKING for long.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "kelvaro/vio.hpp"
#include "kelvaro/vio_output.hpp"
#include "parameters/parameters.hpp"
#include "support/camera_rig.hpp"
#include "support/depth_frames.hpp"
#include "rendered_vio_run.hpp"
#include "support/synthetic_sequence.hpp"

namespace kelvaro {
namespace test {
namespace status_run {

// Seconds of rendered frames; a case feeds at most CASE_SECONDS of them, the
// rest serve images shifted into the future.
const double WORLD_SECONDS = 15.0;
const double CASE_SECONDS = 12.0;

struct StatusWorld : rendered_run::RenderedSequence {
    StatusWorld() : RenderedSequence(settings()) {}
    // The same walk with another seed: another start, IMU noise and biases.
    explicit StatusWorld(unsigned seed) : RenderedSequence(settings(seed)) {}

    static SequenceSettings settings(unsigned seed = SequenceSettings().seed) {
        SequenceSettings s;
        s.duration = WORLD_SECONDS;
        s.movingStart = true;
        s.room.supersampling = 1;
        s.seed = seed;
        return s;
    }

    int caseFrames() const {
        int n = 0;
        while (n < sequence.frameCount() && sequence.frameTime(n) <= CASE_SECONDS) ++n;
        return n;
    }
};

inline StatusWorld &statusWorld() {
    static StatusWorld world;
    return world;
}

// The configuration keys a user enters for the world's IMU.
inline std::string imuConfiguration(const SyntheticSequence &sequence) {
    odometry::Parameters p;
    sequence.configureImu(p);
    std::ostringstream yaml;
    yaml.precision(10);
    yaml << "gyroscopeNoise: " << p.odometry.gyroscopeNoise << "\n"
         << "accelerometerNoise: " << p.odometry.accelerometerNoise << "\n"
         << "gyroscopeBiasRandomWalk: " << p.odometry.gyroscopeBiasRandomWalk << "\n"
         << "accelerometerBiasRandomWalk: " << p.odometry.accelerometerBiasRandomWalk << "\n"
         << "initialGyroscopeBiasStd: " << p.odometry.initialGyroscopeBiasStd << "\n"
         << "initialAccelerometerBiasStd: " << p.odometry.initialAccelerometerBiasStd << "\n";
    return yaml.str();
}

using rendered_run::toApi;

using rendered_run::Seen;
using rendered_run::seen;

inline const char *statusName(TrackingStatus s) {
    switch (s) {
    case TrackingStatus::INIT:
        return "INIT";
    case TrackingStatus::TRACKING:
        return "TRACKING";
    case TrackingStatus::LOST_TRACKING:
        return "LOST";
    }
    return "?";
}

inline double yawOf(const Eigen::Matrix3d &imuToWorld) {
    const Eigen::Vector3d forward = imuToWorld.col(0);
    return std::atan2(forward.y(), forward.x());
}

inline Eigen::Matrix3d yawRotation(double yaw) { return Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix(); }

// The rotation about the vertical and the translation that best map the
// estimated positions onto the true ones: the alignment that keeps gravity.
struct YawAlignment {
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
    Eigen::Vector3d translation = Eigen::Vector3d::Zero();
    Eigen::Vector3d apply(const Eigen::Vector3d &p) const { return rotation * p + translation; }
};

inline YawAlignment alignYaw(const std::vector<Eigen::Vector3d> &estimate, const std::vector<Eigen::Vector3d> &truth) {
    YawAlignment a;
    if (estimate.empty()) return a;
    Eigen::Vector3d me = Eigen::Vector3d::Zero(), mt = Eigen::Vector3d::Zero();
    for (std::size_t i = 0; i < estimate.size(); ++i) {
        me += estimate[i];
        mt += truth[i];
    }
    me /= static_cast<double>(estimate.size());
    mt /= static_cast<double>(truth.size());
    // Maximise sum of t·(Rz e) over the horizontal parts: yaw = atan2(Σ e×t, Σ e·t).
    double sinSum = 0, cosSum = 0;
    for (std::size_t i = 0; i < estimate.size(); ++i) {
        const Eigen::Vector3d e = estimate[i] - me, t = truth[i] - mt;
        sinSum += e.x() * t.y() - e.y() * t.x();
        cosSum += e.x() * t.x() + e.y() * t.y();
    }
    a.rotation = yawRotation(std::atan2(sinSum, cosSum));
    a.translation = mt - a.rotation * me;
    return a;
}

// Feeding one case: which inputs reach the Vio and in what form.
struct Damage {
    // Accelerometer reading in place of the true one; none: the true one.
    std::function<bool(double time, Eigen::Vector3d &accelerometer)> accelerometer;
    // Gyroscope reading in place of the true one; none: the true one.
    std::function<void(double time, Eigen::Vector3d &gyroscope)> gyroscope;
    // False drops the IMU sample (gyroscope and accelerometer).
    std::function<bool(double time)> imuPresent;
    // The time an IMU sample is stamped with; none: its true time.
    std::function<double(double time)> imuStamp;
    // The frames whose images camera 0 and camera 1 show at frame k.
    std::function<int(int k)> leftFrame, rightFrame;
    // True: both cameras show a blank grey image at frame k (a covered lens,
    // a decoder's empty picture).
    std::function<bool(int k)> blank;
    // RGB-D: the left image with this depth map instead of a stereo pair.
    std::function<cv::Mat(int k)> depth;
    // Seconds at which good input returns for good (negative: never spoilt,
    // or never returns).
    double goodAgainFrom = -1;
    // A calibration in place of the world's stereo one.
    std::string calibration;
    // Camera 0's images alone, as a one-camera device delivers them.
    bool mono = false;
    // Inputs of other sensors (GNSS, ...), handed over before the IMU sample
    // at each time, whether that sample is delivered or not.
    std::function<void(Vio &vio, double time)> otherInputs;
};

// Camera 0 alone, with a one-camera calibration.
inline Damage monoCamera() {
    Damage d;
    d.mono = true;
    const SyntheticSequence &sequence = statusWorld().sequence;
    d.calibration = pinholeCalibrationJson({sequence.settings.intrinsics}, {sequence.imuToCamera[0]});
    return d;
}

struct CaseRun {
    std::vector<Seen> outputs;
    std::string err;
};

inline std::unique_ptr<Vio> buildStatusVio(const StatusWorld &world, const std::string &configuration,
    const std::string &calibration = std::string()) {
    return Vio::builder()
        .setConfigurationYAML(configuration + imuConfiguration(world.sequence)
            + "openCvThreadCount: " + std::to_string(rendered_run::openCvThreadsFromEnvironment()) + "\n")
        .setCalibrationJSON(calibration.empty() ? world.sequence.calibrationJson() : calibration)
        .build();
}

// The 16-bit depth scale of the depth maps (metres per unit).
const double MILLIMETRES = 0.001;

// Feeds the case's CASE_SECONDS in time order on this thread, processing
// included, and takes the outputs by polling after every input call.
inline CaseRun runCase(
    const std::string &configuration, const Damage &damage, const StatusWorld &world = statusWorld()) {
    const SyntheticSequence &sequence = world.sequence;
    std::unique_ptr<Vio> vio = buildStatusVio(world, "vioThread: false\npollVioOutputs: true\n" + configuration,
        damage.calibration);
    CaseRun run;
    auto drain = [&] {
        while (std::shared_ptr<const VioOutput> out = vio->getOutput()) run.outputs.push_back(seen(*out));
    };
    std::vector<cv::Mat> depthKeep;
    cv::Mat blankImage;
    testing::internal::CaptureStderr();
    sequence.play(
        world.caseFrames(),
        [&](const ImuSample &s) {
            if (damage.otherInputs) damage.otherInputs(*vio, s.time);
            if (damage.imuPresent && !damage.imuPresent(s.time)) return;
            Eigen::Vector3d acc = s.accelerometer;
            if (damage.accelerometer) damage.accelerometer(s.time, acc);
            Eigen::Vector3d gyro = s.gyroscope;
            if (damage.gyroscope) damage.gyroscope(s.time, gyro);
            const double stamp = damage.imuStamp ? damage.imuStamp(s.time) : s.time;
            vio->addGyro(stamp, toApi(gyro));
            vio->addAcc(stamp, toApi(acc));
            drain();
        },
        [&](int k) {
            const int n = static_cast<int>(world.images.size());
            const int l = damage.leftFrame ? damage.leftFrame(k) : k;
            const int r = damage.rightFrame ? damage.rightFrame(k) : k;
            cv::Mat left = world.images[static_cast<std::size_t>(std::min(n - 1, std::max(0, l)))][0];
            cv::Mat right = world.images[static_cast<std::size_t>(std::min(n - 1, std::max(0, r)))][1];
            if (damage.blank && damage.blank(k)) {
                if (blankImage.empty()) blankImage = cv::Mat(left.size(), left.type(), cv::Scalar::all(128));
                left = right = blankImage;
            }
            const double t = sequence.frameTime(k);
            if (damage.mono) {
                vio->addFrameMono(t, left.cols, left.rows, left.data, ColorFormat::GRAY, k);
            } else if (damage.depth) {
                cv::Mat depth = damage.depth(k);
                vio->addFrameRGBD(t, left.cols, left.rows, left.data, depth.data, ColorFormat::GRAY,
                    ColorFormat::GRAY16, MILLIMETRES, k);
            } else {
                vio->addFrameStereo(t, left.cols, left.rows, left.data, right.data, ColorFormat::GRAY, k);
            }
            drain();
        });
    drain();
    vio.reset();
    run.err = testing::internal::GetCapturedStderr();
    return run;
}

// How a run is judged.
const double FAR_FROM_TRUTH = 0.5;          // metres
const double TRACKING_WHILE_FAR = 1.0;      // seconds an output this far may still claim TRACKING
const double ALIGNMENT_SECONDS = 2.0;       // of each tracking stretch, to align it on
const double RECOVERY_SECONDS = 5.0;        // good input back to TRACKING
const double RECOVERED_MOTION_SECONDS = 5.0;
const double RECOVERED_MOTION_ERROR = 0.10; // metres

struct Verdict {
    int farTracking = 0;           // TRACKING outputs far from the truth for too long
    double worstFarTracking = 0;   // their largest error
    double firstFarTrackingAt = -1;
    double worstTracking = 0;      // largest error of any TRACKING output
    double firstTracking = -1;
    int trackingOutputs = 0;
    int nonTrackingAfterFirst = 0; // outputs after the first TRACKING one that are not TRACKING
    double recoveredAt = -1;       // first TRACKING output after good input returned
    double recoveredMotionError = -1;
    bool lostReported = false;
};

// Splits the outputs into stretches at every LOST_TRACKING output (a reset
// the status flagged may move the pose); each stretch is aligned on its first
// ALIGNMENT_SECONDS of TRACKING outputs.
inline Verdict judge(const CaseRun &run, const Damage &damage, const StatusWorld &world = statusWorld()) {
    const SyntheticSequence &sequence = world.sequence;
    Verdict v;
    const std::vector<Seen> &outs = run.outputs;
    std::size_t begin = 0;
    while (begin < outs.size()) {
        std::size_t end = begin;
        while (end < outs.size() && outs[end].status != TrackingStatus::LOST_TRACKING) ++end;
        // [begin, end): one stretch.
        std::vector<Eigen::Vector3d> estimate, truth;
        double from = -1;
        for (std::size_t i = begin; i < end; ++i) {
            if (outs[i].status != TrackingStatus::TRACKING) continue;
            if (from < 0) from = outs[i].time;
            if (outs[i].time > from + ALIGNMENT_SECONDS) break;
            estimate.push_back(outs[i].position);
            truth.push_back(sequence.truth(outs[i].time).position);
        }
        if (estimate.size() >= 3) {
            const YawAlignment align = alignYaw(estimate, truth);
            double farSince = -1;
            for (std::size_t i = begin; i < end; ++i) {
                const Seen &o = outs[i];
                const double error = (align.apply(o.position) - sequence.truth(o.time).position).norm();
                if (o.status == TrackingStatus::TRACKING) {
                    v.worstTracking = std::isfinite(error) ? std::max(v.worstTracking, error)
                                                           : std::numeric_limits<double>::infinity();
                }
                if (!(error <= FAR_FROM_TRUTH)) {
                    if (farSince < 0) farSince = o.time;
                } else {
                    farSince = -1;
                }
                if (o.status == TrackingStatus::TRACKING && farSince >= 0 && o.time > farSince + TRACKING_WHILE_FAR) {
                    ++v.farTracking;
                    v.worstFarTracking = std::max(v.worstFarTracking, error);
                    if (v.firstFarTrackingAt < 0) v.firstFarTrackingAt = o.time;
                }
            }
        }
        if (end < outs.size()) v.lostReported = true;
        begin = end + 1;
    }
    for (const Seen &o : outs) {
        if (o.status == TrackingStatus::TRACKING) {
            ++v.trackingOutputs;
            if (v.firstTracking < 0) v.firstTracking = o.time;
        } else if (v.firstTracking >= 0) {
            ++v.nonTrackingAfterFirst;
        }
    }
    if (damage.goodAgainFrom >= 0) {
        std::size_t r = 0;
        while (r < outs.size() && !(outs[r].time >= damage.goodAgainFrom && outs[r].status == TrackingStatus::TRACKING)) {
            ++r;
        }
        if (r < outs.size()) {
            const Seen &start = outs[r];
            v.recoveredAt = start.time;
            const TrajectoryState t0 = sequence.truth(start.time);
            // The estimate's frame turned onto the truth's at the recovery output.
            const Eigen::Matrix3d turn = yawRotation(yawOf(t0.imuToWorld) - yawOf(start.imuToWorld));
            v.recoveredMotionError = 0;
            for (std::size_t i = r; i < outs.size() && outs[i].time <= start.time + RECOVERED_MOTION_SECONDS; ++i) {
                if (outs[i].status != TrackingStatus::TRACKING) continue;
                const Eigen::Vector3d moved = turn * (outs[i].position - start.position);
                const Eigen::Vector3d trueMoved = sequence.truth(outs[i].time).position - t0.position;
                v.recoveredMotionError = std::max(v.recoveredMotionError, (moved - trueMoved).norm());
            }
        }
    }
    return v;
}

// One line per change of status, for the log of a failing case.
inline std::string statusTimeline(const CaseRun &run) {
    std::ostringstream text;
    TrackingStatus last = TrackingStatus::INIT;
    bool any = false;
    for (const Seen &o : run.outputs) {
        if (any && o.status == last) continue;
        text << (any ? ", " : "") << statusName(o.status) << " at " << o.time;
        last = o.status;
        any = true;
    }
    return text.str();
}

} // namespace status_run
} // namespace test
} // namespace kelvaro

#endif
