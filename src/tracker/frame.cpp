/*
 * Holds the pixels, features and metadata of one image and can be refilled in place, frame after
 * frame. reset, setFromInput and copyFrom renew the state and drop the camera entry and the
 * pyramid; an entry must be assigned again before the getters that go through entry() are called.
 * The other getters answer from the frame's own fields and work at once. Images are held through
 * shared bitmaps, so a refill swaps pointers and copies no pixels, and the pyramid is built on
 * demand from the current bitmap.
 */
#include "tracker/frame.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "kelvaro/input_frame_set.hpp"
#include "tracker/frame_input_check.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace tracker {

// Starts with the values that reset() writes: -1 for the sizes, source index and depth scale, and
// zero matrices.
FrameImpl::FrameImpl()
    : disparityToDepth(Eigen::Matrix4d::Zero()), cameraEntry(nullptr), hasData(false), width(-1), height(-1),
      imuToCamera(Eigen::Matrix4d::Zero()), undistorted(false), sourceIndex(-1), isDepthMap(false),
      depthScale(-1.0) {}

FrameImpl::~FrameImpl() = default;

void FrameImpl::setWidth(int value) { width = value; }
void FrameImpl::setHeight(int value) { height = value; }
// The getter does not read this value back: getImuToCamera answers from the camera entry, as
// isUndistorted and getSourceIndex do for their setters.
void FrameImpl::setImuToCamera(const Eigen::Matrix4d &value) { imuToCamera = value; }
void FrameImpl::setExtraValue(std::optional<double> value) { extraValue = value; }
void FrameImpl::setUndistorted(bool value) { undistorted = value; }
void FrameImpl::setSourceIndex(int value) { sourceIndex = value; }
void FrameImpl::setIsDepth(bool value) { isDepthMap = value; }
void FrameImpl::setDepthScale(double value) { depthScale = value; }
void FrameImpl::setExtraList(const std::vector<std::int64_t> &value) { extraList = value; }
void FrameImpl::setHasData(bool value) { hasData = value; }
void FrameImpl::setExposureTime(float seconds) { exposureTime = seconds; }
void FrameImpl::setGain(float value) { gain = value; }

void FrameImpl::reset() {
    hasData = false;
    cameraEntry = nullptr;
    camera.reset();
    bitmap.reset();
    colorBitmap.reset(); // never hand a colour image of an earlier fill to the next one
    depthFrame.reset();
    pyramid.reset();
    disparityToDepth.setZero();
    monoFeatures.clear();
    orbFeatures.clear();
    freakFeatures.clear();
    undistorted = false;
    sourceIndex = -1;
    isDepthMap = false;
    depthScale = -1.0;
    extraList.clear();
    width = -1;
    height = -1;
    imuToCamera.setZero();
    extraValue.reset();
    exposureTime.reset();
    gain.reset();
}

void FrameImpl::setFromInput(const InputFrame &input) {
    // Runs first, so a record that throws leaves the frame as it was; the steps below rely on its
    // bounds.
    checkInputFrame(input);

    hasData = true;
    cameraEntry = nullptr;
    camera.reset();
    pyramid.reset();
    colorBitmap.reset();
    // A record without pixels still counts as having data, since it may carry only features; code
    // that needs the image must test bitmap as well.
    if (input.data != nullptr) {
        // The engine only reads input pixels; the bitmap type is writable for
        // the engine's own buffers.
        auto *pixels = static_cast<std::uint8_t *>(const_cast<void *>(input.data));
        // The bitmap points into the caller's memory, which must stay valid as long as this frame,
        // or one that copied from it, uses the bitmap.
        bitmap = util::Bitmap::createReference(input.width, input.height, input.colorFormat, pixels, input.stride);
    } else {
        bitmap.reset();
    }
    width = input.width;
    height = input.height;
    depthFrame.reset();
    disparityToDepth.setZero();

    monoFeatures.assign(input.features, input.features + input.featureCount);
    orbFeatures.clear();
    freakFeatures.clear();
    imuToCamera.setZero();
    extraValue.reset();
    undistorted = false;
    sourceIndex = -1;

    isDepthMap = input.hasDepth;
    depthScale = input.depthScale;
    extraList.clear();

    // Zero or less means not given: 0.01 is stored as 10 ms, while 0 leaves the optional empty
    // instead of reporting a zero exposure.
    if (input.exposureTimeSeconds > 0) exposureTime = input.exposureTimeSeconds;
    else exposureTime.reset();
    if (input.gain > 0) gain = input.gain;
    else gain.reset();

    // The other fields are filled in by now, so returning here or after the warning still leaves a
    // complete frame, with freakFeatures empty.
    if (input.extraData == nullptr) return;
    if (input.extraDataType != InputFrame::EXTRA_DATA_FREAK_FEATURES) {
        util::warnf("inputFrame.extraData is not nullptr and inputFrame.extraDataType is unknown type (%d)! Ignoring it\n",
            input.extraDataType);
        return;
    }
    const auto &list = *static_cast<const InputFreakFeatures *>(input.extraData);
    freakFeatures.resize(list.count);
    for (std::size_t k = 0; k < list.count; ++k) {
        const InputFreakFeature &source = list.features[k];
        odometry::FreakDescriptorFeature &target = freakFeatures[k];
        std::memcpy(target.descriptor.data(), source.descriptor, target.descriptor.size());
        target.x = source.x;
        target.y = source.y;
        target.attribute1 = source.attribute1;
        target.attribute2 = static_cast<float>(source.size);
        target.attribute3 = -1.0f;
    }
}

