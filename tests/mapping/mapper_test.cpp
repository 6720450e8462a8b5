// The mapper driven as the SLAM service drives it, on maps built by hand:
// one output per step, what changed and in which order, images only in the
// first output of a keyframe, snapshots that never change, the final output.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "api/output_processor.hpp"
#include "kelvaro/mapping.hpp"
#include "reconstruction/mesh.hpp"
#include "slam/map/map.hpp"
#include "slam/step/mapper.hpp"
#include "tests/error_text.hpp"
#include "tests/support/mapping_scene.hpp"

namespace kelvaro {
namespace mapper_test {

using OutputPointer = std::shared_ptr<const mapping::MapperOutput>;

// A mapper with an inline output processor whose callback keeps every output.
struct MapperRun {
    explicit MapperRun(const test::MappingSceneOptions &options = test::MappingSceneOptions(), bool withCallback = true)
        : scene(options) {
        api::OutputProcessorSettings settings;
        settings.useThreads = false;
        processor = api::createOutputProcessor(settings);
        if (withCallback) processor->setMapperCallback([this](OutputPointer output) { outputs.push_back(output); });
        mapper = slam::Mapper::create(*processor, {}, scene.frameSet);
    }

    // A keyframe as a SLAM step that made one reports it.
    void addKeyFrame(std::int32_t id, const util::SE3 &pose, int points, std::int32_t firstPoint) {
        const slam::KeyFrame &keyFrame = scene.addKeyFrame(id, pose, points, firstPoint);
        mapper->addKeyFrame(*scene.map, keyFrame, scene.frameSet);
    }

    // The end of a SLAM step.
    OutputPointer step(bool finalMap = false) {
        mapper->updateFromMap(*scene.map);
        mapper->setMesh(nullptr);
        mapper->triggerCallback(finalMap);
        return outputs.empty() ? nullptr : outputs.back();
    }

