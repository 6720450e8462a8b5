// The reconstruction worker: batches, the colour image store, the mesh
// pool, errors inside a batch and the mesh written at destruction; and the
// SLAM side that feeds it from mapper outputs.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kelvaro/mapping.hpp"
#include "parameters/parameters.hpp"
#include "reconstruction/async_reconstruction.hpp"
#include "reconstruction/mesh.hpp"
#include "reconstruction/sync_reconstruction.hpp"
#include "tests/error_text.hpp"
#include "tests/util/temp_dir.hpp"

namespace async_reconstruction_test {
namespace {

using kelvaro::mapping::Frame;
using kelvaro::mapping::KeyFrame;
using kelvaro::mapping::Map;
using kelvaro::reconstruction::Mesh;
using kelvaro::reconstruction::Reconstruction;

// Offers no aligned depth and hands back the very frame it was given as the undistorted one, so
// grey values and frame identity can be compared directly.
class PlainFrameSet : public kelvaro::mapping::FrameSet {
public:
    std::shared_ptr<const Frame> getAlignedDepthFrame(std::shared_ptr<const Frame>) const override { return nullptr; }
    std::shared_ptr<const Frame> getUndistortedFrame(std::shared_ptr<const Frame> frame) const override { return frame; }
};

// A colour frame whose 2 x 1 grey image holds `value`.
std::shared_ptr<Frame> colorFrame(std::uint8_t value) {
    auto frame = std::make_shared<Frame>();
    frame->image = kelvaro::Bitmap::create(2, 1, kelvaro::ColorFormat::GRAY);
    frame->image->getData()[0] = frame->image->getData()[1] = value;
    return frame;
}

// The worker only passes clouds on; their points do not matter here.
class EmptyCloud : public kelvaro::mapping::PointCloud {
public:
    // Reading a position or normal throws, so code that starts to touch single points fails
    // visibly instead of working on made-up data.
    std::size_t size() const override { return 0; }
    bool empty() const override { return true; }
    bool hasNormals() const override { return false; }
    bool hasColors() const override { return false; }
    kelvaro::Vector3f getPosition(std::size_t) const override { throw std::out_of_range("invalid vector subscript"); }
    kelvaro::Vector3f getNormal(std::size_t) const override { throw std::out_of_range("invalid vector subscript"); }
    void getRGB24(std::size_t, std::uint8_t[3]) const override {}
    const float *getPositionData() const override { return nullptr; }
    const float *getNormalData() const override { return nullptr; }
    const std::uint8_t *getRGB24Data() const override { return nullptr; }
};

// The non-null cloud, though empty, is what makes this a keyframe with depth; a test resets it to
// get one without. A null colour gives a keyframe that has a frame set but no colour frame.
std::shared_ptr<KeyFrame> keyFrame(std::int64_t id, std::shared_ptr<Frame> color) {
    auto keyFrame = std::make_shared<KeyFrame>();
    keyFrame->id = id;
    keyFrame->pointCloud = std::make_shared<EmptyCloud>();
    keyFrame->frameSet = std::make_shared<PlainFrameSet>();
    keyFrame->frameSet->rgbFrame = std::move(color);
    return keyFrame;
}

// The map shares the keyframes with the caller instead of copying them, which lets tests check
// afterwards that their own objects were left alone. Of two keyframes with the same id the later
// one would win.
std::shared_ptr<Map> mapOf(const std::vector<std::shared_ptr<KeyFrame>> &keyFrames) {
    auto map = std::make_shared<Map>();
    for (const auto &k : keyFrames) map->keyFrames[k->id] = k;
    return map;
}

// Records what each batch saw: per keyframe id the grey value of its colour
// image (-1 without one). Fills the mesh with one vertex per keyframe. Can
// hold a batch until released, or fail.
class FakeEngine : public kelvaro::reconstruction::SyncReconstruction {
public:
    // Lives apart from the engine because the engine is handed over to the reconstruction and dies
    // with it, while the test still needs to steer it and read the results. The mutex guards the
    // fields, and changed signals a new value of hold or inside.
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::map<std::int64_t, int>> batches;
        bool hold = false;
        bool inside = false;
        bool fail = false;
        bool noSurface = false; // a batch makes an empty mesh
    };
    explicit FakeEngine(std::shared_ptr<Shared> shared) : shared(std::move(shared)) {}

