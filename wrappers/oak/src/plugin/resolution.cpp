/*
 * Turns resolution names into sensor sizes and DepthAI values through two constant tables, one for
 * mono and one for colour sensors. Both lookups share one search, and the other two functions
 * build on them: one adds a preview size chosen by mono height, the other derives the stereo image
 * size from a configuration. Nothing is kept between calls.
 */
#include "plugin/resolution.hpp"

#include "plugin/depthai_operations.hpp"
#include "util/error.hpp"
#include "wrapper_error.hpp"

namespace kelvaro {
namespace daiPlugin {
namespace {

// The DepthAI value stays a text here, so the tables hold no Python objects; it is looked up only
// for the row that matches.
struct ResolutionRow {
    const char *name;
    std::int32_t width;
    std::int32_t height;
    const char *value; // attribute path in the depthai module
};

const ResolutionRow MONO_RESOLUTIONS[] = {
    {"400p", 640, 400, "MonoCameraProperties.SensorResolution.THE_400_P"},
    {"800p", 1280, 800, "MonoCameraProperties.SensorResolution.THE_800_P"},
    {"1200p", 1920, 1200, "MonoCameraProperties.SensorResolution.THE_1200_P"},
};

const ResolutionRow COLOR_RESOLUTIONS[] = {
    {"4K", 3840, 2160, "ColorCameraProperties.SensorResolution.THE_4_K"},
    {"1080p", 1920, 1080, "ColorCameraProperties.SensorResolution.THE_1080_P"},
    {"1200p", 1920, 1200, "ColorCameraProperties.SensorResolution.THE_1200_P"},
    {"720p", 1280, 720, "ColorCameraProperties.SensorResolution.THE_720_P"},
    {"800p", 1280, 800, "ColorCameraProperties.SensorResolution.THE_800_P"},
};

template <std::size_t N>
SensorResolutionChoice selectResolution(const ResolutionRow (&rows)[N], const std::string &name, const char *kind) {
    for (const ResolutionRow &row : rows) {
        if (name == row.name) return {row.width, row.height, depthaiValue(row.value)};
    }
    wrapperError(std::string("invalid or unsupported ") + kind + " input resolution " + name);
}

} // namespace

SensorResolutionChoice selectMonoResolution(const std::string &name) { return selectResolution(MONO_RESOLUTIONS, name, "mono"); }

SensorResolutionChoice selectColorResolution(const std::string &name) {
    return selectResolution(COLOR_RESOLUTIONS, name, "color");
}

ColorResolutionChoice selectColorResolutionForMono(int monoHeight, const std::string &colorName) {
    ColorResolutionChoice choice;
    // Looked up first, so an unknown colour name is reported before an unsuitable mono height.
    choice.sensor = selectColorResolution(colorName);
    switch (monoHeight) {
    // The preview ignores the sensor's own size: "4K" with mono height 800 gives a 3840 x 2160
    // sensor and a 1280 x 720 preview.
    case 400: choice.previewWidth = 640, choice.previewHeight = 360; break;
    case 800: choice.previewWidth = 1280, choice.previewHeight = 720; break;
    case 1200: choice.previewWidth = 1920, choice.previewHeight = 1200; break;
    default:
        util::warnf("unsuitable mono height %d", monoHeight);
        wrapperError("cannot find suitable color resolution");
    }
    return choice;
}

ImageSize stereoImageSize(const Configuration &c) {
    if (!c.useColorStereoCameras) {
        const SensorResolutionChoice mono = selectMonoResolution(c.inputResolution);
        return {mono.width, mono.height};
    }
    // The same setting is read against the colour table here, so "400p" works for mono cameras but
    // fails for colour ones.
    const SensorResolutionChoice color = selectColorResolution(c.inputResolution);
    // Rectification and stereo depth take at most 1280 x 800.
    const bool rectified = (c.useStereo || c.forceRectified) && !c.forceUnrectified;
    // Matters only under forceUnrectified, since useStereo otherwise already implies rectified:
    // "1080p" with both set stays 1920 x 1080 until the feature tracker, colour or gray depth is
    // on.
    const bool depth = c.useStereo && (c.useFeatureTracker || c.useColor || c.useGrayDepth);
    if (color.height > 800 && (rectified || depth)) return {1280, 800};
    return {color.width, color.height};
}

} // namespace daiPlugin
} // namespace kelvaro
