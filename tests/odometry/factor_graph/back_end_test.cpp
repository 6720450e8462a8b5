// The VIO-SLAM back end: warm-up, message slices, shared-keyframe selection
// and the application of responses to the VIO map, through a recording
// channel.

#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_records.hpp"
#include "odometry/factor_graph/factor_graph_slam.hpp"
#include "odometry/factor_graph/vio_slam_back_end.hpp"
#include "odometry/factor_graph/vio_slam_channel.hpp"
#include "tests/error_text.hpp"
#include "tests/slam/map_fixtures.hpp"

namespace kelvaro {
namespace {

using aft::SlamToVioResponse;
using aft::VioToSlamMessage;
using slam::VariableId;

// Keeps every posted message and hands out scripted responses.
struct RecordingChannelLog {
    std::vector<VioToSlamMessage> posted;
    std::deque<SlamToVioResponse> responses;
    // Counts calls that hand out nothing as well, so a test can tell whether the back end touched
    // the channel at all.
    int fetches = 0;
    std::vector<bool> mayWait;
};

// Runs post and fetch to their end in the caller, without a thread or a SLAM side, so each test
// fixes the order of events itself. It holds only a reference to the log, which must outlive it.
class RecordingChannel : public aft::Channel {
public:
    explicit RecordingChannel(RecordingChannelLog &log) : log(log) {}
    bool post(const Fill &fill) override {
        log.posted.emplace_back();
        fill(log.posted.back());
        return true;
    }
    bool fetch(const Use &use, bool mayWait) override {
        ++log.fetches;
        log.mayWait.push_back(mayWait);
        // Returns at once even when waiting is allowed, since nothing could arrive to end the
        // wait.
        if (log.responses.empty()) return false;
        // The response is used in place, so it may leave the queue only afterwards.
        use(log.responses.front());
        log.responses.pop_front();
        return true;
    }

private:
    RecordingChannelLog &log;
};

// The ids come in the map's own iteration order; expected lists such as {3, 4} rely on that being
// ascending.
std::vector<std::int32_t> keyFrameIds(const slam::Map &map) {
    std::vector<std::int32_t> ids;
    for (const auto &entry : map.keyFrames()) ids.push_back(entry.first);
    return ids;
}

struct BackEndFixture : ::testing::Test {
    BackEndFixture() {
        // With 2, the first post comes only with the fourth keyframe of the warm-up test. The
        // other tests set 0 before build() to post from their first send.
        parameters.slam.slamUpdateMinKeyframes = 2;
        map->addCamera(0);
    }
    // Tests set the parameters first. A repeated call starts over with a fresh back end, while the
    // log keeps its contents because it belongs to the fixture.
    void build() {
        backEnd = aft::makeBackEnd(parameters, std::make_unique<RecordingChannel>(log));
    }
    // A new newest keyframe seeing map points [first, first + count).
    void addKeyFrame(std::int32_t id, std::int32_t firstPoint = 0, std::int32_t pointCount = 3) {
        slam_test::appendKeyFrame(*map, id);
        map->addVelocityAndBiases(id);
        // The range is half open: a first point of 30 with the default count gives points 30, 31
        // and 32. Overlapping ranges are what make keyframes covisible.
        for (std::int32_t m = firstPoint; m < firstPoint + pointCount; ++m) slam_test::observe(*map, id, m);
    }
    bool send() { return backEnd->sendUpdates(*map, frames, samples); }

