// The dense reconstruction's worker (see async_reconstruction.hpp).

#include "reconstruction/async_reconstruction.hpp"

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "kelvaro/mapping.hpp"
#include "parameters/parameters.hpp"
#include "reconstruction/mesh.hpp"
#include "reconstruction/sync_reconstruction.hpp"
#include "util/allocator.hpp"
#include "util/error.hpp"
#include "util/thread_setup.hpp"

namespace kelvaro {
namespace reconstruction {
namespace {

constexpr auto POLL_INTERVAL = std::chrono::milliseconds(20);

// A keyframe's frame set as the reconstruction sees it: the snapshot's
// frames with the stored colour frame in place of its RGB frame. The
// snapshot a user received stays as it was.
class StoredColorFrameSet : public mapping::FrameSet {
public:
    StoredColorFrameSet(std::shared_ptr<mapping::FrameSet> original, std::shared_ptr<mapping::Frame> color)
        : original(std::move(original)) {
        primaryFrame = this->original->primaryFrame;
        secondaryFrame = this->original->secondaryFrame;
        depthFrame = this->original->depthFrame;
        rgbFrame = std::move(color);
    }

    std::shared_ptr<const mapping::Frame> getAlignedDepthFrame(std::shared_ptr<const mapping::Frame> target) const override {
        return original->getAlignedDepthFrame(std::move(target));
    }
    std::shared_ptr<const mapping::Frame> getUndistortedFrame(
        std::shared_ptr<const mapping::Frame> distortedFrame) const override {
        return original->getUndistortedFrame(std::move(distortedFrame));
    }

private:
    std::shared_ptr<mapping::FrameSet> original;
};

std::size_t bytesPerPixel(ColorFormat format) {
    switch (format) {
    case ColorFormat::GRAY: return 1;
    case ColorFormat::RGB:
    case ColorFormat::BGR: return 3;
    case ColorFormat::RGBA:
    case ColorFormat::BGRA:
    case ColorFormat::GRAY32F: return 4;
    case ColorFormat::GRAY16:
    case ColorFormat::YUYV: return 2;
    default: return 0;
    }
}

// The text of the current exception for an error line, without the
// "Kelvaro error: " the line's own prefix already says.
std::string currentErrorText() {
    return util::errorReason(util::exceptionMessage(std::current_exception()));
}

class AsyncReconstruction : public Reconstruction {
public:
    AsyncReconstruction(const odometry::ParametersSlam &parameters, std::unique_ptr<SyncReconstruction> engine)
        : parameters(parameters), engine(std::move(engine)), meshPool(new util::Allocator<Mesh>("Mesh allocator")) {
        worker = std::thread([this] { work(); });
    }

    ~AsyncReconstruction() override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
            // The mesh written at the end must show the last map submitted,
            // not the one before it.
            finishPending = !parameters.meshSavePath.empty();
        }
        worker.join();
        if (!parameters.meshSavePath.empty() && !latest) {
            // Nothing to write; the user asked for the file and learns why
            // there is none.
            util::logErrorf("could not save the mesh to %s: no mesh was made (no keyframe with depth was "
                            "reconstructed)",
                parameters.meshSavePath.c_str());
        } else if (!parameters.meshSavePath.empty() && latest->faces.empty()) {
            // A file without faces would pass for a scan of nothing.
            util::logErrorf("could not save the mesh to %s: the mesh is empty (no surface was found in the keyframes' "
                            "depth; see reconstructionMinDepth, reconstructionMaxDepth and reconstructionVoxelSize)",
                parameters.meshSavePath.c_str());
        } else if (!parameters.meshSavePath.empty()) {
            try {
                latest->saveObj(parameters.meshSavePath);
            } catch (...) {
                util::logErrorf(
                    "could not save the mesh to %s: %s", parameters.meshSavePath.c_str(), currentErrorText().c_str());
            }
        }
        latest.reset();
        working.reset();
        meshPool.reset();
        engine.reset();
        imageStore.clear();
        pending.clear();
    }

    void addKeyFrames(std::shared_ptr<const mapping::Map> map) override {
        if (!map) return;
        std::lock_guard<std::mutex> lock(mutex);
        // While a batch is pending the worker reads it without the lock: a
        // snapshot that comes too early is dropped, never swapped in under it.
        if (stop || !pending.empty()) return;
        std::int64_t largestId = 0;
        bool any = false;
        for (const auto &entry : map->keyFrames) {
            if (!entry.second) continue;
            // Keyframes without depth have nothing to mesh (a camera without
            // depth): left out, said once, instead of failing every batch.
            if (!entry.second->pointCloud) {
                if (!noDepthReported) util::warn("dense reconstruction: keyframes without depth are left out");
                noDepthReported = true;
                continue;
            }
            mapping::KeyFrame keyFrame = *entry.second;
            const auto stored = imageStore.find(entry.first);
            if (stored != imageStore.end()) {
                if (keyFrame.frameSet) {
                    keyFrame.frameSet = std::make_shared<StoredColorFrameSet>(keyFrame.frameSet, stored->second);
                }
                imageStore.erase(stored);
            }
            pending.push_back(std::move(keyFrame));
            largestId = any ? std::max(largestId, entry.first) : entry.first;
            any = true;
        }
        // Images of keyframes gone from the map, or older than it, will
        // never be used.
        if (any) imageStore.erase(imageStore.begin(), imageStore.upper_bound(largestId));
    }

