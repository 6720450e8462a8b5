// Camera-frame inputs: caller pixels are checked, recorded, passed through the
// auto exposure and the frame counter, copied into pooled bitmaps and
// prepared as a pooled frame set that the odometry may keep after the call
// returns.

#include <array>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include <opencv2/core.hpp>

#include "api/frame_copies.hpp"
#include "api/input_validation.hpp"
#include "api/internal_api_impl.hpp"
#include "odometry/control/control.hpp"
#include "recorder/recorder.hpp"
#include "tracker/camera.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/external_features.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_input_check.hpp"
#include "tracker/image_factory.hpp"
#include "tracker/pre_tracked_image.hpp"
#include "util/auto_exposure.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace api {
namespace {

// A matrix header over caller memory (no copy, no allocation), for pixels
// already checked.
cv::Mat wrapPixels(int width, int height, ColorFormat colorFormat, const std::uint8_t *pixels) {
    int channels = 0;
    util::ChannelDataType dataType = util::ChannelDataType::UINT8;
    // colorFormatLayout fills `channels` and `dataType` inside the assertion, so that expression
    // has to be evaluated for the next line to see the right values. No row step is given to
    // cv::Mat, so rows are taken as tightly packed. The header does not own the pixels and must
    // not outlive the caller's memory; the const_cast is needed because the constructor takes a
    // non-const pointer.
    KELVARO_ASSERT(util::colorFormatLayout(colorFormat, channels, dataType), 81144);
    return cv::Mat(height, width, util::Bitmap::openCvType(channels, dataType), const_cast<std::uint8_t *>(pixels));
}

// Runs before wrapPixels in the depth inputs, so that a depth matrix is made from one of these two
// formats and not from colour pixels.
void checkDepthFormat(ColorFormat depthFormat) {
    if (depthFormat != ColorFormat::GRAY && depthFormat != ColorFormat::GRAY16) {
        util::throwErrorf("Unsupported depth format %d", static_cast<int>(depthFormat));
    }
}

// prepareFrameSet repeats this test on the finished frame set, which also covers sets that did not
// come through a method that calls this helper.
void checkFrameTime(const char *label, double time) { checkFinite(label, time, maxInputMagnitude); }

// Checked before any feature is read or copied: a wrong count would read
// far past the caller's list and size a copy from it.
void checkFeatureList(const char *label, const void *features, std::size_t count) {
    // The count is tested before the pointer. An empty list may come with a null pointer, so a
    // frame in which no feature was found is accepted.
    if (count > tracker::MAX_INPUT_FEATURES) {
        throwBounded("%s: %zu features, more than the %zu a frame may have", label, count, tracker::MAX_INPUT_FEATURES);
    }
    if (count > 0 && !features) throwBounded("%s: null feature list with %zu features", label, count);
}

// checkFeatureList has to run first because the loop reads features[i]. One NaN or infinite
// coordinate refuses the whole list; features are not dropped one by one.
void checkFeatures(const char *label, const MonocularFeature *features, std::size_t count) {
    checkFeatureList(label, features, count);
    for (std::size_t i = 0; i < count; ++i) {
        if (!std::isfinite(features[i].x) || !std::isfinite(features[i].y)) {
            util::throwErrorf("%s: non-finite feature position", label);
        }
    }
}

// Both positions of a match must be finite: a feature with a good first position and a NaN in the
// second image is refused, and the whole list with it.
void checkFeatures(const char *label, const StereoFeature *features, std::size_t count) {
    checkFeatureList(label, features, count);
    for (std::size_t i = 0; i < count; ++i) {
        const StereoFeature &f = features[i];
        if (!std::isfinite(f.firstX) || !std::isfinite(f.firstY) || !std::isfinite(f.secondX)
            || !std::isfinite(f.secondY)) {
            util::throwErrorf("%s: non-finite feature position", label);
        }
    }
}

// Tags come back in the outputs; the documented range is 0 or more.
void checkTag(const char *label, int tag) {
    if (tag < 0) throwBounded("%s: negative tag %d (tags are 0 or more)", label, tag);
}

// Raw depth values times the scale are metres: a scale of 0 or less makes
// every depth invalid or negative.
void checkDepthScale(const char *label, double depthScale) {
    // Written as a negated comparison so that NaN, for which `> 0` is false, is refused as well.
    if (!(depthScale > 0)) throwBounded("%s: depth scale %g is not positive", label, depthScale);
}

void checkImageSize(const char *label, int width, int height) {
    if (width <= 0 || height <= 0) util::throwErrorf("%s: invalid image size %dx%d", label, width, height);
}

} // namespace

// Turns caller pixels into the matrix header that the rest of the input call works on. The layout
// and size checks come first, since wrapPixels itself tests no more than the format. Nothing is
// copied here, so whatever is kept after the call has to be copied later, by copyPixels or by an
// image factory.
cv::Mat InternalAPIImplementation::cameraImage(const char *label, std::size_t frame, int width, int height,
    ColorFormat colorFormat, const std::uint8_t *pixels) const {
    // A session that only records takes any pixel layout.
    checkCameraImage(label, frame, width, height, colorFormat, pixels, !recordingOnly);
    checkTrackableSize(label, frame, width, height);
    return wrapPixels(width, height, colorFormat, pixels);
}

void InternalAPIImplementation::checkTrackableSize(const char *label, std::size_t frame, int width, int height) const {
    // Optical flow follows a feature by the window of pixels around it. In an
    // image less than two windows wide or high every window reaches over the
    // border wherever the feature lies, the tracks slide along the strip
    // there is, and the odometry reported TRACKING up to metres off (or stayed
    // in INIT without a word). A user's own front end decides itself.
    if (recordingOnly || hasFrontend) return;
    // With an opticalFlowWindow of 31 the least side is 62, so a 640x60 image is refused and a
    // 640x62 image passes.
    const int least = 2 * parameters.tracker.opticalFlowWindow;
    if (width < least || height < least) {
        throwBounded("%s: camera #%zu image of %dx%d pixels is too small to track; it must be at least %dx%d (twice "
                     "the optical flow window, opticalFlowWindow)",
            label, frame, width, height, least, least);
    }
}

// Works in two passes so that a refused input changes nothing: the first pass may throw at any
// entry, and sizes are stored in frameSizes once it has finished. The index i is the frame's
// position in the input and also its position in the calibration's frame-to-camera map, so the
// order of `sizes` matters.
void InternalAPIImplementation::admitFrameSizes(const char *label, const cv::Size *sizes, std::size_t count) {
    if (recordingOnly) return;
    for (std::size_t i = 0; i < count; ++i) {
        if (sizes[i].empty()) continue; // a frame without an image size
        const std::size_t calibrated = calibration->getFrameToCamera().size();
        if (i >= calibrated) {
            throwBounded("%s: frame #%zu has no camera in the calibration, which has %zu (a stereo or depth input "
                         "needs a calibration of two cameras)",
                label, i, calibrated);
        }
        // Images declared as already rectified may differ from the calibrated size, but the
        // comparison below still holds them to the size of the session's earlier frames.
        if (!parameters.tracker.alreadyRectified) calibration->checkFrameResolution(i, sizes[i].width, sizes[i].height);
        // The tracker follows features between images of one size only.
        if (i < frameSizes.size() && !frameSizes[i].empty() && frameSizes[i] != sizes[i]) {
            throwBounded("%s: frame %zu is %dx%d, but its camera's frames are %dx%d (the size cannot change during a "
                         "session)",
                label, i, sizes[i].width, sizes[i].height, frameSizes[i].width, frameSizes[i].height);
        }
    }
    if (frameSizes.size() < count) frameSizes.resize(count);
    // Empty sizes are passed over, so a position that comes once without an image keeps the size
    // learnt before. If frame 1 was 640x480, then absent, then 320x240, the last one is still
    // refused.
    for (std::size_t i = 0; i < count; ++i) {
        if (!sizes[i].empty()) frameSizes[i] = sizes[i];
    }
}

void InternalAPIImplementation::admitFrameSizes(const char *label, std::initializer_list<cv::Size> sizes) {
    admitFrameSizes(label, sizes.begin(), sizes.size());
}

// Gives one matrix per frame position and not per camera: two positions mapped to the same camera
// produce two entries. The image factories receive this list together with frame indices.
std::vector<Eigen::Matrix4d> InternalAPIImplementation::imuToCameraList() const {
    std::vector<Eigen::Matrix4d> out;
    for (std::size_t i = 0; i < calibration->getFrameToCamera().size(); ++i) {
        out.push_back(calibration->getCamera(i).imuToCamera);
    }
    return out;
}

