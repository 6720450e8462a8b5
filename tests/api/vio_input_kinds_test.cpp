// The frame inputs other than plain mono and stereo images, each fed a few
// seconds of the synthetic room through a built Vio: they must reach the
// tracker and give TRACKING outputs.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <Eigen/LU>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "api/internal_api.hpp"
#include "kelvaro/vio.hpp"
#include "kelvaro/vio_output.hpp"
#include "support/synthetic_sequence.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/image.hpp"

namespace kelvaro {
namespace test {
namespace vio_input_kinds {

constexpr double RAW_DEPTH_SCALE = 0.001; // metres per raw depth unit

struct Collected {
    // What is kept of a frame output (outputs are pooled: never the output).
    struct Kept {
        double time;
        Eigen::Vector3d position;
        TrackingStatus status;
    };
    std::mutex mutex;
    int frameOutputs = 0;
    int imuOutputs = 0; // tagged -1
    int tracking = 0;
    TrackingStatus last = TrackingStatus::INIT;
    std::vector<Kept> kept;
};

class InputKinds {
public:
    explicit InputKinds(int cameras) : sequence(settings(cameras), odometry::Parameters()) {
        const PinholeIntrinsics &in = sequence.settings.intrinsics;
        K << in.focalLength, 0, in.principalPointX, 0, in.focalLength, in.principalPointY, 0, 0, 1;
    }

    static SequenceSettings settings(int cameras) {
        SequenceSettings s;
        s.cameraCount = cameras;
        s.duration = 3.0;
        return s;
    }

    std::unique_ptr<Vio> build(const std::string &extra, std::unique_ptr<Frontend> frontend = nullptr) {
        Vio::Builder builder = Vio::builder()
                                   .setConfigurationYAML("blockingReplay: true\n" + extra)
                                   .setCalibrationJSON(sequence.calibrationJson());
        if (frontend) builder = builder.setFrontend(std::move(frontend));
        std::unique_ptr<Vio> vio = builder.build();
        vio->setOutputCallback([this](std::shared_ptr<const VioOutput> out) {
            std::lock_guard<std::mutex> lock(collected.mutex);
            if (out->tag == -1) {
                ++collected.imuOutputs;
                return;
            }
            ++collected.frameOutputs;
            if (out->status == TrackingStatus::TRACKING) ++collected.tracking;
            collected.last = out->status;
            const Vector3d &p = out->pose.position;
            collected.kept.push_back({out->pose.time, Eigen::Vector3d(p.x, p.y, p.z), out->status});
        });
        return vio;
    }

    void run(Vio &vio, const std::function<void(int)> &onFrame) {
        sequence.play(
            -1,
            [&](const ImuSample &s) {
                vio.addGyro(s.time, {s.gyroscope.x(), s.gyroscope.y(), s.gyroscope.z()});
                vio.addAcc(s.time, {s.accelerometer.x(), s.accelerometer.y(), s.accelerometer.z()});
            },
            onFrame);
    }

    // Most frame outputs track, and the last one does. The recording moves
    // from its start: one camera gives its first output only after aligning
    // more than a second of frames with the IMU and a few updates that
    // support the estimate.
    void expectTracking() {
        std::lock_guard<std::mutex> lock(collected.mutex);
        std::printf("%d frame outputs, %d tracking, first at %.2f s\n", collected.frameOutputs, collected.tracking,
            collected.kept.empty() ? -1.0 : collected.kept.front().time - sequence.frameTime(0));
        EXPECT_GT(collected.frameOutputs, sequence.frameCount() / 4);
        EXPECT_GT(collected.tracking, collected.frameOutputs / 2);
        EXPECT_EQ(collected.last, TrackingStatus::TRACKING);
    }

    // From the first tracking output to the last, the difference between the
    // lengths of the estimated and the true displacement (independent of
    // the estimate's yaw); the true length goes to `distance`, the time
    // between the two outputs to `span`.
    double displacementError(double &distance, double &span) {
        std::lock_guard<std::mutex> lock(collected.mutex);
        const std::vector<Collected::Kept> &kept = collected.kept;
        std::size_t first = 0;
        while (first < kept.size() && kept[first].status != TrackingStatus::TRACKING) ++first;
        distance = 0;
        span = 0;
        if (first + 1 >= kept.size()) return INFINITY;
        const Collected::Kept &start = kept[first], &end = kept.back();
        span = end.time - start.time;
        const Eigen::Vector3d truth = sequence.truth(end.time).position - sequence.truth(start.time).position;
        distance = truth.norm();
        return std::abs((end.position - start.position).norm() - distance);
    }

