// The asynchronous SLAM service: inline and threaded steps, order, pooling
// limits, errors of a step reaching the caller, and what the first step is
// built with.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "slam/step/async_slam.hpp"
#include "slam/step/sync_slam.hpp"
#include "support/rendered_rig.hpp"
#include "tests/error_text.hpp"

namespace kelvaro {
namespace async_slam_test {

// A SLAM step that answers with the input's frame number and the thread it
// ran on, and fails for frame numbers listed in `failOn`.
struct RecordingSlam : slam::SyncSlam {
    struct Log {
        std::atomic<int> created{0};
        std::atomic<int> steps{0};
        slam::DebugPublisher *publisher = nullptr;
        std::thread::id stepThread;
        int failOn = -1000;
    };
    explicit RecordingSlam(Log &log) : log(log) {}
    bool process(const slam::Slam::Input &input, slam::Slam::Result &result) override {
        ++log.steps;
        log.stepThread = std::this_thread::get_id();
        if (input.frameNumber == log.failOn) throw std::runtime_error("injected failure");
        result.keyFrames.clear();
        result.keyFrames.emplace_back().frameNumber = input.frameNumber;
        return true;
    }
    Log &log;
};

slam::AsyncSlamOptions recording(RecordingSlam::Log &log) {
    slam::AsyncSlamOptions options;
    options.syncSlamFactory = [&log](const odometry::Parameters &, const slam::Slam::Input &, api::OutputProcessor *,
                                  slam::DebugPublisher *publisher) {
        ++log.created;
        log.publisher = publisher;
        return std::unique_ptr<slam::SyncSlam>(new RecordingSlam(log));
    };
    return options;
}

std::shared_ptr<slam::Slam::Input> inputOf(int frameNumber) {
    auto input = std::make_shared<slam::Slam::Input>();
    input->frameNumber = frameNumber;
    return input;
}

odometry::Parameters parametersWithThread(bool ownThread) {
    odometry::Parameters p;
    p.slam.useSlam = true;
    p.slam.slamOwnThread = ownThread;
    return p;
}

TEST(AsyncSlam, InlineStepIsDoneWhenProcessReturns) {
    RecordingSlam::Log log;
    const odometry::Parameters p = parametersWithThread(false);
    std::unique_ptr<slam::Slam> service = slam::makeAsyncSlam(p, nullptr, recording(log));
    EXPECT_EQ(0, log.created);
    auto handle = service->process(inputOf(7));
    ASSERT_EQ(std::future_status::ready, handle->future.wait_for(std::chrono::seconds(0)));
    EXPECT_EQ(std::this_thread::get_id(), log.stepThread);
    EXPECT_EQ(7, handle->future.get()->keyFrames.at(0).frameNumber);
}

TEST(AsyncSlam, ThreadedResultsArriveInSubmissionOrder) {
    RecordingSlam::Log log;
    const odometry::Parameters p = parametersWithThread(true);
    std::unique_ptr<slam::Slam> service = slam::makeAsyncSlam(p, nullptr, recording(log));
    std::vector<std::shared_ptr<slam::Slam::AsyncResult>> handles;
    for (int k : {1, 9, 17}) handles.push_back(service->process(inputOf(k)));
    EXPECT_EQ(1, handles[0]->future.get()->keyFrames.at(0).frameNumber);
    EXPECT_EQ(9, handles[1]->future.get()->keyFrames.at(0).frameNumber);
    EXPECT_EQ(17, handles[2]->future.get()->keyFrames.at(0).frameNumber);
    EXPECT_NE(std::this_thread::get_id(), log.stepThread);
    EXPECT_EQ(1, log.created);
}

// A failing step reaches its own caller as an exception, in both modes; the
// service goes on with the next input.
TEST(AsyncSlam, StepErrorReachesTheCallerAndTheServiceGoesOn) {
    for (bool ownThread : {false, true}) {
        SCOPED_TRACE(ownThread);
        RecordingSlam::Log log;
        log.failOn = 2;
        const odometry::Parameters p = parametersWithThread(ownThread);
        std::unique_ptr<slam::Slam> service = slam::makeAsyncSlam(p, nullptr, recording(log));
        auto failing = service->process(inputOf(2));
        auto next = service->process(inputOf(3));
        EXPECT_EQ("injected failure", test::errorText([&] { failing->future.get(); }));
        EXPECT_EQ(3, next->future.get()->keyFrames.at(0).frameNumber);
    }
}

// Both pools hold at most 100 objects: a caller keeping 100 results makes the
// next step fail through its future, one keeping 100 handles makes `process`
// fail; released objects are served again.
TEST(AsyncSlam, PoolsRefuseTheHundredAndFirst) {
    for (bool ownThread : {false, true}) {
        SCOPED_TRACE(ownThread);
        RecordingSlam::Log log;
        const odometry::Parameters p = parametersWithThread(ownThread);
        std::unique_ptr<slam::Slam> service = slam::makeAsyncSlam(p, nullptr, recording(log));
        std::vector<std::shared_ptr<slam::Slam::Result>> results;
        for (int k = 0; k < 100; ++k) results.push_back(service->process(inputOf(k))->future.get());
        auto over = service->process(inputOf(100));
        EXPECT_EQ("Kelvaro error: Allocator `SLAM result store` reached max capacity: 100.",
            test::errorText([&] { over->future.get(); }));
        results.clear();
        over.reset();
        EXPECT_EQ(101, service->process(inputOf(101))->future.get()->keyFrames.at(0).frameNumber);

        std::vector<std::shared_ptr<slam::Slam::AsyncResult>> handles;
        for (int k = 0; k < 100; ++k) {
            handles.push_back(service->process(inputOf(k)));
            handles.back()->future.wait();
        }
        EXPECT_EQ("Kelvaro error: Allocator `SLAM async result store` reached max capacity: 100.",
            test::errorText([&] { service->process(inputOf(200)); }));
    }
}

TEST(AsyncSlam, DebugPublisherReachesOnlyTheFirstStep) {
    RecordingSlam::Log log;
    const odometry::Parameters p = parametersWithThread(false);
    std::unique_ptr<slam::Slam> service = slam::makeAsyncSlam(p, nullptr, recording(log));
    auto *first = reinterpret_cast<slam::DebugPublisher *>(&log);
    service->setDebugPublisher(first);
    service->process(inputOf(1));
    service->setDebugPublisher(nullptr);
    service->process(inputOf(2));
    EXPECT_EQ(1, log.created);
    EXPECT_EQ(first, log.publisher);
}

// Pinning is not supported on this platform: the worker says so once and
// serves unpinned.
TEST(AsyncSlam, CoreListThatCannotBeAppliedLeavesTheWorkerUnpinned) {
    RecordingSlam::Log log;
    const odometry::Parameters p = parametersWithThread(true);
    slam::AsyncSlamOptions options = recording(log);
    options.cpuCores = "1,2";
    testing::internal::CaptureStderr();
    std::string warnings;
    {
        std::unique_ptr<slam::Slam> service = slam::makeAsyncSlam(p, nullptr, options);
        EXPECT_EQ(5, service->process(inputOf(5))->future.get()->keyFrames.at(0).frameNumber);
    }
    warnings = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, warnings.find("Kelvaro WARN: SLAM worker runs on any core"));
}

// The step saves the files when it goes away. Without a keyframe it is
// never built: each file asked for is reported as not saved, with the
// reason, instead of silently missing; a built step is left to save them.
TEST(AsyncSlam, FilesAskedForAreReportedWhenNoKeyframeReachedSlam) {
    struct Case {
        const char *name;
        int inputs;
        bool map, trajectory, mesh;
        std::vector<std::string> lines; // substrings expected in stderr
    };
    const std::string reason = ": SLAM received no keyframe in this session";
    const Case cases[] = {
        {"map only", 0, true, false, false, {"could not save the SLAM map to out/map.bin" + reason}},
        {"all three", 0, true, true, true,
            {"could not save the SLAM map to out/map.bin" + reason,
                "could not save the keyframe trajectory to out/trajectory.jsonl" + reason,
                "could not save the mesh to out/mesh.obj" + reason}},
        {"nothing asked for", 0, false, false, false, {}},
        {"a step ran", 1, true, true, true, {}},
    };
    for (const Case &c : cases) {
        for (bool ownThread : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (ownThread ? ", threaded" : ", inline"));
            RecordingSlam::Log log;
            odometry::Parameters p = parametersWithThread(ownThread);
            if (c.map) p.slam.mapSavePath = "out/map.bin";
            if (c.trajectory) p.slam.trajectoryOutputFile = "out/trajectory.jsonl";
            if (c.mesh) {
                p.slam.reconstructionEnabled = true;
                p.slam.meshSavePath = "out/mesh.obj";
            }
            testing::internal::CaptureStderr();
            {
                std::unique_ptr<slam::Slam> service = slam::makeAsyncSlam(p, nullptr, recording(log));
                for (int k = 0; k < c.inputs; ++k) service->process(inputOf(k))->future.get();
            }
            const std::string printed = testing::internal::GetCapturedStderr();
            for (const std::string &line : c.lines) {
                EXPECT_NE(std::string::npos, printed.find("Kelvaro ERROR: " + line)) << printed;
            }
            if (c.lines.empty()) EXPECT_EQ(std::string::npos, printed.find("could not save")) << printed;
        }
    }
}

