// Camera-frame inputs: caller pixels are recorded, passed through the auto
// exposure and the frame counter, copied into pooled bitmaps and prepared as
// a pooled frame set that the odometry may keep after the call returns.

#include <cmath>
#include <cstdio>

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
#include "tracker/image_factory.hpp"
#include "tracker/pre_tracked_image.hpp"
#include "util/auto_exposure.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace api {
namespace {

// A matrix header over caller memory (no copy, no allocation). Checks what
// would otherwise make OpenCV read outside the caller's buffer.
cv::Mat wrapPixels(int width, int height, ColorFormat colorFormat, const std::uint8_t *pixels, const char *label) {
    int channels = 0;
    util::ChannelDataType dataType = util::ChannelDataType::UINT8;
    if (!util::colorFormatLayout(colorFormat, channels, dataType)) util::throwError("unsupported colorFormat");
    if (width <= 0 || height <= 0) util::throwErrorf("%s: invalid image size %dx%d", label, width, height);
    if (!pixels) util::throwErrorf("%s: null pixel pointer", label);
    return cv::Mat(height, width, util::Bitmap::openCvType(channels, dataType), const_cast<std::uint8_t *>(pixels));
}

void checkFrameTime(const char *label, double time) { checkFinite(label, time, maxInputMagnitude); }

void checkFeatures(const void *features, std::size_t count) { KELVARO_ASSERT(count == 0 || features, 81141); }

} // namespace

bool InternalAPIImplementation::passAutoExposure(
    double time, int width, int height, const std::uint8_t *pixels, ColorFormat colorFormat, int tag) {
    if (!autoExposure) return true;
    autoExposure->process(time, width, height, pixels, static_cast<int>(colorFormat), 0, tag, 0, 0);
    return !(parameters.odometry.aeWaitForConvergence && !autoExposure->isInitialized());
}

bool InternalAPIImplementation::countFrame() {
    ++frameCounter;
    return !recordingOnly && frameCounter >= parameters.odometry.skipFirstFrames;
}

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
    const recorder::Intrinsics leftIntrinsics{leftFocalLength, leftFocalLength, -1, -1};
    const recorder::Intrinsics rightIntrinsics{rightFocalLength, rightFocalLength, -1, -1};
    recordFrames(leftTime, rightTime, &leftIntrinsics, &rightIntrinsics, left, right, colorFormat);
}

void InternalAPIImplementation::addFrameMono(
    double time, int width, int height, std::uint8_t *pixels, ColorFormat colorFormat, int tag) {
    checkFrameTime("addFrameMono", time);
    addFrame(time, wrapPixels(width, height, colorFormat, pixels, "addFrameMono"), colorFormat, CameraParameters(), tag);
}

void InternalAPIImplementation::addFrameMonoWithIntrinsics(double time, const CameraParameters &intrinsics, int width,
    int height, std::uint8_t *pixels, ColorFormat colorFormat, int tag) {
    const char *label = "addFrameMonoWithIntrinsics";
    checkFrameTime(label, time);
    checkFinite(label, intrinsics.focalLengthX, maxInputMagnitude);
    checkFinite(label, intrinsics.focalLengthY, maxInputMagnitude);
    checkFinite(label, intrinsics.principalPointX, maxInputMagnitude);
    checkFinite(label, intrinsics.principalPointY, maxInputMagnitude);
    addFrame(time, wrapPixels(width, height, colorFormat, pixels, label), colorFormat, intrinsics, tag);
}

void InternalAPIImplementation::addFrameStereo(double time, int width, int height, std::uint8_t *leftPixels,
    std::uint8_t *rightPixels, ColorFormat colorFormat, int tag) {
    checkFrameTime("addFrameStereo", time);
    if (!parameters.tracker.useStereo) {
        util::throwError("Must set parameter `useStereo: True` if using stereo input.");
    }
    addStereoFrames(time, time, wrapPixels(width, height, colorFormat, leftPixels, "addFrameStereo"),
        wrapPixels(width, height, colorFormat, rightPixels, "addFrameStereo"), colorFormat, tag);
}