    test::MappingScene scene;
    std::unique_ptr<api::OutputProcessor> processor;
    std::unique_ptr<slam::Mapper> mapper;
    std::vector<OutputPointer> outputs;
};

template <typename Table> std::vector<std::int64_t> keysOf(const Table &table) {
    std::vector<std::int64_t> keys;
    for (const auto &entry : table) keys.push_back(entry.first);
    return keys;
}

std::vector<std::int64_t> range(std::int64_t first, std::int64_t last) {
    std::vector<std::int64_t> ids;
    for (std::int64_t id = first; id <= last; ++id) ids.push_back(id);
    return ids;
}

TEST(Mapper, OneOutputPerStepWithChangesInOrder) {
    MapperRun run;
    run.addKeyFrame(1, test::mappingPose(0, 0), 5, 1);
    run.addKeyFrame(2, test::mappingPose(0.3, 0.1), 5, 4);
    OutputPointer first = run.step();
    ASSERT_EQ(1u, run.outputs.size());
    EXPECT_EQ((std::vector<std::int64_t>{2, 1}), first->updatedKeyFrames);
    EXPECT_EQ(range(1, 8), first->updatedMapPoints);
    EXPECT_EQ((std::vector<std::int64_t>{1, 2}), keysOf(first->map->keyFrames));
    EXPECT_EQ(8u, first->map->mapPoints.size());
    EXPECT_FALSE(first->finalMap);
    EXPECT_EQ(nullptr, first->mesh);

    // A step without any change still reports the whole map.
    OutputPointer second = run.step();
    ASSERT_EQ(2u, run.outputs.size());
    EXPECT_TRUE(second->updatedKeyFrames.empty());
    EXPECT_TRUE(second->updatedMapPoints.empty());
    EXPECT_EQ((std::vector<std::int64_t>{1, 2}), keysOf(second->map->keyFrames));
    EXPECT_EQ(first->map->mapPoints.size(), second->map->mapPoints.size());

    // Images travel with the first output of a keyframe only; that output
    // keeps them.
    for (std::int64_t id : {1, 2}) {
        const mapping::FrameSet &reported = *first->map->keyFrames.at(id)->frameSet;
        const mapping::FrameSet &later = *second->map->keyFrames.at(id)->frameSet;
        ASSERT_NE(nullptr, reported.primaryFrame);
        EXPECT_NE(nullptr, reported.primaryFrame->image);
        EXPECT_NE(nullptr, reported.rgbFrame->image);
        EXPECT_EQ(nullptr, later.primaryFrame->image);
        EXPECT_EQ(nullptr, later.rgbFrame->image);
        // Poses and features stay.
        EXPECT_EQ(reported.primaryFrame->sparseFeatures.size(), later.primaryFrame->sparseFeatures.size());
        EXPECT_EQ(reported.primaryFrame->cameraPose.pose.position.x, later.primaryFrame->cameraPose.pose.position.x);
    }
}

// A new map after a tracking loss comes with a new mapper, whose ids start
// again: its first output reports every id the previous mapper had reported
// as changed (gone, or another keyframe or point now), and later outputs
// only their own changes.
TEST(Mapper, ANewMapReportsThePreviousMapsIdsAsChanged) {
    struct Case {
        const char *name;
        int previousKeyFrames; // keyframes 1..n with 4 points each
        std::vector<std::int64_t> keyFrames;
        std::vector<std::int64_t> mapPoints;
    };
    const Case cases[] = {
        {"previous map with keyframes", 3, {3, 2, 1}, range(1, 12)},
        {"previous map empty", 0, {1}, range(1, 4)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MapperRun previous;
        for (int k = 1; k <= c.previousKeyFrames; ++k) {
            previous.addKeyFrame(k, test::mappingPose(0.3 * k, 0), 4, 4 * (k - 1) + 1);
        }
        previous.step();
        MapperRun next;
        next.mapper->followMapOf(*previous.mapper);
        next.addKeyFrame(1, test::mappingPose(5, 0), 4, 1);
        OutputPointer first = next.step();
        ASSERT_NE(nullptr, first);
        EXPECT_EQ(c.keyFrames, first->updatedKeyFrames);
        EXPECT_EQ(c.mapPoints, first->updatedMapPoints);
        EXPECT_EQ((std::vector<std::int64_t>{1}), keysOf(first->map->keyFrames));
        OutputPointer second = next.step();
        EXPECT_TRUE(second->updatedKeyFrames.empty());
        EXPECT_TRUE(second->updatedMapPoints.empty());
    }
}

TEST(Mapper, PoseChangesRemovalsAndUnknownKeyFrames) {
    MapperRun run;
    run.addKeyFrame(1, test::mappingPose(0, 0), 3, 1);
    run.addKeyFrame(2, test::mappingPose(0.3, 0), 3, 10);
    run.step();

    // The smallest change of one quaternion component is an update, and the
    // keyframe's map points with it.
    slam::KeyFrame &one = run.scene.map->keyFrame(1, false);
    one.pose.quaternion().x() = std::nextafter(one.pose.quaternion().x(), 1.0);
    OutputPointer moved = run.step();
    EXPECT_EQ((std::vector<std::int64_t>{1}), moved->updatedKeyFrames);
    EXPECT_EQ(range(1, 3), moved->updatedMapPoints);

    // A keyframe of the map that never came through addKeyFrame (a loaded
    // map's) is left out and leaves the others alone.
    run.scene.addKeyFrame(5, test::mappingPose(1, 0), 2, 20);
    OutputPointer unknown = run.step();
    EXPECT_TRUE(unknown->updatedKeyFrames.empty());
    EXPECT_EQ((std::vector<std::int64_t>{1, 2}), keysOf(unknown->map->keyFrames));

    // A removed keyframe is reported once, with the map points that went
    // with it.
    run.scene.map->removeKeyFrame(2, false);
    OutputPointer removed = run.step();
    EXPECT_EQ((std::vector<std::int64_t>{2}), removed->updatedKeyFrames);
    EXPECT_EQ(range(10, 12), removed->updatedMapPoints);
    EXPECT_EQ((std::vector<std::int64_t>{1}), keysOf(removed->map->keyFrames));
    EXPECT_EQ(range(1, 3), keysOf(removed->map->mapPoints));
    OutputPointer after = run.step();
    EXPECT_TRUE(after->updatedKeyFrames.empty());
    // Outputs handed out earlier keep their snapshot.
    EXPECT_EQ((std::vector<std::int64_t>{1, 2}), keysOf(moved->map->keyFrames));
}

TEST(Mapper, OutputsAreSnapshots) {
    MapperRun run;
    run.addKeyFrame(1, test::mappingPose(0, 0), 3, 1);
    OutputPointer before = run.step();
    const double x = before->map->keyFrames.at(1)->frameSet->primaryFrame->cameraPose.pose.position.x;
    run.scene.map->keyFrame(1, false).pose.translation().x() += 1.0;
    run.scene.map->mapPoint(1).position.x() += 1.0;
    OutputPointer after = run.step();
    EXPECT_EQ(x, before->map->keyFrames.at(1)->frameSet->primaryFrame->cameraPose.pose.position.x);
    EXPECT_DOUBLE_EQ(x + 1.0, after->map->keyFrames.at(1)->frameSet->primaryFrame->cameraPose.pose.position.x);
    EXPECT_NE(before->map->keyFrames.at(1)->frameSet, after->map->keyFrames.at(1)->frameSet);
    // Feature positions follow the map at the recomputation.
    EXPECT_NE(before->map->mapPoints.at(1).x, after->map->mapPoints.at(1).x);
}

TEST(Mapper, MeshIsKeptUntilAnotherArrives) {
    MapperRun run;
    auto mesh = std::make_shared<reconstruction::Mesh>();
    mesh->vertices.assign(3, Eigen::Vector3f::Zero());
    mesh->faces.push_back({0, 1, 2});
    run.mapper->setMesh(mesh);
    run.mapper->triggerCallback(false);
    OutputPointer first = run.outputs.back();
    ASSERT_NE(nullptr, first->mesh);
    EXPECT_EQ(3u, first->mesh->vertexCount());

    // An empty mesh pointer (no reconstruction this step) keeps the mesh; the
    // same mesh object keeps its wrapper.
    run.mapper->setMesh(nullptr);
    run.mapper->triggerCallback(false);
    EXPECT_EQ(first->mesh, run.outputs.back()->mesh);
    run.mapper->setMesh(mesh);
    run.mapper->triggerCallback(false);
    EXPECT_EQ(first->mesh, run.outputs.back()->mesh);

    auto other = std::make_shared<reconstruction::Mesh>();
    run.mapper->setMesh(other);
    run.mapper->triggerCallback(false);
    EXPECT_TRUE(run.outputs.back()->mesh->empty());
    EXPECT_EQ(3u, first->mesh->vertexCount());
}

TEST(Mapper, FinalOutputWithAndWithoutCallback) {
    {
        MapperRun run;
        run.addKeyFrame(1, test::mappingPose(0, 0), 2, 1);
        OutputPointer last = run.step(true);
        EXPECT_TRUE(last->finalMap);
        run.mapper->waitForCallback();
        run.mapper->waitForCallback();
    }
    {
        // Without a user callback the completion runs at once.
        MapperRun run(test::MappingSceneOptions(), false);
        run.addKeyFrame(1, test::mappingPose(0, 0), 2, 1);
        run.step(true);
        EXPECT_TRUE(run.outputs.empty());
        run.mapper->waitForCallback();
        run.mapper->waitForCallback();
    }
}

TEST(Mapper, AFailingInternalCallbackStillCompletesTheOutput) {
    test::MappingScene scene;
    api::OutputProcessorSettings settings;
    settings.useThreads = false;
    auto processor = api::createOutputProcessor(settings);
    std::unique_ptr<slam::Mapper> mapper = slam::Mapper::create(
        *processor, [](std::shared_ptr<mapping::MapperOutput>) { throw std::runtime_error("reconstruction failed"); },
        scene.frameSet);
    EXPECT_EQ("reconstruction failed", test::errorText<std::runtime_error>([&] { mapper->triggerCallback(true); }));
    // Shutdown does not wait for ever for an output that went nowhere.
    mapper->waitForCallback();
}

// An output the processor drops (queue full) or refuses (stopped) still
// completes: its keyframes' images go, and a final output still releases
// waitForCallback.
TEST(Mapper, DroppedAndRefusedOutputsComplete) {
    test::MappingScene scene;
    api::OutputProcessorSettings settings;
    settings.mapperQueueSize = 1;
    auto processor = api::createOutputProcessor(settings);
    std::mutex mutex;
    std::condition_variable changed;
    bool inFirstCallback = false, releaseFirst = false;
    std::vector<OutputPointer> delivered;
    processor->setMapperCallback([&](OutputPointer output) {
        std::unique_lock<std::mutex> lock(mutex);
        delivered.push_back(output);
        if (delivered.size() == 1) {
            inFirstCallback = true;
            changed.notify_all();
            changed.wait(lock, [&] { return releaseFirst; });
        }
        changed.notify_all();
    });
    std::vector<std::shared_ptr<mapping::MapperOutput>> internal;
    std::unique_ptr<slam::Mapper> mapper = slam::Mapper::create(
        *processor, [&](std::shared_ptr<mapping::MapperOutput> output) { internal.push_back(output); }, scene.frameSet);
    auto addAndTrigger = [&](std::int32_t id) {
        mapper->addKeyFrame(*scene.map, scene.addKeyFrame(id, test::mappingPose(0.1 * id, 0), 2, 10 * id), scene.frameSet);
        mapper->updateFromMap(*scene.map);
        mapper->triggerCallback(false);
    };
    addAndTrigger(1);
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return inFirstCallback; });
    }
    addAndTrigger(2); // queued
    addAndTrigger(3); // drops keyframe 2's output
    {
        std::unique_lock<std::mutex> lock(mutex);
        releaseFirst = true;
        changed.notify_all();
        changed.wait(lock, [&] { return delivered.size() == 2; });
    }
    ASSERT_EQ((std::vector<std::int64_t>{3}), delivered[1]->updatedKeyFrames);
    // The delivered output completes (releases its images) on the delivery
    // thread after its callback returned: finishing joins that thread.
    processor->finish();
    // Refused by the stopped processor: completes on this thread.
    mapper->triggerCallback(true);
    mapper->waitForCallback();
    EXPECT_EQ(2u, delivered.size());
    // The delivered output showed keyframe 2 with its images (built before
    // the drop); the dropped one took them from the mapper's keyframe.
    EXPECT_NE(nullptr, delivered[1]->map->keyFrames.at(2)->frameSet->primaryFrame->image);
    ASSERT_EQ(4u, internal.size());
    EXPECT_TRUE(internal.back()->finalMap);
    for (const auto &entry : internal.back()->map->keyFrames) {
        EXPECT_EQ(nullptr, entry.second->frameSet->primaryFrame->image) << "keyframe " << entry.first;
    }
}