    odometry::Parameters parameters;
    // Declared before backEnd so that it is destroyed after the channel that refers to it.
    RecordingChannelLog log;
    std::unique_ptr<slam::Map> map = slam::Map::create();
    std::shared_ptr<tracker::FrameSet> frames;
    std::unordered_map<std::int32_t, slam::AbsolutePoseSample> samples;
    std::unique_ptr<aft::SlamBackEnd> backEnd;
};

TEST_F(BackEndFixture, WarmUpCallsPostNothingThenTheSliceStartsAtTheLastWarmUpKeyFrame) {
    build();
    // Starts as true to show that fetchResponses clears it even when it has nothing to fetch.
    bool failed = true;
    EXPECT_FALSE(backEnd->fetchResponses(*map, true, failed));
    EXPECT_FALSE(failed);
    EXPECT_EQ(log.fetches, 0) << "no fetch before the first post";

    EXPECT_TRUE(backEnd->warmingUp());
    addKeyFrame(1, 0);
    EXPECT_FALSE(send());
    // Each keyframe sees points of its own, so hasMapPoint tells whose points reached the slice.
    addKeyFrame(2, 10);
    addKeyFrame(3, 20);
    EXPECT_FALSE(send());
    EXPECT_TRUE(log.posted.empty());
    EXPECT_TRUE(backEnd->warmingUp()) << "the window's own adjustment stands until the first post";
    addKeyFrame(4, 30);
    EXPECT_TRUE(send());
    EXPECT_FALSE(backEnd->warmingUp());
    ASSERT_EQ(log.posted.size(), 1u);
    const VioToSlamMessage &first = log.posted[0];
    // Keyframe 3 was the newest at the last warm-up call, so it opens the slice and 4 is the new
    // one; 1 and 2 are left out.
    EXPECT_EQ(keyFrameIds(*first.map), (std::vector<std::int32_t>{3, 4}));
    EXPECT_TRUE(first.map->hasCamera(0));
    EXPECT_FALSE(first.map->hasMapPoint(20)) << "the last sent keyframe comes without its map points";
    EXPECT_TRUE(first.map->hasMapPoint(30));
    EXPECT_NE(first.map->findPrior(3, slam::KeyFramePrior::Kind::Anchor), nullptr);
    EXPECT_EQ(first.sharedVariables, (std::unordered_set<VariableId>{VariableId::keyFrame(4)}));

    // Without a new keyframe the last sent one goes again, alone.
    EXPECT_TRUE(send());
    ASSERT_EQ(log.posted.size(), 2u);
    EXPECT_EQ(keyFrameIds(*log.posted[1].map), (std::vector<std::int32_t>{4}));
    EXPECT_EQ(log.posted[1].map->mapPointCount(), 0u);
    EXPECT_TRUE(log.posted[1].map->hasCamera(0));
    EXPECT_EQ(log.posted[1].map->findPrior(4, slam::KeyFramePrior::Kind::Anchor), nullptr)
        << "only the first message anchors the SLAM map";
}

TEST_F(BackEndFixture, SamplesBecomePriorsOfSentKeyFramesAndAreEmptied) {
    parameters.slam.slamUpdateMinKeyframes = 0;
    build();
    addKeyFrame(1);
    addKeyFrame(2);
    samples[2] = slam::AbsolutePoseSample();
    // There is no keyframe 7, so this sample can become no prior, yet it must not stay behind in
    // the container.
    samples[7] = slam::AbsolutePoseSample();
    ASSERT_TRUE(send());
    EXPECT_NE(log.posted[0].map->findPrior(2, slam::KeyFramePrior::Kind::AbsolutePose), nullptr);
    EXPECT_TRUE(samples.empty());
}

TEST_F(BackEndFixture, DensePriorSharesTheNewestCovisibleKeyFramesUpToTheLimit) {
    parameters.slam.slamUpdateMinKeyframes = 0;
    parameters.slam.useFullMarginalization = true;
    build();
    // Keyframes 1..30 all see points 0..19; keyframe 31 sees only 0..5, too few
    // of the newest keyframe's points to be shared.
    for (std::int32_t id = 1; id <= 30; ++id) {
        addKeyFrame(id, 0, 20);
        // Sending after each keyframe gives every one a message of its own before keyframe 32 goes
        // out.
        send();
    }
    // Points 100 to 102 have nothing in common with points 0 to 19, so this keyframe is not
    // covisible with keyframe 32.
    addKeyFrame(31, 100, 3);
    send();
    addKeyFrame(32, 0, 20);
    send();
    const std::unordered_set<VariableId> &sharedIds = log.posted.back().sharedVariables;
    // Trail 20 - interval 8 - 1 = 11 keyframes, newest first.
    std::unordered_set<VariableId> expected{VariableId::keyFrame(32)};
    // These ten and keyframe 32 make up the 11. The skipped keyframe 31 uses up no place; if it
    // did, the list would end at 22.
    for (std::int32_t id = 30; id >= 21; --id) expected.insert(VariableId::keyFrame(id));
    EXPECT_EQ(sharedIds, expected);

    // Without the dense prior only the newest keyframe is shared.
    log.posted.clear();
    parameters.slam.useFullMarginalization = false;
    build();
    send();
    send();
    EXPECT_EQ(log.posted.back().sharedVariables.size(), 1u);
}

// Builds an answer from copies of the VIO map's keyframes, so the ids must already be in that map.
// The same shift goes into the pose's y and the first state value, which lets a test check both
// against one number.
SlamToVioResponse responseFor(std::initializer_list<std::int32_t> ids, const slam::Map &vioMap, double shift) {
    SlamToVioResponse response;
    response.map = slam::Map::create();
    for (std::int32_t id : ids) {
        response.sharedVariables.push_back(VariableId::keyFrame(id));
        slam::KeyFrame &keyFrame = response.map->addKeyFrame(id);
        keyFrame = vioMap.keyFrame(id, false);
        // The copied link points into the VIO map; the response map must not refer to keyframes
        // outside itself.
        keyFrame.previous = nullptr;
        keyFrame.pose.translation().y() += shift;
        response.map->addVelocityAndBiases(id).values[0] = shift;
    }
    return response;
}

TEST_F(BackEndFixture, ResponsesSetTheSharedKeyFramesAndTheirState) {
    parameters.slam.slamUpdateMinKeyframes = 0;
    build();
    for (std::int32_t id = 1; id <= 4; ++id) addKeyFrame(id);
    send();
    log.responses.push_back(responseFor({2, 4}, *map, 0.5));
    bool failed = true;
    EXPECT_TRUE(backEnd->fetchResponses(*map, false, failed));
    EXPECT_FALSE(failed);
    EXPECT_DOUBLE_EQ(map->keyFrame(2, false).pose.translation().y(), 0.5);
    EXPECT_DOUBLE_EQ(map->velocityAndBiases(4).values[0], 0.5);
    // Keyframe 3 was not in the response, so it stays put although its neighbours 2 and 4 moved.
    EXPECT_DOUBLE_EQ(map->keyFrame(3, false).pose.translation().y(), 0.0);
    EXPECT_EQ(backEnd->updatedKeyFrames(), (std::vector<VariableId>{VariableId::keyFrame(2), VariableId::keyFrame(4)}));
    EXPECT_EQ(backEnd->sharedVariables(), (std::unordered_set<VariableId>{VariableId::keyFrame(2), VariableId::keyFrame(4)}));

    // A failed response changes nothing and is reported.
    SlamToVioResponse failedResponse = responseFor({3}, *map, 9.0);
    failedResponse.failed = true;
    log.responses.push_back(std::move(failedResponse));
    EXPECT_FALSE(backEnd->fetchResponses(*map, false, failed));
    EXPECT_TRUE(failed);
    EXPECT_DOUBLE_EQ(map->keyFrame(3, false).pose.translation().y(), 0.0);
    // The list still holds keyframes 2 and 4 from the last good response; a failure does not clear
    // it.
    EXPECT_EQ(backEnd->updatedKeyFrames().size(), 2u);

    // Neither a map nor a prior: an internal fault of the SLAM side.
    SlamToVioResponse empty;
    // Names a shared keyframe but leaves the map null, which is an error even though the response
    // is not marked as failed.
    empty.sharedVariables.push_back(VariableId::keyFrame(4));
    log.responses.push_back(std::move(empty));
    EXPECT_EQ(test::errorText([&] { backEnd->fetchResponses(*map, false, failed); }), "Kelvaro error: unexpected");
}

TEST_F(BackEndFixture, AlignmentIsAppliedOnceAndSurvivesAVanishedKeyFrame) {
    struct Case {
        const char *name;
        bool nonBlocking;
        bool warns;
    };
    for (const Case &c : {Case{"non-blocking", true, false}, Case{"blocking", false, true}}) {
        SCOPED_TRACE(c.name);
        parameters.slam.slamUpdateMinKeyframes = 0;
        // Limiting the queued inputs selects the non-blocking exchange, which polls on every call
        // without waiting. Otherwise the back end waits for the answer, but only on calls whose
        // second argument is true.
        parameters.slam.slamLimitQueuedInputs = c.nonBlocking;
        // The alignment is remembered in the map, so each case needs a new one that is not aligned
        // yet.
        map = slam::Map::create();
        map->addCamera(0);
        // Assigned in place because the previous case's channel still refers to this object until
        // build() replaces it.
        log = RecordingChannelLog();
        build();
        for (std::int32_t id = 1; id <= 3; ++id) addKeyFrame(id);
        send();
        // With a shift of 0, any movement seen below comes from the alignment alone.
        SlamToVioResponse response = responseFor({3}, *map, 0.0);
        response.sharedVariables.push_back(VariableId::keyFrame(99)); // culled meanwhile
        response.aligned = true;
        response.alignment = util::SE3(Eigen::Vector3d(0, 0, 1), Eigen::Quaterniond::Identity());
        log.responses.push_back(std::move(response));
        bool failed = true;
        testing::internal::CaptureStderr();
        // An answer that brings an alignment does not count as a keyframe update: the result is
        // false and updatedKeyFrames() stays empty, although the poses have moved.
        EXPECT_FALSE(backEnd->fetchResponses(*map, true, failed));
        const std::string errors = testing::internal::GetCapturedStderr();
        // Only the blocking exchange treats the missing keyframe 99 as unexpected; in both modes
        // the rest of the response is still applied.
        EXPECT_EQ(errors.find("Kelvaro WARN: unexpected missing variable") != std::string::npos, c.warns);
        EXPECT_FALSE(failed);
        EXPECT_TRUE(map->isAligned());
        // Keyframe 1 was not among the shared variables, so its move shows that the alignment
        // reaches beyond them.
        EXPECT_DOUBLE_EQ(map->keyFrame(1, false).pose.translation().z(), 1.0);
        EXPECT_TRUE(backEnd->updatedKeyFrames().empty());
        // Fetched once: a second call applies nothing more.
        backEnd->fetchResponses(*map, true, failed);
        EXPECT_DOUBLE_EQ(map->keyFrame(1, false).pose.translation().z(), 1.0);
        // The log is new in each case, so the front entry belongs to this case's first fetch.
        EXPECT_EQ(log.mayWait.front(), !c.nonBlocking);
        // The blocking exchange does not touch the channel on other frames.
        const int fetches = log.fetches;
        backEnd->fetchResponses(*map, false, failed);
        EXPECT_EQ(log.fetches, fetches + (c.nonBlocking ? 1 : 0));
    }
}

// The window adjusts a keyframe after the keyframe creator predicted it (on a
// moving start its vertical by degrees). The SLAM side's answer must keep the
// window's adjusted vertical: a map turned back toward the prediction's tilt
// kept it and held the window to it.
TEST_F(BackEndFixture, TheSlamSideKeepsTheVerticalTheWindowAdjustedTo) {
    parameters.slam.slamUpdateMinKeyframes = 0;
    parameters.slam.useFactorGraphBackEnd = true;
    parameters.slam.useSlam = true;
    parameters.slam.localBundleAdjustmentEnabled = true;
    // Hand-made keyframes without IMU links: no stretch culling.
    parameters.slam.delayFrames = 1000;
    build();
    // 0.04 rad is about 2.3 degrees. The axis lies in the horizontal plane so that the turn tips
    // the vertical, which a turn about z would not; AngleAxis needs it at unit length.
    const Eigen::Quaterniond tilt(Eigen::AngleAxisd(0.04, Eigen::Vector3d(1, 1, 0).normalized()));
    for (std::int32_t id = 1; id <= 4; ++id) {
        // Points 10 to 12, 20 to 22 and so on: the keyframes have no map point in common that
        // could tie their poses together.
        addKeyFrame(id, 10 * id);
        // The prediction stays in vioPose; the window moved the pose.
        map->keyFrame(id, false).pose.quaternion() = tilt * map->keyFrame(id, false).pose.quaternion();
    }
    ASSERT_TRUE(send());
    ASSERT_EQ(log.posted.size(), 1u);
    std::unique_ptr<aft::SyncSlam> slamSide = aft::makeSyncSlam(parameters, nullptr);
    SlamToVioResponse response;
    // The recorded message goes straight into a real SLAM side, in the test's own thread, so the
    // answer is complete when step returns.
    slamSide->step(log.posted[0], response);
    ASSERT_FALSE(response.failed);
    ASSERT_TRUE(response.map);
    const slam::KeyFrame &answered = response.map->keyFrame(4, false);
    // An answer turned back to the prediction would be off by about 0.04 rad, far above this
    // limit.
    EXPECT_LT(slam_test::angleBetween(answered.pose.quaternion(), map->keyFrame(4, false).pose.quaternion()), 1e-6);
}

} // namespace
} // namespace kelvaro
