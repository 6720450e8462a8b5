/*
 * Converts caller-supplied mono and stereo feature arrays into tracker records. Both converters
 * make two passes, validating every coordinate first and filling the output second, so a throw for
 * a bad pixel in the last element still leaves the output vector with its previous contents.
 */
#include "tracker/external_features.hpp"

#include <cmath>

#include "util/error.hpp"

namespace kelvaro {
namespace api {

namespace {

// Outside input: a NaN or infinite pixel would travel through the trackers
// into integer conversions and grid lookups, so the whole input is refused.
void checkFinite(std::int32_t id, float x, float y) {
    if (!std::isfinite(x) || !std::isfinite(y)) {
        util::throwErrorf("Feature %d has non-finite coordinates.", static_cast<int>(id));
    }
}

tracker::Feature record(std::int32_t id, float x, float y) {
    tracker::Feature f;
    f.id = id;
    f.point[0] = {x, y};
    return f;
}

} // namespace

void toTrackerMonoFeatures(const MonocularFeature *features, std::size_t count, std::vector<tracker::Feature> &out) {
    // A null pointer passes only with a zero count; both loops are then skipped and the output
    // ends up empty.
    KELVARO_ASSERT(features != nullptr || count == 0, 2312);
    for (std::size_t i = 0; i < count; ++i) checkFinite(features[i].id, features[i].x, features[i].y);
    out.clear();
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) out.push_back(record(features[i].id, features[i].x, features[i].y));
}

void toTrackerStereoFeatures(const StereoFeature *features, std::size_t count, std::vector<tracker::Feature> &out) {
    KELVARO_ASSERT(features != nullptr || count == 0, 2313);
    for (std::size_t i = 0; i < count; ++i) {
        checkFinite(features[i].id, features[i].firstX, features[i].firstY);
        checkFinite(features[i].id, features[i].secondX, features[i].secondY);
    }
    out.clear();
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const StereoFeature &s = features[i];
        out.push_back(record(s.id, s.firstX, s.firstY));
        // record() sets only point[0], the first view, so the second view's pixel is written into
        // the element just pushed.
        out.back().point[1] = {s.secondX, s.secondY};
    }
}

} // namespace api
} // namespace kelvaro