void InternalAPIImplementation::addFrame(
    double time, const cv::Mat &pixels, ColorFormat colorFormat, const CameraParameters &intrinsics, int tag) {
    KELVARO_ASSERT(tag >= 0, 81125);
    if (recording()) {
        cv::Mat view = pixels;
        std::unique_ptr<util::Bitmap> bitmap = util::Bitmap::createReference(view);
        const recorder::Intrinsics given{intrinsics.focalLengthX, intrinsics.focalLengthY, intrinsics.principalPointX,
            intrinsics.principalPointY};
        recordFrames(time, time, &given, nullptr, bitmap.get(), nullptr, colorFormat);
    }
    if (!passAutoExposure(time, pixels.cols, pixels.rows, pixels.data, colorFormat, tag)) return;
    if (!countFrame()) return;
    requireControl();
    if (hasFrontend && pixels.channels() != 1) util::throwError("Frontend tracker requires single-channel images");
    if (hasFrontend || parameters.tracker.useDirectFrameInput) {
        addImageFrames(time, tag, {&pixels}, hasFrontend);
        return;
    }
    if (!frameCopyPool) frameCopyPool = makeBitmapPool("API copy addFrame()", pixels.cols, pixels.rows, colorFormat);
    workingFrameSet.resizeFrames(1);
    workingFrameSet.reset(time, tag, nullptr);
    tracker::FrameImpl &frame = *workingFrameSet.frames[0];
    frame.hasData = true;
    frame.bitmap = frameCopyPool->next();
    copyPixels(pixels, *frame.bitmap);
    processFrameSetCopy(workingFrameSet);
}

void InternalAPIImplementation::addStereoFrames(double leftTime, double rightTime, const cv::Mat &left,
    const cv::Mat &right, ColorFormat colorFormat, int tag) {
    KELVARO_ASSERT(tag >= 0, 81126);
    if (recording()) {
        cv::Mat leftView = left, rightView = right;
        std::unique_ptr<util::Bitmap> leftBitmap = util::Bitmap::createReference(leftView);
        std::unique_ptr<util::Bitmap> rightBitmap = util::Bitmap::createReference(rightView);
        const recorder::Intrinsics none;
        recordFrames(leftTime, rightTime, &none, &none, leftBitmap.get(), rightBitmap.get(), colorFormat);
    }
    if (!passAutoExposure(leftTime, left.cols, left.rows, left.data, colorFormat, tag)) return;
    if (!countFrame()) return;
    if (hasFrontend && left.channels() != 1) util::throwError("Frontend tracker requires single-channel images");
    // Rectification is done by the image factory, so it needs that path.
    if (hasFrontend || parameters.tracker.useDirectFrameInput || parameters.tracker.rectifyStereoImages) {
        addImageFrames(leftTime, tag, {&left, &right}, hasFrontend);
        return;
    }
    if (!frameCopyPool) frameCopyPool = makeBitmapPool("API copy addStereoFrames()", left.cols, left.rows, colorFormat);
    workingFrameSet.resizeFrames(2);
    workingFrameSet.reset(leftTime, tag, nullptr);
    for (int i = 0; i < 2; ++i) {
        tracker::FrameImpl &frame = *workingFrameSet.frames[i];
        frame.hasData = true;
        frame.bitmap = frameCopyPool->next();
        copyPixels(i == 0 ? left : right, *frame.bitmap);
    }
    processFrameSetCopy(workingFrameSet);
}