    void addKeyFrameImage(const mapping::KeyFrame &keyFrame) override {
        if (!keyFrame.frameSet || !keyFrame.frameSet->rgbFrame) KELVARO_FAIL(1711301);
        const mapping::Frame &color = *keyFrame.frameSet->rgbFrame;
        if (!color.image) return;
        std::lock_guard<std::mutex> lock(mutex);
        if (stop || imageStore.count(keyFrame.id)) return;
        auto copy = std::make_shared<mapping::Frame>(color);
        const Bitmap &source = *color.image;
        std::shared_ptr<Bitmap> image =
            Bitmap::create(source.getWidth(), source.getHeight(), source.getColorFormat());
        const std::size_t bytes = static_cast<std::size_t>(source.getWidth()) *
            static_cast<std::size_t>(source.getHeight()) * bytesPerPixel(source.getColorFormat());
        if (bytes > 0) std::memcpy(image->getData(), source.getConstData(), bytes);
        copy->image = std::move(image);
        imageStore.emplace(keyFrame.id, std::move(copy));
    }

    std::shared_ptr<Mesh> latestMesh() override {
        std::lock_guard<std::mutex> lock(mutex);
        return latest;
    }

    bool isBusy() override {
        std::lock_guard<std::mutex> lock(mutex);
        return !pending.empty();
    }

    // Also returns while the batch waits for a free mesh: the meshes are
    // held by outputs the caller may only release after this returns.
    void waitUntilIdle() override {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (pending.empty() || stalled) return;
            }
            std::this_thread::sleep_for(POLL_INTERVAL);
        }
    }

private:
    // Worker thread. Nothing escapes it: a failed batch is reported as one
    // error line and the worker goes on.
    void work() {
        util::setThreadName("dense reconstruction");
        bool poolReported = false;
        for (;;) {
            bool idle;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (stop && (!finishPending || pending.empty() || poolReported)) return;
                idle = pending.empty();
            }
            if (idle) {
                std::this_thread::sleep_until(std::chrono::steady_clock::now() + POLL_INTERVAL);
                continue;
            }
            try {
                working = meshPool->next();
            } catch (...) {
                // Every mesh is held by someone (outputs a user keeps): the
                // batch waits until one comes back.
                if (!poolReported) util::logError(currentErrorText());
                poolReported = true;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    stalled = true;
                }
                std::this_thread::sleep_until(std::chrono::steady_clock::now() + POLL_INTERVAL);
                continue;
            }
            poolReported = false;
            {
                std::lock_guard<std::mutex> lock(mutex);
                stalled = false;
            }
            working->clear();
            bool finished = true;
            try {
                // The pending list is not touched by anyone else while it is
                // not empty.
                engine->reconstruct(pending, *working);
            } catch (...) {
                util::logErrorf("dense reconstruction failed, batch dropped: %s", currentErrorText().c_str());
                finished = false;
            }
            std::lock_guard<std::mutex> lock(mutex);
            if (finished) latest = working;
            pending.clear();
        }
    }

    const odometry::ParametersSlam &parameters;
    std::unique_ptr<SyncReconstruction> engine;
    // Used by the worker only, made before it starts and released after it
    // ended.
    std::unique_ptr<util::Allocator<Mesh>> meshPool;
    std::shared_ptr<Mesh> working;

    // Guarded by `mutex`.
    std::mutex mutex;
    bool stop = false;
    bool finishPending = false;
    bool stalled = false; // the pending batch waits for a free mesh
    bool noDepthReported = false;
    std::vector<mapping::KeyFrame> pending;
    std::map<std::int64_t, std::shared_ptr<mapping::Frame>> imageStore;
    std::shared_ptr<Mesh> latest;

    std::thread worker;
};

} // namespace

std::unique_ptr<Reconstruction> createAsyncReconstruction(
    const odometry::ParametersSlam &parameters, std::unique_ptr<SyncReconstruction> engine) {
    if (!engine) KELVARO_FAIL(1711302);
    return std::unique_ptr<Reconstruction>(new AsyncReconstruction(parameters, std::move(engine)));
}

std::unique_ptr<Reconstruction> createAsyncReconstruction(const odometry::ParametersSlam &parameters) {
    if (!parameters.reconstructionEnabled) return nullptr;
    return createAsyncReconstruction(parameters, createSyncReconstruction(parameters));
}

} // namespace reconstruction
} // namespace kelvaro