// Takes a frame set from the pool and fills frame i from part i; the loop relies on resizeFrames
// having made parts.size() entries. The set is tied to the newest configuration, which
// prepareFrameSet later updates from the set's contents. The images are left for the caller to
// fill in before handOver.
std::shared_ptr<tracker::FrameSet> InternalAPIImplementation::assembleFrameSet(
    double time, int tag, std::initializer_list<FramePart> parts) {
    std::shared_ptr<tracker::FrameSet> frameSet = frameSetPool->next();
    frameSet->resizeFrames(parts.size());
    frameSet->reset(time, tag, frameSetConfigs.back()); // also drops earlier images
    std::size_t i = 0;
    for (const FramePart &part : parts) {
        tracker::FrameImpl &frame = *frameSet->frames[i++];
        frame.hasData = true;
        frame.setWidth(part.width);
        frame.setHeight(part.height);
        frame.camera = part.camera;
    }
    return frameSet;
}

// Prepares the single frame set that the copying input paths reuse. It gets no configuration,
// because processFrameSetCopy supplies the newest one when it copies this set into a pooled set.
// The returned reference is to the member, so the next call overwrites what it refers to.
tracker::FrameSet &InternalAPIImplementation::resetWorkingFrameSet(double time, int tag, std::size_t count) {
    workingFrameSet.resizeFrames(count);
    workingFrameSet.reset(time, tag, nullptr);
    for (std::size_t i = 0; i < count; ++i) workingFrameSet.frames[i]->hasData = true;
    return workingFrameSet;
}

// Last step for frame sets whose images came from a factory. The cameras are corrected before
// prepareFrameSet because attachDepthFrame, called from there, reads them.
void InternalAPIImplementation::handOver(const std::shared_ptr<tracker::FrameSet> &frameSet) {
    // The factory may have resampled an image (rectified or undistorted it):
    // its frame then has the camera of the image it made.
    for (std::size_t i = 0; i < frameSet->frames.size() && i < frameSet->images.size(); ++i) {
        if (frameSet->images[i] && frameSet->images[i]->getCamera()) {
            frameSet->frames[i]->camera = frameSet->images[i]->getCamera();
        }
    }
    // May throw for a frame set it refuses, so it has to come before addFrameSet: a refused set
    // then never reaches the odometry.
    prepareFrameSet(frameSet);
    odometry::Control &c = requireControl();
    c.addFrameSet(frameSet);
    c.drainFrontEndOutputs();
}

// Returns whether the frame may go on. The image is processed even when the frame is then held
// back, since the exposure control can only converge on images it has seen. With
// aeWaitForConvergence set, frames are held back until isInitialized() turns true; without an auto
// exposure object they pass at once.
bool InternalAPIImplementation::passAutoExposure(
    double time, int width, int height, const std::uint8_t *pixels, ColorFormat colorFormat, int tag) {
    if (!autoExposure) return true;
    autoExposure->process(time, width, height, pixels, static_cast<int>(colorFormat), 0, tag, 0, 0);
    return !(parameters.odometry.aeWaitForConvergence && !autoExposure->isInitialized());
}

void InternalAPIImplementation::releaseRecording() {
    // The callback is taken out before it runs, so a second call, or one made from inside the
    // callback, finds nothing to write. A moved-from std::function is left in an unspecified
    // state, hence the explicit reset to null.
    std::function<void()> record = std::move(heldRecording);
    heldRecording = nullptr;
    if (record) record();
}

// The counter also advances in a session that only records, where the result is always false.
// Callers stop on false before they ask for the odometry or take a pooled bitmap.
bool InternalAPIImplementation::countFrame() {
    ++frameCounter;
    return !recordingOnly && frameCounter >= parameters.odometry.skipFirstFrames;
}

// Writes one frame to the recorder, with the right image deciding between mono and stereo. A mono
// frame may lack its image and is then written as 0x0 with null pixels. A stereo frame needs both
// images and both intrinsics; its size is taken from the left image, so the right one must have
// the same size.
void InternalAPIImplementation::recordFrames(double leftTime, double rightTime,
    const recorder::Intrinsics *leftIntrinsics, const recorder::Intrinsics *rightIntrinsics, util::Bitmap *left,
    util::Bitmap *right, ColorFormat colorFormat) {
    KELVARO_ASSERT(recording(), 81121);
    const int width = left ? left->getWidth() : 0;
    const int height = left ? left->getHeight() : 0;
    KELVARO_ASSERT(leftIntrinsics != nullptr, 81122);
    const double frameRate = parameters.odometry.recordingFps;
    if (!right) {
        recorder->recordMonoFrame(
            leftTime, width, height, left ? left->getConstData() : nullptr, leftIntrinsics, colorFormat, frameRate);
        return;
    }
    KELVARO_ASSERT(left != nullptr, 81123);
    KELVARO_ASSERT(rightIntrinsics != nullptr, 81124);
    recorder->recordStereoFrame(leftTime, width, height, left->getConstData(), right->getConstData(), leftIntrinsics,
        rightIntrinsics, colorFormat, frameRate);
}

void InternalAPIImplementation::recordFrameWithIntrinsics(double leftTime, double rightTime,
    const recorder::Intrinsics *leftIntrinsics, const recorder::Intrinsics *rightIntrinsics, ColorFormat colorFormat,
    int unused, util::Bitmap *left, util::Bitmap *right) {
    recordFrames(leftTime, rightTime, leftIntrinsics, rightIntrinsics, left, right, colorFormat);
}

void InternalAPIImplementation::recordFrame(double leftTime, double rightTime, double leftFocalLength,
    double rightFocalLength, ColorFormat colorFormat, int unused, util::Bitmap *left, util::Bitmap *right) {
    // One focal length per camera serves both axes, and the principal point is left at -1.
    const recorder::Intrinsics leftIntrinsics{leftFocalLength, leftFocalLength, -1, -1};
    const recorder::Intrinsics rightIntrinsics{rightFocalLength, rightFocalLength, -1, -1};
    recordFrames(leftTime, rightTime, &leftIntrinsics, &rightIntrinsics, left, right, colorFormat);
}

// The order of the checks matters: time, tag and pixels come before admitFrameSizes, which
// remembers the size on success. A frame refused for its pixels therefore does not fix the size
// for the session. Nothing has been recorded or shown to the auto exposure by then either.
void InternalAPIImplementation::addFrameMono(
    double time, int width, int height, std::uint8_t *pixels, ColorFormat colorFormat, int tag) {
    const char *label = "addFrameMono";
    checkFrameTime(label, time);
    checkTag(label, tag);
    const cv::Mat image = cameraImage(label, 0, width, height, colorFormat, pixels);
    admitFrameSizes(label, {image.size()});
    addFrame(time, image, colorFormat, CameraParameters(), tag);
}

void InternalAPIImplementation::addFrameMonoWithIntrinsics(double time, const CameraParameters &intrinsics, int width,
    int height, std::uint8_t *pixels, ColorFormat colorFormat, int tag) {
    const char *label = "addFrameMonoWithIntrinsics";
    checkFrameTime(label, time);
    checkTag(label, tag);
    // The intrinsics are tested for being finite but not for their sign, because a negative value
    // means that it was not given and has to pass.
    checkFinite(label, intrinsics.focalLengthX, maxInputMagnitude);
    checkFinite(label, intrinsics.focalLengthY, maxInputMagnitude);
    checkFinite(label, intrinsics.principalPointX, maxInputMagnitude);
    checkFinite(label, intrinsics.principalPointY, maxInputMagnitude);
    const cv::Mat image = cameraImage(label, 0, width, height, colorFormat, pixels);
    admitFrameSizes(label, {image.size()});
    addFrame(time, image, colorFormat, intrinsics, tag);
}

void InternalAPIImplementation::addFrameStereo(double time, int width, int height, std::uint8_t *leftPixels,
    std::uint8_t *rightPixels, ColorFormat colorFormat, int tag) {
    const char *label = "addFrameStereo";
    checkFrameTime(label, time);
    checkTag(label, tag);
    // Tested before the pixels are looked at, so a session without stereo gets this message and
    // not one about sizes or the calibration.
    if (!parameters.tracker.useStereo) {
        util::throwError("Must set parameter `useStereo: True` if using stereo input.");
    }
    const cv::Mat left = cameraImage(label, 0, width, height, colorFormat, leftPixels);
    const cv::Mat right = cameraImage(label, 1, width, height, colorFormat, rightPixels);
    // Both sizes are admitted in one call, so when the right image is refused the size of the left
    // one is not remembered.
    admitFrameSizes(label, {left.size(), right.size()});
    addStereoFrames(time, time, left, right, colorFormat, tag);
}