void InternalAPIImplementation::addImageFrames(
    double time, int tag, const std::vector<const cv::Mat *> &images, bool useFrontend) {
    if (useFrontend && !frontendFactory) {
        frontendFactory = tracker::Image::FrontendFactory::build(std::move(frontend), parameters);
    }
    if (!useFrontend && !imageFactory) imageFactory = tracker::Image::Factory::build(parameters);
    std::vector<Eigen::Matrix4d> imuToCamera;
    for (std::size_t i = 0; i < calibration->getFrameToCamera().size(); ++i) {
        imuToCamera.push_back(calibration->getCamera(i).imuToCamera);
    }
    std::shared_ptr<tracker::FrameSet> frameSet = frameSetPool->next();
    frameSet->resizeFrames(images.size());
    frameSet->reset(time, tag, frameSetConfigs.back()); // also drops earlier images
    // The factories copy the pixels into their own grey buffers.
    std::vector<cv::Mat> views;
    views.reserve(images.size()); // the bitmaps refer to these headers
    std::vector<std::unique_ptr<util::Bitmap>> bitmaps;
    std::vector<std::shared_ptr<const tracker::Camera>> cameras;
    for (std::size_t i = 0; i < images.size(); ++i) {
        views.push_back(*images[i]);
        bitmaps.push_back(util::Bitmap::createReference(views.back()));
        cameras.push_back(cameraForFrame(static_cast<int>(i), views.back().cols, views.back().rows));
        tracker::FrameImpl &frame = *frameSet->frames[i];
        frame.hasData = true;
        frame.setWidth(views.back().cols);
        frame.setHeight(views.back().rows);
        frame.camera = cameras.back();
    }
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
    prepareFrameSet(frameSet);
    odometry::Control &c = requireControl();
    c.addFrameSet(frameSet);
    c.drainFrontEndOutputs();
}

void InternalAPIImplementation::addRgbdImages(
    double time, int tag, const cv::Mat &color, const cv::Mat &depth, double depthScale, bool aligned) {
    std::vector<Eigen::Matrix4d> imuToCamera;
    for (std::size_t i = 0; i < calibration->getFrameToCamera().size(); ++i) {
        imuToCamera.push_back(calibration->getCamera(i).imuToCamera);
    }
    if (!rgbdFactory) rgbdFactory = tracker::Image::RGBDFactory::build(parameters, imuToCamera);
    std::shared_ptr<const tracker::Camera> camera = cameraForFrame(0, color.cols, color.rows);
    // Registered depth has no camera of its own.
    std::shared_ptr<const tracker::Camera> depthCamera = aligned ? nullptr : cameraForFrame(1, depth.cols, depth.rows);
    std::shared_ptr<tracker::FrameSet> frameSet = frameSetPool->next();
    frameSet->resizeFrames(2);
    frameSet->reset(time, tag, frameSetConfigs.back());
    for (int i = 0; i < 2; ++i) {
        const cv::Mat &view = i == 0 ? color : depth;
        tracker::FrameImpl &frame = *frameSet->frames[static_cast<std::size_t>(i)];
        frame.hasData = true;
        frame.setWidth(view.cols);
        frame.setHeight(view.rows);
        frame.camera = i == 0 || aligned ? camera : depthCamera;
    }
    // The factory copies both into its own buffers.
    cv::Mat colorView = color, depthView = depth;
    std::unique_ptr<util::Bitmap> colorBitmap = util::Bitmap::createReference(colorView);
    std::unique_ptr<util::Bitmap> depthBitmap = util::Bitmap::createReference(depthView);
    auto images = rgbdFactory->createRGBDImages(camera, *colorBitmap, depthCamera, *depthBitmap, depthScale, imuToCamera);
    frameSet->images[0] = std::move(images.first);
    frameSet->images[1] = std::move(images.second);
    prepareFrameSet(frameSet);
    odometry::Control &c = requireControl();
    c.addFrameSet(frameSet);
    c.drainFrontEndOutputs();
}

void InternalAPIImplementation::addFrameRGBD(double time, int colorWidth, int colorHeight, int depthWidth,
    int depthHeight, std::uint8_t *colorPixels, std::uint8_t *depthPixels, ColorFormat colorFormat,
    ColorFormat depthFormat, double depthScale, int tag) {
    addFrameRGBDMaybeAligned(time, colorWidth, colorHeight, depthWidth, depthHeight, colorPixels, depthPixels,
        colorFormat, depthFormat, depthScale, tag, true, "addFrameRGBD");
}

void InternalAPIImplementation::addFrameRGBD(double time, int width, int height, std::uint8_t *colorPixels,
    std::uint8_t *depthPixels, ColorFormat colorFormat, ColorFormat depthFormat, double depthScale, int tag) {
    addFrameRGBDMaybeAligned(time, width, height, width, height, colorPixels, depthPixels, colorFormat, depthFormat,
        depthScale, tag, true, "addFrameRGBD");
}

