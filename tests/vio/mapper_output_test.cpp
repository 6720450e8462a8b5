// A Vio with SLAM and a mapper callback, fed a rendered stereo sequence with
// a noisy, biased IMU: one mapper output per SLAM step, in id order, images
// handed out once, and the final map delivered before the Vio is gone. One
// case reads every output on a thread of its own while the session runs (the
// thread sanitizer run checks it).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kelvaro/mapping.hpp"
#include "rendered_vio_run.hpp"

namespace kelvaro {
namespace test {
namespace mapper_output {

using namespace rendered_run;
using Output = std::shared_ptr<const mapping::MapperOutput>;

const std::string SLAM_CONFIGURATION = "vioThread: false\nuseSlam: true\nloopClosureDetection: false\n"
                                       // Every output reaches the callback: the counts below are exact.
                                       "discardOldOutputs: false\n";

struct MapperRun {
    std::vector<Output> outputs; // in delivery order
    bool finalWhileVioAlive = false;
    bool vioGoneAfterFinal = false;
};

// Feeds the sequence in time order; `onOutput` also sees every output, on
// the delivery thread.
MapperRun runWithMapper(const std::string &delivery, const std::function<void(const Output &)> &onOutput = {}) {
    RenderedSequence &rendered = renderedSequence();
    const SyntheticSequence &sequence = rendered.sequence;
    MapperRun run;
    std::mutex mutex;
    std::atomic<bool> vioAlive{true};
    std::unique_ptr<Vio> vio = Vio::builder()
                                   .setConfigurationYAML(SLAM_CONFIGURATION + delivery + "openCvThreadCount: " +
                                       std::to_string(openCvThreadsFromEnvironment()) + "\n")
                                   .setCalibrationJSON(sequence.calibrationJson())
                                   .setMapperCallback([&](std::shared_ptr<const mapping::MapperOutput> output) {
                                       {
                                           std::lock_guard<std::mutex> lock(mutex);
                                           if (output && output->finalMap) run.finalWhileVioAlive = vioAlive.load();
                                           run.outputs.push_back(output);
                                       }
                                       if (onOutput) onOutput(output);
                                   })
                                   .build();
    playStereo(*vio, sequence, [&](int k) { return rendered.images[k]; });
    vio.reset();
    vioAlive = false;
    std::lock_guard<std::mutex> lock(mutex);
    run.vioGoneAfterFinal = !run.outputs.empty() && run.outputs.back() && run.outputs.back()->finalMap;
    return run;
}

bool hasImages(const mapping::KeyFrame &keyFrame) {
    return keyFrame.frameSet && keyFrame.frameSet->primaryFrame && keyFrame.frameSet->primaryFrame->image;
}

// What every delivery mode must give. `imagesReleasedBeforeNextStep`: the
// output was delivered before the next SLAM step began, so a keyframe's
// second output no longer has its images.
void expectSoundOutputs(const MapperRun &run, bool imagesReleasedBeforeNextStep) {
    ASSERT_GE(run.outputs.size(), 4u);
    EXPECT_TRUE(run.finalWhileVioAlive);
    EXPECT_TRUE(run.vioGoneAfterFinal);
    std::set<std::int64_t> seen;
    std::set<std::int64_t> withoutImages;
    std::int64_t newestId = -1;
    for (std::size_t i = 0; i < run.outputs.size(); ++i) {
        ASSERT_TRUE(run.outputs[i] && run.outputs[i]->map) << i;
        const mapping::MapperOutput &out = *run.outputs[i];
        const bool last = i + 1 == run.outputs.size();
        EXPECT_EQ(out.finalMap, last) << i;
        for (std::size_t j = 1; j < out.updatedKeyFrames.size(); ++j) {
            EXPECT_GT(out.updatedKeyFrames[j - 1], out.updatedKeyFrames[j]) << i;
        }
        for (std::size_t j = 1; j < out.updatedMapPoints.size(); ++j) {
            EXPECT_LT(out.updatedMapPoints[j - 1], out.updatedMapPoints[j]) << i;
        }
        // One output per SLAM step: each step makes exactly one keyframe,
        // the newest of its output's map, first reported there.
        std::vector<std::int64_t> fresh;
        for (std::int64_t id : out.updatedKeyFrames) {
            if (!seen.count(id)) fresh.push_back(id);
        }
        if (last) {
            EXPECT_TRUE(fresh.empty());
        } else {
            ASSERT_EQ(fresh.size(), 1u) << i;
            ASSERT_FALSE(out.map->keyFrames.empty());
            EXPECT_EQ(out.map->keyFrames.rbegin()->first, fresh[0]) << i;
            EXPECT_GT(fresh[0], newestId) << i;
            newestId = fresh[0];
            EXPECT_TRUE(hasImages(*out.map->keyFrames.at(fresh[0]))) << i;
        }
        for (const auto &entry : out.map->keyFrames) {
            const bool isFresh = !fresh.empty() && entry.first == fresh[0];
            if (isFresh) continue;
            const bool images = hasImages(*entry.second);
            if (imagesReleasedBeforeNextStep) EXPECT_FALSE(images) << i << " keyframe " << entry.first;
            // Once released, never again.
            if (withoutImages.count(entry.first)) EXPECT_FALSE(images) << i << " keyframe " << entry.first;
            if (!images) withoutImages.insert(entry.first);
        }
        seen.insert(fresh.begin(), fresh.end());
        // Every map point of the snapshot is a finite position.
        for (const auto &point : out.map->mapPoints) {
            EXPECT_TRUE(std::isfinite(point.second.x) && std::isfinite(point.second.y) &&
                std::isfinite(point.second.z));
        }
    }
    // The SLAM grows a map: points were reported.
    EXPECT_FALSE(run.outputs.back()->map->mapPoints.empty());
}

TEST(MapperOutput, OneOutputPerSlamStepInEveryDeliveryMode) {
    struct Case {
        const char *name;
        std::string delivery;
        bool releasedBeforeNextStep;
    };
    const Case cases[] = {
        // Callbacks on the SLAM thread: each output is done before the next step.
        {"on the producing thread", "outputThreads: false\n", true},
        {"one delivery thread", "", false},
        {"separate delivery threads", "separateOutputThreads: true\n", false},
        // Images handed to the tracker without a copy (the OAK preset): SLAM
        // reads them from the frame set.
        {"direct frame input", "useDirectFrameInput: true\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        expectSoundOutputs(runWithMapper(c.delivery), c.releasedBeforeNextStep);
    }
}

// A callback that throws on the producing thread costs no SLAM step and no
// output: the error is reported and the session goes on.
TEST(MapperOutput, ThrowingCallbackOnTheSlamThreadLosesNothing) {
    testing::internal::CaptureStderr();
    const MapperRun run = runWithMapper("outputThreads: false\n", [](const Output &) {
        throw std::runtime_error("mapper callback failure");
    });
    const std::string err = testing::internal::GetCapturedStderr();
    expectSoundOutputs(run, true);
    EXPECT_TRUE(hasLineStartingWith(err, "Kelvaro ERROR: Mapper callback threw an exception: mapper callback failure"));
}

// Reads everything an output holds: the images, clouds, poses and points
// that another thread may be releasing or building at the same time.
std::uint64_t readEverything(const mapping::MapperOutput &out) {
    std::uint64_t sum = out.updatedKeyFrames.size() + out.updatedMapPoints.size();
    for (const auto &entry : out.map->keyFrames) {
        const mapping::KeyFrame &keyFrame = *entry.second;
        if (keyFrame.pointCloud) {
            sum += keyFrame.pointCloud->size();
            if (keyFrame.pointCloud->hasColors()) sum += keyFrame.pointCloud->getRGB24Data()[0];
        }
        if (!keyFrame.frameSet) continue;
        for (const auto &frame : {keyFrame.frameSet->primaryFrame, keyFrame.frameSet->secondaryFrame}) {
            if (!frame) continue;
            sum += frame->sparseFeatures.size();
            sum += static_cast<std::uint64_t>(std::abs(frame->cameraPose.pose.position.x) < 1e6);
            if (frame->image) {
                const std::uint8_t *data = frame->image->getConstData();
                const int bytes = frame->image->getWidth() * frame->image->getHeight();
                for (int i = 0; i < bytes; i += 97) sum += data[i];
            }
        }
    }
    for (const auto &point : out.map->mapPoints) sum += static_cast<std::uint64_t>(point.second.x > 0);
    return sum;
}

TEST(MapperOutput, OutputsReadOnAnotherThreadWhileTheSessionRuns) {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Output> pending;
    bool done = false;
    std::uint64_t total = 0;
    std::size_t read = 0;
    std::thread reader([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return done || !pending.empty(); });
            if (pending.empty()) return;
            Output out = pending.front();
            pending.pop_front();
            lock.unlock();
            total += readEverything(*out);
            lock.lock();
            ++read;
        }
    });
    const MapperRun run = runWithMapper("separateOutputThreads: true\n", [&](const Output &out) {
        readEverything(*out);
        {
            std::lock_guard<std::mutex> lock(mutex);
            pending.push_back(out);
        }
        wake.notify_one();
    });
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    wake.notify_one();
    reader.join();
    EXPECT_EQ(read, run.outputs.size());
    EXPECT_GT(total, 0u);
    expectSoundOutputs(run, false);
}

} // namespace mapper_output
} // namespace test
} // namespace kelvaro