void FrameImpl::copyFrom(const Frame &otherFrame) {
    const auto *otherImpl = dynamic_cast<const FrameImpl *>(&otherFrame);
    KELVARO_ASSERT(otherImpl != nullptr, 1711);
    const FrameImpl &other = *otherImpl;

    hasData = true;
    cameraEntry = nullptr;
    camera.reset();
    // The pyramid is not shared even though the bitmap is; ensurePyramid builds a new one for this
    // frame.
    pyramid.reset();
    bitmap = other.bitmap;
    colorBitmap = other.colorBitmap; // belongs with the shared bitmap
    depthFrame.reset();
    disparityToDepth.setZero();
    // Copying a frame onto itself keeps its features but still clears the camera, its entry, the
    // depth frame and the pyramid.
    if (&other != this) {
        monoFeatures = other.monoFeatures;
        orbFeatures = other.orbFeatures;
        freakFeatures = other.freakFeatures;
    }
    width = other.width;
    height = other.height;
    imuToCamera = other.imuToCamera;
    extraValue = other.extraValue;
    undistorted = other.undistorted;
    sourceIndex = other.sourceIndex;
    isDepthMap = other.isDepthMap;
    depthScale = other.depthScale;
    extraList = other.extraList;
    exposureTime = other.getExposureTime();
    gain = other.getGain();
}

const FrameSetConfig::CameraEntry &FrameImpl::entry() const {
    // The configuration's update gives every frame its entry; reading one
    // before that is a programming error.
    KELVARO_ASSERT(cameraEntry != nullptr, 1712);
    return *cameraEntry;
}

int FrameImpl::getCameraIndex() const { return static_cast<int>(entry().index); }
int FrameImpl::getImageWidth() const { return entry().width; }
int FrameImpl::getImageHeight() const { return entry().height; }
int FrameImpl::getWidth() const { return width; }
int FrameImpl::getHeight() const { return height; }
// The reference points into the configuration's entry, not into this frame, so it must not be kept
// beyond the life of that entry.
const Eigen::Matrix4d &FrameImpl::getImuToCamera() const { return entry().imuToCamera; }

std::pair<double, bool> FrameImpl::getRollingShutter() const {
    const auto &e = entry();
    return {e.shutterRollTimeSeconds, e.rollingShutterLeftToRight};
}

bool FrameImpl::isUndistorted() const { return entry().undistorted; }
int FrameImpl::getSourceIndex() const { return entry().sourceIndex; }
bool FrameImpl::isDepth() const { return isDepthMap; }
double FrameImpl::getDepthScale() const { return depthScale; }
std::optional<float> FrameImpl::getExposureTime() const { return exposureTime; }
std::optional<float> FrameImpl::getGain() const { return gain; }

void FrameImpl::ensurePyramid(ImagePyramid::Factory &factory) {
    // Tests only whether a pyramid exists, not which bitmap it came from, so code that replaces
    // the bitmap must also reset the pyramid, as the three refill methods do.
    if (pyramid) return;
    KELVARO_ASSERT(bitmap != nullptr, 1713);
    pyramid = factory.create(*bitmap);
}

} // namespace tracker
} // namespace kelvaro
