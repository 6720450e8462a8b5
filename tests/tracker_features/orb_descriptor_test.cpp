/*
 * Checks the built-in ORB detector against a second implementation written in the test and against
 * OpenCV. Detection runs the detector once on a seeded image; the tests then recompute angles from
 * the original image and bits from a blurred copy. This covers octave 0, where level and
 * full-resolution pixels coincide, while higher octaves get a position check. The other tests
 * cover level budgets, the mask, merging and images too small for a key point.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"
#include "tracker/descriptors.hpp"
#include "tracker/orb_detector.hpp"
#include "tracker/orb_pattern.hpp"

namespace orb_descriptor_test {

using kelvaro::slam::DescriptorSet;

// Smooth random texture with some hard-edged shapes, so that corners appear
// on every pyramid level.
cv::Mat texturedImage(int width, int height, std::uint64_t seed) {
    cv::RNG rng(seed);
    // Integer division: a 640 x 480 image starts from 80 x 60 random values, and a width of 38
    // from 4. A side below 8 would leave nothing to resize.
    cv::Mat noise(height / 8, width / 8, CV_8UC1);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::Mat image;
    cv::resize(noise, image, cv::Size(width, height), 0, 0, cv::INTER_CUBIC);
    for (int i = 0; i < 60; ++i) {
        const cv::Point a(rng.uniform(0, width), rng.uniform(0, height));
        const cv::Point b(a.x + rng.uniform(10, 80), a.y + rng.uniform(10, 80));
        cv::rectangle(image, a, b, cv::Scalar(rng.uniform(0, 256)), cv::FILLED);
    }
    return image;
}

// The test's own reading of the descriptor rule: pattern points rotated by the
// key point's angle, rounded by `round`, compared pairwise on the blurred image.
template <typename Round>
std::vector<std::uint8_t> referenceDescriptor(const cv::Mat &blurred, float x, float y, float angleDegrees,
    Round round) {
    const float theta = angleDegrees * 0.017453292f;
    const float a = std::cos(theta), b = std::sin(theta);
    const int cx = round(x), cy = round(y);
    std::vector<std::uint8_t> out(32, 0);
    for (int bit = 0; bit < 256; ++bit) {
        int samples[2];
        for (int s = 0; s < 2; ++s) {
            // Four numbers per bit: x and y of the first sample, then of the second. Bit 255
            // therefore uses entries 1020 to 1023.
            const float px = kelvaro::slam::ORB_PATTERN[4 * bit + 2 * s];
            const float py = kelvaro::slam::ORB_PATTERN[4 * bit + 2 * s + 1];
            // A plain rotation by the angle, with the row given first as cv::Mat::at expects.
            // Nothing checks the range here, so callers must pass key points far enough from the
            // border.
            samples[s] = blurred.at<std::uint8_t>(cy + round(px * b + py * a), cx + round(px * a - py * b));
        }
        // The bit is set when the first sample is darker; equal samples leave it 0. Bits fill a
        // byte from the lowest up, so bit 10 is bit 2 of byte 1. Comparing bytes with OpenCV's
        // depends on this order.
        if (samples[0] < samples[1]) out[bit / 8] |= static_cast<std::uint8_t>(1 << (bit % 8));
    }
    return out;
}

int truncRound(float v) { return static_cast<int>(v + 0.5f); }
// cvRound is overloaded, so its bare name does not tell the template which one to take; this
// wrapper gives it one signature.
int openCvRound(float v) { return cvRound(v); }

// Finds the direction from the patch centre to its brightness centroid. Pixels of a disc of radius
// 15 weigh their offsets by grey value, m10 along x and m01 along y. The centre must lie at least
// 15 pixels from the edges. The result is in degrees, the unit referenceDescriptor expects.
float referenceAngle(const cv::Mat &image, int cx, int cy) {
    const std::vector<int> umax = kelvaro::slam::orbPatchHalfWidths();
    long m10 = 0, m01 = 0;
    for (int v = -15; v <= 15; ++v) {
        const int d = umax[static_cast<std::size_t>(std::abs(v))];
        for (int u = -d; u <= d; ++u) {
            const int value = image.at<std::uint8_t>(cy + v, cx + u);
            m10 += u * value;
            m01 += v * value;
        }
    }
    return cv::fastAtan2(static_cast<float>(m01), static_cast<float>(m10));
}

// Default parameters and a fixed seed, so the tests using it see the same key points. The members
// are initialised before the constructor body, which reads both the parameters and the image.
struct Detection {
    kelvaro::odometry::Parameters parameters;
    cv::Mat image = texturedImage(640, 480, 7);
    DescriptorSet set;

    Detection() {
        auto descriptors = kelvaro::slam::createDescriptors(parameters);
        auto detector = descriptors->createDetector(640, 480, 500, 0.0f, parameters);
        detector->detect(image, set, nullptr);
    }
};

TEST(OrbDescriptors, PatchHalfWidthsAndLevelBudgets) {
    EXPECT_EQ((std::vector<int>{15, 15, 15, 15, 14, 14, 14, 13, 13, 12, 11, 10, 9, 8, 6, 3}),
        kelvaro::slam::orbPatchHalfWidths());
    std::vector<std::pair<int, int>> sizes;
    double f = 1;
    for (int l = 0; l < 8; ++l, f /= 1.2) sizes.emplace_back(int(640 * f + 0.5), int(480 * f + 0.5));
    // With 0, 1 or 7 key points for eight levels some level must get none, yet the sum has to
    // match exactly.
    for (int count : {0, 1, 7, 500, 2000}) {
        const std::vector<int> budgets = kelvaro::slam::orbLevelBudgets(sizes, count);
        int sum = 0;
        for (int b : budgets) sum += b;
        EXPECT_EQ(count, sum) << count;
        for (std::size_t l = 1; l < budgets.size(); ++l) EXPECT_LE(budgets[l], budgets[l - 1]) << count;
    }
}

TEST(OrbDescriptors, DetectionFollowsTheDescriptorRule) {
    Detection d;
    ASSERT_GT(d.set.size(), 100u);
    EXPECT_LE(d.set.size(), 500u);
    EXPECT_EQ(32u, d.set.descriptorWidth);

    cv::Mat blurred;
    cv::GaussianBlur(d.image, blurred, cv::Size(7, 7), 2.0, 2.0, cv::BORDER_REFLECT_101);
    int levelZero = 0, higher = 0;
    for (std::size_t k = 0; k < d.set.size(); ++k) {
        ASSERT_EQ(1u, d.set.view(k).size()) << "no merging by default";
        const kelvaro::slam::DescriptorView view = d.set.view(k)[0];
        const auto &kp = d.set.entryAt(k);
        EXPECT_FALSE(kp.response || kp.size || kp.angle);
        if (view.info->octave != 0) {
            ++higher;
            // Key points of smaller levels lie at least 19 level pixels from the
            // level edges, in full-resolution pixels.
            const float s = std::pow(1.2f, float(view.info->octave));
            // Half a pixel of slack below 19 allows for rounding. At octave 3 the scale is 1.728,
            // so x must be at least about 32.
            EXPECT_GE(kp.x, 18.5f * s);
            EXPECT_LT(kp.x, 640.0f - 18.5f * s);
            continue;
        }
        ++levelZero;
        const int cx = truncRound(kp.x), cy = truncRound(kp.y);
        // Stops before the reference functions could read outside the image; referenceAngle alone
        // reaches 15 pixels out.
        ASSERT_TRUE(cx >= 19 && cy >= 19 && cx < 640 - 19 && cy < 480 - 19);
        EXPECT_FLOAT_EQ(referenceAngle(d.image, cx, cy), view.info->angle);
        const std::vector<std::uint8_t> expected = referenceDescriptor(blurred, kp.x, kp.y, view.info->angle, truncRound);
        EXPECT_EQ(expected, std::vector<std::uint8_t>(view.data, view.data + 32)) << "key point " << k;
    }
    EXPECT_GT(levelZero, 50);
    EXPECT_GT(higher, 20);
}

// OpenCV's ORB descriptor of the same key points uses the same pattern, blur
// and angle but rounds with cvRound; with that rounding the test's reading of
// the rule reproduces OpenCV exactly, which pins the pattern table.
TEST(OrbDescriptors, AgreesWithOpenCvUpToRounding) {
    Detection d;
    std::vector<cv::KeyPoint> keyPoints;
    for (std::size_t k = 0; k < d.set.size(); ++k) {
        const kelvaro::slam::DescriptorView view = d.set.view(k)[0];
        // The OpenCV extractor below has a single level, so just octave 0 can be compared.
        if (view.info->octave != 0) continue;
        keyPoints.emplace_back(d.set.entryAt(k).x, d.set.entryAt(k).y, 31.0f, view.info->angle, 0.0f, 0);
    }
    const std::vector<cv::KeyPoint> ours = keyPoints;
    cv::Mat descriptors;
    // compute removes key points it cannot describe from the vector itself. Row i of the
    // descriptors then belongs to entry i of the shortened list, which is why the loop below runs
    // over keyPoints.
    cv::ORB::create(500, 1.2f, 1)->compute(d.image, keyPoints, descriptors);
    ASSERT_GT(keyPoints.size(), 30u); // OpenCV drops key points within 31 pixels of the edge

    cv::Mat blurred;
    cv::GaussianBlur(d.image, blurred, cv::Size(7, 7), 2.0, 2.0, cv::BORDER_REFLECT_101);
    std::size_t exact = 0, agreeingBits = 0;
    std::vector<int> bitMismatches(256, 0);
    for (std::size_t i = 0; i < keyPoints.size(); ++i) {
        const cv::KeyPoint &kp = keyPoints[i];
        const std::uint8_t *openCv = descriptors.ptr(int(i));
        const std::vector<std::uint8_t> rounded = referenceDescriptor(blurred, kp.pt.x, kp.pt.y, kp.angle, openCvRound);
        // Isolated single bits differ where a rotated sample lies within float
        // noise of a rounding boundary.
        EXPECT_LE(kelvaro::slam::hammingDistance(rounded.data(), openCv, 4), 2u) << kp.pt;
        if (std::equal(rounded.begin(), rounded.end(), openCv)) ++exact;
        // Isolates bit q in both descriptors and counts the key points where it differs, giving
        // one total per pattern entry.
        for (int q = 0; q < 256; ++q) bitMismatches[q] += ((rounded[q / 8] ^ openCv[q / 8]) >> (q % 8)) & 1;
        const std::vector<std::uint8_t> own = referenceDescriptor(blurred, kp.pt.x, kp.pt.y, kp.angle, truncRound);
        agreeingBits += 256 - kelvaro::slam::hammingDistance(own.data(), openCv, 4);
    }
    EXPECT_GE(double(exact), 0.8 * double(keyPoints.size())) << exact << " of " << keyPoints.size();
    // A wrong pattern entry would flip its bit for about half the key points.
    EXPECT_LT(*std::max_element(bitMismatches.begin(), bitMismatches.end()), int(keyPoints.size() / 10 + 2));
    // Our rounding (add 0.5, truncate) moves negative sample offsets by one
    // pixel against cvRound; on a blurred patch most tests still agree.
    const double agreement = double(agreeingBits) / (256.0 * double(keyPoints.size()));
    RecordProperty("bitAgreementWithOpenCv", std::to_string(agreement));
    std::cout << "bit agreement with OpenCV ORB: " << agreement << ", exact with cvRound: " << exact << " of "
              << keyPoints.size() << "\n";
    // Unrelated bits would agree about half the time, so 0.75 still tells related descriptors from
    // unrelated ones.
    EXPECT_GT(agreement, 0.75);
}

TEST(OrbDescriptors, MaskAndMergeRadius) {
    kelvaro::odometry::Parameters p;
    const cv::Mat image = texturedImage(320, 240, 3);
    cv::Mat mask(240, 320, CV_8UC1, cv::Scalar(0));
    mask(cv::Rect(0, 0, 160, 240)).setTo(255);
    DescriptorSet set;
    auto descriptors = kelvaro::slam::createDescriptors(p);
    {
        auto detector = descriptors->createDetector(320, 240, 300, 0.0f, p);
        detector->detect(image, set, &mask);
        ASSERT_GT(set.size(), 10u);
        // The mask is indexed with level coordinates on every level.
        for (std::size_t k = 0; k < set.size(); ++k) {
            // Dividing by the level scale turns x back into level pixels. At octave 3 a key point
            // may thus sit as far right as about 276 in the full image, beyond the open half of
            // the mask, and still be allowed.
            const float s = std::pow(1.2f, float(set.view(k)[0].info->octave));
            EXPECT_LT(int(set.entryAt(k).x / s), 160);
        }
        EXPECT_THROW(detector->detect(cv::Mat(240, 320, CV_8UC3), set, nullptr), std::runtime_error);
        EXPECT_THROW(detector->detect(cv::Mat(100, 320, CV_8UC1), set, nullptr), std::runtime_error);
    }
    {
        // The new radius takes effect through the parameters given to createDetector; the
        // descriptors object made before the change is reused.
        p.slam.orbKeypointMergeRadius = 8.0f;
        auto detector = descriptors->createDetector(320, 240, 300, 0.0f, p);
        DescriptorSet merged;
        detector->detect(image, merged, nullptr);
        std::size_t total = 0;
        bool several = false;
        for (std::size_t k = 0; k < merged.size(); ++k) {
            total += merged.view(k).size();
            // Remembers whether a key point with more than one descriptor appeared. Without this
            // the distance check could pass on an image where nothing was joined.
            several = several || merged.view(k).size() > 1;
            for (std::size_t j = 0; j < k; ++j) {
                const float dx = merged.entryAt(k).x - merged.entryAt(j).x;
                const float dy = merged.entryAt(k).y - merged.entryAt(j).y;
                EXPECT_GE(dx * dx + dy * dy, 64.0f) << "a group closer than the radius would have been joined";
            }
        }
        EXPECT_TRUE(several);
        // The rows reached through the key points must add up to the set's own count, so joining
        // leaves no row orphaned or counted twice.
        EXPECT_EQ(total, merged.descriptorTotal());
    }
}

TEST(OrbDescriptors, TinyImagesGiveNoKeyPoints) {
    kelvaro::odometry::Parameters p;
    auto descriptors = kelvaro::slam::createDescriptors(p);
    DescriptorSet set;
    // A margin of 19 pixels on both sides of a 38 pixel width leaves no column, since x would have
    // to be at least 19 and below 19. Smaller levels are narrower still.
    auto detector = descriptors->createDetector(38, 200, 50, 0.0f, p);
    detector->detect(texturedImage(38, 200, 1), set, nullptr);
    EXPECT_EQ(0u, set.size());
}

} // namespace orb_descriptor_test
