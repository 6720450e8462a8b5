// The SLAM side's response to the VIO side: the new shared keyframes, the
// part of the SLAM map the VIO side takes over, and by setting a dense prior
// on the shared keyframes or fixed anchor keyframes around them.

#include "odometry/factor_graph/slam_response_computer.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/map_optimizer.hpp"
#include "slam/map/map_search.hpp"
#include "slam/map/map_slice.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace aft {
namespace {

// The own problem with optimiser type 0: every marginal comes from it.
constexpr int kOwnProblemKind = 2;

// The id of the keyframe `positions` before the newest (0: the newest), or
// the oldest when the map holds fewer; -1 for an empty map.
std::int32_t keyFrameBeforeNewest(const slam::Map &map, std::size_t positions) {
    std::int32_t id = -1;
    std::size_t i = 0;
    for (const auto &entry : map.keyFramesNewestFirst()) {
        id = entry.first;
        if (i++ == positions) break;
    }
    return id;
}

class SlamResponseComputerImpl : public SlamResponseComputer {
public:
    explicit SlamResponseComputerImpl(const odometry::Parameters &parameters)
        : parameters(parameters), optimizer(slam::makeMapOptimizer(parameters, kOwnProblemKind)),
          builder(slam::makeMapSliceBuilder()), search(slam::MapSearch::create()) {}

    void computeResponse(
        slam::Map &map, const std::unordered_set<slam::VariableId> &shared, SlamResponseFields response) override {
        const odometry::ParametersSlam &slam = parameters.slam;
        response.hasPrior = false;
        selectNewSharedVariables(map, shared, response.sharedVariables);
        // Every mode below starts from the newest selected keyframe; without
        // one there is nothing the VIO side could take over.
        if (response.sharedVariables.empty()) {
            response.failed = true;
            return;
        }
        if (!response.map) response.map = slam::Map::create();
        slice.clear();
        if (slam.useFullMarginalization) {
            response.hasPrior = true;
            if (!computeSharedPrior(map, response.sharedVariables, response.prior)) response.failed = true;
            slice.clear();
            slice.variables.assign(1, response.sharedVariables[0]);
            slice.fixed.insert(response.sharedVariables[0]);
        } else if (slam.windowedVioMapCulling) {
            addFixedKeyFrames(map, response.sharedVariables);
        } else {
            slice.variables = response.sharedVariables;
            for (const slam::VariableId &variable : response.sharedVariables) slice.fixed.insert(variable);
        }
        slam::MapSlice::copyBetweenMaps(slice, map, *response.map);
    }

private:
    // The newest keyframe and the recent covisible keyframes the VIO side
    // shares, newest first, at most sharedKeyFrameLimit of them.
    void selectNewSharedVariables(
        const slam::Map &map, const std::unordered_set<slam::VariableId> &shared, std::vector<slam::VariableId> &out) {
        out.clear();
        if (shared.empty() || map.keyFrameCount() == 0) return;
        const std::int32_t newest = map.keyFramesNewestFirst().begin()->first;
        const std::int32_t oldestRecent = keyFrameBeforeNewest(map, parameters.slam.localBundleAdjustmentKeyframes);
        out.push_back(slam::VariableId::keyFrame(newest));
        bool sharedBeyondRecent = false;
        search->forEachCovisibleKeyFrame(
            map, newest,
            [&](std::int32_t id) {
                const slam::VariableId variable = slam::VariableId::keyFrame(id);
                if (shared.count(variable) == 0) return;
                if (id >= oldestRecent) {
                    out.push_back(variable);
                } else {
                    sharedBeyondRecent = true;
                }
            },
            parameters.slam.sharedKeyframeMinMapPoints);
        std::sort(out.begin(), out.end(), [](const slam::VariableId &a, const slam::VariableId &b) { return a.id > b.id; });
        const std::size_t limit = sharedKeyFrameLimit(parameters);
        if (out.size() > limit) out.resize(limit);
        if (out.size() == 1 && sharedBeyondRecent) warnPriorOnNewestAlone();
    }

    // Taking over a dense prior on the newest keyframe alone, the odometry
    // drops every older keyframe of its window, which leaves it too short to
    // track with. It comes to that at every response when the keyframes the
    // odometry shares (one per exchange, keyframeCandidateInterval frames
    // apart) lie beyond the recent window. Said once.
    void warnPriorOnNewestAlone() {
        if (!parameters.slam.useFullMarginalization || warnedPriorOnNewestAlone) return;
        warnedPriorOnNewestAlone = true;
        util::warnf("useFullMarginalization: the older shared keyframes lie beyond the newest %u "
                    "(localBundleAdjustmentKeyframes), so the SLAM side's prior covers the newest alone and the "
                    "odometry window loses every older keyframe at each response; localBundleAdjustmentKeyframes "
                    "needs to be at least keyframeCandidateInterval (%u)",
            static_cast<unsigned>(parameters.slam.localBundleAdjustmentKeyframes),
            static_cast<unsigned>(parameters.slam.keyframeCandidateInterval));
    }