TEST(Mapper, NewKeyFrameGoneBeforeItsOutputFails) {
    MapperRun run;
    run.addKeyFrame(1, test::mappingPose(0, 0), 2, 1);
    run.scene.map->removeKeyFrame(1, false);
    run.mapper->updateFromMap(*run.scene.map);
    EXPECT_EQ("invalid map<K, T> key",
        test::errorText<std::out_of_range>([&] { run.mapper->triggerCallback(false); }));
    EXPECT_TRUE(run.outputs.empty());
}

TEST(Mapper, DepthFrameWithoutBitmapStoresNothing) {
    test::MappingSceneOptions options;
    options.depth = true;
    MapperRun run(options);
    const slam::KeyFrame &keyFrame = run.scene.addKeyFrame(1, test::mappingPose(0, 0), 2, 1);
    run.scene.frameSet.frames[0]->depthFrame->setDepthBitmap(nullptr, nullptr);
    EXPECT_EQ("Kelvaro error: no depth frame available",
        test::errorText<std::runtime_error>([&] { run.mapper->addKeyFrame(*run.scene.map, keyFrame, run.scene.frameSet); }));
    OutputPointer output = run.step();
    EXPECT_TRUE(output->map->keyFrames.empty());
    EXPECT_TRUE(output->updatedKeyFrames.empty());
    EXPECT_TRUE(output->updatedMapPoints.empty());
}