// The services of one odometry, one after the other as the odometry starts
// again after tracking losses, share a succession: a step that ends with its
// service waits until the next service builds its own (then it is replaced
// and saves nothing) or until the succession goes (then it is the last map
// and finishes). So one map finishes, the last one; the files are reported
// as not saved only when no service received a keyframe.
TEST(AsyncSlam, SuccessiveServicesFinishOnlyTheLastMap) {
    struct Step : RecordingSlam {
        Step(RecordingSlam::Log &log, std::vector<std::string> &events, int id)
            : RecordingSlam(log), events(events), id(id) {}
        ~Step() override { events.push_back((replacedByNewMap ? "dropped " : "finished ") + std::to_string(id)); }
        void replaceByNewMap() override { replacedByNewMap = true; }
        std::vector<std::string> &events;
        int id;
        bool replacedByNewMap = false;
    };
    struct Case {
        const char *name;
        std::vector<int> inputs; // per service; -1: its step fails to build
        std::vector<std::string> events;
        bool reported; // the map file is reported as not saved
    };
    const Case cases[] = {
        {"one service", {2}, {"finished 1"}, false},
        {"a restart", {2, 3}, {"dropped 1", "finished 2"}, false},
        {"three restarts", {1, 1, 1, 1}, {"dropped 1", "dropped 2", "dropped 3", "finished 4"}, false},
        {"no keyframe after the restart", {2, 0}, {"finished 1"}, false},
        {"no keyframe after two restarts", {2, 0, 0}, {"finished 1"}, false},
        {"restart before the first keyframe", {0, 2}, {"finished 1"}, false},
        {"the new step fails to build", {2, -1}, {"finished 1"}, false},
        {"no keyframe at all", {0, 0}, {}, true},
    };
    for (const Case &c : cases) {
        for (bool ownThread : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (ownThread ? ", threaded" : ", inline"));
            RecordingSlam::Log log;
            std::vector<std::string> events;
            odometry::Parameters p = parametersWithThread(ownThread);
            p.slam.mapSavePath = "out/map.bin";
            testing::internal::CaptureStderr();
            {
                auto succession = std::make_shared<slam::MapSuccession>(p);
                for (int inputs : c.inputs) {
                    slam::AsyncSlamOptions options;
                    options.succession = succession;
                    options.syncSlamFactory = [&, inputs](const odometry::Parameters &, const slam::Slam::Input &,
                                                  api::OutputProcessor *, slam::DebugPublisher *) {
                        if (inputs < 0) throw std::runtime_error("cannot build");
                        ++log.created;
                        return std::unique_ptr<slam::SyncSlam>(new Step(log, events, log.created));
                    };
                    std::unique_ptr<slam::Slam> service = slam::makeAsyncSlam(p, nullptr, options);
                    const int sent = inputs < 0 ? 1 : inputs;
                    for (int k = 0; k < sent; ++k) service->process(inputOf(k))->future.wait();
                }
            }
            const std::string printed = testing::internal::GetCapturedStderr();
            EXPECT_EQ(c.events, events);
            const std::string report = "could not save the SLAM map to out/map.bin";
            std::size_t reports = 0;
            for (std::size_t at = printed.find(report); at != std::string::npos; at = printed.find(report, at + 1)) {
                ++reports;
            }
            EXPECT_EQ(c.reported ? 1u : 0u, reports) << printed;
        }
    }
}

