// The VIO-SLAM channel: slot pool back-pressure, newest-response hand-out,
// failure stop, the synchronous variant and the worker's error handling.
// A scripted SLAM side whose steps finish only when the test allows it makes
// every ordering explicit; waits that must not end are checked as "not done
// yet", never as a duration.

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "odometry/factor_graph/factor_graph_slam.hpp"
#include "odometry/factor_graph/vio_slam_channel.hpp"
#include "slam/step/async_slam.hpp"
#include "slam/step/sync_slam.hpp"
#include "tests/error_text.hpp"

namespace kelvaro {
namespace {

using aft::Channel;
using aft::SlamToVioResponse;
using aft::VioToSlamMessage;

constexpr auto kChannelTestPatience = std::chrono::seconds(20);
// Long enough for a wrongly released wait to show; a correct one never ends.
constexpr auto kChannelTestStillWaiting = std::chrono::milliseconds(100);

// What the scripted SLAM side did and may do; outlives the channel.
struct ScriptState {
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    int finished = 0;
    int allowedToFinish = INT_MAX;
    int failAt = -1;  // message number whose response fails
    int throwAt = -1; // message number whose step throws
    bool destroyed = false;
    bool replaced = false; // a newer map took over: its end writes nothing
    std::vector<int> stepped;

    void allow(int more) {
        std::lock_guard<std::mutex> lock(mutex);
        allowedToFinish = (allowedToFinish == INT_MAX ? finished : allowedToFinish) + more;
        changed.notify_all();
    }
    template <typename Condition> bool waitFor(Condition condition) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kChannelTestPatience, condition);
    }
};

class ScriptedSlam : public aft::SyncSlam {
public:
    explicit ScriptedSlam(ScriptState &state) : state(state) {}
    ~ScriptedSlam() override {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.destroyed = true;
    }
    void replaceByNewMap() override {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.replaced = true;
    }
    void step(VioToSlamMessage &message, SlamToVioResponse &response) override {
        const int number = message.sharedVariables.begin()->id;
        std::unique_lock<std::mutex> lock(state.mutex);
        ++state.started;
        state.stepped.push_back(number);
        state.changed.notify_all();
        state.changed.wait(lock, [&] { return state.finished < state.allowedToFinish; });
        ++state.finished;
        state.changed.notify_all();
        if (number == state.throwAt) throw std::runtime_error("scripted step error");
        response.failed = number == state.failAt;
        response.sharedVariables.assign(1, slam::VariableId::keyFrame(number));
        response.alignment = util::SE3(Eigen::Vector3d(number, 0, 0), Eigen::Quaterniond::Identity());
    }

private:
    ScriptState &state;
};

odometry::Parameters channelParameters(bool ownThread, unsigned slots) {
    odometry::Parameters parameters;
    parameters.slam.slamOwnThread = ownThread;
    parameters.slam.slamLimitQueuedInputs = true;
    parameters.slam.slamMaxQueuedInputs = slots;
    return parameters;
}

Channel::Fill messageNumber(int number, int *fills = nullptr) {
    return [number, fills](VioToSlamMessage &message) {
        message.sharedVariables = {slam::VariableId::keyFrame(number)};
        if (fills != nullptr) ++*fills;
    };
}

// The number carried by the response handed out, or 0 when none was.
int fetchNumber(Channel &channel, bool mayWait, bool *failed = nullptr) {
    int number = 0;
    channel.fetch(
        [&](const SlamToVioResponse &response) {
            if (failed != nullptr) *failed = response.failed;
            number = response.sharedVariables.empty() ? -1 : response.sharedVariables[0].id;
        },
        mayWait);
    return number;
}

struct ChannelFixture : ::testing::Test {
    void build(bool ownThread, unsigned slots) {
        parameters = channelParameters(ownThread, slots);
        channel = aft::makeChannel(std::make_unique<ScriptedSlam>(state), parameters);
    }
    ScriptState state;
    odometry::Parameters parameters;
    std::unique_ptr<Channel> channel;
};

