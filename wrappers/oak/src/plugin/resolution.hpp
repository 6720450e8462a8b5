#ifndef KELVARO_OAK_PLUGIN_RESOLUTION_HPP
#define KELVARO_OAK_PLUGIN_RESOLUTION_HPP

// Camera sensor resolutions named by short texts ("400p", "1080p", ...): the
// DepthAI value a camera node is given, the image size it produces, the
// colour preview that matches the mono images, and the stereo image size of a
// configuration. Every call needs the interpreter lock (the DepthAI values
// are Python objects).

#include <cstdint>
#include <string>

#include <pybind11/pybind11.h>

#include "plugin/configuration.hpp"

namespace kelvaro {
namespace daiPlugin {

struct SensorResolutionChoice {
    std::int32_t width = 0;  // pixels
    std::int32_t height = 0; // pixels
    pybind11::object resolution; // the DepthAI sensor-resolution enumeration value
};

struct ColorResolutionChoice {
    SensorResolutionChoice sensor;
    std::int32_t previewWidth = 0;
    std::int32_t previewHeight = 0;
};

struct ImageSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// Names compare exactly (case and length). An unknown name fails with the
// wrapper error report "invalid or unsupported mono input resolution <name>"
// or "... color input resolution <name>".
SensorResolutionChoice selectMonoResolution(const std::string &name);
SensorResolutionChoice selectColorResolution(const std::string &name);

// The colour sensor `colorName` with the preview that matches mono images of
// `monoHeight` (400, 800 or 1200); another height warns and fails with
// "cannot find suitable color resolution".
ColorResolutionChoice selectColorResolutionForMono(int monoHeight, const std::string &colorName);

// Size of the stereo pair's images: the mono sensor's size, or with colour
// stereo cameras the colour sensor's size, capped to 1280 x 800 when the
// images are rectified or feed stereo depth and the sensor is taller.
ImageSize stereoImageSize(const Configuration &configuration);

} // namespace daiPlugin
} // namespace kelvaro

#endif
