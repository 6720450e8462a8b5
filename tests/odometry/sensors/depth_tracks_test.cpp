// Track depths and the coloured depth cloud of (image, depth) frame sets: a
// camera moving through the synthetic room with a depth map rendered for it.

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "odometry/sensors/point_cloud_handler.hpp"
#include "parameters/parameters.hpp"
#include "support/synthetic_sequence.hpp"
#include "tracker/debug_publisher.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/flow_predictor.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/tracker.hpp"
#include "util/bitmap.hpp"
#include "util/point_cloud.hpp"

namespace kelvaro {
namespace test {
namespace depth_tracks_cases {

constexpr double DEPTH_SCALE = 0.001; // metres per raw depth unit
// Float arithmetic on top of the raw depth's rounding.
constexpr double FLOAT_SLACK_M = 1e-5;

// The last cloud published by the handler.
class CloudSink : public odometry::DebugPublisher {
public:
    void publishTracks(const std::vector<tracker::Feature> &) override {}
    void publishPointCloud(int id, const PointCloudData &c, const util::PointColors &colors, float) override {
        ++calls;
        lastId = id;
        cloud = c;
        channels = colors.channels;
        colorBytes = colors.data;
    }
    int calls = 0;
    int lastId = -1;
    PointCloudData cloud;
    int channels = 0;
    std::vector<std::uint8_t> colorBytes;
};

// One instant of the sequence as an (image, depth) pair: frame 0 camera 0's
// image, frame 1 a depth map registered to it (raw 16-bit, z along the
// optical axis), carrying its depth frame.
struct RgbdFrame {
    cv::Mat image;
    cv::Mat raw;   // CV_16U, 0 where nothing was hit
    cv::Mat exact; // CV_64F, the true z
    Eigen::Matrix3d cameraToWorld;
    Eigen::Vector3d centre;
    std::shared_ptr<tracker::FrameSet> set;
};

class DepthTracks : public ::testing::Test {
protected:
    DepthTracks() {
        parameters.odometry.useTrackDepth = true;
        parameters.tracker.pointCloudFromDepth = true;
        settings.cameraCount = 1;
        settings.duration = 1.0;
        settings.frameRate = 10.0;
        sequence = std::make_unique<SyntheticSequence>(settings, parameters);
        config = tracker::FrameSetConfig::buildEmpty();
        camera = sequence->builder.cameras.at(0);
        const PinholeIntrinsics &in = settings.intrinsics;
        K << in.focalLength, 0, in.principalPointX, 0, in.focalLength, in.principalPointY, 0, 0, 1;
    }

    Eigen::Vector3d rayOf(double x, double y) const { return K.inverse() * Eigen::Vector3d(x, y, 1.0); }

    RgbdFrame frame(int k, double depthScale = DEPTH_SCALE) {
        RgbdFrame f;
        f.image = sequence->render(k).at(0);
        sequence->cameraPose(0, sequence->frameTime(k), f.cameraToWorld, f.centre);
        const int w = settings.intrinsics.width, h = settings.intrinsics.height;
        f.raw = cv::Mat(h, w, CV_16UC1, cv::Scalar(0));
        f.exact = cv::Mat(h, w, CV_64FC1, cv::Scalar(0.0));
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                double t = 0;
                int face = 0;
                // The camera ray has z = 1, so t is the depth along the axis.
                if (!sequence->room.intersect(f.centre, f.cameraToWorld * rayOf(x, y), t, face)) continue;
                f.exact.at<double>(y, x) = t;
                f.raw.at<std::uint16_t>(y, x) = static_cast<std::uint16_t>(std::min(65535.0, std::round(t / DEPTH_SCALE)));
            }
        }
        f.set = frameSet(k, f.image, f.raw, depthScale);
        return f;
    }

    std::shared_ptr<tracker::FrameSet> frameSet(int k, cv::Mat &image, cv::Mat &raw, double depthScale) {
        auto set = std::make_shared<tracker::FrameSet>();
        set->resizeFrames(2);
        set->config = config;
        set->time = sequence->frameTime(k);
        set->number = k;
        set->inputIndex = k;
        set->frames[0]->bitmap = util::Bitmap::createReference(image);
        set->frames[1]->bitmap = util::Bitmap::createReference(raw);
        set->frames[1]->isDepthMap = true;
        set->frames[1]->depthScale = depthScale;
        for (auto &frame : set->frames) {
            frame->camera = camera;
            frame->hasData = true;
        }
        const Eigen::Matrix4d &imuToCamera = sequence->imuToCamera.at(0);
        config->update(*set, {0, 1}, {imuToCamera, imuToCamera}, {}, parameters);
        std::shared_ptr<tracker::DepthFrame> depth = tracker::DepthFrame::build(parameters);
        depth->initialize(raw.cols, raw.rows, depthScale, true, camera, camera, Eigen::Matrix4d::Identity(), nullptr);
        depth->setDepthBitmap(set->frames[1]->bitmap, nullptr);
        set->frames[1]->depthFrame = depth;
        return set;
    }

