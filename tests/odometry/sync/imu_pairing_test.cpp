/*
 * Checks how gyroscope and accelerometer samples are matched by time, and how short spikes are
 * dropped from a sample stream. Both helpers build a fresh object, push samples in and pop until
 * nothing more comes out, so the tables of cases compare plain lists of times or values. Samples
 * that the object still holds when the input ends are absent from those lists, which is how the
 * tests see that something is waiting. The gyroscope leads: each pair is made for one gyroscope
 * sample, and the accelerometer follows.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "odometry/sync/imu_anomaly_filter.hpp"
#include "odometry/sync/imu_sample_sync.hpp"
#include "parameters/parameters.hpp"

namespace kelvaro {
namespace odometry {
namespace imu_pairing_test {

// Queues all accelerometer samples before the first gyroscope sample, then drains the pairs. Each
// vector carries its own time in one component, x for the accelerometer and y for the gyroscope,
// so a pair that mixed up samples would show. Exact comparison works because the values are only
// passed through.
std::vector<std::pair<double, double>> pairTimes(
    const std::vector<double> &gyroTimes, const std::vector<double> &accTimes, unsigned leaderBuffer = 1) {
    Parameters parameters;
    parameters.odometry.imuSyncLeaderBufferSize = leaderBuffer;
    auto sync = createImuSampleSync(parameters);
    for (double t : accTimes) sync->addFollower(t, Eigen::Vector3d(t, 0, 0));
    for (double t : gyroTimes) sync->addLeader(t, Eigen::Vector3d(0, t, 0));
    std::vector<std::pair<double, double>> out;
    ImuPair pair;
    while (sync->popPair(pair)) {
        // The vectors travel with their own samples.
        EXPECT_EQ(pair.gyroscope.y(), pair.time);
        EXPECT_EQ(pair.accelerometer.x(), pair.accelerometerTime);
        out.emplace_back(pair.time, pair.accelerometerTime);
    }
    return out;
}

TEST(ImuPairing, GyroscopeTakesTheNearestAccelerometerSample) {
    using P = std::vector<std::pair<double, double>>;
    struct Case {
        const char *name;
        std::vector<double> gyro;
        std::vector<double> acc;
        P expected;
    };
    // In the last case 0.05 lies between 0.02 and 0.055 and takes the nearer 0.055, while 0.06 has
    // no later accelerometer sample yet and stays queued.
    const std::vector<Case> cases = {
        {"nearest in order", {0.00, 0.01, 0.02}, {0.004, 0.013, 0.021}, P{{0.00, 0.004}, {0.01, 0.013}, {0.02, 0.021}}},
        {"midway takes the earlier", {0.01}, {0.0, 0.02}, P{{0.01, 0.0}}},
        {"unordered input is paired in time order", {0.02, 0.00, 0.01}, {0.021, 0.004, 0.013},
            P{{0.00, 0.004}, {0.01, 0.013}, {0.02, 0.021}}},
        {"one accelerometer sample pairs nothing", {0.0, 0.01}, {0.005}, P{}},
        {"gyroscope ahead of the accelerometer waits", {0.05}, {0.0, 0.01}, P{}},
        {"the next gyroscope sample waits for the accelerometer stream", {0.05, 0.06}, {0.0, 0.01, 0.02, 0.055},
            P{{0.05, 0.055}}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(pairTimes(c.gyro, c.acc), c.expected) << c.name;
    }
}

TEST(ImuPairing, ConsumesOnlyAccelerometerSamplesBeforeTheBracket) {
    Parameters parameters;
    auto sync = createImuSampleSync(parameters);
    for (double t : {0.004, 0.013, 0.021}) sync->addFollower(t, Eigen::Vector3d::Zero());
    for (double t : {0.00, 0.01, 0.02}) sync->addLeader(t, Eigen::Vector3d::Zero());
    ImuPair pair;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(sync->popPair(pair));
    // 0.013 and 0.021 are still queued: a gyroscope sample at 0.014 pairs with 0.013.
    sync->addLeader(0.014, Eigen::Vector3d::Zero());
    // Had 0.013 been dropped with the earlier pairs, only 0.021 would be left, and one
    // accelerometer sample pairs nothing.
    ASSERT_TRUE(sync->popPair(pair));
    EXPECT_EQ(pair.accelerometerTime, 0.013);
}

TEST(ImuPairing, LeaderBufferHoldsPairsBack) {
    EXPECT_TRUE(pairTimes({0.0, 0.01}, {0.0, 0.01, 0.02}, 3).empty());
    // The third gyroscope sample releases the oldest one; the two left are again below the buffer
    // size of 3.
    EXPECT_EQ(pairTimes({0.0, 0.01, 0.015}, {0.0, 0.01, 0.02}, 3).size(), 1u);
}

TEST(ImuPairing, WarnsAboutLongQueues) {
    Parameters parameters;
    auto sync = createImuSampleSync(parameters);
    testing::internal::CaptureStderr();
    // The last push is the first to exceed 502, so exactly one warning is expected.
    for (int i = 0; i < 503; ++i) sync->addLeader(i * 0.01, Eigen::Vector3d::Zero());
    const std::string err = testing::internal::GetCapturedStderr();
    // Above 2 x 1 + 500 queued samples, on every push.
    EXPECT_EQ(err, "Kelvaro WARN: Long sample sync leader queue 503\n");
}

// Pops after every push, so releasedAfter can record the index of the input that set each value
// free.
std::vector<double> filterRun(double threshold, std::uint64_t count, const std::vector<double> &zValues,
    std::vector<std::size_t> *releasedAfter = nullptr) {
    auto filter = createImuAnomalyFilter(threshold, count);
    std::vector<double> released;
    for (std::size_t i = 0; i < zValues.size(); ++i) {
        filter->push(static_cast<double>(i), Eigen::Vector3d(0, 0, zValues[i]));
        double t;
        Eigen::Vector3d v;
        while (filter->pop(t, v)) {
            released.push_back(v.z());
            if (releasedAfter) releasedAfter->push_back(i);
        }
    }
    return released;
}

TEST(ImuAnomalyFilter, RemovesShortSpikesAndKeepsLastingChanges) {
    struct Case {
        const char *name;
        double threshold;
        std::uint64_t count;
        std::vector<double> input;
        std::vector<double> released;
    };
    // With count 2, up to two samples in a row beyond the threshold are held and dropped if the
    // next one returns to the reference; a third confirms the change and releases all three. In
    // the fifth case the level is then near 30, so 9.8 is the spike and 29.5 removes it.
    const std::vector<Case> cases = {
        {"first sample accepted", 10.0, 2, {30.0}, {30.0}},
        {"one-sample spike removed", 10.0, 2, {9.8, 30.0, 9.7}, {9.8, 9.7}},
        {"two-sample spike removed", 10.0, 2, {9.8, 30.0, 31.0, 9.7}, {9.8, 9.7}},
        {"lasting change accepted whole", 10.0, 2, {9.8, 30.0, 31.0, 29.0}, {9.8, 30.0, 31.0, 29.0}},
        {"new reference after the change", 10.0, 2, {9.8, 30.0, 31.0, 29.0, 9.8, 29.5}, {9.8, 30.0, 31.0, 29.0, 29.5}},
        {"count 0 passes everything", 10.0, 0, {9.8, 30.0, 9.7}, {9.8, 30.0, 9.7}},
        {"jump exactly at the threshold is no jump", 10.0, 2, {0.0, 10.0}, {0.0, 10.0}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(filterRun(c.threshold, c.count, c.input), c.released) << c.name;
    }
}

TEST(ImuAnomalyFilter, ReleasesOnlyWhenNoDecisionIsPending) {
    std::vector<std::size_t> after;
    filterRun(10.0, 2, {9.8, 30.0, 31.0, 29.0}, &after);
    // The first sample leaves at once; the change leaves with its third sample.
    EXPECT_EQ(after, (std::vector<std::size_t>{0, 3, 3, 3}));
}

} // namespace imu_pairing_test
} // namespace odometry
} // namespace kelvaro
