/*
 * Checks the filters that repeat, thin out, cut off or blank records, and the intensity scaling
 * applied to images. Each filter test scripts a list of records, puts a filter around it and
 * compares what comes out, by drain() or, where a switch is toggled midway, by single process()
 * calls. Two outcomes are kept apart throughout: some filters end the stream early, while others
 * let every record through with parts removed. That is why the tests check the number of records
 * as well as their contents.
 */
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "replay_filter_fixtures.hpp"

namespace kelvaro {
namespace selection_filters_test {

using namespace replay_filter_fixtures;
using odometry::InputSample;
using namespace replay;

// Goes by the presence of frames, not by the number, so a record whose frames were taken out does
// not count.
std::vector<int> frameNumbersOf(const std::vector<InputSample> &records) {
    std::vector<int> out;
    for (const InputSample &r : records) {
        if (r.frames.present) out.push_back(r.frameNumber);
    }
    return out;
}

// A cleared record still travels down the stream; it reads as time 0 and frame number -1 with
// these parts absent.
bool isCleared(const InputSample &r) {
    return r.time == 0 && r.frameNumber == -1 && !r.frames.present && !r.accelerometer.present &&
           !r.gyroscope.present && !r.globalPoseInput.present && !r.recordedGlobalPose.present && !r.heading.present;
}

// Two passes over three records give six, so out[3] is the first record again.
TEST(RepeatInputFilter, LaterPassesContinueTimeAndFeatureIds) {
    InputSample first = framesRecord(0, 0);
    first.frames.value[0].features = {{7, 1, 2}, {3, 4, 5}};
    first.triggerTag = 12;
    InputSample last = framesRecord(100, 1);
    last.frames.value[0].features = {{9, 1, 1}};
    auto input = scripted({first, imuRecord(50), last});
    FilterRepeatInput filter(input, 2);

    const std::vector<InputSample> out = drain(filter);
    ASSERT_EQ(out.size(), 6u);
    // One rewind, between the passes; none follows the last pass.
    EXPECT_EQ(input->resets, 1);
    EXPECT_DOUBLE_EQ(out[2].time, 100);
    // The second pass starts 0.0001 after the last time of the first: 0 becomes 100.0001 and 50
    // becomes 150.0001. Without the small step two records would share the time 100.
    EXPECT_DOUBLE_EQ(out[3].time, 100.0001);
    EXPECT_DOUBLE_EQ(out[3].frames.value[0].time, 100.0001);
    EXPECT_DOUBLE_EQ(out[4].time, 150.0001);
    // Largest id of the first pass is 9: the second pass moves ids by 10.
    EXPECT_EQ(out[0].frames.value[0].features[0].id, 7);
    // 7, 3 and 9 become 17, 13 and 19. Moving by the largest id plus one keeps a later pass from
    // reusing an id of an earlier one.
    EXPECT_EQ(out[3].frames.value[0].features[0].id, 17);
    EXPECT_EQ(out[3].frames.value[0].features[1].id, 13);
    EXPECT_EQ(out[5].frames.value[0].features[0].id, 19);
    // The first record went in with tag 12, so the tag is removed in the first pass too.
    for (const InputSample &r : out) EXPECT_EQ(r.triggerTag, -1);
}

TEST(RepeatInputFilter, CountZeroRepeatsWithoutEndButEmptyInputEnds) {
    auto input = scripted({imuRecord(0), imuRecord(1)});
    FilterRepeatInput endless(input, 0);
    // 25 records out of a script of two means twelve full passes and one record more; the time has
    // to rise across each of the joins.
    const std::vector<InputSample> out = drain(endless, 25);
    EXPECT_EQ(out.size(), 25u);
    for (std::size_t i = 1; i < out.size(); ++i) EXPECT_GT(out[i].time, out[i - 1].time);

    // With no records to repeat, a count of 0 must still end at once instead of rewinding for
    // ever.
    FilterRepeatInput empty(scripted({}), 0);
    InputSample record;
    EXPECT_FALSE(empty.process(record));
}

TEST(ConsecutiveCheckFilter, WarnsAboutGapsAndReordering) {
    struct Case {
        std::vector<int> numbers;
        std::string expected;
    };
    // Starting at 0 or 1 is silent, while 3 or 5 is reported. In the first case 3 was due when 4
    // came, which gives the gap text; the second 4 does not rise and gets the other text, as does
    // the 2 after 3.
    const std::vector<Case> cases = {
        {{0, 1, 2, 4, 4},
            "Kelvaro WARN: Frame metadata indices are not consecutive: 3 -> 4\n"
            "Kelvaro WARN: missing / duplicate / out-of-order frame 4\n"},
        {{0, 1, 2, 3}, ""},
        {{1, 2}, ""},
        {{5, 6}, "Kelvaro WARN: First frame number is 5.\n"},
        {{3, 2}, "Kelvaro WARN: First frame number is 3.\n"
                 "Kelvaro WARN: missing / duplicate / out-of-order frame 2\n"},
    };
    for (const Case &c : cases) {
        std::vector<InputSample> records;
        for (int n : c.numbers) {
            records.push_back(framesRecord(n, n));
            records.push_back(imuRecord(n + 0.5)); // no frames line: never checked
        }
        FilterConsecutiveCheck filter(scripted(records));
        // Capture starts before drain() because the warnings are written while records pass
        // through.
        testing::internal::CaptureStderr();
        const std::vector<InputSample> out = drain(filter);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected);
        // The filter only reports: no record is dropped, whatever its number.
        EXPECT_EQ(out.size(), records.size());
    }
}

TEST(SubsamplingFilters, FrameStrideAndImuSubsampling) {
    std::vector<InputSample> records;
    for (int n = 0; n < 8; ++n) {
        records.push_back(framesRecord(n, n));
        records.push_back(imuRecord(n + 0.5, true, true));
    }
    // With a stride of 3, frames 0, 3 and 6 of the eight survive. The other frames records still
    // come out, without their frames, so the total stays at 16.
    FilterFrameSub frames(scripted(records), 3);
    const std::vector<InputSample> out = drain(frames);
    ASSERT_EQ(out.size(), records.size());
    EXPECT_EQ(frameNumbersOf(out), (std::vector<int>{0, 3, 6}));
    for (const InputSample &r : out) {
        if (!r.frames.present) EXPECT_FALSE(r.bitmaps.present);
    }

    // Accelerometer and gyroscope samples are counted on their own.
    std::vector<InputSample> imu;
    for (int i = 0; i < 6; ++i) imu.push_back(imuRecord(i, true, false));
    for (int i = 0; i < 4; ++i) imu.push_back(imuRecord(10 + i, false, true));
    // A step of 2 keeps the first sample of each sensor and then every second one: 0, 2, 4 and 10,
    // 12.
    FilterImuSub sub(scripted(imu), 2);
    const std::vector<InputSample> kept = drain(sub);
    std::vector<double> accTimes, gyroTimes;
    for (const InputSample &r : kept) {
        if (r.accelerometer.present) accTimes.push_back(r.time);
        if (r.gyroscope.present) gyroTimes.push_back(r.time);
    }
    EXPECT_EQ(accTimes, (std::vector<double>{0, 2, 4}));
    EXPECT_EQ(gyroTimes, (std::vector<double>{10, 12}));

    // A step of zero is refused on construction, before any record is read.
    EXPECT_THROW(FilterFrameSub(scripted({}), 0), std::runtime_error);
    EXPECT_THROW(FilterImuSub(scripted({}), 0), std::runtime_error);
}

TEST(LimitFilters, RunUntilSkipUntilAndMaxFrames) {
    const std::vector<InputSample> records = {imuRecord(-1), framesRecord(0, 0), imuRecord(2), framesRecord(5, 1),
        imuRecord(7), framesRecord(10, 2), imuRecord(11), framesRecord(12, 3)};

    // The limit itself is excluded: the record at 7 s is the last one out. Passing `records` by
    // value gives every filter below its own script, starting at the front.
    FilterRunUntil run(scripted(records), 10);
    std::vector<InputSample> out = drain(run);
    ASSERT_EQ(out.size(), 5u); // ends at the frames record at 10 s
    EXPECT_DOUBLE_EQ(out.back().time, 7);

    // Here the limit is included in what is kept: the five records before 10 s come out cleared
    // and the frames record at 10 s is whole.
    FilterSkipUntil skip(scripted(records), 10);
    out = drain(skip);
    ASSERT_EQ(out.size(), records.size());
    for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(isCleared(out[i])) << i;
    EXPECT_EQ(out[5].frameNumber, 2);
    EXPECT_DOUBLE_EQ(out[6].time, 11);

    // The IMU record at 7 s follows the second frame and still passes, as the stream ends only
    // when a further frames record turns up.
    FilterMaxFrames two(scripted(records), 2);
    out = drain(two);
    ASSERT_EQ(out.size(), 5u); // the third frames record ends the input
    EXPECT_EQ(frameNumbersOf(out), (std::vector<int>{0, 1}));

    // A maximum of 0 lets through the IMU record ahead of the first frame and stops there.
    FilterMaxFrames zero(scripted(records), 0);
    EXPECT_EQ(drain(zero).size(), 1u);
}

// Carries an accelerometer sample besides the pose, so a test can show that removing the pose
// leaves the rest alone.
InputSample recordedPoseRecord(double time) {
    InputSample r = imuRecord(time);
    r.recordedGlobalPose.present = true;
    r.recordedGlobalPose.value.time = time;
    r.recordedGlobalPose.value.velocity.set({1, 2, 3});
    r.recordedGlobalPose.value.orientation.set({0, 0, 0, 1});
    return r;
}

TEST(RecordingInitTimingFilter, HoldsDataUntilOneRecordedPoseAfterTheWindow) {
    const std::vector<InputSample> records = {imuRecord(0), recordedPoseRecord(1), imuRecord(3),
        recordedPoseRecord(5.5), imuRecord(6), recordedPoseRecord(7), imuRecord(8), recordedPoseRecord(9)};
    // The pose at 5.5 s, past the 5 s window, ends the hold but is itself still cleared. Data
    // flows from 6 s on, and the pose at 7 s is the one that gets through.
    FilterRecordingInitTiming filter(scripted(records), 5, false, true);
    const std::vector<InputSample> out = drain(filter);
    ASSERT_EQ(out.size(), records.size());
    for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(isCleared(out[i])) << i;
    EXPECT_DOUBLE_EQ(out[4].time, 6);
    EXPECT_FALSE(out[4].recordedGlobalPose.present);
    ASSERT_TRUE(out[5].recordedGlobalPose.present);
    // The flags false and true show here: the velocity is taken out of the pose and the
    // orientation stays.
    EXPECT_FALSE(out[5].recordedGlobalPose.value.velocity.present);
    EXPECT_TRUE(out[5].recordedGlobalPose.value.orientation.present);
    // The one pose has been delivered at 7 s, so the next one is removed from its record.
    EXPECT_FALSE(out[7].recordedGlobalPose.present);
    EXPECT_TRUE(out[7].accelerometer.present); // other parts stay
}

TEST(OnRequestFilters, GnssPauseRemovesPoseSourcesWhileActive) {
    InputSample external = globalPoseRecord(3, 1);
    external.externalPose.present = true;
    external.externalVelocity.present = true;
    const std::vector<InputSample> records = {
        globalPoseRecord(1, 0), external, globalPoseRecord(4, 2), globalPoseRecord(5, 0)};
    auto input = scripted(records);
    // Stepped one record at a time, because the switch has to change between records.
    InputFilterGnssPauseImpl filter(input);
    InputSample r;
    ASSERT_TRUE(filter.process(r));
    EXPECT_TRUE(r.globalPoseInput.present); // starts inactive

    // toggle() returns the new state: true once the pause is on.
    EXPECT_TRUE(filter.toggle());
    ASSERT_TRUE(filter.process(r));
    EXPECT_FALSE(r.globalPoseInput.present);
    EXPECT_FALSE(r.externalPose.present);
    EXPECT_FALSE(r.externalVelocity.present);
    ASSERT_TRUE(filter.process(r));
    EXPECT_TRUE(r.globalPoseInput.present); // ground truth stays

    EXPECT_FALSE(filter.toggle());
    ASSERT_TRUE(filter.process(r));
    EXPECT_TRUE(r.globalPoseInput.present);
}

TEST(OnRequestFilters, SimulatedOcclusionDarkensWhileActive) {
    InputSample frames = framesRecord(0, 0, 2);
    frames.bitmaps.present = true;
    frames.bitmaps.value[0] = grayBitmap(4, 4, 200);
    // A camera without an image must pass through as null instead of being scaled.
    frames.bitmaps.value[1] = nullptr;
    // The three records share one bitmap. Darkening it in place would spoil the third, which is
    // expected at 200 after the switch is off again.
    auto input = scripted({frames, frames, frames});
    InputFilterSimulatedOcclusionImpl filter(input, 0.05f);
    InputSample r;
    ASSERT_TRUE(filter.process(r));
    EXPECT_EQ(pixel(r.bitmaps.value[0]), 200);
    EXPECT_TRUE(filter.toggle());
    ASSERT_TRUE(filter.process(r));
    EXPECT_EQ(pixel(r.bitmaps.value[0]), 10);
    EXPECT_EQ(r.bitmaps.value[1], nullptr);
    // The scripted source still holds the original image: it was copied, not darkened.
    EXPECT_EQ(pixel(input->records[1].bitmaps.value[0]), 200);
    EXPECT_FALSE(filter.toggle());
    ASSERT_TRUE(filter.process(r));
    EXPECT_EQ(pixel(r.bitmaps.value[0]), 200);
}

TEST(ScaleBitmapIntensity, SaturatesEveryPixelType) {
    struct Case {
        int type;
        double value;
        float scale;
        double expected;
    };
    // Results are clamped to the pixel type: 200 x 2 = 400 becomes 255, -200 becomes 0 and -40000
    // becomes -32768. Float pixels stop at FLT_MAX instead of turning infinite, and a scale that
    // is not a number gives 0.
    const std::vector<Case> cases = {
        {CV_8UC1, 200, 0.05f, 10},
        {CV_8UC1, 200, 2.0f, 255},
        {CV_8UC3, 100, 3.0f, 255},
        {CV_8UC1, 200, -1.0f, 0},
        {CV_16UC1, 60000, 2.0f, 65535},
        {CV_16UC1, 60000, 0.5f, 30000},
        {CV_16SC1, -20000, 2.0f, -32768},
        {CV_32FC1, 3e38, 10.0f, FLT_MAX},
        {CV_32FC1, -3e38, 10.0f, -FLT_MAX},
        {CV_32FC1, 0.5, 0.05f, 0.025},
        {CV_32FC1, 0.5, std::nanf(""), 0},
        {CV_8UC1, 100, std::nanf(""), 0},
    };
    for (const Case &c : cases) {
        std::shared_ptr<util::Bitmap> b = util::Bitmap::createEmpty();
        b->asMat() = cv::Mat(3, 2, c.type, cv::Scalar::all(c.value));
        scaleBitmapIntensity(b, c.scale);
        cv::Mat channel;
        // minMaxLoc() takes a single channel, so three-channel images are judged by their first
        // one.
        cv::extractChannel(b->asMat(), channel, 0);
        double lo, hi;
        cv::minMaxLoc(channel, &lo, &hi);
        EXPECT_EQ(b->asMat().type(), c.type);
        // The tolerance is relative, so an expected 0 must be met exactly. Lowest and highest
        // value both matching means the whole channel was scaled alike.
        EXPECT_NEAR(lo, c.expected, std::abs(c.expected) * 1e-6) << c.type << " " << c.value << " " << c.scale;
        EXPECT_NEAR(hi, c.expected, std::abs(c.expected) * 1e-6);
    }
}

TEST(ScaleBitmapIntensity, CopiesImagesHeldElsewhere) {
    // A second bitmap pointer, and a second matrix header on the same pixels.
    std::shared_ptr<util::Bitmap> held = grayBitmap(2, 2, 100);
    std::shared_ptr<util::Bitmap> pointer = held;
    // The call puts a new bitmap into `pointer`; `held` goes on pointing at the old one.
    scaleBitmapIntensity(pointer, 0.5f);
    EXPECT_EQ(pixel(held), 100);
    EXPECT_EQ(pixel(pointer), 50);

    cv::Mat pixels(2, 2, CV_8UC1, cv::Scalar(100));
    std::shared_ptr<util::Bitmap> sharing = util::Bitmap::createEmpty();
    // Assigning a matrix shares its pixels. The bitmap has one owner here, yet the pixels have
    // two, so counting bitmap pointers alone would not be enough.
    sharing->asMat() = pixels;
    scaleBitmapIntensity(sharing, 0.5f);
    EXPECT_EQ(pixels.at<std::uint8_t>(0, 0), 100);
    EXPECT_EQ(pixel(sharing), 50);

    std::shared_ptr<util::Bitmap> only = grayBitmap(2, 2, 100);
    // A raw pointer on purpose: a second shared_ptr would count as another holder and force the
    // copy this case rules out.
    const util::Bitmap *before = only.get();
    scaleBitmapIntensity(only, 0.5f);
    EXPECT_EQ(only.get(), before); // sole owner: changed in place
}

} // namespace selection_filters_test
} // namespace kelvaro
