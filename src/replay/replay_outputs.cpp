/*
 * Delivers the Vio's outputs to the user's callbacks, adding images for the extended one. Frame
 * sets arrive first and wait in a short queue; when an output comes, the color video and the
 * queued set whose number equals the output's tag supply its frames. Both setters share one output
 * handler, installed once, and the frame-set handler has to be in place before the replay starts.
 * vioMutex guards the installation, callbackMutex the callback pointers and frameSetMutex the
 * queue.
 */
#include <vector>

#include "api/camera.hpp"
#include "api/internal_api.hpp"
#include "kelvaro/pose.hpp"
#include "kelvaro/vio_output.hpp"
#include "parameters/command_line_parameters.hpp"
#include "replay/internal_replay.hpp"
#include "replay/video_input.hpp"
#include "tracker/camera.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/undistorter.hpp"
#include "util/allocator.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"
#include "util/profiler.hpp"

namespace kelvaro {
namespace replay {

namespace {

// The image may be null: the frame then still carries its index and pose.
std::shared_ptr<const Frame> makeFrame(int index, const CameraPose &pose, std::shared_ptr<const Bitmap> image) {
    auto frame = std::make_shared<Frame>();
    frame->index = index;
    frame->cameraPose = pose;
    frame->image = std::move(image);
    return frame;
}

// The camera pose of an output, or a pose at the output's time when the
// output has no camera of that index.
CameraPose cameraPoseOf(const VioOutput &output, int index) {
    try {
        return output.getCameraPose(index);
    } catch (const std::out_of_range &) {
        CameraPose pose;
        pose.pose.time = output.pose.time;
        return pose;
    }
}

} // namespace

// Works in two steps under separate locks: first the handler is installed or the call refused,
// then the callback is exchanged. A refusal throws before the exchange, so the earlier callback
// stays in force.
void InternalReplayImpl::setOutputCallback(const std::function<void(std::shared_ptr<const VioOutput>)> &callback) {
    refuseIfClosed("setOutputCallback");
    // Made before any lock is taken: copying a callable may take another
    // lock (a Python callable takes the interpreter's).
    std::shared_ptr<const OutputCallback> made = std::make_shared<const OutputCallback>(callback);
    {
        std::lock_guard<std::mutex> lock(vioMutex);
        if (!vio) util::throwError("setOutputCallback: the replay has ended: its Vio no longer exists.");
        // Refused once outputs have come: the callback that receives them
        // stays the one set before.
        setOutputCallbacks();
    }
    std::lock_guard<std::mutex> lock(callbackMutex);
    // After the swap, made holds the previous callback. It is declared before the lock and so
    // destroyed after it, which keeps the destructor of a user's callable from running under
    // callbackMutex.
    std::swap(outputCallback, made);
}

void InternalReplayImpl::setExtendedOutputCallback(
    const std::function<void(std::shared_ptr<const VioOutput>, const std::vector<std::shared_ptr<const Frame>> &)>
        &callback) {
    refuseIfClosed("setExtendedOutputCallback");
    std::shared_ptr<const ExtendedOutputCallback> made = std::make_shared<const ExtendedOutputCallback>(callback);
    {
        std::lock_guard<std::mutex> lock(vioMutex);
        if (!vio) util::throwError("setExtendedOutputCallback: the replay has ended: its Vio no longer exists.");
        setOutputCallbacks();
        if (!frameSetHandOverInstalled) {
            // The Vio reads its frame-set callback while it processes frames,
            // without a lock: it can be set only before the first record.
            bool running = started.load();
            {
                // threadMutex is taken here while vioMutex is held; code that needs both must keep
                // this order or risk a deadlock. Either sign, the started flag or an existing
                // replay thread, counts as running.
                std::lock_guard<std::mutex> threadLock(threadMutex);
                running = running || replayThread != nullptr;
            }
            if (running) {
                util::throwError("setExtendedOutputCallback: the replay has started; set the callback before it "
                                 "starts.");
            }
            vio->setFrameSetCallback(
                [this](std::shared_ptr<const tracker::FrameSet> frameSet) { handleFrameSet(frameSet); });
            frameSetHandOverInstalled = true;
        }
    }
    std::lock_guard<std::mutex> lock(callbackMutex);
    std::swap(extendedOutputCallback, made);
}

// Both setters call this with vioMutex held, which protects vio and the installed flag. The flag
// is set last, so if the Vio throws on being given the handler, a later call tries again.
void InternalReplayImpl::setOutputCallbacks() {
    if (!vio) util::throwError("The replay has ended: its Vio no longer exists.");
    if (outputHandlerInstalled) {
        // What the Vio would say when asked to take a callback now.
        if (outputsCame.load()) util::throwError("Output callback must be set before any processing.");
        return;
    }
    vio->setOutputCallback([this](std::shared_ptr<const VioOutput> output) { handleOutput(output); });
    outputHandlerInstalled = true;
}

void InternalReplayImpl::handleFrameSet(const std::shared_ptr<const tracker::FrameSet> &frameSet) {
    // Keeps at most five sets by dropping the oldest: with 1 to 5 queued, the arrival of 6 removes
    // 1. An output tagged 1 that comes after that finds no match and gets no frame-set images.
    std::lock_guard<std::mutex> lock(frameSetMutex);
    while (recentFrameSets.size() >= 5) recentFrameSets.pop_front();
    recentFrameSets.push_back(frameSet);
}

void InternalReplayImpl::handleOutput(const std::shared_ptr<const VioOutput> &output) {
    if (!output) return;
    outputsCame.store(true);
    lastOutputTag.store(output->tag);
    lastOutputWallTime.store(monotonicSeconds());
    // Measured before the callbacks run, so the time spent in user code for this output is not
    // part of its sample.
    if (latency) recordLatency(*output);
    // Whatever thread delivers the output is, for the callbacks, one of the
    // replay's own: a close from them must not wait for it.
    const ReplayThreadMark mark(this);
    std::shared_ptr<const OutputCallback> plain;
    std::shared_ptr<const ExtendedOutputCallback> extended;
    {
        // Only the pointers are copied under the lock, and the calls are made after it is
        // released. The copies also keep a callable alive through its call if a setter replaces it
        // meanwhile.
        std::lock_guard<std::mutex> lock(callbackMutex);
        plain = outputCallback;
        extended = extendedOutputCallback;
    }
    const CallbackScope scope(*this);
    if (!scope) return; // closed: no callback runs after close returns
    if (plain && *plain) (*plain)(output);
    if (extended && *extended) {
        std::vector<std::shared_ptr<const Frame>> frames;
        appendColorFrame(*output, frames);
        appendFrameSetFrames(*output, frames);
        (*extended)(output, frames);
    }
}

void InternalReplayImpl::appendColorFrame(const VioOutput &output, std::vector<std::shared_ptr<const Frame>> &frames) {
    if (!rgbVideo || output.tag <= 0) return;
    std::shared_ptr<util::Bitmap> bitmap;
    // Tag t belongs to video frame t - 1. With the counter at 3 and a tag of 5, frames 2, 3 and 4
    // are read, the last is kept and the counter ends at 6. If the tag is already behind the
    // counter, nothing is read and the frame goes out without an image.
    while (output.tag >= rgbFrameCounter) {
        bitmap = rgbVideo->read(rgbFrameCounter - 1);
        ++rgbFrameCounter;
    }
    if (bitmap && bitmap->empty()) bitmap.reset();

    CameraPose pose;
    pose.pose.time = output.pose.time;
    if (rgbCamera) {
        const Matrix4x4 cameraToWorld = cameraPoseOf(output, 0).getCameraToWorldMatrix();
        Matrix4x4 product{};
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) {
                double sum = 0;
                // rgbToPrimary is stored column by column, so row k of column j is at j * 4 + k;
                // the translation, for example, starts at index 12. The product takes color camera
                // coordinates to the primary camera and from there to the world.
                for (int k = 0; k < 4; ++k) sum += cameraToWorld[i][k] * rgbToPrimary[j * 4 + k];
                product[i][j] = sum;
            }
        }
        pose.pose = Pose::fromMatrix(output.pose.time, product);
        pose.camera = rgbCamera;
    }
    if (bitmap && rgbCamera && parameters->parameters.tracker.undistortColorImages) {
        const auto *cameraImpl = dynamic_cast<const api::CameraImpl *>(rgbCamera.get());
        const std::shared_ptr<const tracker::Camera> model = cameraImpl ? cameraImpl->model() : nullptr;
        if (model && model->getParameters().model != 0) {
            // Built on the first image that needs it and then kept. The single focal length is the
            // mean of the two: 500 and 510 give 505. If building fails, the image stays as read
            // with rgbCamera as its camera, and the next image tries again.
            if (!rgbUndistorter) {
                const tracker::CameraModelParameters intrinsics = model->getParameters();
                const float focal = static_cast<float>(0.5 * (intrinsics.focalLengthX + intrinsics.focalLengthY));
                rgbUndistorter = tracker::Undistorter::build(
                    bitmap->getWidth(), bitmap->getHeight(), focal, parameters->parameters.tracker, true);
                if (rgbUndistorter) {
                    const tracker::CameraModelParameters pinhole = rgbUndistorter->getCamera().getParameters();
                    const Matrix3x3 k = {{{pinhole.focalLengthX, 0, pinhole.principalPointX},
                        {0, pinhole.focalLengthY, pinhole.principalPointY}, {0, 0, 1}}};
                    rgbPinholeCamera = Camera::buildPinhole(k, bitmap->getWidth(), bitmap->getHeight());
                }
            }
            if (rgbUndistorter) {
                tracker::Undistorter::Result result = rgbUndistorter->undistort(*bitmap, model);
                bitmap = result.bitmap;
                // The camera has to change together with the image, because the undistorted pixels
                // follow the pinhole model and no longer that of rgbCamera.
                pose.camera = rgbPinholeCamera;
            }
        }
    }
    std::shared_ptr<const Bitmap> image;
    if (bitmap && !bitmap->empty()) image = copyBitmap(*bitmap);
    // The color frame has index 2 and is added even when there is no image, so the callback still
    // gets its pose.
    frames.push_back(makeFrame(2, pose, image));
}