// Splits a mono frame into a recording step and a processing step. The recording lambda captures
// the pixels, time and intrinsics by reference, so it must run or be dropped before this method
// returns. For a frame that gets as far as prepareFrameSet, it runs there through
// releaseRecording, after that method's checks have passed.
void InternalAPIImplementation::addFrame(
    double time, const cv::Mat &pixels, ColorFormat colorFormat, const CameraParameters &intrinsics, int tag) {
    KELVARO_ASSERT(tag >= 0, 81125);
    std::function<void()> record;
    if (recording()) {
        record = [&] {
            // A second header on the same pixels, not a copy of them. The bitmap refers to this
            // header, so it has to stay alive until recordFrames is done.
            cv::Mat view = pixels;
            std::unique_ptr<util::Bitmap> bitmap = util::Bitmap::createReference(view);
            const recorder::Intrinsics given{intrinsics.focalLengthX, intrinsics.focalLengthY,
                intrinsics.principalPointX, intrinsics.principalPointY};
            recordFrames(time, time, &given, nullptr, bitmap.get(), nullptr, colorFormat);
        };
    }
    withHeldRecording(std::move(record), [&] { processMonoFrame(time, pixels, colorFormat, tag); });
}

// Chooses the route of a mono frame. With a user front end or direct frame input, an image factory
// makes the tracker image; otherwise the pixels go into a pooled bitmap of the working frame set,
// and processFrameSetCopy takes over. The exposure step comes before the counter, so frames held
// back for exposure do not count towards skipFirstFrames.
void InternalAPIImplementation::processMonoFrame(double time, const cv::Mat &pixels, ColorFormat colorFormat, int tag) {
    if (!passAutoExposure(time, pixels.cols, pixels.rows, pixels.data, colorFormat, tag)) return;
    if (!countFrame()) return;
    requireControl();
    if (hasFrontend && pixels.channels() != 1) util::throwError("Frontend tracker requires single-channel images");
    if (hasFrontend || parameters.tracker.useDirectFrameInput) {
        addImageFrames(time, tag, {&pixels}, hasFrontend);
        return;
    }
    // The first frame gives the pool its shape. admitFrameSizes has already held later frames to
    // that size, and copyPixels reshapes a bitmap if the pixel format changes.
    if (!frameCopyPool) frameCopyPool = makeBitmapPool("API copy addFrame()", pixels.cols, pixels.rows, colorFormat);
    tracker::FrameImpl &frame = *resetWorkingFrameSet(time, tag, 1).frames[0];
    frame.bitmap = frameCopyPool->next();
    copyPixels(pixels, *frame.bitmap);
    visualizeMonoInput(workingFrameSet, pixels);
    processFrameSetCopy(workingFrameSet);
}

void InternalAPIImplementation::addStereoFrames(double leftTime, double rightTime, const cv::Mat &left,
    const cv::Mat &right, ColorFormat colorFormat, int tag) {
    KELVARO_ASSERT(tag >= 0, 81126);
    std::function<void()> record;
    if (recording()) {
        record = [&] {
            cv::Mat leftView = left, rightView = right;
            std::unique_ptr<util::Bitmap> leftBitmap = util::Bitmap::createReference(leftView);
            std::unique_ptr<util::Bitmap> rightBitmap = util::Bitmap::createReference(rightView);
            // recordFrames asserts that a stereo frame has both intrinsics, so default ones are
            // passed instead of null.
            const recorder::Intrinsics none;
            recordFrames(leftTime, rightTime, &none, &none, leftBitmap.get(), rightBitmap.get(), colorFormat);
        };
    }
    withHeldRecording(std::move(record), [&] { processStereoFrames(leftTime, left, right, colorFormat, tag); });
}

// Stereo counterpart of processMonoFrame, with the same order of exposure, counter and route. The
// left image alone drives the auto exposure, and the frame set carries the left time.
void InternalAPIImplementation::processStereoFrames(
    double leftTime, const cv::Mat &left, const cv::Mat &right, ColorFormat colorFormat, int tag) {
    if (!passAutoExposure(leftTime, left.cols, left.rows, left.data, colorFormat, tag)) return;
    if (!countFrame()) return;
    if (hasFrontend && left.channels() != 1) util::throwError("Frontend tracker requires single-channel images");
    // Rectification is done by the image factory, so it needs that path.
    if (hasFrontend || parameters.tracker.useDirectFrameInput || parameters.tracker.rectifyStereoImages) {
        addImageFrames(leftTime, tag, {&left, &right}, hasFrontend);
        return;
    }
    if (!frameCopyPool) frameCopyPool = makeBitmapPool("API copy addStereoFrames()", left.cols, left.rows, colorFormat);
    tracker::FrameSet &working = resetWorkingFrameSet(leftTime, tag, 2);
    for (int i = 0; i < 2; ++i) {
        tracker::FrameImpl &frame = *working.frames[static_cast<std::size_t>(i)];
        // Both images draw on the same pool, which suits them as they have the same size and
        // format. Frame 0 is the left image and frame 1 the right one, matching the order in which
        // admitFrameSizes checked them.
        frame.bitmap = frameCopyPool->next();
        copyPixels(i == 0 ? left : right, *frame.bitmap);
    }
    visualizeStereoInput(workingFrameSet, left, right);
    processFrameSetCopy(workingFrameSet);
}

// Builds a frame set from one or two caller images by way of a factory and hands it over. The
// order of `images` is the frame order: index i selects the camera, the frame and the image slot.
// The matrices and reference bitmaps made here last for this call, which is enough because the
// factories copy the pixels.
void InternalAPIImplementation::addImageFrames(
    double time, int tag, const std::vector<const cv::Mat *> &images, bool useFrontend) {
    if (useFrontend && !frontendFactory) {
        // The front end is moved into the factory on first use. From then on `frontend` holds
        // nothing useful, so code that asks whether there is one has to test hasFrontend or
        // frontendFactory.
        frontendFactory = tracker::Image::FrontendFactory::build(std::move(frontend), parameters);
    }
    if (!useFrontend && !imageFactory) imageFactory = tracker::Image::Factory::build(parameters);
    const std::vector<Eigen::Matrix4d> imuToCamera = imuToCameraList();
    // The factories copy the pixels into their own grey buffers.
    std::vector<cv::Mat> views;
    views.reserve(images.size()); // the bitmaps refer to these headers
    std::vector<std::unique_ptr<util::Bitmap>> bitmaps;
    std::vector<std::shared_ptr<const tracker::Camera>> cameras;
    for (std::size_t i = 0; i < images.size(); ++i) {
        views.push_back(*images[i]);
        bitmaps.push_back(util::Bitmap::createReference(views.back()));
        cameras.push_back(cameraForFrame(static_cast<int>(i), views.back().cols, views.back().rows));
    }
    // An initializer list has its length fixed in the source, hence one form for two images and
    // another for a single one.
    std::shared_ptr<tracker::FrameSet> frameSet = images.size() == 2
        ? assembleFrameSet(time, tag,
              {{views[0].cols, views[0].rows, cameras[0]}, {views[1].cols, views[1].rows, cameras[1]}})
        : assembleFrameSet(time, tag, {{views[0].cols, views[0].rows, cameras[0]}});
    // Front-end images are made one by one, each with its own index. An ordinary stereo pair goes
    // to the factory in a single call, because rectification needs both images and both cameras
    // together.
    if (useFrontend) {
        for (std::size_t i = 0; i < images.size(); ++i) {
            frameSet->images[i] =
                frontendFactory->createFrontendImage(*bitmaps[i], cameras[i], static_cast<int>(i), imuToCamera);
        }
    } else if (images.size() == 2) {
        auto pair = imageFactory->createStereoImages(*bitmaps[0], *bitmaps[1], cameras[0], cameras[1], imuToCamera);
        frameSet->images[0] = std::move(pair.first);
        frameSet->images[1] = std::move(pair.second);
    } else {
        frameSet->images[0] = imageFactory->createImage(*bitmaps[0], cameras[0], 0, imuToCamera);
    }
    // Drawn before handOver, while the frame set has not yet been passed to the callback or the
    // odometry.
    if (images.size() == 2) visualizeStereoInput(*frameSet, *images[0], *images[1]);
    else visualizeMonoInput(*frameSet, *images[0]);
    handOver(frameSet);
}

