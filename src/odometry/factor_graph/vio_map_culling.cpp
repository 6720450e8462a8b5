// The VIO window's culling rule and the keyframe remover it uses.

#include "odometry/factor_graph/vio_map_culling.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "odometry/factor_graph/first_estimate_marginalizer.hpp"
#include "odometry/factor_graph/map_culling_helpers.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace aft {
namespace mapCullingHelpers {
namespace {

class KeyFrameRemoverImpl : public KeyFrameRemover {
public:
    KeyFrameRemoverImpl(bool mode, const odometry::Parameters &parameters) {
        const bool visualOnly = parameters.slam.slamIgnoreImu;
        if (mode && parameters.slam.useFullMarginalization) fullMarginalizer = makeFullMarginalizer(parameters);
        if (!visualOnly) factorMerger = makeFactorMerger(parameters);
        if (mode && !visualOnly) simpleMarginalizer = makeSimpleMarginalizer(parameters);
    }

    bool cullKeyFrame(slam::Map &map, const slam::KeyFrame &kf, int newerId, int anchorId) override {
        const std::int32_t id = static_cast<std::int32_t>(kf.id);
        if (newerId == -1) {
            map.removeKeyFrame(id, false);
            return true;
        }
        if (fullMarginalizer && anchorId != -1 && anchorId >= id) {
            return fullMarginalizer->removeKeyFrame(map, kf, newerId, anchorId);
        }
        if (kf.previous != nullptr) {
            if (factorMerger) return factorMerger->removeKeyFrame(map, kf, newerId);
            map.removeKeyFrame(id, false);
            return true;
        }
        if (simpleMarginalizer) return simpleMarginalizer->removeKeyFrame(map, kf, newerId);
        map.removeKeyFrame(id, false);
        // The new oldest keyframe anchors the window where the optimiser left it.
        slam::KeyFrame &oldest = map.keyFrames().begin()->second;
        oldest.vioPose = oldest.pose;
        return true;
    }

    void responseApplied(slam::Map &map) override {
        if (fullMarginalizer) fullMarginalizer->resetFejMap(map);
    }

private:
    std::unique_ptr<FullMarginalizer> fullMarginalizer;
    std::unique_ptr<FactorMerger> factorMerger;
    std::unique_ptr<SimpleMarginalizer> simpleMarginalizer;
};

} // namespace

std::unique_ptr<KeyFrameRemover> makeKeyFrameRemover(bool mode, const odometry::Parameters &parameters) {
    return std::make_unique<KeyFrameRemoverImpl>(mode, parameters);
}

} // namespace mapCullingHelpers

namespace {

// Candidate positions of the thinning rule.
constexpr int kThinningDepth = 4;

class VioMapCullingImpl : public VioMapCulling {
public:
    VioMapCullingImpl(const odometry::Parameters &parameters, const std::unordered_set<slam::VariableId> *shared)
        : parameters(parameters), shared(shared),
          remover(mapCullingHelpers::makeKeyFrameRemover(shared == nullptr
                  || parameters.slam.useFullMarginalization || !parameters.slam.localBundleAdjustmentEnabled,
              parameters)) {}

    bool cull(slam::Map &map) override {
        // The newest keyframe always stays: it is what the output reports.
        const int window = std::max(1, parameters.odometry.cameraTrailLength);
        const int count = parameters.slam.windowedVioMapCulling && shared != nullptr
            ? detachedKeyFrameCount(map)
            : static_cast<int>(map.keyFrameCount());
        if (count <= window) return true;
        return removeAt(map, chooseIndex(map, count, window));
    }

    void responseApplied(slam::Map &map) override { remover->responseApplied(map); }

private:
    bool isShared(std::int32_t id) const {
        return shared != nullptr && shared->count(slam::VariableId::keyFrame(id)) != 0;
    }

    // Keyframes the SLAM side placed in the window stand apart from the IMU
    // chain: the window's size counts the chain only. A keyframe left just
    // before such a break that the SLAM side no longer holds goes at once.
    int detachedKeyFrameCount(slam::Map &map) {
        scratchIds.clear();
        int total = 0, gaps = 0;
        const slam::KeyFrame *before = nullptr;
        for (const auto &entry : map.keyFrames()) {
            ++total;
            if (before != nullptr && entry.second.previous != before) {
                ++gaps;
                const std::int32_t id = static_cast<std::int32_t>(before->id);
                if (!isShared(id)) scratchIds.push_back(id);
            }
            before = &entry.second;
        }
        for (const std::int32_t id : scratchIds) {
            // One that still leads an IMU link further on is part of the
            // chain: removing it plainly would cut that link's keyframe
            // loose. It leaves through the thinning rule instead.
            if (!hasChainSuccessor(map, id)) map.removeKeyFrame(id, false);
        }
        return total - gaps;
    }