TEST_F(ChannelFixture, PostWaitsForAFreeSlotOnly) {
    struct Case {
        unsigned slots;
        int postsAtOnce; // posts that return while no step may finish
    };
    for (const Case &c : {Case{1, 2}, Case{3, 4}}) {
        SCOPED_TRACE("slots " + std::to_string(c.slots));
        state.allowedToFinish = 0;
        build(true, c.slots);
        // The first message goes straight to the worker, which holds its slot
        // until the step ends; the rest fill the other slots.
        for (int i = 1; i < c.postsAtOnce; ++i) {
            EXPECT_TRUE(channel->post(messageNumber(i)));
            if (i == 1) ASSERT_TRUE(state.waitFor([&] { return state.started == 1; }));
        }
        auto blocked = std::async(std::launch::async, [&] { return channel->post(messageNumber(c.postsAtOnce)); });
        EXPECT_EQ(blocked.wait_for(kChannelTestStillWaiting), std::future_status::timeout);
        state.allow(1);
        ASSERT_EQ(blocked.wait_for(kChannelTestPatience), std::future_status::ready);
        EXPECT_TRUE(blocked.get());
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            EXPECT_GE(state.finished, 1);
        }
        state.allow(INT_MAX / 2);
        ASSERT_TRUE(state.waitFor([&] { return state.finished == c.postsAtOnce; }));
        // Responses may still be on their way to publication; the last one comes last.
        for (int number = 0; number != c.postsAtOnce;) ASSERT_LE(number = fetchNumber(*channel, true), c.postsAtOnce);
        EXPECT_EQ(state.stepped.size(), static_cast<std::size_t>(c.postsAtOnce));
        for (int i = 0; i < c.postsAtOnce; ++i) EXPECT_EQ(state.stepped[i], i + 1);
        channel.reset();
        state.stepped.clear();
        state.started = state.finished = 0;
        state.allowedToFinish = INT_MAX;
    }
}

TEST_F(ChannelFixture, OnlyTheNewestFinishedResponseIsHandedOut) {
    state.allowedToFinish = 2;
    build(true, 3);
    EXPECT_EQ(fetchNumber(*channel, false), 0) << "nothing published yet";
    channel->post(messageNumber(1));
    channel->post(messageNumber(2));
    channel->post(messageNumber(3));
    // The worker takes the third message only after publishing the second response.
    ASSERT_TRUE(state.waitFor([&] { return state.started == 3; }));
    EXPECT_EQ(fetchNumber(*channel, false), 2);
    EXPECT_EQ(fetchNumber(*channel, false), 0) << "a response is handed out once";
    auto waiting = std::async(std::launch::async, [&] { return fetchNumber(*channel, true); });
    state.allow(1);
    ASSERT_EQ(waiting.wait_for(kChannelTestPatience), std::future_status::ready);
    EXPECT_EQ(waiting.get(), 3) << "a waiting fetch returns with the next response";
}

TEST_F(ChannelFixture, PublishedResponseStaysFixedWhileItIsRead) {
    build(true, 2);
    channel->post(messageNumber(1));
    int during = 0;
    int after = 0;
    ASSERT_TRUE(channel->fetch(
        [&](const SlamToVioResponse &response) {
            during = static_cast<int>(response.alignment.translation().x());
            channel->post(messageNumber(2));
            ASSERT_TRUE(state.waitFor([&] { return state.finished == 2; }));
            after = static_cast<int>(response.alignment.translation().x());
        },
        true));
    EXPECT_EQ(during, 1);
    EXPECT_EQ(after, 1) << "the worker replaced the response under the reader";
    EXPECT_EQ(fetchNumber(*channel, true), 2);
}

TEST_F(ChannelFixture, FailedResponseStopsTheSlamSide) {
    struct Case {
        const char *name;
        bool throwing;
    };
    for (const Case &c : {Case{"failed response", false}, Case{"step error", true}}) {
        SCOPED_TRACE(c.name);
        (c.throwing ? state.throwAt : state.failAt) = 2;
        build(true, 3);
        testing::internal::CaptureStderr();
        channel->post(messageNumber(1));
        EXPECT_EQ(fetchNumber(*channel, true), 1);
        channel->post(messageNumber(2));
        bool failed = false;
        fetchNumber(*channel, true, &failed);
        EXPECT_TRUE(failed);
        const std::string errors = testing::internal::GetCapturedStderr();
        if (c.throwing) EXPECT_NE(errors.find("Kelvaro ERROR: SLAM step failed: scripted step error"), std::string::npos);
        // Afterwards: posts fill nothing, and a waiting fetch does not wait for ever.
        int fills = 0;
        EXPECT_TRUE(channel->post(messageNumber(3, &fills)));
        EXPECT_EQ(fills, 0);
        auto waiting = std::async(std::launch::async, [&] { return fetchNumber(*channel, true); });
        ASSERT_EQ(waiting.wait_for(kChannelTestPatience), std::future_status::ready);
        EXPECT_EQ(waiting.get(), 0);
        EXPECT_EQ(state.stepped, (std::vector<int>{1, 2}));
        channel.reset();
        EXPECT_TRUE(state.destroyed);
        state.stepped.clear();
        state.started = state.finished = 0;
        state.failAt = state.throwAt = -1;
        state.destroyed = false;
    }
}