void InternalAPIImplementation::addFrameRGBDUnaligned(double time, int colorWidth, int colorHeight, int depthWidth,
    int depthHeight, std::uint8_t *colorPixels, std::uint8_t *depthPixels, ColorFormat colorFormat,
    ColorFormat depthFormat, double depthScale, int tag) {
    addFrameRGBDMaybeAligned(time, colorWidth, colorHeight, depthWidth, depthHeight, colorPixels, depthPixels,
        colorFormat, depthFormat, depthScale, tag, false, "addFrameRGBDUnaligned");
}

void InternalAPIImplementation::addFrameRGBDMaybeAligned(double time, int colorWidth, int colorHeight, int depthWidth,
    int depthHeight, std::uint8_t *colorPixels, std::uint8_t *depthPixels, ColorFormat colorFormat,
    ColorFormat depthFormat, double depthScale, int tag, bool aligned, const char *label) {
    checkFrameTime(label, time);
    KELVARO_ASSERT(tag >= 0, 81127);
    checkFinite("addFrame* depthScale", depthScale, maxInputMagnitude);
    const cv::Mat color = wrapPixels(colorWidth, colorHeight, colorFormat, colorPixels, label);
    if (recording()) {
        recorder->recordRGBDFrame(time, colorWidth, colorHeight, depthWidth, depthHeight, colorPixels, depthPixels,
            colorFormat, depthFormat, depthScale, parameters.odometry.recordingFps, aligned);
    }
    if (!passAutoExposure(time, colorWidth, colorHeight, colorPixels, colorFormat, tag)) return;
    if (!countFrame()) return;
    requireControl();
    if (depthFormat != ColorFormat::GRAY && depthFormat != ColorFormat::GRAY16) {
        util::throwErrorf("Unsupported depth format %d", static_cast<int>(depthFormat));
    }
    const cv::Mat depth = wrapPixels(depthWidth, depthHeight, depthFormat, depthPixels, label);
    if (parameters.tracker.useStereo && parameters.tracker.useDirectFrameInput) {
        addRgbdImages(time, tag, color, depth, depthScale, aligned);
        return;
    }
    if (parameters.tracker.useStereo) {
        if (!rgbdColorPool) {
            rgbdColorPool = makeBitmapPool(
                "API copy color addFrameRGBDMaybeAligned()", colorWidth, colorHeight, colorFormat);
            frameCopyPool =
                makeBitmapPool("API copy depth addFrameRGBDMaybeAligned()", depthWidth, depthHeight, depthFormat);
            // Frames 0 and 1 form an (image, depth) pair; registered depth is
            // the second kind, depth of its own camera the first.
            if (aligned) frameSetConfigs.back()->setSecondDepthPair(0, 1);
            else frameSetConfigs.back()->setFirstDepthPair(0, 1);
        }
        workingFrameSet.resizeFrames(2);
        workingFrameSet.reset(time, tag, nullptr);
        tracker::FrameImpl &image = *workingFrameSet.frames[0];
        image.hasData = true;
        image.bitmap = rgbdColorPool->next();
        copyPixels(color, *image.bitmap);
        tracker::FrameImpl &depthFrame = *workingFrameSet.frames[1];
        depthFrame.hasData = true;
        depthFrame.bitmap = frameCopyPool->next();
        copyPixels(depth, *depthFrame.bitmap);
        depthFrame.isDepthMap = true;
        depthFrame.depthScale = depthScale;
        processFrameSetCopy(workingFrameSet);
        return;
    }
    // Without stereo only the colour image is tracked, as a mono frame.
    if (parameters.tracker.useDirectFrameInput) {
        addImageFrames(time, tag, {&color}, false);
        return;
    }
    if (!frameCopyPool) frameCopyPool = makeBitmapPool("API copy addFrame()", colorWidth, colorHeight, colorFormat);
    workingFrameSet.resizeFrames(1);
    workingFrameSet.reset(time, tag, nullptr);
    tracker::FrameImpl &frame = *workingFrameSet.frames[0];
    frame.hasData = true;
    frame.bitmap = frameCopyPool->next();
    copyPixels(color, *frame.bitmap);
    processFrameSetCopy(workingFrameSet);
}