// Direct-input route for colour with depth. The colour image becomes image 0 and the depth map
// image 1 of the frame set, made by one factory call. That call is told about registered depth
// twice over: by the missing depth camera and by what the extrinsics list leaves unused.
void InternalAPIImplementation::addRgbdImages(
    double time, int tag, const cv::Mat &color, const cv::Mat &depth, double depthScale, bool aligned) {
    const std::vector<Eigen::Matrix4d> imuToCamera = imuToCameraList();
    // Built once, with the extrinsics of the first frame that comes this way, and kept for the
    // session.
    if (!rgbdFactory) rgbdFactory = tracker::Image::RGBDFactory::build(parameters, imuToCamera);
    std::shared_ptr<const tracker::Camera> camera = cameraForFrame(0, color.cols, color.rows);
    // Registered depth has no camera of its own.
    std::shared_ptr<const tracker::Camera> depthCamera = aligned ? nullptr : cameraForFrame(1, depth.cols, depth.rows);
    // The two places treat registered depth differently: the depth frame is given the colour
    // camera, while the factory below gets a null depth camera.
    std::shared_ptr<tracker::FrameSet> frameSet = assembleFrameSet(
        time, tag, {{color.cols, color.rows, camera}, {depth.cols, depth.rows, aligned ? camera : depthCamera}});
    // The factory copies both into its own buffers.
    cv::Mat colorView = color, depthView = depth;
    std::unique_ptr<util::Bitmap> colorBitmap = util::Bitmap::createReference(colorView);
    std::unique_ptr<util::Bitmap> depthBitmap = util::Bitmap::createReference(depthView);
    auto images = rgbdFactory->createRGBDImages(camera, *colorBitmap, depthCamera, *depthBitmap, depthScale, imuToCamera);
    frameSet->images[0] = std::move(images.first);
    frameSet->images[1] = std::move(images.second);
    visualizeRgbdInput(*frameSet, color, depth, depthScale, aligned);
    handOver(frameSet);
}

// Registered depth may have another resolution than the colour image; it still counts as aligned,
// so its frame takes the place of a depth map without a camera of its own.
void InternalAPIImplementation::addFrameRGBD(double time, int colorWidth, int colorHeight, int depthWidth,
    int depthHeight, std::uint8_t *colorPixels, std::uint8_t *depthPixels, ColorFormat colorFormat,
    ColorFormat depthFormat, double depthScale, int tag) {
    addFrameRGBDMaybeAligned(time, colorWidth, colorHeight, depthWidth, depthHeight, colorPixels, depthPixels,
        colorFormat, depthFormat, depthScale, tag, true, "addFrameRGBD");
}

// Shorthand for registered depth of the same size as the colour image: one width and height serve
// for both.
void InternalAPIImplementation::addFrameRGBD(double time, int width, int height, std::uint8_t *colorPixels,
    std::uint8_t *depthPixels, ColorFormat colorFormat, ColorFormat depthFormat, double depthScale, int tag) {
    addFrameRGBDMaybeAligned(time, width, height, width, height, colorPixels, depthPixels, colorFormat, depthFormat,
        depthScale, tag, true, "addFrameRGBD");
}

// With `aligned` false the depth map is treated as the picture of a second camera, so processing
// looks up the camera of frame 1 and carries the depth points over by the extrinsics of both.
void InternalAPIImplementation::addFrameRGBDUnaligned(double time, int colorWidth, int colorHeight, int depthWidth,
    int depthHeight, std::uint8_t *colorPixels, std::uint8_t *depthPixels, ColorFormat colorFormat,
    ColorFormat depthFormat, double depthScale, int tag) {
    addFrameRGBDMaybeAligned(time, colorWidth, colorHeight, depthWidth, depthHeight, colorPixels, depthPixels,
        colorFormat, depthFormat, depthScale, tag, false, "addFrameRGBDUnaligned");
}

// Common body of the colour and depth inputs. The depth arguments are checked even when stereo is
// off and the tracker will not use them, because the recording still reads the depth pixels. The
// label is that of the public method, so messages name what the caller called.
void InternalAPIImplementation::addFrameRGBDMaybeAligned(double time, int colorWidth, int colorHeight, int depthWidth,
    int depthHeight, std::uint8_t *colorPixels, std::uint8_t *depthPixels, ColorFormat colorFormat,
    ColorFormat depthFormat, double depthScale, int tag, bool aligned, const char *label) {
    checkFrameTime(label, time);
    checkTag(label, tag);
    checkFinite("addFrame* depthScale", depthScale, maxInputMagnitude);
    checkDepthScale(label, depthScale);
    const cv::Mat color = cameraImage(label, 0, colorWidth, colorHeight, colorFormat, colorPixels);
    checkDepthFormat(depthFormat);
    checkImageSize(label, depthWidth, depthHeight);
    if (!depthPixels) util::throwErrorf("%s: null pixel pointer", label);
    const cv::Mat depth = wrapPixels(depthWidth, depthHeight, depthFormat, depthPixels);
    // Without stereo the depth is not used: it is no camera's frame.
    const bool stereo = parameters.tracker.useStereo;
    if (stereo) {
        // With stereo on, the depth map takes frame position 1 even if it is registered, so the
        // calibration must list two frames.
        admitFrameSizes(label, {color.size(), depth.size()});
    } else {
        admitFrameSizes(label, {color.size()});
    }
    std::function<void()> record;
    if (recording()) {
        record = [&] {
            // The recorder gets the caller's own pointers and both pictures, whatever part of them
            // the tracker goes on to use.
            recorder->recordRGBDFrame(time, colorWidth, colorHeight, depthWidth, depthHeight, colorPixels, depthPixels,
                colorFormat, depthFormat, depthScale, parameters.odometry.recordingFps, aligned);
        };
    }
    withHeldRecording(std::move(record),
        [&] { processRgbdFrame(time, color, depth, colorFormat, depthFormat, depthScale, tag, aligned); });
}

// Sends the checked pictures down one of three routes: the factory for stereo with direct input,
// pooled copies of both pictures for stereo without it, or a plain mono frame when stereo is off.
// The colour image alone drives the auto exposure.
void InternalAPIImplementation::processRgbdFrame(double time, const cv::Mat &color, const cv::Mat &depth,
    ColorFormat colorFormat, ColorFormat depthFormat, double depthScale, int tag, bool aligned) {
    const int colorWidth = color.cols, colorHeight = color.rows, depthWidth = depth.cols, depthHeight = depth.rows;
    const bool stereo = parameters.tracker.useStereo;
    if (!passAutoExposure(time, colorWidth, colorHeight, color.data, colorFormat, tag)) return;
    if (!countFrame()) return;
    requireControl();
    if (stereo && parameters.tracker.useDirectFrameInput) {
        addRgbdImages(time, tag, color, depth, depthScale, aligned);
        return;
    }
    if (stereo) {
        // Both pools and the depth pair are set up together on the first frame. In this branch
        // frameCopyPool holds depth maps, while in the mono branch below it holds colour images;
        // useStereo decides which of the two applies.
        if (!rgbdColorPool) {
            rgbdColorPool = makeBitmapPool(
                "API copy color addFrameRGBDMaybeAligned()", colorWidth, colorHeight, colorFormat);
            frameCopyPool =
                makeBitmapPool("API copy depth addFrameRGBDMaybeAligned()", depthWidth, depthHeight, depthFormat);
            // The image and the depth map form an (image, depth) pair;
            // registered depth is the second kind, depth of its own camera
            // the first. An undistorted colour image is appended as frame 2
            // and registered depth is resampled to it: the pair is then (2, 1).
            const int image = parameters.tracker.undistortImages && !parameters.tracker.alreadyRectified ? 2 : 0;
            if (aligned) frameSetConfigs.back()->setSecondDepthPair(image, 1);
            else frameSetConfigs.back()->setFirstDepthPair(image, 1);
        }
        tracker::FrameSet &working = resetWorkingFrameSet(time, tag, 2);
        tracker::FrameImpl &image = *working.frames[0];
        image.bitmap = rgbdColorPool->next();
        copyPixels(color, *image.bitmap);
        tracker::FrameImpl &depthFrame = *working.frames[1];
        depthFrame.bitmap = frameCopyPool->next();
        copyPixels(depth, *depthFrame.bitmap);
        // This mark makes processFrameSet copy the map with its values unchanged instead of
        // turning it into grey, and tells checkFrameKinds which kind this position has. It must be
        // set before processFrameSetCopy.
        depthFrame.isDepthMap = true;
        depthFrame.depthScale = depthScale;
        visualizeRgbdInput(workingFrameSet, color, depth, depthScale, aligned);
        processFrameSetCopy(workingFrameSet);
        return;
    }
    // Without stereo only the colour image is tracked, as a mono frame.
    if (parameters.tracker.useDirectFrameInput) {
        addImageFrames(time, tag, {&color}, false);
        return;
    }
    if (!frameCopyPool) frameCopyPool = makeBitmapPool("API copy addFrame()", colorWidth, colorHeight, colorFormat);
    tracker::FrameImpl &frame = *resetWorkingFrameSet(time, tag, 1).frames[0];
    frame.bitmap = frameCopyPool->next();
    copyPixels(color, *frame.bitmap);
    visualizeMonoInput(workingFrameSet, color);
    processFrameSetCopy(workingFrameSet);
}