void InternalReplayImpl::appendFrameSetFrames(
    const VioOutput &output, std::vector<std::shared_ptr<const Frame>> &frames) {
    if (output.tag <= 0) return;
    std::shared_ptr<const tracker::FrameSet> frameSet;
    {
        std::lock_guard<std::mutex> lock(frameSetMutex);
        // Relies on sets being queued in rising number order. With 3, 4 and 5 queued and a tag of
        // 4, set 3 is dropped, 4 is taken out and 5 stays for a later output. The lock ends before
        // any image is copied, so handleFrameSet is not held up by the copying.
        while (!recentFrameSets.empty() && recentFrameSets.front()->number < output.tag) {
            recentFrameSets.pop_front();
        }
        if (!recentFrameSets.empty() && recentFrameSets.front()->number == output.tag) {
            frameSet = recentFrameSets.front();
            recentFrameSets.pop_front();
        }
    }
    if (!frameSet) return;
    if (frameSet->config && !frameSet->isLegacyTracking()) {
        // A multi-camera frame set: every usable camera's image.
        if (!frameSet->hasMultiCameraFrame()) return;
        std::vector<tracker::FrameImpl *> usable;
        frameSet->collectUsableFrames(usable);
        for (std::size_t j = 0; j < usable.size(); ++j) {
            const tracker::FrameImpl *frame = usable[j];
            if (!frame) continue;
            const std::shared_ptr<util::Bitmap> &image = frame->colorBitmap ? frame->colorBitmap : frame->bitmap;
            if (!image || image->empty()) continue;
            // The index is the position in the collected list, and it also selects the camera
            // pose. A skipped entry leaves a gap: if the second of three has no image, the frames
            // get indices 0 and 2.
            const int index = static_cast<int>(j);
            frames.push_back(makeFrame(index, cameraPoseOf(output, index), copyBitmap(*image)));
        }
        return;
    }
    if (frameSet->frames.empty() || !frameSet->frames[0]) return;

    const tracker::FrameImpl &first = *frameSet->frames[0];
    std::shared_ptr<util::Bitmap> depth;
    if (first.depthFrame && first.depthFrame->hasDepthBitmap()) {
        depth = first.depthFrame->getDepthBitmap();
        // Only a single-channel 16-bit bitmap is delivered as depth. With any other kind, the set
        // is handled further down as ordinary camera images.
        if (depth && (depth->getChannelCount() != 1 || depth->getChannelDataType() != util::ChannelDataType::UINT16)) {
            depth.reset();
        }
    }
    if (depth) {
        // Once depthFirstFramesSeen is set, the camera image is left out and depth is the only
        // frame added from this set.
        if (!depthFirstFramesSeen.load()) {
            const std::shared_ptr<util::Bitmap> &image = first.colorBitmap ? first.colorBitmap : first.bitmap;
            frames.push_back(makeFrame(0, cameraPoseOf(output, 0), image ? copyBitmap(*image) : nullptr));
        }
        // Depth has index 1 in both cases, but aligned depth takes the pose of camera 0, as its
        // pixels correspond to that camera's image.
        frames.push_back(
            makeFrame(1, cameraPoseOf(output, alignedDepthSeen.load() ? 0 : 1), copyBitmap(*depth)));
        return;
    }
    for (std::size_t i = 0; i < 2 && i < frameSet->frames.size(); ++i) {
        const auto &frame = frameSet->frames[i];
        if (!frame || !frame->bitmap || frame->bitmap->empty()) continue;
        const int index = static_cast<int>(i);
        frames.push_back(makeFrame(index, cameraPoseOf(output, index), copyBitmap(*frame->bitmap)));
    }
}

