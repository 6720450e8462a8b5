#ifndef KELVARO_UTIL_UNIQUE_MATCHER_HPP
#define KELVARO_UTIL_UNIQUE_MATCHER_HPP

#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core/types.hpp>

namespace kelvaro {
namespace util {

// Greedy selection of candidate descriptor matches: candidates are stably
// sorted by ascending distance and kept only while the indices that must be
// unique are still free, so the best candidate of each index wins and ties go
// to the one added first. The filters shrink the stored list; the returned
// references stay valid until the next call on the same matcher.
class UniqueMatcher {
public:
    static std::unique_ptr<UniqueMatcher> create();

    virtual void clear() = 0;
    virtual void add(const cv::DMatch &match) = 0;
    // Each query index and each train index used at most once.
    virtual const std::vector<cv::DMatch> &uniqueMatches() = 0;
    virtual const std::vector<cv::DMatch> &uniqueTrainMatches() = 0;
    virtual const std::vector<cv::DMatch> &uniqueQueryMatches() = 0;
    // At most n candidates per train index.
    virtual const std::vector<cv::DMatch> &limitTrainMatches(std::uint64_t n) = 0;
    virtual const std::vector<cv::DMatch> &sortedMatches() = 0;
    virtual ~UniqueMatcher();
};

} // namespace util
} // namespace kelvaro

#endif