// Checks shared by the inputs that bring one-image features. Depth is checked as far as it will be
// used: its scale whenever there are depth pixels, its format and size only with stereo on.
// depthScale must be finite in any case, but without depth pixels its sign is not tested, which
// lets addFrameMonoFeaturesWithImage pass -1.
void InternalAPIImplementation::checkFeatureFrame(const char *label, double time, int width, int height,
    const MonocularFeature *features, std::size_t featureCount, double depthScale, int tag,
    const std::uint8_t *firstPixels, ColorFormat colorFormat, const FeatureDepth *depth) {
    checkFrameTime(label, time);
    checkFeatures(label, features, featureCount);
    checkFinite("addFrame* depthScale", depthScale, maxInputMagnitude);
    checkTag(label, tag);
    checkImageSize(label, width, height);
    // Images are optional beside features, so a null pointer skips the image check instead of
    // being refused.
    if (firstPixels) checkCameraImage(label, 0, width, height, colorFormat, firstPixels, !recordingOnly);
    if (depth && depth->pixels) checkDepthScale(label, depthScale);
    if (depth && depth->pixels && parameters.tracker.useStereo) {
        checkDepthFormat(depth->format);
        checkImageSize(label, depth->width, depth->height);
        // Last of the checks, because it stores the sizes when it succeeds. The feature frame's
        // size is position 0 and the depth map's size position 1.
        admitFrameSizes(label, {cv::Size(width, height), cv::Size(depth->width, depth->height)});
    } else {
        admitFrameSizes(label, {cv::Size(width, height)});
    }
}

// Tracks features found by the caller, with optional images and depth. Given depth and stereo, the
// pre-tracked factory builds an image and depth pair that goes to handOver; otherwise the features
// are put into the working frame set as a mono frame and go through processFrameSetCopy. The
// arguments must have passed checkFeatureFrame, since the pixels are wrapped without further
// tests.
void InternalAPIImplementation::addFeatureFrame(const char *label, double time, int width, int height,
    double depthScale, int tag, const std::uint8_t *firstPixels, const std::uint8_t *secondPixels,
    ColorFormat colorFormat, bool useAutoExposure, const MonocularFeature *features, std::size_t featureCount,
    const FeatureDepth *depth) {
    if (useAutoExposure && autoExposure && firstPixels) {
        if (!passAutoExposure(time, width, height, firstPixels, colorFormat, tag)) return;
    }
    if (!countFrame()) return;
    requireControl();
    if (depth && depth->pixels && parameters.tracker.useStereo) {
        cv::Mat depthView = wrapPixels(depth->width, depth->height, depth->format, depth->pixels);
        // featureBuffer is a member that keeps its memory between frames. The stereo features use
        // it too, so its contents hold for the current frame only.
        toTrackerMonoFeatures(features, featureCount, featureBuffer);
        if (!preTrackedFactory) preTrackedFactory = tracker::Image::PreTrackedFactory::build(parameters);
        std::shared_ptr<const tracker::Camera> camera = cameraForFrame(0, width, height);
        // Registered depth shares the image's camera; other depth has its own.
        std::shared_ptr<const tracker::Camera> depthCamera =
            depth->aligned ? camera : cameraForFrame(1, depth->width, depth->height);
        std::shared_ptr<tracker::FrameSet> frameSet =
            assembleFrameSet(time, tag, {{width, height, camera}, {depth->width, depth->height, depthCamera}});
        std::unique_ptr<util::Bitmap> depthBitmap = util::Bitmap::createReference(depthView);
        // Both stay empty when no image is given. The second image counts only together with the
        // first, and the code below recognises its absence by second.empty().
        cv::Mat first, second;
        if (firstPixels) first = wrapPixels(width, height, colorFormat, firstPixels);
        if (firstPixels && secondPixels) second = wrapPixels(width, height, colorFormat, secondPixels);
        tracker::Image::PreTrackedFactory::ImagePair images;
        if (parameters.slam.useSlam && firstPixels) {
            // SLAM finds its own key points in the images the features came with.
            std::unique_ptr<util::Bitmap> firstBitmap = util::Bitmap::createReference(first);
            std::unique_ptr<util::Bitmap> secondBitmap;
            if (!second.empty()) secondBitmap = util::Bitmap::createReference(second);
            // The depth camera is passed as null for registered depth, as in addRgbdImages, and
            // the second bitmap may be null too.
            images = preTrackedFactory->createPreTrackedDepthImagesWithBitmaps(width, height, featureBuffer, camera,
                depth->aligned ? nullptr : depthCamera, depthBitmap.get(), *firstBitmap, secondBitmap.get(),
                depthScale, depth->aligned, imuToCameraList());
            // The colour copies are made now, since the bitmaps merely refer to the caller's
            // pixels. The second image's colour is stored with frame 1, whose tracker image is the
            // depth map.
            if (keepColorFrames) {
                frameSet->frames[0]->colorBitmap = copyAsColorFrame(colorCopyPool, *firstBitmap, colorFormat);
                if (secondBitmap) {
                    frameSet->frames[1]->colorBitmap = copyAsColorFrame(colorCopyPool, *secondBitmap, colorFormat);
                }
            }
        } else {
            images = preTrackedFactory->createPreTrackedDepthImages(width, height, featureBuffer, camera,
                depth->aligned ? nullptr : depthCamera, depthBitmap.get(), depthScale, depth->aligned,
                imuToCameraList());
        }
        frameSet->images[0] = std::move(images.first);
        frameSet->images[1] = std::move(images.second);
        visualizeFeatureInput(*frameSet, width, height, depthView, depthScale, depth->aligned,
            firstPixels ? &first : nullptr, second.empty() ? nullptr : &second);
        handOver(frameSet);
        return;
    }
    // Without stereo a given depth is not used: the features are tracked as
    // a mono frame of the feature size.
    tracker::FrameImpl &frame = *resetWorkingFrameSet(time, tag, 1).frames[0];
    // This frame has no bitmap to tell its size, so it is set by hand: processFrameSetCopy reads
    // it for admitFrameSizes and processFrameSet for the camera.
    frame.setWidth(width);
    frame.setHeight(height);
    // Copies the features into the frame, so the caller's list is not needed after the call. An
    // empty list with a null pointer is fine, as a null pointer plus 0 is a valid empty range.
    frame.monoFeatures.assign(features, features + featureCount);
    if (firstPixels) {
        const cv::Mat first = wrapPixels(width, height, colorFormat, firstPixels);
        // The empty matrix stands for no depth.
        visualizeFeatureInput(workingFrameSet, width, height, cv::Mat(), depthScale, true, &first, nullptr);
    }
    processFrameSetCopy(workingFrameSet);
}

// Tracks matched features of a stereo pair, with either image allowed to be missing. It follows
// the order of the image inputs: exposure, counter, then the odometry. Its arguments must have
// passed checkStereoFeatureFrame, since both images are wrapped before anything else is done.
void InternalAPIImplementation::addStereoFeatureFrames(double time, int width, int height,
    const StereoFeature *features, std::size_t featureCount, const std::uint8_t *leftPixels,
    const std::uint8_t *rightPixels, ColorFormat colorFormat, int tag) {
    cv::Mat left, right;
    if (leftPixels) left = wrapPixels(width, height, colorFormat, leftPixels);
    if (rightPixels) right = wrapPixels(width, height, colorFormat, rightPixels);
    // Without a left image the auto exposure is passed over and does not hold the frame back.
    if (leftPixels && !passAutoExposure(time, width, height, leftPixels, colorFormat, tag)) return;
    if (!countFrame()) return;
    requireControl();
    toTrackerStereoFeatures(features, featureCount, featureBuffer);
    if (!preTrackedFactory) preTrackedFactory = tracker::Image::PreTrackedFactory::build(parameters);
    // Frames 0 and 1 are always looked up here, whether or not images were given, because the
    // features of both sides need their cameras.
    std::shared_ptr<const tracker::Camera> cameras[2] = {
        cameraForFrame(0, width, height), cameraForFrame(1, width, height)};
    std::shared_ptr<tracker::FrameSet> frameSet =
        assembleFrameSet(time, tag, {{width, height, cameras[0]}, {width, height, cameras[1]}});
    std::unique_ptr<util::Bitmap> leftBitmap, rightBitmap;
    if (leftPixels) leftBitmap = util::Bitmap::createReference(left);
    if (rightPixels) rightBitmap = util::Bitmap::createReference(right);
    // A missing image is passed as a null bitmap; the features alone are then what the factory has
    // for that side.
    auto images = preTrackedFactory->createPreTrackedStereoImages(width, height, featureBuffer, cameras[0], cameras[1],
        leftBitmap.get(), rightBitmap.get(), imuToCameraList());
    frameSet->images[0] = std::move(images.first);
    frameSet->images[1] = std::move(images.second);
    if (leftPixels && rightPixels) visualizeStereoInput(*frameSet, left, right);
    handOver(frameSet);
}