    // Raw 16-bit depth along the optical axis of camera 0, registered to its
    // image; 0 where no surface is hit.
    cv::Mat renderDepth(int k) const {
        Eigen::Matrix3d cameraToWorld;
        Eigen::Vector3d centre;
        sequence.cameraPose(0, sequence.frameTime(k), cameraToWorld, centre);
        const PinholeIntrinsics &in = sequence.settings.intrinsics;
        cv::Mat raw(in.height, in.width, CV_16UC1, cv::Scalar(0));
        const Eigen::Matrix3d inverseK = K.inverse();
        for (int y = 0; y < in.height; ++y) {
            for (int x = 0; x < in.width; ++x) {
                double t = 0;
                int face = 0;
                // The ray has z = 1, so t is the depth along the axis.
                if (!sequence.room.intersect(centre, cameraToWorld * (inverseK * Eigen::Vector3d(x, y, 1)), t, face)) {
                    continue;
                }
                raw.at<std::uint16_t>(y, x) =
                    static_cast<std::uint16_t>(std::min(65535.0, std::round(t / RAW_DEPTH_SCALE)));
            }
        }
        return raw;
    }

    // Fixed room points with ids: where a grid of camera-0 rays of the given
    // frame meets the walls.
    void makeScenePoints(int k) {
        Eigen::Matrix3d cameraToWorld;
        Eigen::Vector3d centre;
        sequence.cameraPose(0, sequence.frameTime(k), cameraToWorld, centre);
        const PinholeIntrinsics &in = sequence.settings.intrinsics;
        const Eigen::Matrix3d inverseK = K.inverse();
        for (int y = 10; y < in.height; y += 25) {
            for (int x = 10; x < in.width; x += 25) {
                const Eigen::Vector3d ray = cameraToWorld * (inverseK * Eigen::Vector3d(x, y, 1));
                double t = 0;
                int face = 0;
                if (sequence.room.intersect(centre, ray, t, face)) scenePoints.push_back(centre + t * ray);
            }
        }
    }

    // Pixel of scene point i in camera c at frame k; false when not seen.
    bool project(int camera, int k, std::size_t i, float &x, float &y) const {
        Eigen::Matrix3d cameraToWorld;
        Eigen::Vector3d centre;
        sequence.cameraPose(camera, sequence.frameTime(k), cameraToWorld, centre);
        const PinholeIntrinsics &in = sequence.settings.intrinsics;
        const Eigen::Vector3d p = K * (cameraToWorld.transpose() * (scenePoints[i] - centre));
        if (p.z() < 0.1) return false;
        x = static_cast<float>(p.x() / p.z());
        y = static_cast<float>(p.y() / p.z());
        return x >= 0 && y >= 0 && x <= in.width - 1 && y <= in.height - 1;
    }

    // The scene points seen by camera 0 at frame k, each under its own id.
    std::vector<MonocularFeature> projectScenePoints(int k) const {
        std::vector<MonocularFeature> features;
        for (std::size_t i = 0; i < scenePoints.size(); ++i) {
            float x = 0, y = 0;
            if (project(0, k, i, x, y)) features.push_back({static_cast<std::int32_t>(i), x, y});
        }
        return features;
    }

    // The scene points seen by both cameras at frame k.
    std::vector<StereoFeature> projectScenePointsStereo(int k) const {
        std::vector<StereoFeature> features;
        for (std::size_t i = 0; i < scenePoints.size(); ++i) {
            float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
            if (project(0, k, i, x0, y0) && project(1, k, i, x1, y1)) {
                features.push_back({static_cast<std::int32_t>(i), x0, y0, x1, y1});
            }
        }
        return features;
    }