void InternalAPIImplementation::addFeatureFrame(const char *label, double time, int width, int height,
    double depthScale, int tag, const std::uint8_t *firstPixels, ColorFormat colorFormat, bool useAutoExposure,
    const MonocularFeature *features, std::size_t featureCount, const FeatureDepth *depth) {
    KELVARO_ASSERT(tag >= 0, 81142);
    checkFinite("addFrame* depthScale", depthScale, maxInputMagnitude);
    if (useAutoExposure && autoExposure && firstPixels) {
        if (!passAutoExposure(time, width, height, firstPixels, colorFormat, tag)) return;
    }
    if (!countFrame()) return;
    odometry::Control &c = requireControl();
    if (width <= 0 || height <= 0) util::throwErrorf("%s: invalid image size %dx%d", label, width, height);
    for (std::size_t i = 0; i < featureCount; ++i) {
        if (!std::isfinite(features[i].x) || !std::isfinite(features[i].y)) {
            util::throwErrorf("%s: non-finite feature position", label);
        }
    }
    if (depth && depth->pixels && parameters.tracker.useStereo) {
        if (depth->format != ColorFormat::GRAY && depth->format != ColorFormat::GRAY16) {
            util::throwErrorf("Unsupported depth format %d", static_cast<int>(depth->format));
        }
        cv::Mat depthView = wrapPixels(depth->width, depth->height, depth->format, depth->pixels, label);
        toTrackerMonoFeatures(features, featureCount, featureBuffer);
        if (!preTrackedFactory) preTrackedFactory = tracker::Image::PreTrackedFactory::build(parameters);
        std::vector<Eigen::Matrix4d> imuToCamera;
        for (std::size_t i = 0; i < calibration->getFrameToCamera().size(); ++i) {
            imuToCamera.push_back(calibration->getCamera(i).imuToCamera);
        }
        std::shared_ptr<const tracker::Camera> camera = cameraForFrame(0, width, height);
        // Registered depth shares the image's camera; other depth has its own.
        std::shared_ptr<const tracker::Camera> depthCamera =
            depth->aligned ? camera : cameraForFrame(1, depth->width, depth->height);
        std::shared_ptr<tracker::FrameSet> frameSet = frameSetPool->next();
        frameSet->resizeFrames(2);
        frameSet->reset(time, tag, frameSetConfigs.back());
        for (int i = 0; i < 2; ++i) {
            tracker::FrameImpl &frame = *frameSet->frames[static_cast<std::size_t>(i)];
            frame.hasData = true;
            frame.setWidth(i == 0 ? width : depth->width);
            frame.setHeight(i == 0 ? height : depth->height);
            frame.camera = i == 0 ? camera : depthCamera;
        }
        std::unique_ptr<util::Bitmap> depthBitmap = util::Bitmap::createReference(depthView);
        auto images = preTrackedFactory->createPreTrackedDepthImages(width, height, featureBuffer, camera,
            depth->aligned ? nullptr : depthCamera, depthBitmap.get(), depthScale, depth->aligned, imuToCamera);
        frameSet->images[0] = std::move(images.first);
        frameSet->images[1] = std::move(images.second);
        prepareFrameSet(frameSet);
        c.addFrameSet(frameSet);
        c.drainFrontEndOutputs();
        return;
    }
    // Without stereo a given depth is not used: the features are tracked as
    // a mono frame of the feature size.
    workingFrameSet.resizeFrames(1);
    workingFrameSet.reset(time, tag, nullptr);
    tracker::FrameImpl &frame = *workingFrameSet.frames[0];
    frame.hasData = true;
    frame.setWidth(width);
    frame.setHeight(height);
    frame.monoFeatures.assign(features, features + featureCount);
    processFrameSetCopy(workingFrameSet);
}