// Checks for both stereo feature inputs, done before anything is recorded. Null images skip their
// check, but both sizes are admitted regardless, as the feature positions refer to pictures of
// that size.
void InternalAPIImplementation::checkStereoFeatureFrame(const char *label, double time, int width, int height,
    const StereoFeature *features, std::size_t featureCount, const std::uint8_t *leftPixels,
    const std::uint8_t *rightPixels, ColorFormat colorFormat, int tag) {
    checkFrameTime(label, time);
    checkTag(label, tag);
    checkFeatures(label, features, featureCount);
    if (!parameters.tracker.useStereo) {
        util::throwError("Must set parameter `useStereo: True` if using stereo input.");
    }
    checkImageSize(label, width, height);
    if (leftPixels) checkCameraImage(label, 0, width, height, colorFormat, leftPixels, !recordingOnly);
    if (rightPixels) checkCameraImage(label, 1, width, height, colorFormat, rightPixels, !recordingOnly);
    admitFrameSizes(label, {cv::Size(width, height), cv::Size(width, height)});
}

void InternalAPIImplementation::addFrameMonoFeaturesWithImage(double time, int width, int height,
    const MonocularFeature *features, std::size_t featureCount, std::uint8_t *pixels, ColorFormat colorFormat,
    int tag) {
    const char *label = "addFrameMonoFeaturesWithImage";
    checkFeatureFrame(label, time, width, height, features, featureCount, -1, tag, pixels, colorFormat, nullptr);
    std::function<void()> record;
    if (recording()) {
        record = [&] {
            recorder->recordMonoFrame(time, width, height, features, featureCount, pixels, nullptr, colorFormat,
                parameters.odometry.recordingFps);
        };
    }
    withHeldRecording(std::move(record), [&] {
        addFeatureFrame(label, time, width, height, -1, tag, nullptr, nullptr, colorFormat, parameters.slam.useSlam,
            features, featureCount, nullptr);
    });
}

void InternalAPIImplementation::addFrameMonoFeatures(
    double time, int width, int height, const MonocularFeature *features, std::size_t featureCount, int tag) {
    const char *label = "addFrameMonoFeatures";
    // No depth and no image are given here, so the scale of 1 and the NONE formats are there to
    // fill the parameters and are not used for pixels.
    checkFeatureFrame(label, time, width, height, features, featureCount, 1, tag, nullptr, ColorFormat::NONE, nullptr);
    std::function<void()> record;
    if (recording()) {
        record = [&] {
            recorder->recordStereoDepthFrame(time, width, height, features, featureCount, nullptr, ColorFormat::NONE,
                nullptr, nullptr, ColorFormat::NONE, 1.0, parameters.odometry.recordingFps);
        };
    }
    withHeldRecording(std::move(record), [&] {
        addFeatureFrame(label, time, width, height, 1, tag, nullptr, nullptr, ColorFormat::NONE, false, features,
            featureCount, nullptr);
    });
}

void InternalAPIImplementation::addFrameStereoFeaturesWithImages(double time, int width, int height,
    const StereoFeature *features, std::size_t featureCount, std::uint8_t *leftPixels, std::uint8_t *rightPixels,
    ColorFormat colorFormat, int tag) {
    checkStereoFeatureFrame("addFrameStereoFeaturesWithImages", time, width, height, features, featureCount,
        leftPixels, rightPixels, colorFormat, tag);
    std::function<void()> record;
    if (recording()) record = [&] { recorder->recordStereoFeatures(time, width, height, features, featureCount); };
    withHeldRecording(std::move(record), [&] {
        addStereoFeatureFrames(time, width, height, features, featureCount, leftPixels, rightPixels, colorFormat, tag);
    });
}

// Same path as the variant with images, with null for both: the image checks, the auto exposure
// and the picture of the input then drop out by themselves.
void InternalAPIImplementation::addFrameStereoFeatures(
    double time, int width, int height, const StereoFeature *features, std::size_t featureCount, int tag) {
    checkStereoFeatureFrame(
        "addFrameStereoFeatures", time, width, height, features, featureCount, nullptr, nullptr, ColorFormat::NONE, tag);
    std::function<void()> record;
    if (recording()) record = [&] { recorder->recordStereoFeatures(time, width, height, features, featureCount); };
    withHeldRecording(std::move(record), [&] {
        addStereoFeatureFrames(time, width, height, features, featureCount, nullptr, nullptr, ColorFormat::NONE, tag);
    });
}

void InternalAPIImplementation::addFrameMonoFeaturesWithDepth(double time, int width, int height,
    const MonocularFeature *features, std::size_t featureCount, std::uint8_t *depthPixels, ColorFormat depthFormat,
    std::uint8_t *firstPixels, std::uint8_t *secondPixels, ColorFormat colorFormat, double depthScale, int tag) {
    const char *label = "addFrameMonoFeaturesWithDepth";
    // Registered depth: the map has the size of the feature image, and `true` makes it share that
    // image's camera. A null depthPixels is allowed and leads addFeatureFrame to its mono branch.
    const FeatureDepth depth{width, height, depthPixels, depthFormat, true};
    checkFeatureFrame(
        label, time, width, height, features, featureCount, depthScale, tag, firstPixels, colorFormat, &depth);
    std::function<void()> record;
    if (recording()) {
        record = [&] {
            recorder->recordStereoDepthFrame(time, width, height, features, featureCount, depthPixels, depthFormat,
                firstPixels, secondPixels, colorFormat, depthScale, parameters.odometry.recordingFps);
        };
    }
    withHeldRecording(std::move(record), [&] {
        addFeatureFrame(label, time, width, height, depthScale, tag, firstPixels, secondPixels, colorFormat,
            parameters.slam.useSlam, features, featureCount, &depth);
    });
}

void InternalAPIImplementation::addFrameUnalignedStereoDepth(double time, int width, int height,
    const MonocularFeature *features, std::size_t featureCount, int depthWidth, int depthHeight,
    std::uint8_t *depthPixels, ColorFormat depthFormat, double depthScale, std::uint8_t *pixels,
    ColorFormat colorFormat, int tag) {
    const char *label = "addFrameUnalignedStereoDepth";
    // The depth map has its own size, and `false` gives it the camera of frame 1. The struct is a
    // local that the processing lambda refers to, so that lambda has to run within this call.
    const FeatureDepth depth{depthWidth, depthHeight, depthPixels, depthFormat, false};
    checkFeatureFrame(label, time, width, height, features, featureCount, depthScale, tag, pixels, colorFormat, &depth);
    std::function<void()> record;
    if (recording()) {
        record = [&] {
            recorder->recordUnalignedStereoDepth(time, width, height, features, featureCount, depthWidth, depthHeight,
                depthPixels, depthFormat, depthScale, pixels, colorFormat, parameters.odometry.recordingFps);
        };
    }
    withHeldRecording(std::move(record), [&] {
        addFeatureFrame(label, time, width, height, depthScale, tag, pixels, nullptr, colorFormat,
            parameters.slam.useSlam, features, featureCount, &depth);
    });
}

