#include "util/unique_matcher.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

namespace kelvaro {
namespace util {

UniqueMatcher::~UniqueMatcher() = default;

namespace {

// Ascending distance; NaN distances sort last (and equal to each other) so
// that the order stays a strict weak ordering whatever the scores are.
bool closer(const cv::DMatch &a, const cv::DMatch &b) {
    if (std::isnan(a.distance)) return false;
    if (std::isnan(b.distance)) return true;
    return a.distance < b.distance;
}

class UniqueMatcherImpl : public UniqueMatcher {
public:
    void clear() override { matches.clear(); }

    void add(const cv::DMatch &match) override { matches.push_back(match); }

    const std::vector<cv::DMatch> &uniqueMatches() override {
        sortByDistance();
        usedTrain.clear();
        usedQuery.clear();
        keepIf([this](const cv::DMatch &m) {
            if (usedTrain.count(m.trainIdx) || usedQuery.count(m.queryIdx)) return false;
            usedTrain.insert(m.trainIdx);
            usedQuery.insert(m.queryIdx);
            return true;
        });
        return matches;
    }

    const std::vector<cv::DMatch> &uniqueTrainMatches() override {
        sortByDistance();
        usedTrain.clear();
        keepIf([this](const cv::DMatch &m) { return usedTrain.insert(m.trainIdx).second; });
        return matches;
    }

    const std::vector<cv::DMatch> &uniqueQueryMatches() override {
        sortByDistance();
        usedQuery.clear();
        keepIf([this](const cv::DMatch &m) { return usedQuery.insert(m.queryIdx).second; });
        return matches;
    }

    const std::vector<cv::DMatch> &limitTrainMatches(std::uint64_t n) override {
        sortByDistance();
        trainCounts.clear();
        keepIf([this, n](const cv::DMatch &m) {
            std::uint64_t &count = trainCounts[m.trainIdx];
            if (count >= n) return false;
            ++count;
            return true;
        });
        return matches;
    }

    const std::vector<cv::DMatch> &sortedMatches() override {
        sortByDistance();
        return matches;
    }

private:
    void sortByDistance() { std::stable_sort(matches.begin(), matches.end(), closer); }

    // Walks the sorted list once, in order, moving kept candidates to the
    // front; the predicate may update the used-index state.
    template <typename Keep>
    void keepIf(Keep keep) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < matches.size(); ++i) {
            if (keep(matches[i])) matches[kept++] = matches[i];
        }
        matches.resize(kept);
    }

    std::vector<cv::DMatch> matches;
    // Members only so that their storage is reused between passes.
    std::unordered_set<int> usedTrain;
    std::unordered_set<int> usedQuery;
    std::unordered_map<int, std::uint64_t> trainCounts;
};

} // namespace

std::unique_ptr<UniqueMatcher> UniqueMatcher::create() {
    return std::make_unique<UniqueMatcherImpl>();
}

} // namespace util
} // namespace kelvaro
