#include "api/mapping/frame_set_wrapper.hpp"

#include <cmath>

#include <Eigen/LU>

#include "api/mapping/image_access.hpp"
#include "api/matrix_conversion.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace mapping {

FrameSet::~FrameSet() = default;

} // namespace mapping

namespace slam {

namespace {

using api::fromEigen;
using api::toEigen;

// Why a frame that is there has no image: the user holds a later output of
// its keyframe (or released the image), not a missing frame.
constexpr const char *kNoImage =
    "the frame has no image (a keyframe's images come only with the first mapper output that reports it)";

std::shared_ptr<mapping::Frame> copyFrame(const std::shared_ptr<mapping::Frame> &frame) {
    return frame ? std::make_shared<mapping::Frame>(*frame) : nullptr;
}

} // namespace

FrameSetWrapper::FrameSetWrapper(bool depthInPrimary, std::shared_ptr<AlignerCache> aligners,
    std::shared_ptr<UndistorterCache> undistorters, const KeyFrameMotionRecord &motion)
    : depthInPrimary(depthInPrimary), aligners(std::move(aligners)), undistorters(std::move(undistorters)),
      keyFrameMotion(motion) {
    KELVARO_ASSERT(this->aligners && this->undistorters, 171011);
}

std::shared_ptr<const mapping::Frame> FrameSetWrapper::getAlignedDepthFrame(
    std::shared_ptr<const mapping::Frame> target) const {
    // A target without image has no size to align to.
    if (!target) util::throwError("getAlignedDepthFrame called with null target");
    if (!target->image) util::throwErrorf("getAlignedDepthFrame called with null target: %s", kNoImage);
    if (!depthFrame) util::throwError("getAlignedDepthFrame called with null depth frame");
    if (!depthFrame->image) util::throwErrorf("getAlignedDepthFrame called with null depth frame: %s", kNoImage);
    if (!target->cameraPose.camera || !depthFrame->cameraPose.camera) {
        util::throwError("getAlignedDepthFrame called with a frame without camera");
    }
    const Bitmap &targetImage = *target->image;
    const Bitmap &depthImage = *depthFrame->image;
    if (depthImage.getColorFormat() != ColorFormat::GRAY16) {
        util::throwErrorf("getAlignedDepthFrame needs a GRAY16 depth image, got color format %d",
            static_cast<int>(depthImage.getColorFormat()));
    }
    if (!(depthFrame->depthScale > 0) || !std::isfinite(depthFrame->depthScale)) {
        util::throwErrorf("getAlignedDepthFrame needs a positive depth scale, got %g", depthFrame->depthScale);
    }
    if (depthInPrimary && target->cameraPose.camera == depthFrame->cameraPose.camera &&
        targetImage.getWidth() == depthImage.getWidth() && targetImage.getHeight() == depthImage.getHeight()) {
        return depthFrame;
    }
    const AlignerCache::Shape shape = {
        targetImage.getWidth(), targetImage.getHeight(), depthImage.getWidth(), depthImage.getHeight(), 0};
    // The transform of the first request for a camera serves every later one:
    // the cameras of one rig keep their relative pose.
    std::shared_ptr<const Aligner> aligner = aligners->get(target->cameraPose.camera, shape, [&] {
        Eigen::Matrix4d depthToTarget = Eigen::Matrix4d::Identity();
        if (!depthInPrimary) {
            depthToTarget = toEigen(target->cameraPose.getCameraToWorldMatrix()).inverse() *
                toEigen(depthFrame->cameraPose.getCameraToWorldMatrix());
        }
        return std::make_shared<const Aligner>(depthFrame->cameraPose.camera, fromEigen(depthToTarget),
            shape[0], shape[1], shape[2], shape[3]);
    });
    return aligner->align(target, depthFrame);
}

std::shared_ptr<const mapping::Frame> FrameSetWrapper::getUndistortedFrame(
    std::shared_ptr<const mapping::Frame> distortedFrame) const {
    if (!distortedFrame) util::throwError("getUndistortedFrame called with null distortedFrame");
    if (!distortedFrame->image) util::throwErrorf("getUndistortedFrame called with null distortedFrame: %s", kNoImage);
    // Without a camera there is no lens to undo.
    if (!distortedFrame->cameraPose.camera) return distortedFrame;
    const Bitmap &image = *distortedFrame->image;
    const bool oneByte = pixelLayout(image.getColorFormat()).bytesPerChannel == 1;
    // The table is built for one size and byte size: a 16-bit depth image
    // of the primary camera must not meet the grey image's bilinear table.
    const UndistorterCache::Shape shape = {image.getWidth(), image.getHeight(), oneByte ? 1 : 0, 0, 0};
    std::shared_ptr<const Undistorter> undistorter = undistorters->get(distortedFrame->cameraPose.camera, shape, [&] {
        return std::make_shared<const Undistorter>(distortedFrame->cameraPose.camera, shape[0], shape[1], oneByte);
    });
    return undistorter->undistort(distortedFrame);
}

std::shared_ptr<FrameSetWrapper> FrameSetWrapper::clone() const {
    auto copy = std::make_shared<FrameSetWrapper>(depthInPrimary, aligners, undistorters, keyFrameMotion);
    copy->primaryFrame = copyFrame(primaryFrame);
    copy->secondaryFrame = copyFrame(secondaryFrame);
    copy->rgbFrame = copyFrame(rgbFrame);
    copy->depthFrame = copyFrame(depthFrame);
    return copy;
}

void FrameSetWrapper::releaseImages() {
    for (mapping::Frame *frame : {primaryFrame.get(), secondaryFrame.get(), rgbFrame.get(), depthFrame.get()}) {
        if (frame != nullptr) frame->image.reset();
    }
}

} // namespace slam
} // namespace kelvaro
