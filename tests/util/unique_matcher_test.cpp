/*
 * Checks which candidate matches survive each filter of the matcher, and in what order. A table
 * lists candidates, one operation and the expected matches; run calls the operation and describe
 * turns both sides into text, so order counts as well as content. Candidates are taken by rising
 * distance, and one is dropped when its query or train index is already used up, depending on the
 * filter. Two further tests cover filters applied in sequence and sorting with many ties and NaN
 * distances.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "util/unique_matcher.hpp"

namespace {

using kelvaro::util::UniqueMatcher;

enum class Op { UNIQUE, UNIQUE_TRAIN, UNIQUE_QUERY, LIMIT_TRAIN, SORTED };

struct M {
    int query;
    int train;
    float distance;
};

// n is used by LIMIT_TRAIN alone. The reference comes straight from the matcher, so read it before
// calling the matcher again.
const std::vector<cv::DMatch> &run(UniqueMatcher &matcher, Op op, std::uint64_t n) {
    switch (op) {
    case Op::UNIQUE: return matcher.uniqueMatches();
    case Op::UNIQUE_TRAIN: return matcher.uniqueTrainMatches();
    case Op::UNIQUE_QUERY: return matcher.uniqueQueryMatches();
    case Op::LIMIT_TRAIN: return matcher.limitTrainMatches(n);
    case Op::SORTED: return matcher.sortedMatches();
    }
    // Reached only with a value outside the enum; without it the function could end without
    // returning a reference.
    throw std::logic_error("unreachable");
}

std::string describe(const std::vector<cv::DMatch> &matches) {
    std::string out;
    for (const auto &m : matches) {
        // std::to_string prints six decimals, so {1, 0, 0.3f} becomes "(1,0,0.300000)". Smaller
        // differences in distance do not show.
        out += "(" + std::to_string(m.queryIdx) + "," + std::to_string(m.trainIdx) + "," +
            std::to_string(m.distance) + ")";
    }
    return out;
}

std::string describe(const std::vector<M> &matches) {
    std::vector<cv::DMatch> converted;
    for (const auto &m : matches) converted.emplace_back(m.query, m.train, m.distance);
    return describe(converted);
}

TEST(UniqueMatcher, GreedySelection) {
    // By distance the order is (1,0), (1,1), (0,0). One-to-one keeps just the first, as (1,1)
    // reuses query 1 and (0,0) reuses train 0. Per train also keeps (1,1), per query also keeps
    // (0,0).
    const std::vector<M> triangle = {{0, 0, 0.5f}, {1, 0, 0.3f}, {1, 1, 0.4f}};
    // Equal distances: the candidate added first wins.
    const std::vector<M> tie = {{4, 2, 0.25f}, {5, 2, 0.25f}, {4, 3, 0.25f}};
    // Train 1 has four candidates and train 2 has two. A limit of 2 keeps 0.1 and 0.2 for train 1,
    // drops 0.5 and 0.9, and leaves both of train 2.
    const std::vector<M> manyPerTrain = {
        {0, 1, 0.9f}, {1, 1, 0.1f}, {2, 1, 0.5f}, {3, 2, 0.7f}, {4, 1, 0.2f}, {5, 2, 0.6f}};
    // (3,2) wins at 0.1. That blocks (3,1) through its query and (4,2) through its train, so a
    // single match remains.
    const std::vector<M> duplicateQuery = {{3, 1, 0.2f}, {3, 2, 0.1f}, {4, 2, 0.3f}};

    const struct {
        const char *name;
        std::vector<M> in;
        Op op;
        std::uint64_t n;
        std::vector<M> out;
    } cases[] = {
        {"one-to-one", triangle, Op::UNIQUE, 0, {{1, 0, 0.3f}}},
        {"per train", triangle, Op::UNIQUE_TRAIN, 0, {{1, 0, 0.3f}, {1, 1, 0.4f}}},
        {"per query", triangle, Op::UNIQUE_QUERY, 0, {{1, 0, 0.3f}, {0, 0, 0.5f}}},
        {"sorted only", triangle, Op::SORTED, 0, {{1, 0, 0.3f}, {1, 1, 0.4f}, {0, 0, 0.5f}}},
        {"tie one-to-one", tie, Op::UNIQUE, 0, {{4, 2, 0.25f}}},
        {"tie per train", tie, Op::UNIQUE_TRAIN, 0, {{4, 2, 0.25f}, {4, 3, 0.25f}}},
        {"tie per query", tie, Op::UNIQUE_QUERY, 0, {{4, 2, 0.25f}, {5, 2, 0.25f}}},
        {"tie sorted keeps insertion order", tie, Op::SORTED, 0, tie},
        {"limit 2", manyPerTrain, Op::LIMIT_TRAIN, 2,
            {{1, 1, 0.1f}, {4, 1, 0.2f}, {5, 2, 0.6f}, {3, 2, 0.7f}}},
        {"limit 1 equals per train", manyPerTrain, Op::LIMIT_TRAIN, 1, {{1, 1, 0.1f}, {5, 2, 0.6f}}},
        {"limit 0", manyPerTrain, Op::LIMIT_TRAIN, 0, {}},
        {"limit above counts", manyPerTrain, Op::LIMIT_TRAIN, 10,
            {{1, 1, 0.1f}, {4, 1, 0.2f}, {2, 1, 0.5f}, {5, 2, 0.6f}, {3, 2, 0.7f}, {0, 1, 0.9f}}},
        {"query reused", duplicateQuery, Op::UNIQUE, 0, {{3, 2, 0.1f}}},
        {"empty one-to-one", {}, Op::UNIQUE, 0, {}},
        {"empty per train", {}, Op::UNIQUE_TRAIN, 0, {}},
        {"empty per query", {}, Op::UNIQUE_QUERY, 0, {}},
        {"empty limit", {}, Op::LIMIT_TRAIN, 3, {}},
        {"empty sorted", {}, Op::SORTED, 0, {}},
    };
    // One matcher for all cases: state left by an earlier pass must not leak
    // into the next one.
    auto matcher = UniqueMatcher::create();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        matcher->clear();
        for (const auto &m : c.in) matcher->add(cv::DMatch(m.query, m.train, m.distance));
        EXPECT_EQ(describe(c.out), describe(run(*matcher, c.op, c.n)));
    }
}

TEST(UniqueMatcher, SecondFilterWorksOnFirstResult) {
    auto matcher = UniqueMatcher::create();
    for (const auto &m : std::vector<M>{{0, 0, 0.5f}, {1, 0, 0.3f}, {1, 1, 0.4f}, {2, 1, 0.35f}}) {
        matcher->add(cv::DMatch(m.query, m.train, m.distance));
    }
    EXPECT_EQ(describe(std::vector<M>{{1, 0, 0.3f}, {2, 1, 0.35f}}), describe(matcher->uniqueTrainMatches()));
    EXPECT_EQ(describe(std::vector<M>{{1, 0, 0.3f}, {2, 1, 0.35f}}), describe(matcher->uniqueMatches()));
    // Sorting alone would return all four candidates had they been kept. Getting two back shows
    // that the first filter removed the others for good, not just from its own result.
    EXPECT_EQ(describe(std::vector<M>{{1, 0, 0.3f}, {2, 1, 0.35f}}), describe(matcher->sortedMatches()));
}

TEST(UniqueMatcher, ManyCandidatesStableAndNanLast) {
    // More candidates than an insertion-sort cut-off, with many equal
    // distances and some NaN scores: the order must stay stable and
    // well-defined.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    auto matcher = UniqueMatcher::create();
    std::vector<cv::DMatch> expectedFinite[3];
    std::vector<int> nanQueries;
    for (int i = 0; i < 200; ++i) {
        // Hits i = 3, 20, ... 190, which makes 12 NaN scores among the 200 candidates.
        const bool isNan = i % 17 == 3;
        // Gives 0, 1 or 2, the same as i % 3, so the distance doubles as the index into
        // expectedFinite. Reading the three groups in turn yields the expected stable order.
        const float d = isNan ? nan : static_cast<float>((i * 7) % 3);
        // Query and train indices never repeat, so no candidate can block another in the
        // one-to-one filter at the end.
        matcher->add(cv::DMatch(i, 1000 + i, d));
        if (isNan) {
            nanQueries.push_back(i);
        } else {
            expectedFinite[static_cast<int>(d)].emplace_back(i, 1000 + i, d);
        }
    }
    const auto &sorted = matcher->sortedMatches();
    // Must stop the test on a wrong size, because the loops below index sorted without a bounds
    // check.
    ASSERT_EQ(200u, sorted.size());
    std::size_t k = 0;
    for (const auto &group : expectedFinite) {
        for (const auto &m : group) {
            ASSERT_EQ(m.queryIdx, sorted[k].queryIdx) << k;
            ++k;
        }
    }
    // NaN scores come after all finite ones and keep their insertion order among themselves.
    for (int q : nanQueries) {
        ASSERT_EQ(q, sorted[k].queryIdx) << k;
        ++k;
    }
    // Nothing conflicts, so all 200 stay: a NaN distance is sorted last but not filtered out.
    EXPECT_EQ(200u, matcher->uniqueMatches().size());
}

} // namespace
