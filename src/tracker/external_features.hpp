#ifndef KELVARO_TRACKER_EXTERNAL_FEATURES_HPP
#define KELVARO_TRACKER_EXTERNAL_FEATURES_HPP

#include <cstddef>
#include <vector>

#include "kelvaro/feature_input.hpp"
#include "tracker/track.hpp"

namespace kelvaro {
namespace api {

// Replace out with one track record per input feature, in input order: the
// feature's id and pixel(s) on an otherwise fresh record. Non-finite pixel
// coordinates are rejected with a runtime error before out is touched; a null
// pointer with a non-zero count is an internal-check failure.
void toTrackerMonoFeatures(const MonocularFeature *features, std::size_t count, std::vector<tracker::Feature> &out);
void toTrackerStereoFeatures(const StereoFeature *features, std::size_t count, std::vector<tracker::Feature> &out);

} // namespace api
} // namespace kelvaro

#endif