    static bool hasChainSuccessor(const slam::Map &map, std::int32_t id) {
        const slam::KeyFrame *keyFrame = map.findKeyFrame(id, false);
        for (const auto &entry : map.keyFrames()) {
            if (entry.second.previous == keyFrame) return true;
        }
        const slam::KeyFrame *pending = map.pendingKeyFrame();
        return pending != nullptr && pending->previous == keyFrame;
    }

    const slam::KeyFrame *atIndex(const slam::Map &map, int index) const {
        int i = 0;
        for (const auto &entry : map.keyFramesNewestFirst()) {
            if (i++ == index) return &entry.second;
        }
        return nullptr;
    }

    int chooseIndex(const slam::Map &map, int count, int window) {
        const slam::KeyFrame *secondNewest = atIndex(map, 1);
        if (secondNewest != nullptr && !isShared(static_cast<std::int32_t>(secondNewest->id))
            && findCloseOlderKeyFrame(map, *secondNewest, parameters.slam.vioMapRedundantKeyframeDistance,
                   parameters.slam.keyframeViewAngle, 0) != nullptr) {
            return 1;
        }
        const int c = ++removalCounter;
        int index = count - 1;
        for (int j = 0; j < kThinningDepth; ++j) {
            if ((c >> j) & 1) {
                index = count - 1 - kThinningDepth + j;
                break;
            }
        }
        // Windows shorter than the thinning depth thin what they have.
        index = std::min(std::max(index, 1), count - 1);
        const slam::KeyFrame *candidate = atIndex(map, index);
        if (candidate != nullptr && isShared(static_cast<std::int32_t>(candidate->id))) {
            index = count - 1;
            for (int i = window; i >= 1; --i) {
                const slam::KeyFrame *k = atIndex(map, i);
                if (k != nullptr && !isShared(static_cast<std::int32_t>(k->id))) {
                    index = i;
                    break;
                }
            }
        }
        return index;
    }

    bool removeAt(slam::Map &map, int index) {
        const slam::KeyFrame *kf = atIndex(map, index);
        if (kf == nullptr) return true;
        const slam::KeyFrame *newer = index > 0 ? atIndex(map, index - 1) : nullptr;
        const int newerId = newer != nullptr ? static_cast<int>(newer->id) : -1;
        int anchorId = -1;
        if (shared != nullptr) {
            for (const auto &entry : map.keyFramesNewestFirst()) {
                if (isShared(entry.first)) {
                    anchorId = entry.first;
                    break;
                }
            }
        } else {
            const int depth = static_cast<int>(parameters.slam.keyframeCandidateInterval);
            const slam::KeyFrame *anchor = depth >= 1 ? atIndex(map, depth - 1) : nullptr;
            if (anchor != nullptr) anchorId = static_cast<int>(anchor->id);
        }
        return remover->cullKeyFrame(map, *kf, newerId, anchorId);
    }

    const odometry::Parameters &parameters;
    const std::unordered_set<slam::VariableId> *shared;
    std::unique_ptr<mapCullingHelpers::KeyFrameRemover> remover;
    int removalCounter = 0;
    std::vector<std::int32_t> scratchIds;
};

} // namespace

std::unique_ptr<VioMapCulling> makeVioMapCulling(
    const odometry::Parameters &parameters, const std::unordered_set<slam::VariableId> *sharedVariables) {
    return std::make_unique<VioMapCullingImpl>(parameters, sharedVariables);
}

const slam::KeyFrame *findCloseOlderKeyFrame(
    const slam::Map &map, const slam::KeyFrame &k, float distance, float angleDegrees, std::int32_t lowestId) {
    const std::int32_t id = static_cast<std::int32_t>(k.id);
    if (!map.loopClosuresFrom(id).empty()) return nullptr;
    const auto hasAbsolutePrior = [&](std::int32_t keyFrameId) {
        for (const slam::KeyFramePrior &prior : map.priors(keyFrameId)) {
            if (prior.kind == slam::KeyFramePrior::Kind::AbsolutePose) return true;
        }
        return false;
    };
    // A keyframe that starts the absolute poses carries what its neighbours do not.
    if (hasAbsolutePrior(id) && k.previous != nullptr && !hasAbsolutePrior(static_cast<std::int32_t>(k.previous->id))) {
        return nullptr;
    }
    const double minCosine = static_cast<double>(static_cast<float>(std::cos(angleDegrees * M_PI / 180.0)));
    const double maxSquared = static_cast<double>(distance * distance);
    const Eigen::Vector3d axis = k.pose.rotationMatrix().col(2);
    for (const auto &entry : map.keyFramesNewestFirst()) {
        if (entry.first >= id) continue;
        if (entry.first < lowestId) break;
        const slam::KeyFrame &other = entry.second;
        if (axis.dot(other.pose.rotationMatrix().col(2)) >= minCosine
            && (other.pose.translation() - k.pose.translation()).squaredNorm() < maxSquared) {
            return &other;
        }
    }
    return nullptr;
}

} // namespace aft
} // namespace kelvaro