    // Marginalises the recent window onto the shared keyframes.
    bool computeSharedPrior(slam::Map &map, const std::vector<slam::VariableId> &variables, slam::DensePriorRecord &prior) {
        builder->reset(map);
        builder->addAllCameras(true);
        for (const slam::VariableId &variable : variables) builder->addKeyFrameOnce(variable.id);
        // The n newest keyframes join, and the map points of the n + 1 newest.
        unsigned n = parameters.slam.localBundleAdjustmentKeyframes;
        for (const auto &entry : map.keyFramesNewestFirst()) {
            builder->addKeyFrameMapPoints(entry.first);
            if (n == 0) break;
            builder->addKeyFrameOnce(entry.first);
            --n;
        }
        builder->build(slice);
        keptWords.clear();
        for (const slam::VariableId &variable : variables) keptWords.push_back(variable.packed());
        prior = slam::DensePriorRecord();
        return optimizer->marginalize(map, slice, keptWords, parameters.slam.marginalizationRegularization, prior)
            && prior.toSquareRootForm();
    }

    // The shared keyframes fixed, with older covisible keyframes as fixed
    // anchors, alternately the nearest to the newest shared one and the one
    // farthest from all chosen so far.
    void addFixedKeyFrames(slam::Map &map, const std::vector<slam::VariableId> &variables) {
        builder->reset(map);
        selected.clear();
        for (const slam::VariableId &variable : variables) {
            builder->addFixedKeyFrame(variable.id);
            selected.push_back(variable.id);
            builder->addKeyFrameMapPoints(variable.id);
        }
        const std::int32_t last = selected.back();
        const std::size_t window = std::max<std::size_t>(
            parameters.slam.localBundleAdjustmentKeyframes, parameters.slam.keyframeCandidateInterval);
        const std::int32_t oldestRecent = keyFrameBeforeNewest(map, window);
        candidates.clear();
        search->forEachCovisibleKeyFrame(
            map, last, [&](std::int32_t id) { if (id < oldestRecent) candidates.insert(id); }, 1);

        const Eigen::Vector3d lastPosition = map.keyFrame(last, true).pose.translation();
        const auto squared = [&](std::int32_t a, const Eigen::Vector3d &p) {
            return static_cast<float>((map.keyFrame(a, true).pose.translation() - p).squaredNorm());
        };
        for (long long i = static_cast<long long>(variables.size());
             i < parameters.odometry.cameraTrailLength && !candidates.empty(); ++i) {
            std::int32_t best = *candidates.begin();
            float bestScore = 0;
            bool first = true;
            for (std::int32_t candidate : candidates) {
                float score;
                if (i % 2 == 1) {
                    score = squared(candidate, lastPosition);
                } else {
                    score = std::numeric_limits<float>::infinity();
                    for (std::int32_t s : selected) {
                        score = std::min(score, squared(candidate, map.keyFrame(s, true).pose.translation()));
                    }
                }
                const bool better = i % 2 == 1 ? score < bestScore : score > bestScore;
                if (first || better) {
                    best = candidate;
                    bestScore = score;
                    first = false;
                }
            }
            builder->addFixedKeyFrame(best);
            candidates.erase(best);
            selected.push_back(best);
        }
        builder->pruneMapPoints(2);
        builder->build(slice);
    }

    const odometry::Parameters parameters;
    std::unique_ptr<slam::MapOptimizer> optimizer;
    slam::MapSliceBuilderPtr builder;
    slam::MapSlice slice;
    std::unique_ptr<slam::MapSearch> search;
    std::set<std::int32_t> candidates;
    std::vector<std::int32_t> selected;
    std::vector<std::uint64_t> keptWords;
    bool warnedPriorOnNewestAlone = false;
};

} // namespace

std::size_t sharedKeyFrameLimit(const odometry::Parameters &parameters) {
    // Signed: a trail shorter than the offset would wrap to ~4e9 unsigned.
    const long long limit = static_cast<long long>(parameters.odometry.cameraTrailLength)
        - static_cast<long long>(parameters.slam.keyframeCandidateInterval) - 1;
    return static_cast<std::size_t>(std::max(0LL, limit));
}

std::unique_ptr<SlamResponseComputer> makeSlamResponseComputer(const odometry::Parameters &parameters) {
    return std::make_unique<SlamResponseComputerImpl>(parameters);
}

} // namespace aft
} // namespace kelvaro