// Returns a separate copy of the pixels, so what a callback keeps does not change when the source
// bitmap is written again. Copies come from one pool for each color format, created when that
// format is first seen.
std::shared_ptr<const util::Bitmap> InternalReplayImpl::copyBitmap(const util::Bitmap &bitmap) {
    const ColorFormat format = bitmap.getColorFormat();
    const int key = static_cast<int>(format);
    auto it = copyBitmapPools.find(key);
    if (it == copyBitmapPools.end()) {
        const int width = bitmap.getWidth();
        const int height = bitmap.getHeight();
        auto pool = std::unique_ptr<util::Allocator<util::Bitmap>>(new util::Allocator<util::Bitmap>(
            [width, height, format] { return util::Bitmap::createForColorFormat(width, height, format); },
            "Replay API copyBitmap()", 0));
        it = copyBitmapPools.emplace(key, std::move(pool)).first;
    }
    std::shared_ptr<util::Bitmap> copy = it->second->next();
    bitmap.asMat().copyTo(copy->asMat());
    return copy;
}

void InternalReplayImpl::recordLatency(const VioOutput &output) {
    // Read before any of the mutexes is taken, so waiting for a lock does not add to the measured
    // latency.
    const std::int64_t now = monotonicNanoseconds();
    const std::int32_t tag = output.tag;
    auto matchTag = [&](std::mutex &mutex, std::deque<ReplayLatency::TagTime> &list, const char *name) {
        std::lock_guard<std::mutex> lock(mutex);
        while (!list.empty() && list.front().tag < tag) list.pop_front();
        // Entries older than this tag are already gone, so the front either matches or belongs to
        // a later output and is left. Nanoseconds divided by 1e6 give milliseconds: 12,500,000 is
        // recorded as 12.5.
        if (!list.empty() && list.front().tag == tag) {
            latency->statistics->addSample(name, static_cast<double>(now - list.front().wallNanoseconds) / 1e6);
            list.pop_front();
        }
    };
    if (tag >= 1 && tag < ReplayLatency::FIRST_TRIGGER_TAG) {
        matchTag(latency->frameMutex, latency->frames, "frame->output latency");
    } else if (tag >= ReplayLatency::FIRST_TRIGGER_TAG) {
        matchTag(latency->triggerMutex, latency->triggers, "trigger->output latency");
    } else {
        // Tags below 1 identify no frame or trigger, so these outputs are matched by time instead.
        // The comparison is exact, so a sample is added only if the output carries the very time
        // value that was queued.
        std::lock_guard<std::mutex> lock(latency->gyroMutex);
        auto &list = latency->gyros;
        const double time = output.pose.time;
        while (!list.empty() && time > list.front().time) list.pop_front();
        if (!list.empty() && list.front().time == time) {
            latency->statistics->addSample(
                "gyro->output latency", static_cast<double>(now - list.front().wallNanoseconds) / 1e6);
            list.pop_front();
        }
    }
}

} // namespace replay
} // namespace kelvaro