    // Keeps the mutex for the whole call except while waiting, so a reader sees a batch either
    // fully recorded or not at all.
    void reconstruct(const std::vector<KeyFrame> &keyFrames, Mesh &mesh) override {
        std::unique_lock<std::mutex> lock(shared->mutex);
        shared->inside = true;
        shared->changed.notify_all();
        // The wait gives up the mutex, which is what lets setHold in to release the batch. With
        // hold unset it returns at once, and inside goes back to false under the same lock.
        shared->changed.wait(lock, [&] { return !shared->hold; });
        shared->inside = false;
        // Thrown before the batch is recorded, so a failed one never counts in batches. The lock
        // is released as the exception leaves.
        if (shared->fail) throw std::runtime_error("Kelvaro error: invalid channels");
        std::map<std::int64_t, int> seen;
        for (const KeyFrame &k : keyFrames) {
            const auto &color = k.frameSet->rgbFrame;
            // Yields -1 both for a missing frame and for a frame whose image is gone; otherwise
            // the first grey byte, such as 120.
            seen[k.id] = color && color->image ? color->image->getConstData()[0] : -1;
            // Skips only the geometry; the id was already noted above, so a batch without a
            // surface is still recorded.
            if (shared->noSurface) continue;
            // The size before the insertion is the index of the new vertex. Keyframes 3 and 4 give
            // vertices at x = 3 and x = 4 with faces 0 0 0 and 1 1 1: no area, but enough for the
            // mesh not to be empty.
            const auto v = static_cast<std::uint32_t>(mesh.vertices.size());
            mesh.vertices.emplace_back(static_cast<float>(k.id), 0.0f, 0.0f);
            mesh.faces.push_back({v, v, v});
        }
        shared->batches.push_back(seen);
    }

private:
    std::shared_ptr<Shared> shared;
};

struct AsyncFixture : ::testing::Test {
    // Reads the parameters as they stand now, so a test sets meshSavePath before calling this.
    // Each call makes a new engine on the same shared state, so recorded batches and flags carry
    // over within a test.
    std::unique_ptr<Reconstruction> make() {
        return kelvaro::reconstruction::createAsyncReconstruction(
            parameters, std::unique_ptr<FakeEngine>(new FakeEngine(engine)));
    }
    void setHold(bool hold) {
        std::lock_guard<std::mutex> lock(engine->mutex);
        engine->hold = hold;
        engine->changed.notify_all();
    }
    // Dependable only after setHold(true): without a hold the engine sets and clears inside under
    // one lock, and this could wait forever.
    void waitInside() {
        std::unique_lock<std::mutex> lock(engine->mutex);
        engine->changed.wait(lock, [&] { return engine->inside; });
    }
    // Returns a copy taken under the mutex, so the caller can examine it while the worker goes on.
    std::vector<std::map<std::int64_t, int>> batches() {
        std::lock_guard<std::mutex> lock(engine->mutex);
        return engine->batches;
    }