// Entry for frame sets laid out by the caller. The list itself is checked first, then each frame
// that will be used, then the set as a whole and its sizes. A set with encoded video skips the
// checks of its frames, because it goes to the recorder and never to the tracker.
void InternalAPIImplementation::addFrameSet(const InputFrameSet *input) {
    const char *label = "addFrameSet";
    if (!input) throwBounded("%s: null frame set", label);
    checkFrameTime(label, input->time);
    checkTag(label, input->tag);
    // The upper limit also protects the fixed-size array `sizes` below, which is indexed by frame
    // number.
    if (input->frameCount < 1 || input->frameCount > tracker::MAX_INPUT_FRAMES
        || (input->frameCount > 0 && !input->frames)) {
        util::throwErrorf("addFrameSet: invalid frame list (%d frames)", input->frameCount);
    }
    bool encoded = false;
    // One H264 frame is enough to mark the whole set as encoded.
    for (int i = 0; i < input->frameCount; ++i) encoded = encoded || input->frames[i].colorFormat == ColorFormat::H264;
    // Encoded video is only recorded; everything else is checked here as the
    // frame set will read it.
    // Without stereo only the first frame is used.
    const int count = parameters.tracker.useStereo ? -1 : 1;
    // `count` keeps the form that checkInputFrameSet and setFromInput take, with -1 for all
    // frames; `used` is the same as a plain number. A set of 3 frames gives -1 and 3 with stereo,
    // and 1 and 1 without.
    const int used = count < 0 ? input->frameCount : count;
    if (!encoded) {
        std::array<cv::Size, tracker::MAX_INPUT_FRAMES> sizes;
        for (int i = 0; i < used && i < input->frameCount; ++i) {
            const InputFrame &frame = input->frames[i];
            const std::size_t index = static_cast<std::size_t>(i);
            // Depth maps are left out of the smallest-size test, since optical flow does not run
            // on them. Frames without data are skipped too, but their size is still noted below.
            if (frame.data && !frame.hasDepth) {
                checkCameraImage(label, index, frame.width, frame.height, frame.colorFormat, frame.data, !recordingOnly);
                checkTrackableSize(label, index, frame.width, frame.height);
            }
            if (frame.data && frame.hasDepth) {
                checkDepthScale(label, frame.depthScale);
                // Depth values are one channel; colour pixels flagged as depth
                // would be kept as they are and reach the tracker so.
                if (frame.colorFormat != ColorFormat::GRAY && frame.colorFormat != ColorFormat::GRAY16) {
                    throwBounded("%s: frame #%zu is a depth map of color format %s; depth maps are GRAY or GRAY16",
                        label, index, colorFormatName(frame.colorFormat).c_str());
                }
            }
            sizes[index] = cv::Size(frame.width, frame.height);
        }
        tracker::checkInputFrameSet(*input, count);
        // Comes last because it remembers the sizes. Only the first `used` entries are passed, so
        // frames that the tracker ignores do not need a camera in the calibration.
        admitFrameSizes(label, sizes.data(), static_cast<std::size_t>(used));
    }
    std::function<void()> record;
    // Records the set as given, including frames that are left out of tracking when stereo is off.
    if (recording()) record = [&] { recorder->recordFrameSet(*input, parameters.odometry.recordingFps); };
    withHeldRecording(std::move(record), [&] { processInputFrameSet(*input, encoded, count); });
}

// Feeds the auto exposure, then tracks the set unless it is encoded. The pooled set is filled from
// the caller's frames and goes to processFrameSet with convertAll true, so that images already in
// grey are copied too.
void InternalAPIImplementation::processInputFrameSet(const InputFrameSet &given, bool encoded, int count) {
    const InputFrameSet *input = &given;
    for (int i = 0; i < input->frameCount; ++i) {
        const InputFrame &frame = input->frames[i];
        if (frame.colorFormat == ColorFormat::H264) continue;
        // The first frame that is neither encoded nor a depth map serves the auto exposure, and
        // the loop ends there, so later cameras do not influence it.
        if (autoExposure && !frame.hasDepth) {
            autoExposure->process(input->time, frame.width, frame.height, static_cast<const std::uint8_t *>(frame.data),
                static_cast<int>(frame.colorFormat), frame.stride, input->tag, frame.exposureTimeSeconds, frame.gain);
            break;
        }
    }
    // Encoded sets leave before the counter, so they do not use up skipFirstFrames.
    if (encoded) return;
    if (!countFrame()) return;
    requireControl();
    std::shared_ptr<tracker::FrameSet> frameSet = frameSetPool->next();
    frameSet->setFromInput(*input, frameSetConfigs.back(), count);
    processFrameSet(frameSet, true);
}

// Moves a working frame set into a pooled one that can be kept. The sizes are admitted here again
// because a set may arrive without having passed the public input methods; for those that did, the
// second check compares equal sizes and changes nothing.
void InternalAPIImplementation::processFrameSetCopy(tracker::FrameSet &working) {
    // The engine's own frame sets (the replay's) keep to the callers' rules.
    const std::size_t used = parameters.tracker.useStereo ? working.frames.size() : std::min<std::size_t>(1, working.frames.size());
    // Has to come before the loop, which writes into an array of MAX_INPUT_FRAMES entries.
    if (used > static_cast<std::size_t>(tracker::MAX_INPUT_FRAMES)) {
        util::throwErrorf("processFrameSetCopy: %zu frames", used);
    }
    std::array<cv::Size, tracker::MAX_INPUT_FRAMES> sizes;
    for (std::size_t i = 0; i < used; ++i) {
        const tracker::FrameImpl &frame = *working.frames[i];
        // A bitmap tells the true size; the frame's own width and height count when there is none,
        // as with features alone.
        sizes[i] = frame.bitmap ? cv::Size(frame.bitmap->getWidth(), frame.bitmap->getHeight())
                                : cv::Size(frame.getWidth(), frame.getHeight());
    }
    admitFrameSizes("processFrameSetCopy", sizes.data(), used);
    std::shared_ptr<tracker::FrameSet> frameSet = frameSetPool->next();
    frameSet->copyFrom(working, frameSetConfigs.back(), parameters.tracker.useStereo ? -1 : 1);
    // The input's picture (or none), never a record left in the pooled set.
    frameSet->visualization = std::move(working.visualization);
    working.visualization.reset();
    processFrameSet(frameSet, false);
}

// Common stage for frame sets that carry bitmaps or features rather than factory images. It
// converts the pixels, assigns sizes and cameras, rectifies, and then hands over. The order is
// needed: the camera lookup uses the bitmap's size, and rectification comes after the cameras are
// in place.
void InternalAPIImplementation::processFrameSet(const std::shared_ptr<tracker::FrameSet> &frameSet, bool convertAll) {
    for (const std::unique_ptr<tracker::FrameImpl> &frame : frameSet->frames) {
        if (!frame->bitmap) continue;
        // With convertAll a one-channel bitmap is copied as well, which sets filled from caller
        // frames need. The other callers have copied their pixels into a pool already, so there a
        // grey bitmap is used as it is.
        if (convertAll || frame->bitmap->getChannelCount() > 1) {
            if (keepColorFrames && !frame->isDepthMap) {
                // Taken before the bitmap is replaced by its grey copy below, which no longer has
                // the colour.
                frame->colorBitmap = copyAsColorFrame(colorCopyPool, *frame->bitmap, frame->bitmap->getColorFormat());
            }
            // Depth maps keep their values; everything else is tracked in grey.
            if (frame->isDepthMap) {
                // The first depth map to arrive fixes the channel count and data type of the pool,
                // so that 8-bit and 16-bit maps keep their own type.
                if (!depthCopyPool) {
                    depthCopyPool = makeBitmapPool("API copy depth", frame->bitmap->getWidth(),
                        frame->bitmap->getHeight(), frame->bitmap->getChannelCount(),
                        frame->bitmap->getChannelDataType());
                }
                std::shared_ptr<util::Bitmap> copy = depthCopyPool->next();
                copyPixels(frame->bitmap->asMat(), *copy);
                frame->bitmap = copy;
            } else {
                frame->bitmap = copyAsGrayFrame(grayCopyPool, *frame->bitmap);
            }
        }
    }
    for (std::size_t j = 0; j < frameSet->frames.size(); ++j) {
        tracker::FrameImpl &frame = *frameSet->frames[j];
        // Declared rectified: used as given (and not held to the calibrated size).
        if (parameters.tracker.alreadyRectified) frame.setUndistorted(true);
        // Features without an image have no bitmap; their frame keeps the size set by the input
        // method, and the camera is looked up with that.
        if (frame.bitmap) {
            frame.setWidth(frame.bitmap->getWidth());
            frame.setHeight(frame.bitmap->getHeight());
        }
        frame.camera = cameraForFrame(static_cast<int>(j), frame.getWidth(), frame.getHeight());
    }
    // A caller's frame set is pictured from its frames (colour kept above).
    if (convertAll && !frameSet->frames.empty()) visualizeFrameSetInput(*frameSet);
    rectifyFrameSet(*frameSet);
    prepareFrameSet(frameSet);
    // Such a set has been checked, recorded and shown to the callback by prepareFrameSet, but is
    // not given to the odometry.
    if (frameSet->getDescriptorKind() == 2 && (frameSet->frames.empty() || !frameSet->hasDescriptors())) return;
    odometry::Control &c = requireControl();
    c.addFrameSet(frameSet);
    c.drainFrontEndOutputs();
}