    static std::vector<const tracker::FrameImpl *> trackerFrames(const tracker::FrameSet &set) {
        std::vector<tracker::FrameImpl *> frames;
        set.getTrackerFrames(frames);
        return {frames.begin(), frames.end()};
    }

    odometry::Parameters parameters;
    SequenceSettings settings;
    std::unique_ptr<SyntheticSequence> sequence;
    std::shared_ptr<tracker::FrameSetConfig> config;
    std::shared_ptr<const tracker::Camera> camera;
    Eigen::Matrix3d K;
};

const tracker::FlowPredictor keepTrackPositions = [](const std::vector<tracker::Feature::Point> &points,
                                                      const std::vector<int> &, const tracker::Frame &,
                                                      const tracker::Frame &, int, int,
                                                      std::vector<tracker::Feature::Point> &predicted) {
    predicted = points;
};

// A second of RGB-D frames through the tracker: every track of the image
// camera gets the distance of the rendered depth at its pixel.
TEST_F(DepthTracks, TracksTakeTheRenderedDistance) {
    auto tracker = tracker::Tracker::build(parameters);
    auto handler = odometry::createPointCloudHandler(parameters);
    std::size_t withDepth = 0, imageTracks = 0;
    for (int k = 0; k < sequence->frameCount(); ++k) {
        SCOPED_TRACE(k);
        RgbdFrame f = frame(k);
        ASSERT_TRUE(f.set->hasFirstDepthPair() || f.set->hasSecondDepthPair());
        tracker::Tracker::Input input;
        input.frameSet = f.set;
        input.predictor = &keepTrackPositions;
        std::vector<tracker::Feature> tracks;
        tracker->process(input, tracks);
        for (tracker::Feature &track : tracks) track.depth = -1.0f;
        handler->fillTrackDepths(*f.set, trackerFrames(*f.set), tracks);
        for (const tracker::Feature &track : tracks) {
            if (track.camera[0] != 0) continue;
            ++imageTracks;
            const double x = track.point[0].x, y = track.point[0].y;
            const int xi = static_cast<int>(x), yi = static_cast<int>(y);
            ASSERT_TRUE(xi >= 0 && yi >= 0 && xi < f.raw.cols && yi < f.raw.rows);
            if (f.raw.at<std::uint16_t>(yi, xi) == 0) {
                EXPECT_EQ(track.depth, -1.0f);
                continue;
            }
            // The depth pixel's z along the exact ray of the track's pixel.
            const double rayLength = rayOf(x, y).norm();
            const double expected = f.exact.at<double>(yi, xi) * rayLength;
            EXPECT_NEAR(track.depth, expected, 0.5 * DEPTH_SCALE * rayLength + FLOAT_SLACK_M) << x << ", " << y;
            ++withDepth;
        }
    }
    EXPECT_GT(withDepth, 500u);
    EXPECT_EQ(withDepth, imageTracks);
}

// The handler's cloud is the depth frame's cloud: every point lies on the
// room's surfaces, is coloured from the grey image where it projects, and
// the frame set's own cloud carries the same colours.
TEST_F(DepthTracks, ColouredCloudLiesOnTheSurfaces) {
    auto handler = odometry::createPointCloudHandler(parameters);
    CloudSink sink;
    handler->setDebugPublisher(&sink);
    RgbdFrame f = frame(5);
    handler->colourDepthCloud(*f.set, trackerFrames(*f.set));

    ASSERT_EQ(sink.calls, 1);
    EXPECT_EQ(sink.lastId, 5);
    const PointCloudData &cloud = sink.cloud;
    ASSERT_GT(cloud.positions.size(), 5000u);
    EXPECT_EQ(cloud.colorChannels, 1);
    ASSERT_EQ(cloud.colors.size(), cloud.positions.size());
    EXPECT_EQ(sink.channels, 1);
    EXPECT_EQ(sink.colorBytes, cloud.colors);
    for (std::size_t i = 0; i < cloud.positions.size(); ++i) {
        const Eigen::Vector3d p = cloud.positions[i].cast<double>();
        double t = 0;
        int face = 0;
        ASSERT_TRUE(sequence->room.intersect(f.centre, f.cameraToWorld * p, t, face));
        // t = 1 on the surface; the raw depth rounds z by half a unit.
        EXPECT_NEAR(t * p.norm(), p.norm(), 0.5 * DEPTH_SCALE * p.norm() / p.z() + FLOAT_SLACK_M);
        const Eigen::Vector3d pixel = K * p / p.z();
        const std::uint8_t expected = f.image.at<std::uint8_t>(static_cast<int>(pixel.y()), static_cast<int>(pixel.x()));
        ASSERT_EQ(cloud.colors[i], expected) << i;
    }
    const util::PointCloud &own = *f.set->frames[1]->depthFrame->getPointCloud();
    EXPECT_EQ(own.colors.channels, 1);
    EXPECT_EQ(own.colors.data, cloud.colors);
}

TEST_F(DepthTracks, CloudWithoutDepthOrSwitchedOffOrForTheReconstruction) {
    auto handler = odometry::createPointCloudHandler(parameters);
    CloudSink sink;
    handler->setDebugPublisher(&sink);
    RgbdFrame f = frame(0);
    const std::vector<const tracker::FrameImpl *> frames = trackerFrames(*f.set);

    EXPECT_THROW(handler->colourDepthCloud(*f.set, {}), std::out_of_range);

    f.set->frames[1]->depthFrame.reset();
    EXPECT_NO_THROW(handler->colourDepthCloud(*f.set, frames));
    EXPECT_EQ(sink.calls, 1);
    EXPECT_TRUE(sink.cloud.positions.empty());

    odometry::Parameters off = parameters;
    off.tracker.pointCloudFromDepth = false;
    auto idle = odometry::createPointCloudHandler(off);
    idle->setDebugPublisher(&sink);
    idle->colourDepthCloud(*f.set, frames);
    EXPECT_EQ(sink.calls, 1);

    // The dense reconstruction needs coloured keyframe clouds also when the
    // depth point clouds are off.
    odometry::Parameters meshing = off;
    meshing.slam.reconstructionEnabled = true;
    auto colouring = odometry::createPointCloudHandler(meshing);
    RgbdFrame g = frame(1);
    colouring->colourDepthCloud(*g.set, trackerFrames(*g.set));
    const util::PointCloud &own = *g.set->frames[1]->depthFrame->getPointCloud();
    ASSERT_GT(own.points.size(), 5000u);
    EXPECT_EQ(own.colors.channels, 1);
    EXPECT_EQ(own.colors.data.size(), own.points.size());
}

// Tracks whose pixel has no usable depth get -1, never 0 or a non-finite
// value; tracks of other cameras, single frames and the switch leave
// depths alone.
TEST_F(DepthTracks, NoDepthIsNegative) {
    RgbdFrame f = frame(0);
    auto makeTracks = [] {
        std::vector<tracker::Feature> tracks(3);
        tracks[0].camera = {{0, 1}};
        tracks[0].point[0] = {320.5f, 200.5f};
        tracks[1].camera = {{0, -1}};
        tracks[1].point[0] = {100.0f, 300.0f};
        tracks[2].camera = {{1, -1}};
        tracks[2].point[0] = {320.5f, 200.5f};
        for (auto &t : tracks) t.depth = 2.5f;
        return tracks;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    cv::Mat zeros = cv::Mat::zeros(f.raw.size(), CV_16UC1);
    struct Case {
        std::string name;
        std::shared_ptr<tracker::FrameSet> set;
        float pixelX; // replaces the first track's x
    };
    const std::vector<Case> cases = {
        {"zero raw depth", frameSet(0, f.image, zeros, DEPTH_SCALE), 320.5f},
        {"NaN depth scale", frameSet(0, f.image, f.raw, std::numeric_limits<double>::quiet_NaN()), 320.5f},
        {"infinite depth scale", frameSet(0, f.image, f.raw, std::numeric_limits<double>::infinity()), 320.5f},
        {"NaN pixel", f.set, nan},
    };
    auto handler = odometry::createPointCloudHandler(parameters);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<tracker::Feature> tracks = makeTracks();
        tracks[0].point[0].x = c.pixelX;
        tracks[1].point[0].x = c.pixelX;
        handler->fillTrackDepths(*c.set, trackerFrames(*c.set), tracks);
        EXPECT_EQ(tracks[0].depth, -1.0f);
        EXPECT_EQ(tracks[1].depth, -1.0f);
        EXPECT_EQ(tracks[2].depth, 2.5f);
    }

    // Left alone: a single frame, or track depths from depth frames off.
    std::vector<tracker::Feature> tracks = makeTracks();
    handler->fillTrackDepths(*f.set, {trackerFrames(*f.set).at(0)}, tracks);
    EXPECT_EQ(tracks[0].depth, 2.5f);
    odometry::Parameters off = parameters;
    off.odometry.useTrackDepth = false;
    odometry::createPointCloudHandler(off)->fillTrackDepths(*f.set, trackerFrames(*f.set), tracks);
    EXPECT_EQ(tracks[0].depth, 2.5f);
    // With depth the same track gets a distance.
    handler->fillTrackDepths(*f.set, trackerFrames(*f.set), tracks);
    EXPECT_GT(tracks[0].depth, 0.0f);
    EXPECT_EQ(tracks[2].depth, 2.5f);
}

} // namespace depth_tracks_cases
} // namespace test
} // namespace kelvaro