    kelvaro::odometry::ParametersSlam parameters;
    std::shared_ptr<FakeEngine::Shared> engine = std::make_shared<FakeEngine::Shared>();
};

TEST(AsyncReconstructionFactory, NullWhenReconstructionIsOff) {
    // The defaults leave reconstruction off, and the factory then answers with null, which callers
    // have to expect. Once enabled, there is still no mesh until a batch has produced one.
    kelvaro::odometry::ParametersSlam parameters;
    EXPECT_EQ(kelvaro::reconstruction::createAsyncReconstruction(parameters), nullptr);
    parameters.reconstructionEnabled = true;
    auto reconstruction = kelvaro::reconstruction::createAsyncReconstruction(parameters);
    ASSERT_NE(reconstruction, nullptr);
    EXPECT_EQ(reconstruction->latestMesh(), nullptr);
    EXPECT_FALSE(reconstruction->isBusy());
}

TEST_F(AsyncFixture, StoredImagesFeedTheirBatchAndOlderOnesAreDropped) {
    auto reconstruction = make();
    const auto image12 = keyFrame(12, colorFrame(112));
    const auto image20 = keyFrame(20, colorFrame(120));
    reconstruction->addKeyFrameImage(*image12);
    reconstruction->addKeyFrameImage(*image20);
    // The first copy of an id stays; the copy is private to the store.
    reconstruction->addKeyFrameImage(*keyFrame(20, colorFrame(99)));
    // Changes the caller's image after it was stored. The later batch must still see 120, which it
    // would not if the store shared the pixels.
    image20->frameSet->rgbFrame->image->getData()[0] = 7;

    // A batch up to 15 without 12: the image of 12 is dropped, 20's kept.
    const auto k10 = keyFrame(10, colorFrame(10));
    // Keeps the original pointer, so the end of the test can tell whether the worker swapped the
    // frame in the caller's keyframe.
    const std::shared_ptr<Frame> userFrame = k10->frameSet->rgbFrame;
    const auto snapshot = mapOf({k10, keyFrame(15, nullptr)});
    reconstruction->addKeyFrames(snapshot);
    reconstruction->waitUntilIdle();
    ASSERT_NE(reconstruction->latestMesh(), nullptr);
    EXPECT_EQ(reconstruction->latestMesh()->vertices.size(), 2u);

    // Snapshot keyframes whose own images are gone (delivered outputs).
    const auto late12 = keyFrame(12, colorFrame(0));
    const auto late20 = keyFrame(20, colorFrame(0));
    // The frame object stays and only its image goes, so any grey value the batch sees must come
    // from the store.
    late12->frameSet->rgbFrame->image.reset();
    late20->frameSet->rgbFrame->image.reset();
    const std::shared_ptr<Frame> late20Frame = late20->frameSet->rgbFrame;
    reconstruction->addKeyFrames(mapOf({late12, late20}));
    reconstruction->waitUntilIdle();
    const auto seen = batches();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].at(10), 10);
    EXPECT_EQ(seen[0].at(15), -1);
    // 12 lies below 15, the highest id of the first batch, so its stored image was dropped then.
    // 20 lies above it and was kept: 120 is the first stored value, not the 99 of the second add
    // or the 7 written later.
    EXPECT_EQ(seen[1].at(12), -1);
    EXPECT_EQ(seen[1].at(20), 120);
    // What the user received is unchanged.
    EXPECT_EQ(k10->frameSet->rgbFrame, userFrame);
    EXPECT_EQ(late20->frameSet->rgbFrame, late20Frame);
    EXPECT_EQ(late20Frame->image, nullptr);

    // A keyframe without a colour frame is refused with an exception in the calling thread, so
    // callers have to check for the frame first.
    EXPECT_EQ(kelvaro::test::errorText<std::runtime_error>([&] { reconstruction->addKeyFrameImage(*keyFrame(30, nullptr)); }),
        "Kelvaro error: x:1711301");

    // Keyframes without depth are left out, with one warning for all.
    ::testing::internal::CaptureStderr();
    // Two rounds, each with a different keyframe lacking depth, show that the warning is not
    // repeated per batch or per keyframe. Waiting in each round makes sure the log is complete
    // before it is read.
    for (int round = 0; round < 2; ++round) {
        const auto noDepth = keyFrame(40 + round, nullptr);
        noDepth->pointCloud.reset();
        reconstruction->addKeyFrames(mapOf({keyFrame(30, nullptr), noDepth}));
        reconstruction->waitUntilIdle();
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    const std::string warning = "Kelvaro WARN: dense reconstruction: keyframes without depth are left out\n";
    const std::size_t first = log.find(warning);
    EXPECT_NE(first, std::string::npos) << log;
    // Searching on from one past the first hit finds nothing if the warning came exactly once.
    EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << log;
    ASSERT_EQ(batches().size(), 4u);
    // Batches 0 and 1 came from the first half, so index 3 is the second round. It holds keyframe
    // 30 alone.
    EXPECT_EQ(batches()[3].size(), 1u);
}

TEST_F(AsyncFixture, AFailedBatchIsReportedAndTheWorkerGoesOn) {
    auto reconstruction = make();
    // Set before the batch is submitted, because the engine looks at the flag while it works on
    // it.
    engine->fail = true;
    ::testing::internal::CaptureStderr();
    reconstruction->addKeyFrames(mapOf({keyFrame(1, nullptr)}));
    reconstruction->waitUntilIdle();
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The engine throws "Kelvaro error: invalid channels"; the report is expected to carry the
    // text without that prefix.
    EXPECT_NE(log.find("Kelvaro ERROR: dense reconstruction failed, batch dropped: invalid channels"),
        std::string::npos)
        << log;
    EXPECT_EQ(reconstruction->latestMesh(), nullptr);
    engine->fail = false;
    reconstruction->addKeyFrames(mapOf({keyFrame(2, nullptr)}));
    reconstruction->waitUntilIdle();
    ASSERT_NE(reconstruction->latestMesh(), nullptr);
}