    SyntheticSequence sequence;
    Eigen::Matrix3d K;
    std::vector<Eigen::Vector3d> scenePoints;
    Collected collected;
};

TEST(VioInputKinds, AlignedRgbdFramesTrack) {
    for (const bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "images made at the input" : "frames copied");
        // The registered depth map shares camera 0's image; the rig's second
        // camera gives the depth its baseline.
        InputKinds f(2);
        std::unique_ptr<Vio> vio = f.build(std::string("useStereo: true\n")
                                           + (direct ? "useDirectFrameInput: true\n" : ""));
        // The depth map reaches the odometry with a depth frame that answers in
        // metres at the image's pixels.
        const float cx = 320, cy = 200;
        std::vector<float> expected, answered;
        auto *internal = dynamic_cast<api::InternalAPI *>(vio.get());
        ASSERT_NE(internal, nullptr);
        internal->setFrameSetCallback([&](std::shared_ptr<const tracker::FrameSet> set) {
            ASSERT_EQ(set->frames.size(), 2u);
            const auto &depth = set->frames[1];
            std::shared_ptr<tracker::DepthFrame> depthFrame =
                direct ? (set->images[0] ? set->images[0]->getDepthFrame() : nullptr) : depth->depthFrame;
            answered.push_back(depthFrame ? depthFrame->getDistance(cx, cy) : -1.0f);
        });
        f.run(*vio, [&](int k) {
            cv::Mat image = f.sequence.render(k).at(0);
            cv::Mat depth = f.renderDepth(k);
            expected.push_back(static_cast<float>(depth.at<std::uint16_t>(200, 320) * RAW_DEPTH_SCALE));
            vio->addFrameRGBD(f.sequence.frameTime(k), image.cols, image.rows, image.data, depth.data, ColorFormat::GRAY,
                ColorFormat::GRAY16, RAW_DEPTH_SCALE, k);
        });
        vio.reset();
        f.expectTracking();
        ASSERT_EQ(answered.size(), expected.size());
        // Interpolation and distance-versus-depth differences stay within a few
        // centimetres at the image centre.
        constexpr float DEPTH_TOLERANCE = 0.05f; // metres
        for (std::size_t i = 0; i < answered.size(); ++i) EXPECT_NEAR(answered[i], expected[i], DEPTH_TOLERANCE) << i;
    }
}

TEST(VioInputKinds, FrameSetsWithDepthMapsTrack) {
    InputKinds f(2);
    std::unique_ptr<Vio> vio = f.build("useStereo: true\n");
    f.run(*vio, [&](int k) {
        cv::Mat image = f.sequence.render(k).at(0);
        cv::Mat depth = f.renderDepth(k);
        InputFrame frames[2];
        frames[0].data = image.data;
        frames[0].width = image.cols;
        frames[0].height = image.rows;
        frames[0].colorFormat = ColorFormat::GRAY;
        frames[1].data = depth.data;
        frames[1].width = depth.cols;
        frames[1].height = depth.rows;
        frames[1].colorFormat = ColorFormat::GRAY16;
        frames[1].hasDepth = true;
        frames[1].depthScale = static_cast<float>(RAW_DEPTH_SCALE);
        InputFrameSet set;
        set.frames = frames;
        set.frameCount = 2;
        set.time = f.sequence.frameTime(k);
        set.tag = k;
        vio->addFrameSet(&set);
    });
    vio.reset();
    f.expectTracking();
}

TEST(VioInputKinds, PreTrackedMonoFeaturesTrack) {
    InputKinds f(1);
    f.makeScenePoints(0);
    f.makeScenePoints(f.sequence.frameCount() / 2);
    f.makeScenePoints(f.sequence.frameCount() - 1);
    std::unique_ptr<Vio> vio = f.build("");
    const PinholeIntrinsics &in = f.sequence.settings.intrinsics;
    f.run(*vio, [&](int k) {
        const std::vector<MonocularFeature> features = f.projectScenePoints(k);
        vio->addFrameMonoFeatures(f.sequence.frameTime(k), in.width, in.height, features.data(), features.size(), k);
    });
    vio.reset();
    f.expectTracking();
}

TEST(VioInputKinds, PreTrackedStereoFeaturesTrack) {
    InputKinds f(2);
    f.makeScenePoints(0);
    f.makeScenePoints(f.sequence.frameCount() / 2);
    f.makeScenePoints(f.sequence.frameCount() - 1);
    std::unique_ptr<Vio> vio = f.build("useStereo: true\n");
    const PinholeIntrinsics &in = f.sequence.settings.intrinsics;
    f.run(*vio, [&](int k) {
        const std::vector<StereoFeature> features = f.projectScenePointsStereo(k);
        vio->addFrameStereoFeatures(f.sequence.frameTime(k), in.width, in.height, features.data(), features.size(), k);
    });
    vio.reset();
    f.expectTracking();
}

// Features tracked upstream, with depth registered to camera 0: the depth
// gives each feature its view in the rig's second camera. The estimate must
// follow the truth from these features alone (the IMU has datasheet noise
// and biases, which alone would carry it off by decimetres in these seconds),
// and with a rig that gives the depth no baseline nothing can be tracked, so
// the outputs must stop claiming TRACKING.
TEST(VioInputKinds, PreTrackedFeaturesWithDepthTrack) {
    struct Case {
        const char *name;
        int cameras;
        const char *configuration;
        bool tracks;
    };
    const Case cases[] = {
        {"stereo rig", 2, "useStereo: true\n", true},
        // Outputs while initialising too, to see that none of them claims
        // TRACKING.
        {"both frames on camera 0", 1, "useStereo: true\nframeToCameraInd: [0, 0]\noutputWhileInitializing: true\n",
            false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        InputKinds f(c.cameras);
        f.makeScenePoints(0);
        f.makeScenePoints(f.sequence.frameCount() / 2);
        f.makeScenePoints(f.sequence.frameCount() - 1);
        std::unique_ptr<Vio> vio = f.build(c.configuration);
        const PinholeIntrinsics &in = f.sequence.settings.intrinsics;
        f.run(*vio, [&](int k) {
            const std::vector<MonocularFeature> features = f.projectScenePoints(k);
            cv::Mat depth = f.renderDepth(k);
            vio->addFrameMonoFeaturesWithDepth(f.sequence.frameTime(k), in.width, in.height, features.data(),
                features.size(), depth.data, ColorFormat::GRAY16, nullptr, nullptr, ColorFormat::NONE,
                RAW_DEPTH_SCALE, k);
        });
        vio.reset();
        if (!c.tracks) {
            // Tracking may be claimed for a moment of initialisation, never
            // at the end.
            std::lock_guard<std::mutex> lock(f.collected.mutex);
            const std::vector<Collected::Kept> &kept = f.collected.kept;
            ASSERT_FALSE(kept.empty());
            for (const Collected::Kept &k : kept) {
                if (k.status == TrackingStatus::TRACKING) EXPECT_LT(k.time - kept.front().time, 2.0);
            }
            EXPECT_NE(f.collected.last, TrackingStatus::TRACKING);
            continue;
        }
        f.expectTracking();
        double distance = 0, span = 0;
        const double error = f.displacementError(distance, span);
        // What the accelerometer bias alone would add on the IMU: a lower
        // bound of the IMU-only drift.
        const double drift = 0.5 * f.sequence.imuNoise().initialAccelerometerBias.norm() * span * span;
        std::printf("displacement error %.3f m over %.2f m; accelerometer bias drift %.3f m\n", error, distance,
            drift);
        ASSERT_GT(distance, 0.2);
        ASSERT_GT(drift, 0.1);
        EXPECT_LT(error, 0.2 * drift);
        EXPECT_LT(error, 0.03 + 0.05 * distance);
    }
}

// With SLAM, features with depth may come with their images (SLAM finds its
// own key points there): the frames reach the odometry and the SLAM service.
TEST(VioInputKinds, PreTrackedFeaturesWithDepthAndImagesReachSlam) {
    InputKinds f(2);
    f.makeScenePoints(0);
    f.makeScenePoints(f.sequence.frameCount() / 2);
    f.makeScenePoints(f.sequence.frameCount() - 1);
    std::unique_ptr<Vio> vio =
        f.build("useStereo: true\nuseSlam: true\nloopClosureDetection: false\n");
    const PinholeIntrinsics &in = f.sequence.settings.intrinsics;
    f.run(*vio, [&](int k) {
        const std::vector<MonocularFeature> features = f.projectScenePoints(k);
        cv::Mat depth = f.renderDepth(k);
        const std::vector<cv::Mat> images = f.sequence.render(k);
        vio->addFrameMonoFeaturesWithDepth(f.sequence.frameTime(k), in.width, in.height, features.data(),
            features.size(), depth.data, ColorFormat::GRAY16, images.at(0).data, images.at(0).data, ColorFormat::GRAY,
            RAW_DEPTH_SCALE, k);
    });
    vio.reset();
    std::lock_guard<std::mutex> lock(f.collected.mutex);
    EXPECT_GT(f.collected.frameOutputs, f.sequence.frameCount() / 3);
}

TEST(VioInputKinds, PreTrackedFeatureInputErrors) {
    InputKinds f(1);
    std::unique_ptr<Vio> vio = f.build("");
    const MonocularFeature bad[] = {{1, 10.0f, NAN}};
    EXPECT_THROW(vio->addFrameMonoFeatures(0.1, 640, 400, bad, 1, 0), std::runtime_error);
    const MonocularFeature good[] = {{1, 10.0f, 10.0f}};
    EXPECT_THROW(vio->addFrameMonoFeatures(0.1, 0, 400, good, 1, 0), std::runtime_error);
}

// Shi-Tomasi corners and pyramidal Lucas-Kanade: a front end as a user
// would write one.
class OpenCvFrontend : public Frontend {
public:
    void configure(const std::string &) override { ++configured; }
    void detect(int width, int height, std::uint8_t *pixels, std::vector<Point> &points) override {
        ++detections;
        const cv::Mat image(height, width, CV_8UC1, pixels);
        std::vector<cv::Point2f> corners;
        cv::goodFeaturesToTrack(image, corners, 200, 0.01, 10);
        points.clear();
        for (const cv::Point2f &c : corners) points.push_back({c.x, c.y});
    }
    void track(int width, int height, const std::uint8_t *previousPixels, const std::uint8_t *currentPixels,
        const std::vector<Point> &previousPoints, std::vector<Point> &points, std::vector<bool> &tracked,
        bool) override {
        ++trackings;
        const cv::Mat previous(height, width, CV_8UC1, const_cast<std::uint8_t *>(previousPixels));
        const cv::Mat current(height, width, CV_8UC1, const_cast<std::uint8_t *>(currentPixels));
        std::vector<cv::Point2f> from, to;
        for (const Point &p : previousPoints) from.push_back({p.x, p.y});
        std::vector<unsigned char> status;
        std::vector<float> error;
        points.clear();
        tracked.clear();
        if (from.empty()) return;
        cv::calcOpticalFlowPyrLK(previous, current, from, to, status, error);
        for (std::size_t i = 0; i < from.size(); ++i) {
            points.push_back({to[i].x, to[i].y});
            tracked.push_back(status[i] != 0);
        }
    }
    // Counted on the odometry's thread, read by the test while it runs.
    std::atomic<int> configured{0};
    std::atomic<int> detections{0};
    std::atomic<int> trackings{0};
};

TEST(VioInputKinds, ExternalFrontEndTracksMonoFrames) {
    InputKinds f(1);
    auto owned = std::make_unique<OpenCvFrontend>();
    OpenCvFrontend &frontend = *owned;
    std::unique_ptr<Vio> vio = f.build("", std::move(owned));
    EXPECT_EQ(frontend.configured.load(), 1);
    f.run(*vio, [&](int k) {
        cv::Mat image = f.sequence.render(k).at(0);
        vio->addFrameMono(f.sequence.frameTime(k), image.cols, image.rows, image.data, ColorFormat::GRAY, k);
    });
    EXPECT_GT(frontend.detections.load(), 0);
    EXPECT_GT(frontend.trackings.load(), f.sequence.frameCount() / 2);
    // A colour image is refused before it reaches the front end.
    cv::Mat colour(400, 640, CV_8UC3, cv::Scalar(1, 2, 3));
    EXPECT_THROW(vio->addFrameMono(100.0, 640, 400, colour.data, ColorFormat::RGB, 1000), std::runtime_error);
    vio.reset();
    f.expectTracking();
}

// Frames made into tracker images at the input (mono and stereo), and
// stereo pairs rectified there.
TEST(VioInputKinds, ImagesBuiltAtTheInputTrack) {
    const struct {
        const char *name;
        int cameras;
        const char *configuration;
    } cases[] = {
        {"direct mono", 1, "useDirectFrameInput: true\n"},
        {"direct stereo", 2, "useStereo: true\nuseDirectFrameInput: true\n"},
        {"rectified stereo", 2, "useStereo: true\nrectifyStereoImages: true\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        InputKinds f(c.cameras);
        std::unique_ptr<Vio> vio = f.build(c.configuration);
        f.run(*vio, [&](int k) {
            std::vector<cv::Mat> images = f.sequence.render(k);
            const double t = f.sequence.frameTime(k);
            if (c.cameras == 1) {
                vio->addFrameMono(t, images[0].cols, images[0].rows, images[0].data, ColorFormat::GRAY, k);
            } else {
                vio->addFrameStereo(
                    t, images[0].cols, images[0].rows, images[0].data, images[1].data, ColorFormat::GRAY, k);
            }
        });
        vio.reset();
        f.expectTracking();
    }
}

TEST(VioInputKinds, ImuRateOutputsArriveThroughTheCallback) {
    InputKinds f(2);
    std::unique_ptr<Vio> vio = f.build("useStereo: true\nuseFrontEnd: true\noutputAtImuTimes: true\n");
    f.run(*vio, [&](int k) {
        std::vector<cv::Mat> images = f.sequence.render(k);
        vio->addFrameStereo(
            f.sequence.frameTime(k), images[0].cols, images[0].rows, images[0].data, images[1].data, ColorFormat::GRAY, k);
    });
    vio.reset();
    std::lock_guard<std::mutex> lock(f.collected.mutex);
    // One IMU-rate output for most IMU samples once tracking has begun.
    EXPECT_GT(f.collected.imuOutputs, f.sequence.frameCount());
    EXPECT_GT(f.collected.tracking, 0);
}

} // namespace vio_input_kinds
} // namespace test
} // namespace kelvaro
