/*
 * Checks the filters set up by option texts, in which colons separate groups and commas separate
 * the tokens of a group: pauses, time shifts and offsets to pose and velocity, together with the
 * heading offset, which takes a number. Texts are parsed in the constructor, so bad ones show up
 * there, either as an exception or as a warning on stderr after which the records pass unchanged.
 * The effect of good ones is read from the drained records. Pause times count from the first
 * record, while shifts are added to the record's own time.
 */
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "replay_filter_fixtures.hpp"
#include "util/gnss_converter.hpp"

namespace kelvaro {
namespace time_filters_test {

using namespace replay_filter_fixtures;
using odometry::InputSample;
using namespace replay;

// Returns an empty text if nothing is thrown. Other exception types, std::invalid_argument among
// them, are not caught here and fail the test that called.
std::string runtimeErrorText(const std::function<void()> &f) {
    try {
        f();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "";
}

TEST(PauseDataParsing, FailuresWarningsAndNull) {
    struct Case {
        std::string text;
        std::string error;
    };
    // A group is a name followed by start and end pairs, which makes an odd number of tokens;
    // `gyro,10` has two. The message quotes the failing group, not the whole text, and names are
    // case-sensitive.
    const std::vector<Case> failures = {
        {"gyro,10", "Kelvaro error: Failed parsing -pauseData type `gyro,10`. Expected odd number of tokens."},
        {"gyro,1,2:frames,3", "Kelvaro error: Failed parsing -pauseData type `frames,3`. Expected odd number of tokens."},
        {"bogus,1,2", "Kelvaro error: Failed to parse -pauseData sensor kind `bogus`."},
        {"Gyro,1,2", "Kelvaro error: Failed to parse -pauseData sensor kind `Gyro`."},
    };
    for (const Case &c : failures) {
        EXPECT_EQ(runtimeErrorText([&] { FilterPauseData(scripted({}), c.text, 0.05f); }), c.error) << c.text;
    }
    // The names and token counts are right here, so it is the numbers that are refused, and with a
    // different exception type. A start of `inf` or an end of `nan` is no more accepted than a
    // letter.
    for (const std::string text : {"gyro,x,2", "gyro,1,nan", "gyro,inf,end"}) {
        EXPECT_THROW(FilterPauseData(scripted({}), text, 0.05f), std::invalid_argument) << text;
    }

    EXPECT_TRUE(FilterPauseData(scripted({}), "null", 0.05f).intervals().empty());
    // `null` ends the parsing: the faulty `bogus,1` behind it throws nothing and the second gyro
    // interval is not added.
    FilterPauseData partial(scripted({}), "gyro,1,2:null:bogus,1:gyro,5,6", 0.05f);
    ASSERT_EQ(partial.intervals().size(), 1u);
    EXPECT_EQ(partial.intervals().begin()->second.size(), 1u);

    // `gyroscope` and `gyro` name the same kind, so their intervals collect under key 3. Both
    // `end` and -1 are stored as -1, an interval without end.
    FilterPauseData merged(scripted({}), "gyroscope,1,2:gyro,3,end:acc,4,-1", 0.05f);
    ASSERT_EQ(merged.intervals().size(), 2u);
    const auto &gyro = merged.intervals().at(3);
    ASSERT_EQ(gyro.size(), 2u);
    EXPECT_EQ(gyro[1].end, -1);
    EXPECT_EQ(merged.intervals().at(2)[0].end, -1);

    testing::internal::CaptureStderr();
    FilterPauseData reversed(scripted({}), "gyro,20,10", 0.05f);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Kelvaro WARN: -pauseData end time 10.000000 before start time 20.000000 for `gyro`.\n");
    // The reversed interval is dropped with a warning, but its kind keeps an entry, now with an
    // empty list.
    EXPECT_TRUE(reversed.intervals().at(3).empty());
}

// Records at the given elapsed times after a frames record at 100 s.
std::vector<InputSample> withOrigin(const std::vector<InputSample> &later) {
    // This record sets the zero point of the pauses, so 5 s elapsed is time 105. It also comes out
    // first, which puts the first of `later` at out[1].
    std::vector<InputSample> records = {framesRecord(100, 0)};
    for (InputSample r : later) {
        r.time += 100;
        records.push_back(r);
    }
    return records;
}

TEST(PauseDataFilter, RemovesKindsInsideIntervals) {
    {
        // The start is part of the interval and the end is not: the gyroscope is gone at 10 and
        // 19.9 and back at 20. The accelerometer at 10 stays, as only the gyroscope was named.
        FilterPauseData filter(scripted(withOrigin({imuRecord(5, false, true), imuRecord(10, true, true),
                                   imuRecord(19.9, false, true), imuRecord(20, false, true)})),
            "gyro,10,20", 0.05f);
        const std::vector<InputSample> out = drain(filter);
        ASSERT_EQ(out.size(), 5u);
        EXPECT_TRUE(out[1].gyroscope.present);
        EXPECT_FALSE(out[2].gyroscope.present);
        EXPECT_TRUE(out[2].accelerometer.present);
        EXPECT_FALSE(out[3].gyroscope.present);
        EXPECT_TRUE(out[4].gyroscope.present);
    }
    {
        // `imu` stands for both sensors, and with `end` the pause still holds at 500 s.
        FilterPauseData filter(scripted(withOrigin({imuRecord(4, true, true), imuRecord(5, true, true),
                                   imuRecord(500, true, true)})),
            "imu,5,end", 0.05f);
        const std::vector<InputSample> out = drain(filter);
        ASSERT_EQ(out.size(), 4u);
        EXPECT_TRUE(out[1].accelerometer.present && out[1].gyroscope.present);
        EXPECT_FALSE(out[2].accelerometer.present || out[2].gyroscope.present);
        EXPECT_FALSE(out[3].accelerometer.present || out[3].gyroscope.present);
    }
}

TEST(PauseDataFilter, AllPausesClearOrEndTheReplay) {
    // The pause covers the very first record and has no end, so nothing could follow and the
    // replay stops on the first call.
    FilterPauseData ends(scripted(withOrigin({imuRecord(1)})), "all,0,end", 0.05f);
    InputSample r;
    EXPECT_FALSE(ends.process(r));

    // With an end to wait for, records inside the pause are cleared but still delivered, keeping
    // the count at five. The time reads 0 and the frame number -1 until 20 s.
    FilterPauseData gap(scripted(withOrigin({imuRecord(9), imuRecord(10), framesRecord(15, 1), imuRecord(20)})),
        "all,10,20", 0.05f);
    const std::vector<InputSample> out = drain(gap);
    ASSERT_EQ(out.size(), 5u);
    EXPECT_TRUE(out[1].accelerometer.present);
    EXPECT_FALSE(out[2].accelerometer.present);
    EXPECT_EQ(out[2].time, 0);
    EXPECT_FALSE(out[3].frames.present);
    EXPECT_EQ(out[3].frameNumber, -1);
    EXPECT_TRUE(out[4].accelerometer.present);
}

TEST(PauseDataFilter, PoseKindsFramesAndOtherParts) {
    InputSample framesWithLine = framesRecord(1, 1);
    framesWithLine.jsonLine.set("{}");
    framesWithLine.bitmaps.present = true;
    framesWithLine.bitmaps.value[0] = grayBitmap(2, 2, 1);
    InputSample externalPose = imuRecord(1, false);
    externalPose.externalPose.present = true;
    // One text pauses two kinds. Only pose kind 0 falls under `gnss`; a frames pause takes the
    // images along but leaves the JSON line in the record.
    FilterPauseData filter(scripted(withOrigin({globalPoseRecord(1, 0), globalPoseRecord(1, 1),
                               globalPoseRecord(1, 2), framesWithLine, externalPose})),
        "gnss,0,end:frames,0,end", 0.05f);
    const std::vector<InputSample> out = drain(filter);
    ASSERT_EQ(out.size(), 6u);
    EXPECT_FALSE(out[1].globalPoseInput.present);
    EXPECT_TRUE(out[2].globalPoseInput.present); // external pose kind: not a GNSS pause
    EXPECT_TRUE(out[3].globalPoseInput.present); // ground truth is never paused
    EXPECT_FALSE(out[4].frames.present);
    EXPECT_FALSE(out[4].bitmaps.present);
    EXPECT_TRUE(out[4].jsonLine.present);
    EXPECT_TRUE(out[5].externalPose.present);

    // `external` covers both ways an external pose can arrive: as pose kind 1 and as the record's
    // own external pose part.
    FilterPauseData external(scripted(withOrigin({globalPoseRecord(1, 1), externalPose})), "external,0,end", 0.05f);
    const std::vector<InputSample> out2 = drain(external);
    EXPECT_FALSE(out2[1].globalPoseInput.present);
    EXPECT_FALSE(out2[2].externalPose.present);
}

InputSample imageRecord(double time, int number, int value) {
    InputSample r = framesRecord(time, number);
    r.bitmaps.present = true;
    r.bitmaps.value[0] = grayBitmap(4, 3, value);
    return r;
}

TEST(PauseDataFilter, OcclusionDarkensAndFreezeRepeatsCapturedImages) {
    std::vector<InputSample> records;
    // Frame i has time i and grey level 100 + 2i, so a value names its frame and half of it is
    // still a whole number.
    for (int i = 0; i < 10; ++i) records.push_back(imageRecord(i, i, 100 + 2 * i));
    // Factor 0.5 from 2 s up to 3 s: frame 2 goes from 104 to 52, while frame 3 at the end time
    // keeps 106.
    FilterPauseData occluded(scripted(records), "occlusion,2,3", 0.5f);
    std::vector<InputSample> out = drain(occluded);
    EXPECT_EQ(pixel(out[1].bitmaps.value[0]), 102);
    EXPECT_EQ(pixel(out[2].bitmaps.value[0]), 52);
    EXPECT_EQ(pixel(out[3].bitmaps.value[0]), 106);

    // An occlusion filter outside the freeze: the frozen image must not be
    // darkened again for every record that shows it.
    auto freeze = std::make_shared<FilterPauseData>(scripted(records), "freeze,3,6,7,9", 0.05f);
    // Both filters handle the same bitmap: the freeze hands out the image it holds again and
    // again, and this stage scales what it gets. It must therefore work on a copy.
    InputFilterSimulatedOcclusionImpl occlusion(freeze, 0.5f);
    occlusion.toggle();
    out = drain(occlusion);
    std::vector<int> values;
    for (const InputSample &r : out) values.push_back(pixel(r.bitmaps.value.at(0)));
    // Shown values are halved; frames 3-5 show frame 3, 7-8 frame 7 (the
    // frozen set was emptied at the check after 6 s).
    EXPECT_EQ(values, (std::vector<int>{50, 51, 52, 53, 53, 53, 56, 57, 57, 59}));
}

TEST(ShiftTimeFilter, ParsingFailures) {
    struct Case {
        std::string text;
        std::string error;
    };
    // A shift group is exactly a name and one value. `freeze` and `jsonl` are refused as kinds to
    // shift.
    const std::vector<Case> failures = {
        {"frames", "Kelvaro error: Failed parsing -shiftTime type `frames`. Expected two tokens."},
        {"frames,1,2", "Kelvaro error: Failed parsing -shiftTime type `frames,1,2`. Expected two tokens."},
        {"freeze,1", "Kelvaro error: Failed to parse -pauseData sensor kind `freeze`."},
        {"jsonl,1", "Kelvaro error: Failed to parse -pauseData sensor kind `jsonl`."},
    };
    for (const Case &c : failures) {
        EXPECT_EQ(runtimeErrorText([&] { FilterShiftTime(scripted({}), c.text); }), c.error) << c.text;
    }
    EXPECT_THROW(FilterShiftTime(scripted({}), "gnss,abc"), std::invalid_argument);
    EXPECT_THROW(FilterShiftTime(scripted({}), "gnss,nan"), std::invalid_argument);

    // `null` ends the parsing here as well, so `bogus` is never looked up and the shift before it
    // stands.
    FilterShiftTime stops(scripted({}), "gnss,1:null,0:bogus,1");
    EXPECT_EQ(stops.shifts()[7], 1);
    // `speed` and `velocity` share a slot, and the later value replaces the earlier one: 2, not 3.
    FilterShiftTime replaced(scripted({}), "speed,1:velocity,2");
    EXPECT_EQ(replaced.shifts()[11], 2);
}

TEST(ShiftTimeFilter, MovesRecordAndFrameTimesByKind) {
    InputSample frames = framesRecord(10, 0, 2);
    InputSample gnss = globalPoseRecord(20, 0);
    InputSample external = globalPoseRecord(20, 1);
    {
        // Shifts of a sensor and its group add up: the accelerometer record at 5 moves by 1 + 2 to
        // 8. A frames shift moves the time of each camera's frame along with the record.
        FilterShiftTime filter(scripted({frames, imuRecord(5), gnss}), "frames,0.1:acc,1:imu,2:gnss,-1.5");
        const std::vector<InputSample> out = drain(filter);
        EXPECT_DOUBLE_EQ(out[0].time, 10.1);
        EXPECT_DOUBLE_EQ(out[0].frames.value[1].time, 10.1);
        EXPECT_DOUBLE_EQ(out[1].time, 8);
        EXPECT_DOUBLE_EQ(out[2].time, 18.5);
        EXPECT_DOUBLE_EQ(out[2].globalPoseInput.value.time, 20); // own sample time kept
    }
    {
        // `all` takes the place of the separate shifts instead of adding to them: 5 becomes 7 and
        // not 12 or 14, and the external pose moves by 2, not 3.
        FilterShiftTime filter(scripted({frames, imuRecord(5), external}), "all,2:acc,7:external,3");
        const std::vector<InputSample> out = drain(filter);
        EXPECT_DOUBLE_EQ(out[0].time, 12);
        EXPECT_DOUBLE_EQ(out[0].frames.value[0].time, 12);
        EXPECT_DOUBLE_EQ(out[1].time, 7);
        EXPECT_DOUBLE_EQ(out[2].time, 22);
    }
}

WgsCoordinates wgs(const InputSample &r) { return r.globalPoseInput.value.coordinates; }

TEST(PoseOffsetFilter, MovesAndTurnsPositionsThroughTheFirstSamplesFrame) {
    // An altitude of 200 makes the 10% case below easy to follow: 20 m.
    const WgsCoordinates origin{60.0, 25.0, 200.0};
    // Placed at the first sample, so that sample is (0, 0, 0) and the second (10, 0, 0) in metres
    // east, north and up.
    util::GnssConverter enu(origin);
    const WgsCoordinates east10 = enu.enuToWgs(Eigen::Vector3d(10, 0, 0));
    InputSample first = globalPoseRecord(0, 0, origin.latitude, origin.longitude, origin.altitude);
    InputSample second = globalPoseRecord(1, 2, east10.latitude, east10.longitude, east10.altitude);
    // Different variances per axis, so a turn by 90 degrees shows as the first two changing
    // places.
    second.globalPoseInput.value.covariance = {{{1, 0, 0}, {0, 4, 0}, {0, 0, 9}}};
    second.globalPoseInput.value.orientation = {0, 0, 0, 1};
    InputSample velocity = imuRecord(2, false);
    velocity.externalVelocity.present = true;
    velocity.externalVelocity.value.velocity = {1, 0, 0};
    velocity.externalVelocity.value.covariance = {{{1, 0, 0}, {0, 4, 0}, {0, 0, 9}}};
    const std::vector<InputSample> records = {first, second, velocity};

    struct Case {
        std::string text;
        Eigen::Vector3d firstEnu, secondEnu;
    };
    // The 10% is worked out once from the first altitude, 200, and the 20 m is added to both
    // samples. A heading of 90 turns 10 m east into 10 m north. With both groups the turn comes
    // first: (0, 10, 0) plus 1 m east is (1, 10, 0), whereas moving first would give (0, 11, 0).
    const std::vector<Case> cases = {
        {"gnss-pos,1,2,3", {1, 2, 3}, {11, 2, 3}},
        {"gnss-pos,0,0,10%", {0, 0, 20}, {10, 0, 20}},
        {"gnss-heading,90", {0, 0, 0}, {0, 10, 0}},
        {"gnss-heading,90:gnss-pos,1,0,0", {1, 0, 0}, {1, 10, 0}},
    };
    for (const Case &c : cases) {
        FilterPoseOffset filter(scripted(records), c.text);
        const std::vector<InputSample> out = drain(filter);
        ASSERT_EQ(out.size(), 3u);
        const Eigen::Vector3d a = enu.wgsToEnu(wgs(out[0]));
        const Eigen::Vector3d b = enu.wgsToEnu(wgs(out[1]));
        // Compared in metres, with a millimetre allowed for the conversion to degrees and back.
        EXPECT_LT((a - c.firstEnu).norm(), 1e-3) << c.text << " " << a.transpose();
        EXPECT_LT((b - c.secondEnu).norm(), 1e-3) << c.text << " " << b.transpose();
    }

    FilterPoseOffset turn(scripted(records), "gnss-heading,90");
    const std::vector<InputSample> out = drain(turn);
    const Matrix3x3 &cov = out[1].globalPoseInput.value.covariance;
    EXPECT_NEAR(cov[0][0], 4, 1e-9);
    EXPECT_NEAR(cov[1][1], 1, 1e-9);
    const Quaternion &q = out[1].globalPoseInput.value.orientation;
    // A quaternion holds half the angle, and both the sine and cosine of 45 degrees are sqrt(0.5).
    // The signs are ignored because q and -q are the same turn.
    EXPECT_NEAR(std::abs(q.w), std::sqrt(0.5), 1e-9);
    EXPECT_NEAR(std::abs(q.z), std::sqrt(0.5), 1e-9);
    const odometry::ExternalVelocity &v = out[2].externalVelocity.value;
    // The external velocity turns with the positions: east (1, 0, 0) becomes north (0, 1, 0), and
    // its covariance follows.
    EXPECT_NEAR(v.velocity.x, 0, 1e-9);
    EXPECT_NEAR(v.velocity.y, 1, 1e-9);
    EXPECT_NEAR(v.covariance[0][0], 4, 1e-9);
    // A sample without orientation keeps none.
    const Quaternion &none = out[0].globalPoseInput.value.orientation;
    EXPECT_EQ(none.x == 0 && none.y == 0 && none.z == 0 && none.w == 0, true);
}

TEST(PoseOffsetFilter, OrientationOffsetAndBadGroups) {
    InputSample pose = globalPoseRecord(0, 0);
    pose.globalPoseInput.value.orientation = {0, 0, 0, 1}; // identity
    // The text gives w first: `0,0,0,1` is z = 1, a half turn about the vertical axis, whereas the
    // initializer above ends with w. Applied to the identity it comes out unchanged.
    FilterPoseOffset filter(scripted({pose}), "gnss-ori,0,0,0,1");
    const std::vector<InputSample> out = drain(filter);
    const Quaternion &q = out[0].globalPoseInput.value.orientation;
    EXPECT_DOUBLE_EQ(q.z, 1);
    EXPECT_DOUBLE_EQ(q.w, 0);

    struct Case {
        std::string text;
        std::string warning;
    };
    // A wrong number of values, an empty token or an unknown kind costs a warning and the group is
    // skipped; unlike the pause texts, none of these throws.
    const std::vector<Case> cases = {
        {"gnss-pos,1,2", "Kelvaro WARN: Failed parsing position for sensor kind `gnss-pos` in -poseOffset (skipping).\n"},
        {"gnss-pos,1,,2", "Kelvaro WARN: Failed parsing position for sensor kind `gnss-pos` in -poseOffset (skipping).\n"},
        {"gnss-ori,1,0,0", "Kelvaro WARN: Failed parsing orientation for sensor kind `gnss-ori` in -poseOffset (skipping).\n"},
        {"gnss-heading", "Kelvaro WARN: Failed parsing heading for sensor kind `gnss-heading` in -poseOffset (skipping).\n"},
        {"bogus,1", "Kelvaro WARN: Failed to parse -poseOffset sensor kind `bogus`.\n"},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        FilterPoseOffset bad(scripted({pose}), c.text);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
        // A skipped group must leave no trace, neither in the position nor in the orientation.
        const std::vector<InputSample> unchanged = drain(bad);
        EXPECT_DOUBLE_EQ(unchanged[0].globalPoseInput.value.coordinates.latitude, 60.0) << c.text;
        EXPECT_DOUBLE_EQ(unchanged[0].globalPoseInput.value.orientation.w, 1) << c.text;
    }
    // With the right number of values, one that is not a finite number throws instead of warning.
    // The double colon in the last text makes an empty group, which ends in std::out_of_range.
    EXPECT_THROW(FilterPoseOffset(scripted({}), "gnss-pos,a,1,2"), std::invalid_argument);
    EXPECT_THROW(FilterPoseOffset(scripted({}), "gnss-heading,inf"), std::invalid_argument);
    EXPECT_THROW(FilterPoseOffset(scripted({}), "gnss-heading,1::gnss-pos,1,2,3"), std::out_of_range);
}

TEST(VelocityAndHeadingOffsetFilters, AddConstants) {
    auto velocityRecord = [](double x, double y, double z) {
        InputSample r = imuRecord(0, false);
        r.externalVelocity.present = true;
        r.externalVelocity.value.velocity = {x, y, z};
        return r;
    };
    const std::vector<InputSample> records = {velocityRecord(2, 4, 0), imuRecord(1), velocityRecord(1, 1, 1)};
    struct Case {
        std::string text;
        Vector3d first, second;
        std::string warning;
    };
    // A percentage is taken from the first velocity and then stays fixed: 10% of (2, 4, 0) is
    // (0.2, 0.4, 0), which turns the later (1, 1, 1) into (1.2, 1.4, 1). A single plain value goes
    // to all three axes, and percentages may be mixed with plain values. Two values or an empty
    // token give a warning and no offset.
    const std::vector<Case> cases = {
        {"10%", {2.2, 4.4, 0}, {1.2, 1.4, 1}, ""},
        {"1,2,3", {3, 6, 3}, {2, 3, 4}, ""},
        {"5", {7, 9, 5}, {6, 6, 6}, ""},
        {"5%,1,0", {2.1, 5, 0}, {1.1, 2, 1}, ""},
        {"1,2", {2, 4, 0}, {1, 1, 1}, "Kelvaro WARN: Failed parsing -velocityOffset (skipping).\n"},
        {"1,,2", {2, 4, 0}, {1, 1, 1}, "Kelvaro WARN: Failed parsing -velocityOffset (skipping).\n"},
    };
    for (const Case &c : cases) {
        // The capture covers just the constructor, where the text is parsed, not the run over the
        // records.
        testing::internal::CaptureStderr();
        FilterVelocityOffset filter(scripted(records), c.text);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
        const std::vector<InputSample> out = drain(filter);
        ASSERT_EQ(out.size(), 3u);
        // A record without a velocity does not gain one from the offset.
        EXPECT_FALSE(out[1].externalVelocity.present);
        const Vector3d &a = out[0].externalVelocity.value.velocity;
        const Vector3d &b = out[2].externalVelocity.value.velocity;
        EXPECT_NEAR(a.x, c.first.x, 1e-6) << c.text;
        EXPECT_NEAR(a.y, c.first.y, 1e-6) << c.text;
        EXPECT_NEAR(a.z, c.first.z, 1e-6) << c.text;
        EXPECT_NEAR(b.x, c.second.x, 1e-6) << c.text;
        EXPECT_NEAR(b.y, c.second.y, 1e-6) << c.text;
        EXPECT_NEAR(b.z, c.second.z, 1e-6) << c.text;
    }
    EXPECT_THROW(FilterVelocityOffset(scripted({}), "x,1,2"), std::invalid_argument);

    InputSample heading = imuRecord(0, false);
    heading.heading.set(350.0f);
    FilterHeadingOffset offset(scripted({heading, imuRecord(1)}), 15.0f);
    const std::vector<InputSample> out = drain(offset);
    // The sum is not wrapped at 360: 350 + 15 stays 365.
    EXPECT_FLOAT_EQ(out[0].heading.value, 365.0f);
    EXPECT_FALSE(out[1].heading.present);

    testing::internal::CaptureStderr();
    // An offset that is not a number is reported and ignored; adding it would turn every heading
    // into NaN.
    FilterHeadingOffset notANumber(scripted({heading}), std::nanf(""));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Kelvaro WARN: Heading offset nan is not a finite number of degrees, ignored.\n");
    EXPECT_FLOAT_EQ(drain(notANumber)[0].heading.value, 350.0f);
}

} // namespace time_filters_test
} // namespace kelvaro
