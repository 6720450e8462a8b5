#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kelvaro/mapping.hpp"
#include "kelvaro/replay.hpp"
#include "kelvaro/vio_output.hpp"
#include "replay/input_sample.hpp"
#include "replay/internal_replay.hpp"
#include "replay_recordings.hpp"

namespace kelvaro {
namespace lifecycle_test {

namespace fs = std::filesystem;
using replay_test::RecordingKind;
using replay_test::replayRecording;

replay::InternalReplay &internal(Replay &replay) { return dynamic_cast<replay::InternalReplay &>(replay); }

int countOccurrences(const std::string &text, const std::string &part) {
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

std::unique_ptr<Replay> buildReplay(const std::string &yaml = "") {
    return Replay::builder(replayRecording(RecordingKind::pngStereo).folder, Vio::builder().setConfigurationYAML(yaml))
        .build();
}

std::shared_ptr<std::atomic<bool>> throwOnFifthRecord(Replay &replay) {
    auto count = std::make_shared<int>(0);
    auto thrown = std::make_shared<std::atomic<bool>>(false);
    internal(replay).setRecordCallback([count, thrown](const odometry::InputSample &) {
        if (++*count == 5) {
            thrown->store(true);
            throw std::runtime_error("record callback failed on purpose");
        }
    });
    return thrown;
}

TEST(ReplayLifecycle, WorkerFailureIsReportedOnceAndRethrownAtTheNextCall) {
    std::unique_ptr<Replay> replay = buildReplay();
    throwOnFifthRecord(*replay);
    replay->setPlaybackSpeed(-1);
    testing::internal::CaptureStderr();
    std::string thrown;
    for (int i = 0; i < 100000 && thrown.empty(); ++i) {
        try {
            if (!replay->replayOneLine()) break;
        } catch (const std::exception &e) {
            thrown = e.what();
        }
    }
    EXPECT_FALSE(replay->replayOneLine());
    EXPECT_FALSE(replay->replayOneLine());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(thrown, "record callback failed on purpose");
    EXPECT_EQ(countOccurrences(err, "Kelvaro ERROR: "), 1) << err;
    EXPECT_NE(err.find("record callback failed on purpose"), std::string::npos);
    EXPECT_EQ(internal(*replay).getVio(), nullptr);
    EXPECT_NO_THROW(replay->close());
}

TEST(ReplayLifecycle, ReplayThreadFailureReachesClose) {
    // Queue capacity 0 runs the failing task on the replay thread itself;
    // the default capacity runs it on the "replayQueue" worker.
    for (const char *yaml : {"replayQueueSize: 0", "replayQueueSize: 4"}) {
        SCOPED_TRACE(yaml);
        std::unique_ptr<Replay> replay = buildReplay(yaml);
        const auto failed = throwOnFifthRecord(*replay);
        replay->setPlaybackSpeed(-1);
        testing::internal::CaptureStderr();
        replay->startReplay();
        while (!failed->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::string thrown;
        try {
            replay->close();
        } catch (const std::exception &e) {
            thrown = e.what();
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(thrown, "record callback failed on purpose");
        EXPECT_EQ(countOccurrences(err, "Kelvaro ERROR: "), 1) << err;
        EXPECT_EQ(internal(*replay).getVio(), nullptr);
        EXPECT_FALSE(replay->replayOneLine());
        EXPECT_NO_THROW(replay->close());
    }
}

// A replay ended by its stop time has data left: running it again once
// failed on the Vio it had dropped. Ended, it stays ended.
TEST(ReplayLifecycle, RunningAnEndedReplayAgainReturnsAtOnce) {
    for (const bool stopTime : {true, false}) {
        SCOPED_TRACE(stopTime ? "with a stop time" : "to the end of the data");
        Replay::Builder builder = Replay::builder(replayRecording(RecordingKind::pngStereo).folder, Vio::builder());
        if (stopTime) builder.setStopTime(0.5);
        std::unique_ptr<Replay> replay = builder.build();
        int outputs = 0;
        replay->setOutputCallback([&](std::shared_ptr<const VioOutput>) { ++outputs; });
        replay->setPlaybackSpeed(-1);
        replay->runReplay();
        const int first = outputs;
        EXPECT_GT(first, 0);
        EXPECT_NO_THROW(replay->runReplay());
        EXPECT_FALSE(replay->replayOneLine());
        EXPECT_EQ(outputs, first);
        replay->close();
    }
}

TEST(ReplayLifecycle, CloseIsSafeInEveryState) {
    {
        SCOPED_TRACE("before any step");
        std::unique_ptr<Replay> replay = buildReplay();
        replay->close();
        replay->close();
        EXPECT_NE(internal(*replay).getVio(), nullptr);
        EXPECT_FALSE(replay->replayOneLine());
        EXPECT_EQ(internal(*replay).getVio(), nullptr);
        EXPECT_FALSE(replay->replayOneLine());
    }
    {
        SCOPED_TRACE("while the replay thread runs");
        std::unique_ptr<Replay> replay = buildReplay();
        replay->setPlaybackSpeed(1.0);
        replay->startReplay();
        testing::internal::CaptureStderr();
        replay->startReplay();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Kelvaro WARN: Replay thread already exists!\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        replay->close();
        EXPECT_EQ(internal(*replay).getVio(), nullptr);
        replay->close();
    }
    {
        SCOPED_TRACE("after the end");
        std::unique_ptr<Replay> replay = buildReplay();
        replay->setPlaybackSpeed(-1);
        replay->runReplay();
        replay->close();
        EXPECT_FALSE(replay->replayOneLine());
    }
    {
        SCOPED_TRACE("destroyed while running");
        std::unique_ptr<Replay> replay = buildReplay();
        replay->startReplay();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// A call that can do nothing because the replay was closed, or has ended,
// says why instead of returning as if it had run. An ended replay run again
// still returns at once (above), also once closed, with a warning.
TEST(ReplayLifecycle, CallsAfterCloseOrEndSayWhyTheyCannotRun) {
    enum class State { closedBeforeRunning, closedWhileRunningInBackground, ended, endedThenClosed };
    enum class Call { runReplay, startReplay, setOutputCallback, setExtendedOutputCallback };
    const struct {
        const char *name;
        State state;
        Call call;
        const char *refusal; // null: returns normally
        const char *warning; // on standard error, or null: none
    } cases[] = {
        {"closed before running: runReplay", State::closedBeforeRunning, Call::runReplay, "the replay was closed",
            nullptr},
        {"closed before running: startReplay", State::closedBeforeRunning, Call::startReplay,
            "the replay was closed", nullptr},
        {"closed before running: setOutputCallback", State::closedBeforeRunning, Call::setOutputCallback,
            "the replay was closed", nullptr},
        {"closed before running: setExtendedOutputCallback", State::closedBeforeRunning,
            Call::setExtendedOutputCallback, "the replay was closed", nullptr},
        {"closed in the background: runReplay", State::closedWhileRunningInBackground, Call::runReplay,
            "the replay was closed", nullptr},
        {"closed in the background: startReplay", State::closedWhileRunningInBackground, Call::startReplay,
            "the replay was closed", nullptr},
        {"ended: runReplay", State::ended, Call::runReplay, nullptr,
            "runReplay: the replay has ended, nothing is replayed again"},
        {"ended: startReplay", State::ended, Call::startReplay, "the replay has ended", nullptr},
        {"ended: setOutputCallback", State::ended, Call::setOutputCallback, "the replay has ended", nullptr},
        {"ended, then closed: startReplay", State::endedThenClosed, Call::startReplay, "the replay has ended",
            nullptr},
        {"ended, then closed: runReplay", State::endedThenClosed, Call::runReplay, nullptr,
            "runReplay: the replay has ended, nothing is replayed again"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Replay> replay = buildReplay();
        switch (c.state) {
        case State::closedBeforeRunning: replay->close(); break;
        case State::closedWhileRunningInBackground:
            replay->setPlaybackSpeed(1.0); // seconds of data: still running at the close
            replay->startReplay();
            replay->close();
            break;
        case State::ended:
        case State::endedThenClosed:
            replay->setPlaybackSpeed(-1);
            replay->runReplay();
            if (c.state == State::endedThenClosed) replay->close();
            break;
        }
        std::string thrown;
        testing::internal::CaptureStderr();
        try {
            switch (c.call) {
            case Call::runReplay: replay->runReplay(); break;
            case Call::startReplay: replay->startReplay(); break;
            case Call::setOutputCallback: replay->setOutputCallback([](std::shared_ptr<const VioOutput>) {}); break;
            case Call::setExtendedOutputCallback:
                replay->setExtendedOutputCallback(
                    [](std::shared_ptr<const VioOutput>, const std::vector<std::shared_ptr<const Frame>> &) {});
                break;
            }
        } catch (const std::runtime_error &e) {
            thrown = e.what();
        }
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.warning) {
            EXPECT_EQ(countOccurrences(err, std::string("Kelvaro WARN: ") + c.warning), 1) << err;
        } else {
            EXPECT_EQ(err.find("nothing is replayed again"), std::string::npos) << err;
        }
        if (c.refusal) {
            EXPECT_NE(thrown.find(c.refusal), std::string::npos) << "thrown: " << thrown;
        } else {
            EXPECT_EQ(thrown, "");
        }
        EXPECT_FALSE(replay->replayOneLine());
        EXPECT_NO_THROW(replay->close());
    }
}

// Once outputs have come the Vio refuses a new callback: the refusal must
// leave the callback set before in place, not hand the later outputs to the
// refused one.
TEST(ReplayLifecycle, CallbackRefusedOnceOutputsCameLeavesTheEarlierOne) {
    for (const bool extended : {false, true}) {
        SCOPED_TRACE(extended ? "setExtendedOutputCallback" : "setOutputCallback");
        std::unique_ptr<Replay> replay = buildReplay();
        replay->setPlaybackSpeed(-1);
        std::atomic<int> earlier{0};
        std::atomic<int> refused{0};
        const auto set = [&](std::atomic<int> &count) {
            if (extended) {
                replay->setExtendedOutputCallback(
                    [&count](std::shared_ptr<const VioOutput>, const std::vector<std::shared_ptr<const Frame>> &) {
                        ++count;
                    });
            } else {
                replay->setOutputCallback([&count](std::shared_ptr<const VioOutput>) { ++count; });
            }
        };
        set(earlier);
        while (earlier.load() == 0 && replay->replayOneLine()) {
        }
        ASSERT_GT(earlier.load(), 0);
        std::string thrown;
        try {
            set(refused);
        } catch (const std::runtime_error &e) {
            thrown = e.what();
        }
        EXPECT_NE(thrown.find("must be set before any processing"), std::string::npos) << thrown;
        const int before = earlier.load();
        while (replay->replayOneLine()) {
        }
        EXPECT_GT(earlier.load(), before);
        EXPECT_EQ(refused.load(), 0);
        replay->close();
    }
}

// Several threads closing one replay at once (a signal handler and the
// main program, say) each wait for the replay thread: all of them return,
// and the thread is joined once.
TEST(ReplayLifecycle, CloseFromSeveralThreadsAtOnceReturnsEverywhere) {
    constexpr int CLOSERS = 8;
    for (int trial = 0; trial < 10; ++trial) {
        SCOPED_TRACE(trial);
        std::unique_ptr<Replay> replay = buildReplay();
        replay->setPlaybackSpeed(1.0); // seconds of data: still running at the close
        replay->startReplay();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::atomic<int> waiting{CLOSERS};
        std::atomic<int> failed{0};
        std::vector<std::future<void>> closers;
        for (int i = 0; i < CLOSERS; ++i) {
            closers.push_back(std::async(std::launch::async, [&] {
                --waiting;
                while (waiting.load() > 0) std::this_thread::yield();
                try {
                    replay->close();
                } catch (...) {
                    ++failed;
                }
            }));
        }
        for (auto &closer : closers) {
            ASSERT_EQ(closer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        }
        EXPECT_EQ(failed.load(), 0);
        EXPECT_FALSE(replay->replayOneLine());
    }
}

// "Stop after N outputs": close from the output callback runs on the
// replay's own thread, which close used to wait for, forever. Every case
// runs under a watchdog so that a deadlock fails instead of blocking.
TEST(ReplayLifecycle, CloseFromAnOutputCallbackEndsTheReplay) {
    constexpr int STOP_AFTER = 5;
    for (const char *how : {"runReplay", "startReplay", "runReplay, queue capacity 0"}) {
        SCOPED_TRACE(how);
        const bool background = std::string(how) == "startReplay";
        std::unique_ptr<Replay> replay = buildReplay(std::string(how).find("capacity 0") != std::string::npos
                ? "replayQueueSize: 0"
                : "");
        std::atomic<int> outputs{0};
        Replay *self = replay.get();
        replay->setOutputCallback([&outputs, self](std::shared_ptr<const VioOutput>) {
            if (++outputs == STOP_AFTER) self->close();
        });
        replay->setPlaybackSpeed(-1);
        std::atomic<bool> done{false};
        std::thread watchdog([&done] {
            for (int i = 0; i < 600 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!done.load()) {
                std::fprintf(stderr, "deadlock: close from an output callback did not return\n");
                std::_Exit(1);
            }
        });
        if (background) {
            replay->startReplay();
            // The close below joins the replay thread; it waited forever while
            // the callback's close waited for that thread.
            while (outputs.load() < STOP_AFTER) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } else {
            replay->runReplay();
        }
        replay->close();
        done.store(true);
        watchdog.join();
        EXPECT_EQ(internal(*replay).getVio(), nullptr);
        // The record being processed when close came may still give outputs.
        EXPECT_GE(outputs.load(), STOP_AFTER);
        EXPECT_LT(outputs.load(), STOP_AFTER + 5);
    }
}

// A close on another thread than the one driving the replay returned at
// once: the callback being run went on, and the end of the replay delivered
// more outputs after close had returned. Close now waits for the driving
// call; after it returns no callback runs. One callback is slowed down while
// the close comes, so that a close not waiting finds it still running.
TEST(ReplayLifecycle, CloseOnAnotherThreadWaitsForTheReplayDrivenThere) {
    enum class Drive { runReplay, replayOneLine };
    struct Case {
        const char *name;
        const char *yaml;
        Drive drive;
    };
    const std::vector<Case> cases = {
        {"runReplay, queue capacity 0", "replayQueueSize: 0", Drive::runReplay},
        {"runReplay", "", Drive::runReplay},
        {"replayOneLine, queue capacity 0", "replayQueueSize: 0", Drive::replayOneLine},
        {"replayOneLine", "", Drive::replayOneLine},
        {"runReplay, odometry on its own thread", "threadedReplay: true", Drive::runReplay},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Replay> replay = buildReplay(c.yaml);
        std::atomic<bool> closeReturned{false};
        std::atomic<bool> inCallback{false};
        std::atomic<int> calls{0};
        std::atomic<int> lateCalls{0};
        std::promise<void> slowCallback;
        std::future<void> slowCallbackReached = slowCallback.get_future();
        replay->setOutputCallback([&](std::shared_ptr<const VioOutput>) {
            if (closeReturned.load()) ++lateCalls;
            inCallback = true;
            if (++calls == 3) {
                slowCallback.set_value();
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
            inCallback = false;
        });
        replay->setPlaybackSpeed(1.0); // seconds of data: still running at the close
        std::thread driver([&] {
            try {
                if (c.drive == Drive::runReplay) {
                    replay->runReplay();
                } else {
                    while (replay->replayOneLine()) {
                    }
                }
            } catch (const std::exception &e) {
                ADD_FAILURE() << e.what();
            }
        });
        ASSERT_EQ(slowCallbackReached.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        std::atomic<bool> done{false};
        std::thread watchdog([&done] {
            for (int i = 0; i < 600 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!done.load()) {
                std::fprintf(stderr, "deadlock: close on another thread did not return\n");
                std::_Exit(1);
            }
        });
        replay->close();
        EXPECT_FALSE(inCallback.load());
        closeReturned = true;
        driver.join();
        done = true;
        watchdog.join();
        EXPECT_EQ(lateCalls.load(), 0);
        EXPECT_EQ(internal(*replay).getVio(), nullptr);
        EXPECT_FALSE(replay->replayOneLine());
    }
}

// Two calls replaying one replay at once (runReplay after startReplay, on
// two threads, or replayOneLine from a callback) read its recording at once.
// The second is refused naming itself; the first replays to the end.
TEST(ReplayLifecycle, OneCallReplaysAtATime) {
    enum class First { startReplay, runReplayOnAThread, runReplayFromCallback };
    enum class Second { runReplay, replayOneLine, startReplay };
    struct Case {
        const char *name;
        First first;
        Second second;
        const char *operation;
    };
    const std::vector<Case> cases = {
        {"startReplay, then runReplay", First::startReplay, Second::runReplay, "runReplay"},
        {"startReplay, then replayOneLine", First::startReplay, Second::replayOneLine, "replayOneLine"},
        {"runReplay on a thread, then runReplay", First::runReplayOnAThread, Second::runReplay, "runReplay"},
        {"runReplay on a thread, then startReplay", First::runReplayOnAThread, Second::startReplay,
            "startReplay"},
        {"replayOneLine from an output callback", First::runReplayFromCallback, Second::replayOneLine,
            "replayOneLine"},
    };
    const int frames = replayRecording(RecordingKind::pngStereo).frameCount;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const bool inCallback = c.first == First::runReplayFromCallback;
        std::unique_ptr<Replay> replay = buildReplay(inCallback ? "replayQueueSize: 0" : "");
        Replay *self = replay.get();
        std::atomic<int> outputs{0};
        std::atomic<int> lastTag{-1};
        std::string refusal;
        const auto second = [&] {
            try {
                switch (c.second) {
                case Second::runReplay: self->runReplay(); break;
                case Second::replayOneLine: self->replayOneLine(); break;
                case Second::startReplay: self->startReplay(); break;
                }
            } catch (const std::runtime_error &e) {
                refusal = e.what();
            }
        };
        replay->setOutputCallback([&](std::shared_ptr<const VioOutput> output) {
            lastTag = output->tag;
            if (++outputs == 3 && inCallback) second();
        });
        replay->setPlaybackSpeed(inCallback ? -1.0 : 1.0); // seconds of data: still running at the second call
        std::thread driver;
        if (c.first == First::startReplay) {
            replay->startReplay();
        } else {
            driver = std::thread([&] { replay->runReplay(); });
        }
        if (!inCallback) {
            while (outputs.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            second();
        }
        if (driver.joinable()) driver.join();
        while (internal(*replay).getVio() != nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        replay->close();
        EXPECT_NE(refusal.find(std::string(c.operation) + ": the replay is already being replayed"),
            std::string::npos)
            << refusal;
        EXPECT_EQ(lastTag.load(), frames - 1);
    }
}

// Setting a callback while the replay thread ends the replay used the Vio
// as it was being destroyed. A setter racing the end is refused with a
// message naming why, never reaches a Vio that is gone.
TEST(ReplayLifecycle, SettingCallbacksWhileTheReplayEndsIsRefusedCleanly) {
    for (const bool extended : {false, true}) {
        SCOPED_TRACE(extended ? "setExtendedOutputCallback" : "setOutputCallback");
        std::unique_ptr<Replay> replay = buildReplay();
        const auto plain = [](std::shared_ptr<const VioOutput>) {};
        const auto withFrames = [](std::shared_ptr<const VioOutput>,
                                    const std::vector<std::shared_ptr<const Frame>> &) {};
        if (extended) {
            replay->setExtendedOutputCallback(withFrames);
        } else {
            replay->setOutputCallback(plain);
        }
        replay->setPlaybackSpeed(-1);
        replay->startReplay();
        std::string unexpected;
        bool ended = false;
        // Bounded only so that a regression that never ends fails.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!ended && std::chrono::steady_clock::now() < giveUp) {
            try {
                if (extended) {
                    replay->setExtendedOutputCallback(withFrames);
                } else {
                    replay->setOutputCallback(plain);
                }
            } catch (const std::runtime_error &e) {
                const std::string message = e.what();
                ended = message.find("the replay has ended") != std::string::npos;
                if (!ended && message.find("must be set before any processing") == std::string::npos) {
                    unexpected = message;
                    break;
                }
            }
        }
        EXPECT_EQ(unexpected, "");
        EXPECT_TRUE(ended);
        EXPECT_NO_THROW(replay->close());
        EXPECT_EQ(internal(*replay).getVio(), nullptr);
    }
}

// Set once the replay and its Vio have released the callback holding it.
struct ReleasedSignal {
    std::promise<void> released;
    ~ReleasedSignal() { released.set_value(); }
};

// Every callback of a replay, on the thread it runs on (output: the
// processing worker; mapper: the SLAM step), closing or destroying the
// replay, which runs in the foreground or in the background. Closing from
// the mapper callback once hung: close waited for processing that waited for
// the SLAM step inside the callback; destroying there joined that step.
TEST(ReplayLifecycle, CloseOrDestroyFromEveryCallbackReturns) {
    for (const char *callback : {"output", "mapper"}) {
        for (const char *action : {"close", "destroy"}) {
            for (const bool background : {false, true}) {
                SCOPED_TRACE(std::string(callback) + " " + action + (background ? " startReplay" : " runReplay"));
                const bool mapper = std::string(callback) == "mapper";
                const bool destroy = std::string(action) == "destroy";
                std::atomic<Replay *> self{nullptr};
                std::atomic<int> calls{0};
                std::atomic<bool> closed{false};
                std::future<void> released;
                const auto onCall = [&self, &calls, &closed, destroy] {
                    if (++calls != 1) return;
                    if (!destroy) {
                        self.load()->close();
                        closed = true;
                        return;
                    }
                    delete self.exchange(nullptr);
                };
                {
                    auto signal = std::make_shared<ReleasedSignal>();
                    released = signal->released.get_future();
                    Vio::Builder vio = Vio::builder().setConfigurationYAML("useSlam: true\n");
                    if (mapper) {
                        vio.setMapperCallback([signal, onCall](std::shared_ptr<const mapping::MapperOutput> output) {
                            if (output && !output->finalMap) onCall();
                        });
                    }
                    self = Replay::builder(replayRecording(RecordingKind::pngStereo).folder, vio).build().release();
                    if (!mapper) {
                        self.load()->setOutputCallback([signal, onCall](std::shared_ptr<const VioOutput>) { onCall(); });
                    }
                }
                Replay *replay = self.load();
                replay->setPlaybackSpeed(-1);
                if (background) {
                    replay->startReplay();
                } else {
                    replay->runReplay();
                }
                // A regression hangs; a generous bound turns that into a failure.
                const auto limit = std::chrono::minutes(2);
                if (!destroy) {
                    const auto start = std::chrono::steady_clock::now();
                    while (!closed.load() && std::chrono::steady_clock::now() - start < limit) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    }
                    delete self.exchange(nullptr);
                }
                // Destroyed from the callback, the replay finishes shutting
                // down on its own and lets the callback go.
                if (released.wait_for(limit) != std::future_status::ready) {
                    std::fprintf(stderr, "deadlock: the replay did not shut down\n");
                    std::_Exit(1);
                }
                EXPECT_GE(calls.load(), 1);
            }
        }
    }
}

TEST(ReplayLifecycle, NegativeSpeedWithLiveReplayWarns) {
    std::unique_ptr<Replay> replay = buildReplay("threadedReplay: true");
    testing::internal::CaptureStderr();
    replay->setPlaybackSpeed(-1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Kelvaro WARN: Should use positive playback speed with liveReplay.\n");
}

// The outputs made for the last frames arrive before the replay ends, with
// the odometry on its own thread as well as on the replay's worker (blocking,
// so a busy machine thins no frames out of the comparison).
TEST(ReplayLifecycle, LastOutputsAreDeliveredBeforeTheEnd) {
    const test::SampleRecordingSummary summary = replayRecording(RecordingKind::pngStereo);
    std::vector<int> tagsByMode[2];
    for (int threaded = 0; threaded < 2; ++threaded) {
        SCOPED_TRACE(threaded);
        std::unique_ptr<Replay> replay =
            buildReplay(threaded ? "threadedReplay: true\nblockingReplay: true\noutputThreads: true" : "");
        std::vector<int> &tags = tagsByMode[threaded];
        replay->setOutputCallback([&](std::shared_ptr<const VioOutput> output) { tags.push_back(output->tag); });
        replay->setPlaybackSpeed(threaded ? 2.0 : -1.0);
        replay->runReplay();
        ASSERT_FALSE(tags.empty());
        EXPECT_EQ(tags.back(), summary.frameCount - 1);
    }
    EXPECT_EQ(tagsByMode[1], tagsByMode[0]);
}

// The queue capacity changes how far reading runs ahead, never the result.
TEST(ReplayLifecycle, QueueCapacityDoesNotChangeTheOutputs) {
    std::vector<std::pair<int, double>> reference;
    for (const char *yaml : {"", "replayQueueSize: 0", "replayQueueSize: 1"}) {
        SCOPED_TRACE(yaml);
        std::unique_ptr<Replay> replay = buildReplay(yaml);
        std::vector<std::pair<int, double>> outputs;
        replay->setOutputCallback([&](std::shared_ptr<const VioOutput> output) {
            outputs.emplace_back(output->tag, output->pose.position.x);
        });
        replay->setPlaybackSpeed(-1);
        replay->runReplay();
        if (reference.empty()) {
            reference = outputs;
            ASSERT_FALSE(reference.empty());
        } else {
            EXPECT_EQ(outputs, reference);
        }
    }
}

TEST(ReplayLifecycle, LongGapIsWarnedAndSkipped) {
    const test::SampleRecordingSummary summary = replayRecording(RecordingKind::pngStereo);
    const std::string folder = replay_test::replayScratchFolder("long_gap");
    fs::remove_all(folder);
    fs::copy(summary.folder, folder, fs::copy_options::recursive);
    // Every line from the 16th frames line on moves 3 s later.
    std::vector<std::string> lines;
    {
        std::ifstream in(summary.dataPath);
        std::string line;
        int frames = 0;
        while (std::getline(in, line)) {
            nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
            if (!value.is_discarded() && value.contains("frames")) ++frames;
            if (frames >= 16 && !value.is_discarded() && value.contains("time")) {
                value["time"] = value["time"].get<double>() + 3.0;
                line = value.dump();
            }
            lines.push_back(line);
        }
    }
    std::string text;
    for (const std::string &line : lines) text += line + "\n";
    replay_test::writeWholeFile(folder + "/data.jsonl", text);

    std::unique_ptr<Replay> replay = Replay::builder(folder, Vio::builder()).build();
    std::vector<double> leads;
    internal(*replay).setPacedRecordCallback([&](const odometry::InputSample &record, double lead) {
        if (record.frames.present) leads.push_back(lead);
    });
    replay->setVioProcessing(true);
    replay->setPlaybackSpeed(1.0);
    testing::internal::CaptureStderr();
    replay->runReplay();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(countOccurrences(err, "Kelvaro WARN: Long gap in the data: "), 1) << err;
    EXPECT_TRUE(std::regex_search(err, std::regex("Kelvaro WARN: Long gap in the data: [23]\\.[0-9]{6} seconds\n")))
        << err;
    ASSERT_EQ(leads.size(), static_cast<std::size_t>(summary.frameCount));
    EXPECT_GT(leads[15], 1.0);
    // After the gap the frames keep their usual pace.
    for (std::size_t i = 16; i < leads.size(); ++i) EXPECT_LE(leads[i], 0.1) << i;
}

} // namespace lifecycle_test
} // namespace kelvaro