void InternalAPIImplementation::addStereoFeatureFrames(double time, int width, int height,
    const StereoFeature *features, std::size_t featureCount, const std::uint8_t *leftPixels,
    const std::uint8_t *rightPixels, ColorFormat colorFormat, int tag) {
    const char *label = "addFrameStereoFeatures";
    KELVARO_ASSERT(tag >= 0, 81143);
    if (width <= 0 || height <= 0) util::throwErrorf("%s: invalid image size %dx%d", label, width, height);
    cv::Mat left, right;
    if (leftPixels) left = wrapPixels(width, height, colorFormat, leftPixels, label);
    if (rightPixels) right = wrapPixels(width, height, colorFormat, rightPixels, label);
    if (leftPixels && !passAutoExposure(time, width, height, leftPixels, colorFormat, tag)) return;
    if (!countFrame()) return;
    odometry::Control &c = requireControl();
    toTrackerStereoFeatures(features, featureCount, featureBuffer);
    if (!preTrackedFactory) preTrackedFactory = tracker::Image::PreTrackedFactory::build(parameters);
    std::vector<Eigen::Matrix4d> imuToCamera;
    for (std::size_t i = 0; i < calibration->getFrameToCamera().size(); ++i) {
        imuToCamera.push_back(calibration->getCamera(i).imuToCamera);
    }
    std::shared_ptr<tracker::FrameSet> frameSet = frameSetPool->next();
    frameSet->resizeFrames(2);
    frameSet->reset(time, tag, frameSetConfigs.back());
    std::shared_ptr<const tracker::Camera> cameras[2];
    for (int i = 0; i < 2; ++i) {
        cameras[i] = cameraForFrame(i, width, height);
        tracker::FrameImpl &frame = *frameSet->frames[static_cast<std::size_t>(i)];
        frame.hasData = true;
        frame.setWidth(width);
        frame.setHeight(height);
        frame.camera = cameras[i];
    }
    std::unique_ptr<util::Bitmap> leftBitmap, rightBitmap;
    if (leftPixels) leftBitmap = util::Bitmap::createReference(left);
    if (rightPixels) rightBitmap = util::Bitmap::createReference(right);
    auto images = preTrackedFactory->createPreTrackedStereoImages(width, height, featureBuffer, cameras[0], cameras[1],
        leftBitmap.get(), rightBitmap.get(), imuToCamera);
    frameSet->images[0] = std::move(images.first);
    frameSet->images[1] = std::move(images.second);
    prepareFrameSet(frameSet);
    c.addFrameSet(frameSet);
    c.drainFrontEndOutputs();
}

void InternalAPIImplementation::addFrameMonoFeaturesWithImage(double time, int width, int height,
    const MonocularFeature *features, std::size_t featureCount, std::uint8_t *pixels, ColorFormat colorFormat,
    int tag) {
    checkFrameTime("addFrameMonoFeaturesWithImage", time);
    checkFeatures(features, featureCount);
    if (recording()) {
        recorder->recordMonoFrame(time, width, height, features, featureCount, pixels, nullptr, colorFormat,
            parameters.odometry.recordingFps);
    }
    addFeatureFrame("addFrameMonoFeaturesWithImage", time, width, height, -1, tag, nullptr, colorFormat,
        parameters.slam.useSlam, features, featureCount, nullptr);
}

void InternalAPIImplementation::addFrameMonoFeatures(
    double time, int width, int height, const MonocularFeature *features, std::size_t featureCount, int tag) {
    checkFrameTime("addFrameMonoFeatures", time);
    checkFeatures(features, featureCount);
    if (recording()) {
        recorder->recordStereoDepthFrame(time, width, height, features, featureCount, nullptr, ColorFormat::NONE,
            nullptr, nullptr, ColorFormat::NONE, 1.0, parameters.odometry.recordingFps);
    }
    addFeatureFrame(
        "addFrameMonoFeatures", time, width, height, 1, tag, nullptr, ColorFormat::NONE, false, features, featureCount, nullptr);
}

