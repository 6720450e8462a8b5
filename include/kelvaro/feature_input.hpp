#ifndef KELVARO_KELVARO_FEATURE_INPUT_HPP
#define KELVARO_KELVARO_FEATURE_INPUT_HPP

#include <cstdint>

namespace kelvaro {

// A feature tracked outside the engine, in pixels of the primary camera.
struct MonocularFeature {
    std::int32_t id;
    float x;
    float y;
};

// A feature tracked outside the engine with its position in both cameras of
// a stereo pair.
struct StereoFeature {
    std::int32_t id;
    float firstX;
    float firstY;
    float secondX;
    float secondY;
};

static_assert(sizeof(MonocularFeature) == 12, "three 32-bit values");
static_assert(sizeof(StereoFeature) == 20, "five 32-bit values");

} // namespace kelvaro

#endif