// Same inputs, same map: the worker thread changes nothing in the step.
TEST(AsyncSlam, InlineAndThreadedRunsGiveIdenticalResults) {
    rendered_rig::RenderedRig rig(2, 0.9);
    std::vector<std::shared_ptr<slam::Slam::Input>> inputs;
    std::vector<tracker::Feature> tracks;
    for (int k = 0; k <= 26; ++k) {
        std::shared_ptr<tracker::FrameSet> set = rig.frame(k, tracks);
        if (k % 8 != 2) continue;
        rig.addStereoDepth(*set, tracks);
        inputs.push_back(std::make_shared<slam::Slam::Input>(rig.input(k, set, tracks)));
    }
    std::vector<std::vector<std::shared_ptr<slam::Slam::Result>>> runs;
    for (bool ownThread : {false, true}) {
        odometry::Parameters p = rig.parameters;
        p.slam.useSlam = true;
        p.slam.loopClosureDetection = false;
        p.slam.slamOwnThread = ownThread;
        std::unique_ptr<slam::Slam> service = slam::makeAsyncSlam(p, nullptr);
        std::vector<std::shared_ptr<slam::Slam::AsyncResult>> handles;
        for (const auto &input : inputs) handles.push_back(service->process(input));
        runs.emplace_back();
        for (const auto &handle : handles) runs.back().push_back(handle->future.get());
    }
    ASSERT_EQ(runs[0].size(), runs[1].size());
    std::size_t points = 0;
    for (std::size_t i = 0; i < runs[0].size(); ++i) {
        const slam::Slam::Result &a = *runs[0][i];
        const slam::Slam::Result &b = *runs[1][i];
        ASSERT_EQ(a.keyFrames.size(), b.keyFrames.size());
        for (std::size_t j = 0; j < a.keyFrames.size(); ++j) {
            EXPECT_EQ(a.keyFrames[j].frameNumber, b.keyFrames[j].frameNumber);
            EXPECT_EQ(a.keyFrames[j].worldToCamera, b.keyFrames[j].worldToCamera);
        }
        ASSERT_EQ(a.mapPoints.size(), b.mapPoints.size());
        for (std::size_t j = 0; j < a.mapPoints.size(); ++j) {
            EXPECT_EQ(a.mapPoints[j].id, b.mapPoints[j].id);
            EXPECT_EQ(a.mapPoints[j].position, b.mapPoints[j].position);
        }
        points += a.mapPoints.size();
    }
    EXPECT_GT(points, 0u);
}

} // namespace async_slam_test
} // namespace kelvaro
