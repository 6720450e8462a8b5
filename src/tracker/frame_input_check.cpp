/*
 * Validates caller-supplied records before frame code follows their pointers, sizes allocations by
 * their counts or wraps their pixels. Both functions only read, and report failure by throwing, so
 * a caller that runs them before changing its state keeps that state on bad input. The set check
 * bounds the list first and then applies the frame check to the requested records.
 */
#include "tracker/frame_input_check.hpp"

#include <cmath>
#include <cstdint>

#include "kelvaro/input_frame_set.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace tracker {

void checkInputFrame(const InputFrame &frame) {
    // Without pixels the format, size and stride are not looked at, so a record with features only
    // passes whatever they hold.
    if (frame.data != nullptr) {
        int channels = 0;
        util::ChannelDataType dataType{};
        if (!util::colorFormatLayout(frame.colorFormat, channels, dataType)) {
            util::throwErrorf("Invalid input frame: color format %d has no pixel layout",
                static_cast<int>(frame.colorFormat));
        }
        if (frame.width <= 0 || frame.height <= 0) {
            util::throwErrorf("Invalid input frame: size %dx%d", frame.width, frame.height);
        }
        // Computed in 64 bits because the product can exceed int. A row of 640 pixels with 3
        // one-byte channels needs 1920 bytes: stride 1900 throws, 2048 passes.
        const std::int64_t rowBytes =
            std::int64_t(frame.width) * channels * util::Bitmap::bytesPerChannel(dataType);
        // A stride of 0 means packed rows.
        if (frame.stride < 0 || (frame.stride > 0 && frame.stride < rowBytes)) {
            util::throwErrorf("Invalid input frame: stride %d for rows of %lld bytes", frame.stride,
                static_cast<long long>(rowBytes));
        }
    }
    if (!std::isfinite(frame.depthScale) || !std::isfinite(frame.exposureTimeSeconds) ||
        !std::isfinite(frame.gain)) {
        util::throwError("Invalid input frame: depth scale, exposure time and gain must be finite");
    }
    // A null list is accepted with a count of 0, and exactly MAX_INPUT_FEATURES (1048576) still
    // passes.
    if (frame.featureCount < 0 || std::size_t(frame.featureCount) > MAX_INPUT_FEATURES ||
        (frame.featureCount > 0 && frame.features == nullptr)) {
        util::throwErrorf("Invalid input frame: %d features", frame.featureCount);
    }
    if (frame.extraData != nullptr && frame.extraDataType == InputFrame::EXTRA_DATA_FREAK_FEATURES) {
        const auto &list = *static_cast<const InputFreakFeatures *>(frame.extraData);
        if (list.count > MAX_INPUT_FEATURES || (list.count > 0 && list.features == nullptr)) {
            util::throwErrorf("Invalid input frame: %zu FREAK features", list.count);
        }
    }
}

void checkInputFrameSet(const InputFrameSet &frameSet, int count) {
    if (frameSet.frameCount < 0 || frameSet.frameCount > MAX_INPUT_FRAMES ||
        (frameSet.frameCount > 0 && frameSet.frames == nullptr)) {
        util::throwErrorf("Invalid input frame set: %d frames", frameSet.frameCount);
    }
    // The bound above applies to the whole list even when fewer frames are asked for; records past
    // the first n are not inspected.
    const int n = count < 0 ? frameSet.frameCount : count;
    if (n > frameSet.frameCount) {
        util::throwErrorf("Invalid input frame set: %d frames asked of %d", n, frameSet.frameCount);
    }
    for (int i = 0; i < n; ++i) checkInputFrame(frameSet.frames[i]);
}

} // namespace tracker
} // namespace kelvaro
