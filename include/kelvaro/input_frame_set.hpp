#ifndef KELVARO_KELVARO_INPUT_FRAME_SET_HPP
#define KELVARO_KELVARO_INPUT_FRAME_SET_HPP

#include <cstddef>
#include <cstdint>

#include "kelvaro/bitmap.hpp"
#include "kelvaro/feature_input.hpp"

namespace kelvaro {

// A FREAK key point computed outside the engine (84 bytes, packed as the
// camera-side producers write it).
struct InputFreakFeature {
    std::uint8_t descriptor[64];
    float x; // pixels
    float y; // pixels
    float attribute1;
    std::uint8_t attributeBytes[2];
    std::int32_t size; // key-point size, whole pixels
};

// The FREAK key points of one frame: what `InputFrame::extraData` points to
// when `extraDataType` is `InputFrame::EXTRA_DATA_FREAK_FEATURES`.
struct InputFreakFeatures {
    const InputFreakFeature *features = nullptr;
    std::size_t count = 0;
};

// One camera image of an `InputFrameSet`. The pixels stay owned by the
// caller and are only read, during the call that takes the frame set.
struct InputFrame {
    static constexpr std::int32_t EXTRA_DATA_FREAK_FEATURES = 7;

    const void *data = nullptr;   // first pixel; null: no image
    std::int32_t width = 0;       // pixels
    std::int32_t height = 0;      // pixels
    std::int32_t stride = 0;      // bytes per row; 0: rows tightly packed
    ColorFormat colorFormat = ColorFormat::NONE;
    bool hasDepth = false;        // the pixels are a depth map
    float depthScale = 1.0f;      // raw depth value to metres
    float exposureTimeSeconds = 0; // 0 or less: not known
    float gain = 0;                // 0 or less: not known
    const MonocularFeature *features = nullptr; // pre-tracked features
    std::int32_t featureCount = 0;
    const void *extraData = nullptr;
    std::int32_t extraDataType = 0;
    std::uint64_t dataSize = 0; // bytes of an encoded video frame
};

// Frames of one instant.
struct InputFrameSet {
    const InputFrame *frames = nullptr;
    std::int32_t frameCount = 0;
    double time = 0; // seconds
    std::int32_t tag = 0;
};

static_assert(offsetof(InputFreakFeature, size) == 80, "size follows two bytes and padding");
static_assert(sizeof(InputFreakFeature) == 84, "84-byte records");

} // namespace kelvaro

#endif
