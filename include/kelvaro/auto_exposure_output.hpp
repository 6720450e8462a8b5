#ifndef KELVARO_AUTO_EXPOSURE_OUTPUT_HPP
#define KELVARO_AUTO_EXPOSURE_OUTPUT_HPP

#include <cstdint>

namespace kelvaro {

// One decision of the auto exposure, handed to the user's callback, which
// sends the exposure time and gain to the camera.
struct AutoExposureOutput {
    std::int32_t brightnessError = 0;  // target minus measured brightness
    std::uint8_t brightness = 0;       // measured mean brightness, 0 to 255
    // The exposure time in microseconds and the gain, each given twice with
    // the same value.
    std::uint32_t exposureTime = 0;
    std::uint32_t secondExposureTime = 0;
    std::uint32_t gain = 0;
    std::uint32_t secondGain = 0;
    double time = -1.0;                // seconds, of the frame that led to it; -1 for the initial settings
    std::int32_t tag = -1;             // the frame's tag; -1 for the initial settings
};

} // namespace kelvaro

#endif
