/*
 * Tests images whose features arrive with ids instead of being computed from pixels. trackFeatures
 * turns a pixel of the earlier image into an id and looks that id up in the later one;
 * detectFeatures then reports the ids that were not continued, so tracking has to come first.
 * Stereo pairs use the same lookup between their two images, while depth pairs work out the second
 * position. The last test sends such images through the whole tracker.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "tracker/camera.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/frame_set_config.hpp"
#include "tracker/image.hpp"
#include "tracker/pre_tracked_image.hpp"
#include "tracker/tracker.hpp"
#include "util/bitmap.hpp"

namespace pre_tracked_image_test {

using kelvaro::tracker::Feature;
using kelvaro::tracker::Image;
using Points = std::vector<Feature::Point>;

constexpr int W = 64;
constexpr int H = 48;

std::shared_ptr<const kelvaro::tracker::Camera> smallPinhole(int width = W, int height = H) {
    kelvaro::tracker::CameraModelParameters intrinsics;
    intrinsics.focalLengthX = intrinsics.focalLengthY = 50;
    // The centre of the pixel grid counted from 0: 31.5 and 23.5 for 64 x 48. The depth test
    // places its feature there.
    intrinsics.principalPointX = (width - 1) / 2.0;
    intrinsics.principalPointY = (height - 1) / 2.0;
    return kelvaro::tracker::Camera::build(intrinsics, width, height);
}

// The second position is the one in the second image of a stereo pair; tests without such a pair
// leave it at -1.
Feature feature(int id, float x, float y, float x2 = -1, float y2 = -1) {
    Feature f;
    f.id = id;
    f.point = {{{x, y}, {x2, y2}}};
    return f;
}

// Member order matters: the factory is built from p, so p must come first. Images made through one
// fixture share its factory, which the size change test relies on.
struct Fixture {
    kelvaro::odometry::Parameters p;
    std::unique_ptr<Image::PreTrackedFactory> factory = Image::PreTrackedFactory::build(p);
    std::shared_ptr<const kelvaro::tracker::Camera> camera = smallPinhole();
    std::vector<Eigen::Matrix4d> imuToCamera{Eigen::Matrix4d::Identity()};

    std::unique_ptr<Image> primary(const std::vector<Feature> &features, int width = W, int height = H) {
        return factory->createPreTrackedImage(width, height, features, camera, imuToCamera);
    }
};

std::string errorText(const std::function<void()> &call) {
    try {
        call();
    } catch (const std::exception &e) {
        return e.what();
    }
    return "(no exception)";
}

bool samePoint(const Feature::Point &a, const Feature::Point &b) { return a.x == b.x && a.y == b.y; }

TEST(PreTrackedImages, DetectionReportsOnlyIdsNotContinued) {
    Fixture f;
    auto first = f.primary({feature(1, 10, 10), feature(2, 20, 20), feature(3, 30, 30)});
    Points detected;
    first->detectFeatures({}, 0, detected, nullptr);
    ASSERT_EQ(3u, detected.size());

    // Ids 1 and 3 continue, 4 is new; 2 is gone.
    auto second = f.primary({feature(3, 31, 30), feature(1, 11, 10), feature(4, 40, 40)});
    Points out;
    std::vector<int> status;
    // A query pixel must equal one of the first image to name an id. Status 1 means the id was
    // found again; 3 covers both id 2, which has gone, and (5, 5), which named no feature. Results
    // follow the order of the query, not that of the features.
    second->trackFeatures(*first, {{10, 10}, {20, 20}, {30, 30}, {5, 5}}, out, status, true, 3);
    EXPECT_EQ((std::vector<int>{1, 3, 1, 3}), status);
    EXPECT_TRUE(samePoint({11, 10}, out[0]));
    EXPECT_TRUE(samePoint({20, 20}, out[1])); // lost points stay where they were
    EXPECT_TRUE(samePoint({31, 30}, out[2]));
    second->detectFeatures({}, 0, detected, nullptr);
    ASSERT_EQ(1u, detected.size());
    EXPECT_TRUE(samePoint({40, 40}, detected[0]));

    // Everything continues: nothing new.
    auto third = f.primary({feature(1, 12, 10), feature(3, 32, 30), feature(4, 41, 40)});
    // Id 4 was reported as new by the second image; passing its pixel here continues it, which
    // leaves nothing to detect.
    third->trackFeatures(*second, {{11, 10}, {31, 30}, {40, 40}}, out, status, false, -1);
    third->detectFeatures({}, 0, detected, nullptr);
    EXPECT_TRUE(detected.empty());
}

TEST(PreTrackedImages, LookupKeys) {
    Fixture f;
    // Negative zero finds zero; a repeated id keeps its later pixels; a
    // repeated first pixel maps to the later id.
    auto first = f.primary({feature(7, -0.0f, 5), feature(8, 9, 9), feature(8, 19, 19), feature(9, 19, 19)});
    auto second = f.primary({feature(7, 1, 5), feature(8, 2, 2), feature(9, 3, 3)});
    Points out;
    std::vector<int> status;
    second->trackFeatures(*first, {{0.0f, 5}, {9, 9}, {19, 19}}, out, status, false, -1);
    EXPECT_EQ((std::vector<int>{1, 1, 1}), status);
    EXPECT_TRUE(samePoint({1, 5}, out[0]));
    EXPECT_TRUE(samePoint({2, 2}, out[1])); // (9, 9) still names id 8
    EXPECT_TRUE(samePoint({3, 3}, out[2])); // (19, 19) names id 9
    Points detected;
    first->detectFeatures({}, 0, detected, nullptr);
    ASSERT_EQ(3u, detected.size()); // id 8 is reported at its later pixel
    EXPECT_EQ(2, std::count_if(detected.begin(), detected.end(), [](const Feature::Point &p) { return p.x == 19; }));
    // The two zeros compare equal, so their hashes must be equal too, or a hashed lookup would
    // miss.
    EXPECT_EQ(kelvaro::tracker::FloatHash()({-0.0f, 5}), kelvaro::tracker::FloatHash()({0.0f, 5}));
}

TEST(PreTrackedImages, SameSeedSameOrder) {
    std::vector<Points> orders;
    // A new fixture per run brings a new factory, so the second order cannot depend on what the
    // first run did to its factory.
    for (int run = 0; run < 2; ++run) {
        Fixture f;
        std::vector<Feature> features;
        for (int i = 0; i < 20; ++i) features.push_back(feature(i, float(i), float(2 * i)));
        auto image = f.primary(features);
        Points detected;
        image->detectFeatures({}, 0, detected, nullptr);
        orders.push_back(detected);
    }
    ASSERT_EQ(20u, orders[0].size());
    for (std::size_t i = 0; i < 20; ++i) EXPECT_TRUE(samePoint(orders[0][i], orders[1][i]));
    // Features went in with x rising from 0 to 19. An unsorted result shows that the order is not
    // that of insertion, though it repeats between runs.
    EXPECT_FALSE(std::is_sorted(orders[0].begin(), orders[0].end(),
        [](const Feature::Point &a, const Feature::Point &b) { return a.x < b.x; }));
}

TEST(PreTrackedImages, StereoPairWithoutBitmaps) {
    Fixture f;
    // The first image takes the first position of a feature and the second image takes the other
    // one.
    auto pair = f.factory->createPreTrackedStereoImages(W, H, {feature(1, 10, 10, 5, 10), feature(2, 30, 20, 24, 20)},
        f.camera, f.camera, nullptr, nullptr, f.imuToCamera);
    for (Image *image : {pair.first.get(), pair.second.get()}) {
        auto &cpu = dynamic_cast<kelvaro::tracker::CpuImage &>(*image);
        EXPECT_FALSE(image->hasBitmap());
        EXPECT_TRUE(image->isPreTracked());
        EXPECT_FALSE(image->allowsEpipolarCheck());
        EXPECT_TRUE(image->differsFrom(*image));
        // Without a bitmap the image still presents a matrix of the full frame size, filled with
        // zeros, and a bitmap of the right width; the shared bitmap is null.
        EXPECT_EQ(cv::Size(W, H), cpu.getMat().size());
        EXPECT_EQ(0, cv::countNonZero(cpu.getMat()));
        EXPECT_EQ(W, image->getBitmap().getWidth());
        EXPECT_EQ(nullptr, image->getSharedBitmap());
    }
    Points out;
    std::vector<int> status;
    // Tracking here runs from the first image to the second: (30, 20) names id 2, whose second
    // position is (24, 20). (1, 1) names nothing and gets 3.
    pair.second->trackFeatures(*pair.first, {{30, 20}, {10, 10}, {1, 1}}, out, status, false, -1);
    EXPECT_EQ((std::vector<int>{1, 1, 3}), status);
    EXPECT_TRUE(samePoint({24, 20}, out[0]));
    EXPECT_TRUE(samePoint({5, 10}, out[1]));
    EXPECT_EQ("Kelvaro error: x:137", errorText([&] { pair.second->detectFeatures({}, 0, out, nullptr); }));
}

TEST(PreTrackedImages, BitmapsAndFrameSizeChanges) {
    Fixture f;
    cv::Mat grey(H, W, CV_8UC1, cv::Scalar(77));
    auto bitmap = kelvaro::util::Bitmap::createReference(grey);
    auto pair = f.factory->createPreTrackedStereoImages(
        W, H, {feature(1, 10, 10, 5, 10)}, f.camera, f.camera, bitmap.get(), nullptr, f.imuToCamera);
    EXPECT_TRUE(pair.first->hasBitmap());
    EXPECT_FALSE(pair.second->hasBitmap());
    EXPECT_EQ(77, dynamic_cast<kelvaro::tracker::CpuImage &>(*pair.first).getMat().at<std::uint8_t>(3, 3));

    // A new frame size gets a blank of its own; the earlier image keeps its.
    auto small = f.primary({feature(1, 1, 1)}, 32, 24);
    EXPECT_EQ(32, small->width);
    EXPECT_EQ(cv::Size(32, 24), dynamic_cast<kelvaro::tracker::CpuImage &>(*small).getMat().size());
    EXPECT_EQ(cv::Size(W, H), dynamic_cast<kelvaro::tracker::CpuImage &>(*pair.second).getMat().size());
    EXPECT_EQ(W, pair.second->width);

    EXPECT_EQ("Kelvaro error: Invalid pre-tracked image size 0x24", errorText([&] { f.primary({}, 0, 24); }));
    EXPECT_EQ("invalid vector subscript", errorText([&] {
        Fixture g;
        g.factory->createPreTrackedImage(W, H, {}, g.camera, {});
    }));
}

TEST(PreTrackedImages, DepthPairProjectsThePrimaryDepth) {
    Fixture f;
    // Raw 2000 times the scale 0.001 passed below gives the distance 2.0 checked afterwards.
    cv::Mat depth(H, W, CV_16UC1, cv::Scalar(2000));
    auto depthBitmap = kelvaro::util::Bitmap::createReference(depth);
    auto pair = f.factory->createPreTrackedDepthImages(
        W, H, {feature(1, 31.5f, 23.5f)}, f.camera, nullptr, depthBitmap.get(), 0.001, true, f.imuToCamera);
    EXPECT_TRUE(pair.first->hasDepth());
    EXPECT_NEAR(2.0f, pair.first->getDistance({31.5f, 23.5f}), 1e-3f);
    Points out;
    std::vector<int> status;
    // (10, 12) belongs to no feature, yet its status is 1 where the stereo pair would give 3: the
    // second position is worked out from depth, not looked up by id. With these cameras it comes
    // back at the same pixel, within float tolerance.
    pair.second->trackFeatures(*pair.first, {{31.5f, 23.5f}, {10, 12}}, out, status, false, -1);
    EXPECT_EQ((std::vector<int>{1, 1}), status);
    EXPECT_NEAR(10.0f, out[1].x, 1e-3f);
    EXPECT_NEAR(12.0f, out[1].y, 1e-3f);
    EXPECT_EQ("Kelvaro error: x:137", errorText([&] { pair.second->detectFeatures({}, 0, out, nullptr); }));
}

// Frame sets carrying pre-tracked images go through the legacy tracker and
// keep the upstream ids' tracks.
TEST(PreTrackedImages, DriverFollowsTheIds) {
    Fixture f;
    f.p.tracker.maxTracks = 50;
    auto config = std::shared_ptr<kelvaro::tracker::FrameSetConfig>(kelvaro::tracker::FrameSetConfig::buildEmpty());
    auto tracker = kelvaro::tracker::Tracker::build(f.p);
    std::map<int, int> trackOfId; // upstream id -> track id
    const int W2 = 320, H2 = 240;
    f.camera = smallPinhole(W2, H2);
    for (int k = 0; k < 5; ++k) {
        std::vector<Feature> features;
        for (int i = 0; i < 20; ++i) {
            // Slides one pixel per frame set; id 3 vanishes after the third.
            if (i == 3 && k >= 3) continue;
            // Neighbours are 13 pixels apart in x and the whole slide is 4, so no feature reaches
            // another's place and x alone identifies i. The largest x is 20 + 13 * 19 + 4 = 271,
            // inside the 320 pixel width.
            features.push_back(feature(100 + i, float(20 + 13 * i + k), float(30 + 9 * (i % 7))));
        }
        auto set = std::make_shared<kelvaro::tracker::FrameSet>();
        set->resizeFrames(1);
        set->config = config;
        set->inputIndex = k;
        set->frames[0]->camera = f.camera;
        set->frames[0]->hasData = true;
        set->frames[0]->width = W2;
        set->frames[0]->height = H2;
        set->images[0] = f.primary(features, W2, H2);
        // Comes after the camera, size and image are filled in and before process, which receives
        // the set together with this config. One config serves all five frame sets.
        config->update(*set, {0}, f.imuToCamera, {}, f.p);
        kelvaro::tracker::Tracker::Input input;
        input.frameSet = set;
        std::vector<Feature> out;
        tracker->process(input, out);
        // The tracker gives nothing for the first two frame sets; output starts with the third.
        if (k < 2) {
            EXPECT_TRUE(out.empty());
            continue;
        }
        EXPECT_EQ(k >= 3 ? 19u : 20u, out.size()) << k;
        for (const Feature &t : out) {
            // Undoes the formula above: at k = 4, x = 76 gives (76 - 20 - 4) / 13 = 4.
            const int i = (int(t.point[0].x) - 20 - k) / 13;
            ASSERT_TRUE(i >= 0 && i < 20);
            // The division drops remainders, so an x a few pixels off could still give the same i;
            // the exact position is therefore checked too.
            EXPECT_FLOAT_EQ(float(20 + 13 * i + k), t.point[0].x);
            // Track ids need not equal the upstream ids, so the third frame set records them and
            // later ones must repeat them. A feature not recorded then makes at throw.
            if (k == 2) trackOfId[i] = t.id;
            EXPECT_EQ(trackOfId.at(i), t.id) << k;
        }
    }
}

} // namespace pre_tracked_image_test
