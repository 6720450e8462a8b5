/*
 * Checks how descriptors are stored, created and matched, comparing results and exact error texts.
 * A DescriptorSet is filled by adding a key point and then its descriptors; the matching tests
 * hand such sets to the utils object owned by the result of createDescriptors and read back
 * cv::DMatch entries. Map point matching draws on a fake source defined here instead. Most rows
 * repeat one byte value, so the expected distances can be worked out by hand. The last test runs
 * real detectors on a seeded noise image.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"
#include "tracker/descriptor_set.hpp"
#include "tracker/descriptors.hpp"

namespace descriptor_utils_test {

using kelvaro::slam::DescriptorKeyPoint;
using kelvaro::slam::DescriptorSet;

// Turns the outcome of a call into text, so that success and failure fit the same table column and
// one EXPECT_EQ. An exception not derived from std::exception passes through and fails the test.
std::string errorOf(const std::function<void()> &call) {
    try {
        call();
    } catch (const std::exception &e) {
        return e.what();
    }
    return "(no exception)";
}

// Callers pass data() of the returned temporary, which dies at the end of that statement. This
// works because the set keeps the bytes itself: the layout test reads them back later.
std::vector<std::uint8_t> bytes(std::size_t width, std::uint8_t value) { return std::vector<std::uint8_t>(width, value); }

TEST(DescriptorSetTest, LayoutAndBounds) {
    DescriptorSet set;
    EXPECT_EQ("Kelvaro error: Descriptor added before any key point",
        errorOf([&] { set.addDescriptor(bytes(32, 1).data(), 32); }));
    set.addKeyPoint({1, 2});
    set.addKeyPoint({3, 4}); // no descriptor
    set.addKeyPoint({5, 6});
    // A descriptor goes to the key point added last. The first one fixes the set's width at 32;
    // the trailing 2 and 45 come back as octave and angle.
    set.addDescriptor(bytes(32, 7).data(), 32, 2, 45.0f);
    set.addDescriptor(bytes(64, 8).data(), 64); // wider: kept at the set's width
    EXPECT_EQ(32u, set.descriptorWidth);
    EXPECT_EQ(3u, set.size());
    EXPECT_EQ(64u, set.descriptorBytes.size());
    EXPECT_EQ(0u, set.view(0).size());
    EXPECT_EQ(0u, set.view(1).size());
    ASSERT_EQ(2u, set.view(2).size());
    EXPECT_EQ(2, set.view(2)[0].info->octave);
    EXPECT_FLOAT_EQ(45.0f, set.view(2)[0].info->angle);
    EXPECT_EQ(8, set.view(2)[1].data[31]);
    EXPECT_EQ(0, set.view(2)[1].info->octave);

    DescriptorSet copy;
    // The copy numbers its entries in call order: source 2 becomes entry 0 with both of its
    // descriptors, and source 0 becomes entry 1.
    copy.appendFrom(set, 2);
    copy.appendFrom(set, 0);
    EXPECT_EQ(2u, copy.size());
    EXPECT_FLOAT_EQ(5.0f, copy.entryAt(0).x);
    EXPECT_EQ(2u, copy.view(0).size());
    EXPECT_EQ(0, std::memcmp(set.view(2)[1].data, copy.view(0)[1].data, 32));

    for (const auto &call : std::vector<std::function<void()>>{[&] { set.entryAt(3); }, [&] { set.view(3); },
             [&] { set.view(2)[2]; }, [&] { copy.appendFrom(set, 9); }}) {
        EXPECT_EQ("invalid vector subscript", errorOf(call));
    }
    // Clearing also forgets the width, so the next first descriptor may choose another, here 16.
    set.clear();
    EXPECT_EQ(0u, set.descriptorWidth);
    set.addKeyPoint({0, 0});
    set.addDescriptor(bytes(16, 1).data(), 16);
    EXPECT_EQ(16u, set.descriptorWidth);

    kelvaro::slam::DescriptorSource source;
    // Selecting a camera switches the source to per-camera sets and yields the set of that camera.
    // Camera 0 was not selected, so asking for it below throws instead of creating an empty set.
    source.selectPerCamera(1).addKeyPoint({1, 1});
    EXPECT_EQ(kelvaro::slam::DescriptorSource::PER_CAMERA, source.kind);
    EXPECT_EQ(1u, kelvaro::slam::descriptorSetAt(source, 1).size());
    EXPECT_EQ("absl::container_internal::raw_hash_map<>::at",
        errorOf([&] { kelvaro::slam::descriptorSetAt(source, 0); }));
    source.selectSingle();
    EXPECT_EQ(kelvaro::slam::DescriptorSource::SINGLE, source.kind);
}

TEST(DescriptorFactories, TypesAndErrors) {
    // The three texts are the expected outcomes of building the descriptors, the properties and
    // the utils, which can differ: types 3 and 7 have properties and utils but no descriptors.
    struct Case {
        int type;
        int matcherMode;
        const char *descriptors;
        const char *properties;
        const char *utils;
    };
    const Case cases[] = {
        {0, 0, "(no exception)", "(no exception)", "(no exception)"},
        {1, 0, "(no exception)", "(no exception)", "(no exception)"},
        {2, 0, "(no exception)", "(no exception)", "(no exception)"},
        {3, 0, "Kelvaro error: x:600", "(no exception)", "(no exception)"},
        {7, 0, "Kelvaro error: x:600", "(no exception)", "(no exception)"},
        {8, 0, "Kelvaro error: ONNX descriptors are not supported in this build.", "(no exception)", "(no exception)"},
        {9, 0, "Kelvaro error: x:584", "Kelvaro error: x:652", "-"},
        {-1, 0, "Kelvaro error: x:584", "Kelvaro error: x:652", "-"},
        // The built-in ORB kind has its own matcher and ignores the mode.
        {0, 1, "(no exception)", "(no exception)", "Kelvaro error: x:621"},
        {1, 1, "Kelvaro error: x:621", "(no exception)", "Kelvaro error: x:621"},
        {2, 1, "Kelvaro error: x:609", "(no exception)", "Kelvaro error: x:609"},
        {8, 1, "Kelvaro error: ONNX descriptors are not supported in this build.", "(no exception)",
            "Kelvaro error: x:630"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type * 10 + c.matcherMode);
        kelvaro::odometry::Parameters p;
        p.slam.slamDescriptorType = c.type;
        p.slam.descriptorUtilsMode = c.matcherMode;
        EXPECT_EQ(c.descriptors, errorOf([&] { kelvaro::slam::createDescriptors(p); }));
        EXPECT_EQ(c.properties, errorOf([&] { kelvaro::slam::createDescriptorProperties(p.slam); }));
        // The utils need a properties object. For types 9 and -1 creating it throws, and here that
        // would happen outside errorOf and end the test, so a dash skips the step.
        if (std::string(c.utils) != "-") {
            auto properties = kelvaro::slam::createDescriptorProperties(p.slam);
            EXPECT_EQ(c.utils, errorOf([&] { kelvaro::slam::createDescriptorUtils(*properties, p.slam); }));
        }
    }
}

TEST(DescriptorFactories, PropertiesOfTheKinds) {
    kelvaro::odometry::Parameters p;
    auto orb = kelvaro::slam::createDescriptorProperties(p.slam);
    EXPECT_FLOAT_EQ(51.2f, orb->distanceThreshold(32, 0.2f));
    EXPECT_FLOAT_EQ(2.4f, orb->maxScaleRatio());
    EXPECT_FLOAT_EQ(60.0f, orb->maxViewAngle());
    EXPECT_EQ(32u, orb->descriptorSize());
    std::vector<std::uint8_t> a(32, 0), b(32, 0);
    b[0] = 0xff;
    b[31] = 0x01;
    // The last argument counts 64-bit words. Four words cover all 32 bytes, so 0xff adds 8 bits
    // and 0x01 in the final byte adds 1, giving 9; one word stops after byte 7 and sees just the
    // 8.
    EXPECT_FLOAT_EQ(9.0f, orb->distance(a.data(), b.data(), 4));
    EXPECT_FLOAT_EQ(8.0f, orb->distance(a.data(), b.data(), 1));

    const std::pair<int, std::uint64_t> widths[] = {{2, 512}, {3, 1024}, {4, 512}, {7, 512}, {8, 1024}};
    for (const auto &w : widths) {
        p.slam.slamDescriptorType = w.first;
        auto properties = kelvaro::slam::createDescriptorProperties(p.slam);
        EXPECT_EQ(w.second, properties->descriptorSize()) << w.first;
        EXPECT_FLOAT_EQ(10.0f, properties->maxScaleRatio());
        EXPECT_FLOAT_EQ(w.first == 2 ? 200000.0f : 1.2f, properties->distanceThreshold(512, 0.2f)) << w.first;
    }
    p.slam.slamDescriptorType = 2;
    auto sift = kelvaro::slam::createDescriptorProperties(p.slam);
    // Differences of 0, 2, 0 and -3 give 4 + 9 = 13: a sum of squares without a root. The count 2
    // again means 64-bit words, that is four floats.
    const float x[4] = {1, 2, 3, 4}, y[4] = {1, 0, 3, 7};
    EXPECT_FLOAT_EQ(13.0f, sift->distance(reinterpret_cast<const std::uint8_t *>(x),
                               reinterpret_cast<const std::uint8_t *>(y), 2));
}

TEST(DescriptorMatching, NearestTrainDescriptorPerQueryDescriptor) {
    kelvaro::odometry::Parameters p;
    auto descriptors = kelvaro::slam::createDescriptors(p);
    auto &utils = descriptors->utils();
    DescriptorSet train, query;
    // Starts with three stale entries: match must empty the output even when it has nothing to
    // compare.
    std::vector<cv::DMatch> matches(3);
    utils.match(train, query, matches);
    EXPECT_TRUE(matches.empty());

    // Adds one key point and one 32-byte row per listed value. Since a row repeats a single byte,
    // a distance is the number of differing bits in that byte times 32.
    const auto add = [](DescriptorSet &set, std::initializer_list<std::uint8_t> values) {
        set.addKeyPoint({});
        for (std::uint8_t v : values) set.addDescriptor(bytes(32, v).data(), 32);
    };
    add(train, {});         // key point 0: no descriptor
    add(train, {0x0f});     // key point 1
    add(train, {0x0f});     // key point 2: same distances as 1, loses the tie
    add(train, {0x00, 0xff}); // key point 3: two descriptors
    utils.match(train, query, matches);
    EXPECT_TRUE(matches.empty());

    add(query, {0x07, 0xfe}); // key point 0: two descriptors
    add(query, {0x01});       // key point 1
    // Results come per query descriptor, not per key point, so 2 + 1 descriptors give three
    // matches and queryIdx 0 appears twice. Both indices name key points, not rows. For 0x07 the
    // candidates differ by 1 bit (0x0f), 3 bits (0x00) and 5 bits (0xff) per byte, so 32, 96 and
    // 160 in total, and 0x0f wins.
    utils.match(train, query, matches);
    ASSERT_EQ(3u, matches.size());
    EXPECT_EQ(0, matches[0].queryIdx);
    EXPECT_EQ(1, matches[0].trainIdx); // 0x07 vs 0x0f: 32 bits, first of the tie
    EXPECT_FLOAT_EQ(32.0f, matches[0].distance);
    EXPECT_EQ(0, matches[1].queryIdx);
    EXPECT_EQ(3, matches[1].trainIdx); // 0xfe vs 0xff
    EXPECT_FLOAT_EQ(32.0f, matches[1].distance);
    EXPECT_EQ(1, matches[2].queryIdx);
    EXPECT_EQ(3, matches[2].trainIdx); // 0x01 vs 0x00
    EXPECT_EQ(-1, matches[2].imgIdx);
}

// A keyframe's map points against candidates: the nearest candidate per
// point over all descriptor pairs, never the point itself, within the
// threshold (ORB: 32 bytes x 8 x 0.2 = 51.2 bits), appended.
class FakeMapDescriptors : public kelvaro::slam::MapPointDescriptorSource {
public:
    const std::vector<std::int32_t> &keyFrameMapPoints(std::int32_t keyFrameId) const override {
        return keyFrameId == 1 ? own : none;
    }
    // Collects pointers into the stored rows without copying, so they are good only while this
    // object keeps those rows. Clearing first lets a caller reuse one buffer for several ids; an
    // unknown id leaves it empty.
    void descriptorRows(std::int32_t id, std::vector<const std::uint8_t *> &rows) const override {
        rows.clear();
        for (const auto &entry : stored) {
            if (entry.first == id) rows.push_back(entry.second.data());
        }
    }
    std::uint64_t descriptorLength() const override { return 32; }
    // Complements the first changedBytes bytes, which moves the row 8 bits per changed byte away
    // from a plain row of the same value: seven bytes give 56 bits. The count must not exceed the
    // 32 bytes of the row.
    void add(std::int32_t id, std::uint8_t value, std::size_t changedBytes = 0) {
        std::vector<std::uint8_t> row(32, value);
        for (std::size_t i = 0; i < changedBytes; ++i) row[i] = static_cast<std::uint8_t>(~value);
        stored.emplace_back(id, row);
    }
    std::vector<std::int32_t> own, none;
    std::vector<std::pair<std::int32_t, std::vector<std::uint8_t>>> stored;
};

TEST(DescriptorMatching, MapPointsOfAKeyFrameAgainstCandidates) {
    kelvaro::odometry::Parameters p;
    auto descriptors = kelvaro::slam::createDescriptors(p);
    auto &utils = descriptors->utils();
    FakeMapDescriptors map;
    map.own = {10, 11, 12, 13};
    map.add(10, 0x00);
    // Differs from the candidates' bytes in exactly 4 of 8 bits, so this row is 128 bits from all
    // of them and point 11 can match just through its second one.
    map.add(11, 0x33);
    map.add(11, 0xf0); // second descriptor of 11
    map.add(12, 0x55); // nothing near
    // 13 has no descriptors.
    map.add(20, 0x00, 6); // 48 bits from 10: within 51.2
    map.add(21, 0x00, 6); // a tie with 20: the first candidate keeps it
    map.add(22, 0xf0, 1); // 8 bits from 11's second descriptor
    map.add(23, 0x55, 7); // 56 bits from 12: beyond the threshold

    std::vector<cv::DMatch> matches{cv::DMatch(1, 2, 3, 4.0f)};
    utils.matchMapPoints(map, 1, {}, matches, 0.2f);
    EXPECT_EQ(1u, matches.size()); // no candidates: nothing appended

    matches.clear();
    // 12 among the candidates is never matched to itself.
    utils.matchMapPoints(map, 1, {20, 21, 22, 23, 12}, matches, 0.2f);
    ASSERT_EQ(2u, matches.size());
    EXPECT_EQ(10, matches[0].queryIdx);
    EXPECT_EQ(20, matches[0].trainIdx);
    EXPECT_FLOAT_EQ(48.0f, matches[0].distance);
    EXPECT_EQ(-1, matches[0].imgIdx);
    EXPECT_EQ(11, matches[1].queryIdx);
    EXPECT_EQ(22, matches[1].trainIdx);
    EXPECT_FLOAT_EQ(8.0f, matches[1].distance);

    matches.clear();
    utils.matchMapPoints(map, 2, {20, 21, 22, 23}, matches, 0.2f); // a keyframe without points
    EXPECT_TRUE(matches.empty());
}

// Widths that are not one whole number of 64-bit words for both sets would
// compare part of each descriptor (or nothing: under 8 bytes every pair
// matched at distance 0).
TEST(DescriptorMatching, RefusesSetsOfDifferentOrPartialWordWidths) {
    kelvaro::odometry::Parameters p;
    auto descriptors = kelvaro::slam::createDescriptors(p);
    auto &utils = descriptors->utils();
    struct Case {
        std::size_t trainWidth, queryWidth;
        const char *error;
    };
    const Case cases[] = {
        {32, 32, "(no exception)"},
        {16, 16, "(no exception)"},
        {32, 16, "Kelvaro error: Cannot match descriptors of 32 and 16 bytes: both sets need one width, a multiple of "
                 "8 bytes."},
        {4, 4, "Kelvaro error: Cannot match descriptors of 4 and 4 bytes: both sets need one width, a multiple of 8 "
               "bytes."},
        {12, 12, "Kelvaro error: Cannot match descriptors of 12 and 12 bytes: both sets need one width, a multiple "
                 "of 8 bytes."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.trainWidth * 100 + c.queryWidth);
        DescriptorSet train, query;
        train.addKeyPoint({});
        // All zeros against all ones makes each bit differ, so the distance must be 8 times the
        // width: 256 for 32 bytes, 128 for 16. A smaller result would mean that some words were
        // not compared.
        train.addDescriptor(bytes(c.trainWidth, 0x00).data(), c.trainWidth);
        query.addKeyPoint({});
        query.addDescriptor(bytes(c.queryWidth, 0xff).data(), c.queryWidth);
        std::vector<cv::DMatch> matches;
        EXPECT_EQ(c.error, errorOf([&] { utils.match(train, query, matches); }));
        if (std::string(c.error) == "(no exception)") {
            ASSERT_EQ(1u, matches.size());
            EXPECT_FLOAT_EQ(static_cast<float>(8 * c.trainWidth), matches[0].distance);
        }
    }
}

TEST(DescriptorMatching, OpenCvDetectors) {
    cv::RNG rng(11);
    cv::Mat noise(40, 40, CV_8UC1);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::Mat image;
    // Stretching 40 x 40 noise to 320 x 240 turns each random value into a smooth patch of about 8
    // x 6 pixels, which gives the detectors structure larger than single pixels.
    cv::resize(noise, image, cv::Size(320, 240), 0, 0, cv::INTER_CUBIC);
    for (int type : {1, 2}) {
        SCOPED_TRACE(type);
        kelvaro::odometry::Parameters p;
        p.slam.slamDescriptorType = type;
        auto descriptors = kelvaro::slam::createDescriptors(p);
        auto detector = descriptors->createDetector(320, 240, 200, 0.0f, p);
        DescriptorSet set;
        detector->detect(image, set, nullptr);
        ASSERT_GT(set.size(), 10u);
        EXPECT_EQ(type == 1 ? 32u : 512u, set.descriptorWidth);
        // These fields are optional. The detectors used here fill them in, while the built-in kind
        // leaves them unset.
        EXPECT_TRUE(set.entryAt(0).response && set.entryAt(0).size && set.entryAt(0).angle);
        EXPECT_EQ("Kelvaro error: x:107", errorOf([&] { detector->pyramidImage(); }));
        // A positive minimum response keeps the key points at or above it.
        float median = *set.entryAt(set.size() / 2).response;
        // The limit is the response stored halfway through the set, not a sorted median, so how
        // many key points survive depends on the set's order. The check needs just one weaker key
        // point.
        auto strict = descriptors->createDetector(320, 240, 200, median, p);
        DescriptorSet strong;
        strict->detect(image, strong, nullptr);
        EXPECT_LT(strong.size(), set.size());
        for (std::size_t k = 0; k < strong.size(); ++k) EXPECT_GE(*strong.entryAt(k).response, median);
    }
}

} // namespace descriptor_utils_test