void InternalAPIImplementation::addFrameStereoFeaturesWithImages(double time, int width, int height,
    const StereoFeature *features, std::size_t featureCount, std::uint8_t *leftPixels, std::uint8_t *rightPixels,
    ColorFormat colorFormat, int tag) {
    checkFrameTime("addFrameStereoFeaturesWithImages", time);
    checkFeatures(features, featureCount);
    if (!parameters.tracker.useStereo) {
        util::throwError("Must set parameter `useStereo: True` if using stereo input.");
    }
    if (recording()) recorder->recordStereoFeatures(time, width, height, features, featureCount);
    addStereoFeatureFrames(time, width, height, features, featureCount, leftPixels, rightPixels, colorFormat, tag);
}

void InternalAPIImplementation::addFrameStereoFeatures(
    double time, int width, int height, const StereoFeature *features, std::size_t featureCount, int tag) {
    checkFrameTime("addFrameStereoFeatures", time);
    checkFeatures(features, featureCount);
    if (!parameters.tracker.useStereo) {
        util::throwError("Must set parameter `useStereo: True` if using stereo input.");
    }
    if (recording()) recorder->recordStereoFeatures(time, width, height, features, featureCount);
    addStereoFeatureFrames(time, width, height, features, featureCount, nullptr, nullptr, ColorFormat::NONE, tag);
}

void InternalAPIImplementation::addFrameMonoFeaturesWithDepth(double time, int width, int height,
    const MonocularFeature *features, std::size_t featureCount, std::uint8_t *depthPixels, ColorFormat depthFormat,
    std::uint8_t *firstPixels, std::uint8_t *secondPixels, ColorFormat colorFormat, double depthScale, int tag) {
    checkFrameTime("addFrameMonoFeaturesWithDepth", time);
    checkFeatures(features, featureCount);
    if (recording()) {
        recorder->recordStereoDepthFrame(time, width, height, features, featureCount, depthPixels, depthFormat,
            firstPixels, secondPixels, colorFormat, depthScale, parameters.odometry.recordingFps);
    }
    const FeatureDepth depth{width, height, depthPixels, depthFormat, true};
    addFeatureFrame("addFrameMonoFeaturesWithDepth", time, width, height, depthScale, tag, firstPixels, colorFormat,
        parameters.slam.useSlam, features, featureCount, &depth);
}

void InternalAPIImplementation::addFrameUnalignedStereoDepth(double time, int width, int height,
    const MonocularFeature *features, std::size_t featureCount, int depthWidth, int depthHeight,
    std::uint8_t *depthPixels, ColorFormat depthFormat, double depthScale, std::uint8_t *pixels,
    ColorFormat colorFormat, int tag) {
    checkFrameTime("addFrameUnalignedStereoDepth", time);
    checkFeatures(features, featureCount);
    if (recording()) {
        recorder->recordUnalignedStereoDepth(time, width, height, features, featureCount, depthWidth, depthHeight,
            depthPixels, depthFormat, depthScale, pixels, colorFormat, parameters.odometry.recordingFps);
    }
    const FeatureDepth depth{depthWidth, depthHeight, depthPixels, depthFormat, false};
    addFeatureFrame("addFrameUnalignedStereoDepth", time, width, height, depthScale, tag, pixels, colorFormat,
        parameters.slam.useSlam, features, featureCount, &depth);
}

void InternalAPIImplementation::addFrameSet(const InputFrameSet *input) {
    KELVARO_ASSERT(input != nullptr, 81128);
    checkFrameTime("addFrameSet", input->time);
    KELVARO_ASSERT(input->tag >= 0, 81129);
    if (input->frameCount < 0 || (input->frameCount > 0 && !input->frames)) {
        util::throwErrorf("addFrameSet: invalid frame list (%d frames)", input->frameCount);
    }
    if (recording()) recorder->recordFrameSet(*input, parameters.odometry.recordingFps);
    bool encoded = false;
    for (int i = 0; i < input->frameCount; ++i) {
        const InputFrame &frame = input->frames[i];
        if (frame.colorFormat == ColorFormat::H264) {
            encoded = true;
            continue;
        }
        if (autoExposure && !frame.hasDepth) {
            autoExposure->process(input->time, frame.width, frame.height, static_cast<const std::uint8_t *>(frame.data),
                static_cast<int>(frame.colorFormat), frame.stride, input->tag, frame.exposureTimeSeconds, frame.gain);
            break;
        }
    }
    if (encoded) return;
    if (!countFrame()) return;
    requireControl();
    std::shared_ptr<tracker::FrameSet> frameSet = frameSetPool->next();
    frameSet->setFromInput(*input, frameSetConfigs.back(), parameters.tracker.useStereo ? -1 : 1);
    processFrameSet(frameSet, true);
}