TEST_F(AsyncFixture, MeshesHeldByTheUserExhaustThePoolWithoutEndingTheProcess) {
    auto reconstruction = make();
    std::vector<std::shared_ptr<Mesh>> held;
    // Waiting after each submission gives every keyframe its own batch and mesh. Holding on to
    // each mesh keeps it from going back to the pool, so after 100 rounds none is free.
    for (int i = 1; i <= 100; ++i) {
        reconstruction->addKeyFrames(mapOf({keyFrame(i, nullptr)}));
        reconstruction->waitUntilIdle();
        held.push_back(reconstruction->latestMesh());
    }
    // Handed-out meshes are never refilled: 100 distinct ones.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(held[i]->vertices.at(0).x(), static_cast<float>(i + 1));

    ::testing::internal::CaptureStderr();
    reconstruction->addKeyFrames(mapOf({keyFrame(101, nullptr)}));
    // Waiting ends while the batch waits for a mesh (a caller that waits
    // for the final mesh must not hang on meshes its user holds).
    reconstruction->waitUntilIdle();
    // The two calls differ here on purpose: waiting has ended although the batch is still pending,
    // so a return from waitUntilIdle does not prove that the batch was finished.
    EXPECT_TRUE(reconstruction->isBusy());
    // The worker reported once and kept the batch; a mesh coming back
    // lets it finish.
    held.erase(held.begin());
    // Polls the recorded batches because waitUntilIdle may return while the batch still waits for
    // a mesh. 500 rounds of 20 ms give up after about 10 seconds instead of hanging.
    for (int i = 0; i < 500 && batches().size() < 101; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Kelvaro ERROR: Allocator `Mesh allocator` reached max capacity: 100."), std::string::npos)
        << log;
    // The inner search finds the first report, the outer one starts just behind it; finding
    // nothing means the worker did not repeat itself while waiting.
    EXPECT_EQ(log.find("max capacity", log.find("max capacity") + 1), std::string::npos) << log;
    ASSERT_EQ(batches().size(), 101u);
    reconstruction->waitUntilIdle();
    EXPECT_EQ(reconstruction->latestMesh()->vertices.at(0).x(), 101.0f);
}

TEST_F(AsyncFixture, DestructionFinishesTheBatchThenWritesItsMesh) {
    kelvaro_test::TempDir dir;
    // The test does not create the folder out itself, so the save is expected to make it.
    parameters.meshSavePath = dir / "out/scan.obj";
    struct Case {
        const char *name;
        bool holdInside; // destroyed while the engine works, else before it starts
    };
    for (const Case c : {Case{"during a batch", true}, Case{"batch submitted, not started", false}}) {
        SCOPED_TRACE(c.name);
        // Both cases use the same path; without this, the file from the first could make the
        // second pass.
        std::remove(parameters.meshSavePath.c_str());
        auto reconstruction = make();
        // Must come before the submission, or the engine could run through the batch before the
        // hold takes effect.
        setHold(c.holdInside);
        reconstruction->addKeyFrames(mapOf({keyFrame(3, nullptr), keyFrame(4, nullptr)}));
        std::thread releaser;
        if (c.holdInside) {
            waitInside();
            // The reset below blocks this thread until the batch is done, so the hold has to be
            // lifted from another one. The 30 ms delay lets destruction begin while the engine is
            // still held.
            releaser = std::thread([this] {
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                setHold(false);
            });
        }
        reconstruction.reset();
        // Destroying a std::thread that is still joinable ends the process, so it is joined before
        // the scope closes. In the second case no thread was started.
        if (releaser.joinable()) releaser.join();
        std::ifstream obj(parameters.meshSavePath);
        std::string text((std::istreambuf_iterator<char>(obj)), std::istreambuf_iterator<char>());
        // Vertices follow the ids in the snapshot, 3 then 4. OBJ counts vertices from 1, so the
        // engine's faces 0 and 1 are written as 1 and 2.
        EXPECT_EQ(text, "v 3 0 0\nv 4 0 0\nf 1 1 1\nf 2 2 2\n");
    }
}

TEST_F(AsyncFixture, AFailedWriteAtDestructionIsReportedAndDestructionCompletes) {
    // /dev/null is not a directory, so no file can be created below it and the save has to fail.
    parameters.meshSavePath = "/dev/null/mesh.obj";
    auto reconstruction = make();
    reconstruction->addKeyFrames(mapOf({keyFrame(1, nullptr)}));
    reconstruction->waitUntilIdle();
    ::testing::internal::CaptureStderr();
    reconstruction.reset();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Kelvaro ERROR: could not save the mesh to /dev/null/mesh.obj: "), std::string::npos) << log;

    // No mesh, or one without a surface: nothing written, and the user who
    // asked for the file learns why there is none.
    kelvaro_test::TempDir dir;
    parameters.meshSavePath = dir / "never.obj";
    struct Case {
        const char *name;
        bool batch;
        bool noSurface;
        const char *reason;
    };
    for (const Case c : {Case{"no batch", false, false, ": no mesh was made"},
             Case{"batch without a surface", true, true, ": the mesh is empty"}}) {
        SCOPED_TRACE(c.name);
        engine->noSurface = c.noSurface;
        ::testing::internal::CaptureStderr();
        {
            // The inner scope ends the reconstruction, and with it the attempt to save, before the
            // captured log is read.
            auto reconstruction = make();
            if (c.batch) {
                reconstruction->addKeyFrames(mapOf({keyFrame(1, nullptr)}));
                reconstruction->waitUntilIdle();
            }
        }
        const std::string never = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(std::ifstream(parameters.meshSavePath).good());
        EXPECT_NE(never.find("Kelvaro ERROR: could not save the mesh to " + parameters.meshSavePath + c.reason),
            std::string::npos)
            << never;
    }
}

// Records the calls the SLAM side makes.
class RecordingReconstruction : public Reconstruction {
public:
    void addKeyFrames(std::shared_ptr<const Map> map) override { submitted.push_back(map->keyFrames.size()); }
    void addKeyFrameImage(const KeyFrame &k) override { images.push_back(k.id); }
    std::shared_ptr<Mesh> latestMesh() override { return nullptr; }
    bool isBusy() override { return busy; }
    // Clears busy as a real wait would, so code that asks again afterwards finds the
    // reconstruction idle.
    void waitUntilIdle() override {
        waited = true;
        busy = false;
    }
    bool busy = false, waited = false;
    std::vector<std::size_t> submitted;
    std::vector<std::int64_t> images;
};

TEST(FeedReconstruction, BusyDropsTheSnapshotUnlessTheFinalMeshIsSaved) {
    // The first row of flags sets up the situation; submitted, waited and images are what the call
    // must lead to.
    struct Case {
        const char *name;
        bool busy, finalMap, savePath, texture, newestHasColor;
        bool submitted, waited;
        std::vector<std::int64_t> images;
    };
    const Case cases[] = {
        {"idle", false, false, false, false, true, true, false, {}},
        {"busy drops", true, false, false, false, true, false, false, {}},
        {"busy final without save path drops", true, true, false, false, true, false, false, {}},
        {"busy final with save path waits", true, true, true, false, true, true, true, {}},
        {"texturing keeps the newest image", true, false, false, true, true, false, false, {7}},
        {"newest without colour frame", false, false, false, true, false, true, false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kelvaro::odometry::ParametersSlam parameters;
        parameters.meshTextureEnabled = c.texture;
        if (c.savePath) parameters.meshSavePath = "mesh.obj";
        RecordingReconstruction reconstruction;
        reconstruction.busy = c.busy;
        kelvaro::mapping::MapperOutput output;
        output.finalMap = c.finalMap;
        // 7 is the newest keyframe. 3 always has a colour frame, so an image list of {7} shows
        // that the newest was picked, and an empty one that 3 did not stand in when 7 has no
        // colour.
        output.map = mapOf({keyFrame(3, colorFrame(1)), keyFrame(7, c.newestHasColor ? colorFrame(2) : nullptr)});
        kelvaro::slam::feedReconstruction(reconstruction, output, parameters);
        // submitted gets one entry per call, so its size counts submissions, not keyframes.
        EXPECT_EQ(reconstruction.submitted.size(), c.submitted ? 1u : 0u);
        EXPECT_EQ(reconstruction.waited, c.waited);
        EXPECT_EQ(reconstruction.images, c.images);
    }
}

} // namespace
} // namespace async_reconstruction_test