// Gives the depth map of a configured pair a DepthFrame, which ties its values to the image's
// camera. Registered depth is looked for first, then depth of its own camera; a set with neither
// is left alone. It needs the cameras to be set and the configuration to be up to date, so
// prepareFrameSet calls it after the update.
void InternalAPIImplementation::attachDepthFrame(tracker::FrameSet &frameSet) {
    const bool aligned = frameSet.hasSecondDepthPair();
    if (!aligned && !frameSet.hasFirstDepthPair()) return;
    const auto pair = aligned ? frameSet.getSecondDepthPair() : frameSet.getFirstDepthPair();
    tracker::FrameImpl *image = pair.first;
    tracker::FrameImpl *depth = pair.second;
    // Nothing is done for an incomplete pair or for a depth map that already has its DepthFrame.
    // Factory-made sets have no bitmap in the frame and so also end here.
    if (!image || !depth || !depth->bitmap || depth->depthFrame || !image->camera || !depth->camera) return;
    if (!depthFramePool) {
        // The pool calls its lambda on later frames too, so it captures a pointer to the member
        // and not a local reference.
        const odometry::Parameters *shared = &parameters;
        depthFramePool = std::make_unique<util::Allocator<tracker::DepthFrame>>(
            [shared] { return tracker::DepthFrame::build(*shared); }, "DepthFrame", 0);
    }
    // The depth map's points are wanted in the image camera's frame: depth of
    // its own camera is carried over by the two cameras' extrinsics.
    const Eigen::Matrix4d imageMatrix = calibration->getCamera(static_cast<std::size_t>(0)).imuToCamera;
    std::shared_ptr<tracker::DepthFrame> depthFrame = depthFramePool->next();
    if (aligned) {
        depthFrame->initialize(depth->bitmap->getWidth(), depth->bitmap->getHeight(), depth->depthScale, true,
            image->camera, depth->camera, imageMatrix, nullptr);
    } else {
        // Depth of its own camera needs that camera's extrinsics as well. The pointer to this
        // local is passed to initialize, so the matrix must be alive for that call; registered
        // depth passes null instead.
        const Eigen::Matrix4d depthMatrix = calibration->getCamera(static_cast<std::size_t>(1)).imuToCamera;
        depthFrame->initialize(depth->bitmap->getWidth(), depth->bitmap->getHeight(), depth->depthScale, false,
            image->camera, depth->camera, imageMatrix, &depthMatrix);
    }
    depthFrame->setDepthBitmap(depth->bitmap, nullptr);
    depth->depthFrame = depthFrame;
}

void InternalAPIImplementation::checkTrackerFrames(const tracker::FrameSet &frameSet) {
    // Only a multi-camera session tracks a subset of its cameras; elsewhere a
    // frame set without the image of a camera the tracker follows would stop
    // the odometry for good, so it is refused here and the session goes on.
    if (parameters.tracker.useMultiCamera || frameSet.hasDescriptors()) return;
    if (frameSet.frames.empty()) throwBounded("Frame input at %.6f s has no frames", frameSet.time);
    std::vector<tracker::FrameImpl *> &used = trackerFrameBuffer; // kept: no allocation per frame
    try {
        frameSet.getTrackerFrames(used);
    } catch (const std::out_of_range &) {
        // A single null entry lets the loop below raise the same kind of message as for a missing
        // image, so the caller does not see a bare out_of_range.
        used.assign(1, nullptr); // the layout names a frame position the input lacks
    }
    for (std::size_t i = 0; i < used.size(); ++i) {
        if (!used[i]) {
            throwBounded("Frame input at %.6f s has no image for camera #%zu of the %zu this session tracks (%d "
                         "given)",
                frameSet.time, i, used.size(), static_cast<int>(frameSet.frames.size()));
        }
    }
}

void InternalAPIImplementation::checkFrameKinds(const tracker::FrameSet &frameSet) {
    // The tracker is made for the first frame sets' layout: a depth map where
    // a camera image was (or the reverse) would reach the optical flow as
    // pixels it cannot take, and stop the odometry for good.
    const std::size_t n = frameSet.frames.size();
    for (std::size_t i = 0; i < n && i < frameKinds.size(); ++i) {
        const tracker::FrameImpl &frame = *frameSet.frames[i];
        // A frame without a bitmap has no kind to compare, and a position still at 0 accepts
        // either.
        if (!frame.bitmap || frameKinds[i] == 0) continue;
        const bool depth = frame.isDepthMap;
        if (depth != (frameKinds[i] == 2)) {
            throwBounded("Frame input at %.6f s: frame #%zu is %s, but this session's frames at that position are %s "
                         "(the kind of a frame cannot change during a session)",
                frameSet.time, i, depth ? "a depth map" : "a camera image",
                depth ? "camera images" : "depth maps");
        }
    }
    if (frameKinds.size() < n) frameKinds.resize(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const tracker::FrameImpl &frame = *frameSet.frames[i];
        // The first bitmap seen at a position decides its kind. A position that began with
        // features alone stays at 0 until an image or a depth map arrives.
        if (frame.bitmap && frameKinds[i] == 0) frameKinds[i] = frame.isDepthMap ? 2 : 1;
    }
}

void InternalAPIImplementation::noteFramesWithoutTrackerInput(const tracker::FrameSet &frameSet) {
    // Such a frame set still goes on (the odometry passes it by without an
    // output), but a stream of them would otherwise stop the outputs
    // without a word. One warning a run, at the 1st, 10th, 100th ... run.
    std::lock_guard<std::mutex> lock(emptyFrameMutex);
    // A set that can be tracked ends the run, so the next empty one starts a new run and is
    // counted again.
    if (frameSet.hasAnyTrackerInput()) {
        inEmptyFrameRun = false;
        return;
    }
    if (inEmptyFrameRun) return;
    inEmptyFrameRun = true;
    // Dividing out the factors of ten leaves 1 only for 1, 10, 100 and so on: run 100 ends at 1
    // and warns, run 20 ends at 2 and does not. The increment comes first, since the loop would
    // not end for 0.
    std::size_t m = ++emptyFrameRuns;
    while (m % 10 == 0) m /= 10;
    if (m != 1) return;
    util::warnf("Frame set at %.6f s (tag %d) has no image and no features to track: the odometry gives no output "
                "for it and the like frame sets after it (runs of such frame sets: %zu)",
        frameSet.time, frameSet.number, emptyFrameRuns);
}

// Last stage before the odometry, shared by handOver and processFrameSet. It brings the
// configuration up to date, runs the checks that may refuse the set, and then does what should
// happen for accepted sets only: recording, depth, reports and the callback. A throw from the
// checks therefore comes before the held recording is released here.
void InternalAPIImplementation::prepareFrameSet(const std::shared_ptr<tracker::FrameSet> &shared) {
    tracker::FrameSet &frameSet = *shared;
    checkFinite("addFrame* timestamp", frameSet.time, maxInputMagnitude);
    // The newest configuration is the one that frame sets are tied to when they are filled, and
    // update writes to it in place.
    tracker::FrameSetConfig &newest = *frameSetConfigs.back();
    newest.update(frameSet, calibration->getFrameToCamera(), calibration->getAllExtrinsics(),
        calibration->getRollingShutter(), parameters);
    // Compares the newest configuration with the one before it, so the list must hold at least two
    // entries. If they differ, the newest is kept and a copy is appended for later frames to
    // update: [A, B] with B changed becomes [A, B, C], where C starts equal to B. If the next
    // frame changes nothing, C equals B and the list does not grow.
    if (!newest.equals(*frameSetConfigs[frameSetConfigs.size() - 2])) {
        frameSetConfigs.push_back(tracker::FrameSetConfig::build(newest));
    }
    checkTrackerFrames(frameSet);
    checkFrameKinds(frameSet);
    noteFramesWithoutTrackerInput(frameSet);
    // Runs the recording held by the input method, if there is one. It has to happen within the
    // input call, because the recording reads the caller's pixels.
    releaseRecording();
    attachDepthFrame(frameSet);
    reportProcessedCameras(frameSet);
    // Called after the depth frame has been attached, so the callback sees the set as the odometry
    // will get it. It shares the set and does not receive a copy.
    if (frameSetCallback) frameSetCallback(shared);
}

} // namespace api
} // namespace kelvaro