void InternalAPIImplementation::processFrameSetCopy(tracker::FrameSet &working) {
    std::shared_ptr<tracker::FrameSet> frameSet = frameSetPool->next();
    frameSet->copyFrom(working, frameSetConfigs.back(), parameters.tracker.useStereo ? -1 : 1);
    processFrameSet(frameSet, false);
}

void InternalAPIImplementation::processFrameSet(const std::shared_ptr<tracker::FrameSet> &frameSet, bool convertAll) {
    for (const std::unique_ptr<tracker::FrameImpl> &frame : frameSet->frames) {
        if (!frame->bitmap) continue;
        if (convertAll || frame->bitmap->getChannelCount() > 1) {
            if (keepColorFrames && !frame->isDepthMap) {
                frame->colorBitmap = copyAsColorFrame(colorCopyPool, *frame->bitmap, frame->bitmap->getColorFormat());
            }
            // Depth maps keep their values; everything else is tracked in grey.
            if (frame->isDepthMap) {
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
        if (frame.bitmap) {
            frame.setWidth(frame.bitmap->getWidth());
            frame.setHeight(frame.bitmap->getHeight());
        }
        frame.camera = cameraForFrame(static_cast<int>(j), frame.getWidth(), frame.getHeight());
    }
    prepareFrameSet(frameSet);
    if (frameSet->getDescriptorKind() == 2 && (frameSet->frames.empty() || !frameSet->hasDescriptors())) return;
    odometry::Control &c = requireControl();
    c.addFrameSet(frameSet);
    c.drainFrontEndOutputs();
}

void InternalAPIImplementation::attachDepthFrame(tracker::FrameSet &frameSet) {
    const bool aligned = frameSet.hasSecondDepthPair();
    if (!aligned && !frameSet.hasFirstDepthPair()) return;
    const auto pair = aligned ? frameSet.getSecondDepthPair() : frameSet.getFirstDepthPair();
    tracker::FrameImpl *image = pair.first;
    tracker::FrameImpl *depth = pair.second;
    if (!image || !depth || !depth->bitmap || depth->depthFrame || !image->camera || !depth->camera) return;
    if (!depthFramePool) {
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
        const Eigen::Matrix4d depthMatrix = calibration->getCamera(static_cast<std::size_t>(1)).imuToCamera;
        depthFrame->initialize(depth->bitmap->getWidth(), depth->bitmap->getHeight(), depth->depthScale, false,
            image->camera, depth->camera, imageMatrix, &depthMatrix);
    }
    depthFrame->setDepthBitmap(depth->bitmap, nullptr);
    depth->depthFrame = depthFrame;
}

void InternalAPIImplementation::prepareFrameSet(const std::shared_ptr<tracker::FrameSet> &shared) {
    tracker::FrameSet &frameSet = *shared;
    checkFinite("addFrame* timestamp", frameSet.time, maxInputMagnitude);
    tracker::FrameSetConfig &newest = *frameSetConfigs.back();
    newest.update(frameSet, calibration->getFrameToCamera(), calibration->getAllExtrinsics(),
        calibration->getRollingShutter(), parameters);
    if (!newest.equals(*frameSetConfigs[frameSetConfigs.size() - 2])) {
        frameSetConfigs.push_back(tracker::FrameSetConfig::build(newest));
    }
    for (std::size_t i = 0; i < frameSet.frames.size(); ++i) {
        const tracker::FrameImpl &frame = *frameSet.frames[i];
        calibration->checkFrameResolution(i, frame.getWidth(), frame.getHeight());
    }
    attachDepthFrame(frameSet);
    if (frameSetCallback) frameSetCallback(shared);
}

} // namespace api
} // namespace kelvaro