// Outputs delivered on the output processor's thread and read on a third
// thread while the SLAM thread goes on: the completion's image release and
// the next snapshot meet on the mapper's lock, the caches and colour bytes on
// their own locks.
TEST(Mapper, DeliveryThreadAndReaderThread) {
    test::MappingSceneOptions options;
    options.stereo = true;
    options.depth = true;
    test::MappingScene scene(options);
    api::OutputProcessorSettings settings;
    settings.mapperQueueSize = 100;
    auto processor = api::createOutputProcessor(settings);

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<OutputPointer> handedOver;
    bool done = false;
    std::atomic<int> delivered{0};
    processor->setMapperCallback([&](OutputPointer output) {
        ++delivered;
        std::lock_guard<std::mutex> lock(mutex);
        handedOver.push_back(std::move(output));
        wake.notify_one();
    });
    std::size_t framesRead = 0;
    std::thread reader([&] {
        for (;;) {
            OutputPointer output;
            {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait(lock, [&] { return done || !handedOver.empty(); });
                if (handedOver.empty()) return;
                output = handedOver.front();
                handedOver.pop_front();
            }
            for (const auto &entry : output->map->keyFrames) {
                const mapping::FrameSet &frames = *entry.second->frameSet;
                if (!frames.primaryFrame->image || !frames.depthFrame->image) continue;
                frames.getAlignedDepthFrame(frames.primaryFrame);
                frames.getUndistortedFrame(frames.secondaryFrame);
                framesRead += frames.primaryFrame->sparseFeatures.size() > 0 ? 1 : 0;
            }
        }
    });

    std::unique_ptr<slam::Mapper> mapper = slam::Mapper::create(*processor, {}, scene.frameSet);
    const int steps = 12;
    for (int step = 1; step <= steps; ++step) {
        if (step % 2 == 1) {
            const slam::KeyFrame &keyFrame = scene.addKeyFrame(step, test::mappingPose(0.1 * step, 0), 20, 10 * step);
            mapper->addKeyFrame(*scene.map, keyFrame, scene.frameSet);
        }
        // Optimisation moves every keyframe a little.
        for (auto &entry : scene.map->keyFrames()) entry.second.pose.translation().y() += 0.001;
        mapper->updateFromMap(*scene.map);
        mapper->triggerCallback(false);
    }
    mapper->updateFromMap(*scene.map);
    mapper->triggerCallback(true);
    mapper->waitForCallback();
    // The final output has been delivered before the mapper goes.
    EXPECT_EQ(steps + 1, delivered.load());
    mapper.reset();
    processor->finish();
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        wake.notify_one();
    }
    reader.join();
    EXPECT_GT(framesRead, 0u);
}

} // namespace mapper_test
} // namespace kelvaro
