/*
 * Turns exclusion areas configured as fractions of the image size into pixel rectangles and marks
 * the track views that fall inside them. The first call fills the caller's cache from the frame
 * sizes it is given; later calls reuse those rectangles without looking at the frames again.
 * Tracks are never removed here, they just receive a status, and whether one or both views get it
 * depends on the single-view setting.
 */
#include "tracker/tracker_masks.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "parameters/parameters.hpp"
#include "tracker/frame.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace tracker {

namespace {

// Empty pieces are kept: "a__b" split at '_' gives "a", "" and "b", and an empty text gives one
// empty piece. A doubled or trailing comma therefore makes the number conversion in parse throw.
std::vector<std::string> split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        if (end == std::string::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// One rectangle per complete group of four fractions (x0, y0, x1, y1); a
// trailing incomplete group is ignored.
void appendRectangles(const std::vector<double> &values, const Frame &frame, std::size_t camera,
    std::vector<MaskRect> &out) {
    const double w = frame.getImageWidth();
    const double h = frame.getImageHeight();
    for (std::size_t i = 0; i + 4 <= values.size(); i += 4) {
        MaskRect rect;
        rect.x0 = static_cast<std::int32_t>(w * values[i]);
        rect.y0 = static_cast<std::int32_t>(h * values[i + 1]);
        rect.x1 = static_cast<std::int32_t>(w * values[i + 2]);
        rect.y1 = static_cast<std::int32_t>(h * values[i + 3]);
        rect.camera = camera;
        out.push_back(rect);
    }
}

void warnMissing(std::size_t camera) {
    util::warnf("Failed to set tracker masks for camera %zu.", camera);
}

void parse(const std::vector<const Frame *> &frames, MaskCache &cache,
    const odometry::ParametersTracker &parameters) {
    cache.rectangles.clear();
    if (!parameters.trackerMasks.empty()) {
        // Group g belongs to frame g, while a lone group applies to all frames. With two 640 x 480
        // frames, "0,0,0.5,1_0.5,0,1,1" gives (0, 0, 320, 480) for camera 0 and (320, 0, 640, 480)
        // for camera 1.
        const std::vector<std::string> groups = split(parameters.trackerMasks, '_');
        const bool oneForAll = groups.size() == 1;
        // Groups beyond the frame count are dropped before their numbers are converted.
        const std::size_t groupCount = std::min(frames.size(), groups.size());
        for (std::size_t g = 0; g < groupCount; ++g) {
            std::vector<double> values;
            for (const std::string &number : split(groups[g], ',')) values.push_back(std::stod(number));
            const std::size_t first = oneForAll ? 0 : g;
            const std::size_t last = oneForAll ? frames.size() : g + 1;
            for (std::size_t j = first; j < last; ++j) {
                if (frames[j]) {
                    appendRectangles(values, *frames[j], j, cache.rectangles);
                } else {
                    warnMissing(j);
                }
            }
        }
    } else if (parameters.trackerMaskRectangles.size() >= 2) {
        for (std::size_t i = 0; i < frames.size(); ++i) {
            if (frames[i]) {
                appendRectangles(parameters.trackerMaskRectangles, *frames[i], i, cache.rectangles);
            } else {
                warnMissing(i);
            }
        }
    }
    // Set last: if a number throws, the cache stays unparsed and the next call starts again from a
    // cleared list.
    cache.parsed = true;
}

bool inside(const MaskRect &rect, const Feature::Point &p) {
    // Pixels compare truncated to ints. Values beyond the int range (and NaN)
    // cannot lie in a rectangle and must not reach the conversion.
    const float limit = 2.0e9f;
    if (!(std::fabs(p.x) < limit) || !(std::fabs(p.y) < limit)) return false;
    // Truncation goes toward zero, so x = -0.5 becomes 0 and lies inside a rectangle that starts
    // at 0.
    const std::int64_t x = static_cast<std::int64_t>(p.x);
    const std::int64_t y = static_cast<std::int64_t>(p.y);
    return rect.x0 <= x && x <= rect.x1 && rect.y0 <= y && y <= rect.y1;
}

} // namespace

void applyTrackerMasks(const std::vector<const Frame *> &frames, std::vector<Feature> &tracks,
    MaskCache &cache, const odometry::Parameters &parameters) {
    if (!cache.parsed) parse(frames, cache, parameters.tracker);
    const bool allowMono = parameters.tracker.allowMonoTracksInStereo;
    for (const MaskRect &rect : cache.rectangles) {
        for (Feature &track : tracks) {
            for (int view = 0; view < 2; ++view) {
                if (track.camera[view] < 0 || static_cast<std::uint64_t>(track.camera[view]) != rect.camera) continue;
                if (!inside(rect, track.point[view])) continue;
                // With single-view tracks allowed, a masked second view leaves the first one
                // usable. A masked first view takes the second with it in either mode.
                if (view == 1 && allowMono) {
                    track.status[1] = TrackStatus::MASKED;
                } else {
                    track.status[0] = TrackStatus::MASKED;
                    track.status[1] = TrackStatus::MASKED;
                }
                break;
            }
        }
    }
}

} // namespace tracker
} // namespace kelvaro