TEST_F(ChannelFixture, DestructionDuringAStepEndsTheSlamSide) {
    state.allowedToFinish = 0;
    build(true, 3);
    channel->post(messageNumber(1));
    channel->post(messageNumber(2));
    channel->post(messageNumber(3));
    ASSERT_TRUE(state.waitFor([&] { return state.started == 1; }));
    auto destroying = std::async(std::launch::async, [&] { channel.reset(); });
    state.allow(INT_MAX / 2);
    ASSERT_EQ(destroying.wait_for(kChannelTestPatience), std::future_status::ready);
    // Whether the queued messages were dropped depends on when the stop met
    // the worker; what holds always: no hang, the order, the shutdown work.
    EXPECT_EQ(state.stepped.front(), 1);
    EXPECT_TRUE(std::is_sorted(state.stepped.begin(), state.stepped.end()));
    EXPECT_TRUE(state.destroyed);
}

TEST_F(ChannelFixture, UnusableCoreListLeavesTheWorkerUnpinned) {
    parameters = channelParameters(true, 1);
    parameters.odometry.workerCpuAffinity = "0,1";
    testing::internal::CaptureStderr();
    channel = aft::makeChannel(std::make_unique<ScriptedSlam>(state), parameters);
    channel->post(messageNumber(1));
    EXPECT_EQ(fetchNumber(*channel, true), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Kelvaro WARN: SLAM worker runs on any core"), std::string::npos);
}

TEST_F(ChannelFixture, NoSlotIsRefusedAndTheSlamSideDestroyed) {
    parameters = channelParameters(true, 0);
    EXPECT_EQ(test::errorText([&] { aft::makeChannel(std::make_unique<ScriptedSlam>(state), parameters); }),
        "Kelvaro error: x:128");
    EXPECT_TRUE(state.destroyed);
    // Without the limit the channel has one slot.
    parameters.slam.slamLimitQueuedInputs = false;
    EXPECT_EQ(aft::channelSlotCount(parameters), 1u);
}

TEST_F(ChannelFixture, SynchronousChannelStepsInsidePost) {
    build(false, 0);
    EXPECT_EQ(fetchNumber(*channel, false), 0);
    EXPECT_EQ(test::errorText([&] { fetchNumber(*channel, true); }), "Kelvaro error: x:56");
    channel->post(messageNumber(1));
    EXPECT_EQ(state.finished, 1);
    EXPECT_EQ(fetchNumber(*channel, true), 1);
    EXPECT_EQ(fetchNumber(*channel, false), 0);
    EXPECT_EQ(test::errorText([&] { fetchNumber(*channel, true); }), "Kelvaro error: x:56");
    channel.reset();
    EXPECT_TRUE(state.destroyed);
}

// The SLAM sides of the successive channels of one odometry (one per start
// after a tracking loss) in a succession: a side that stepped waits there
// when its channel goes, the next side's first step replaces it, and only
// the last side that stepped finishes its run (its files); a side that
// never stepped holds no map and finishes nothing.
TEST(ChannelSuccession, OnlyTheLastSideThatSteppedFinishesItsRun) {
    struct Case {
        bool firstSteps, secondSteps;
        bool firstFinishes, secondFinishes;
    };
    const std::vector<Case> cases = {
        {true, true, false, true}, {true, false, true, false}, {false, true, false, true}, {false, false, false, false}};
    for (const bool ownThread : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << "own thread " << ownThread << ", steps " << c.firstSteps << " "
                                            << c.secondSteps);
            const odometry::Parameters parameters = channelParameters(ownThread, 1);
            auto succession = std::make_shared<slam::MapSuccession>(parameters);
            ScriptState first, second;
            for (ScriptState *state : {&first, &second}) {
                const bool steps = state == &first ? c.firstSteps : c.secondSteps;
                auto channel = aft::makeChannel(std::make_unique<ScriptedSlam>(*state), parameters, succession);
                if (steps) {
                    channel->post(messageNumber(1));
                    EXPECT_EQ(fetchNumber(*channel, true), 1);
                }
                // The first step of a side replaces the one waiting at once.
                if (state == &second && c.firstSteps && c.secondSteps) EXPECT_TRUE(first.destroyed && first.replaced);
                channel.reset();
                EXPECT_EQ(state->destroyed, !steps);
            }
            succession.reset();
            for (ScriptState *state : {&first, &second}) {
                EXPECT_TRUE(state->destroyed);
                EXPECT_EQ(!state->replaced, state == &first ? c.firstFinishes : c.secondFinishes);
            }
        }
    }
}

} // namespace
} // namespace kelvaro
