// First-estimate marginalisation of the factor-graph window. Every removal
// is prepared in a working copy of the first-estimate map and changes the
// live map only once the marginal is known to be sound, so a failure leaves
// both maps as they were.

#include "odometry/factor_graph/first_estimate_marginalizer.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/map_optimizer.hpp"
#include "slam/map/map_search.hpp"
#include "slam/map/map_slice.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace aft {
namespace mapCullingHelpers {
namespace {

// The own problem with optimiser type 0: every marginal comes from it.
constexpr int kOwnProblemKind = 2;

void copyCameras(const slam::Map &from, slam::Map &to) {
    for (const auto &entry : from.cameras()) slam::Camera::copyTo(entry.second, to.addCamera(entry.first));
}

// A keyframe enters the first-estimate map without its chain; its state is
// frozen there from now on.
void copyKeyFrameAlone(const slam::Map &from, std::int32_t id, slam::Map &to) {
    slam::KeyFrame &copy = to.addKeyFrame(id);
    slam::copyKeyFrameRecord(from.keyFrame(id, false), copy);
    copy.previous = nullptr;
    if (from.hasVelocityAndBiases(id)) to.addVelocityAndBiases(id) = from.velocityAndBiases(id);
}

void copyWholeMap(const slam::Map &from, slam::Map &to) {
    slam::MapSlice everything;
    everything.addWholeMap(from, nullptr);
    slam::MapSlice::copyBetweenMaps(everything, from, to);
    if (from.hasDensePrior()) to.setDensePrior(from.densePrior(), from.densePriorVariables());
}

class FullMarginalizerImpl : public FullMarginalizer {
public:
    explicit FullMarginalizerImpl(const odometry::Parameters &parameters)
        : regularization(parameters.slam.marginalizationRegularization),
          optimizer(slam::makeMapOptimizer(parameters, kOwnProblemKind)), fej(slam::Map::create()),
          working(slam::Map::create()), rebuilt(slam::Map::create()), search(slam::MapSearch::create()),
          builder(slam::makeMapSliceBuilder()) {}

    bool removeKeyFrame(slam::Map &map, const slam::KeyFrame &keyFrame, int nextKeyFrameId, int lastAdjacentId) override {
        const std::int32_t k = static_cast<std::int32_t>(keyFrame.id);
        copyWholeMap(*fej, *working);
        movedLinks.clear();
        moveAdjacentToFejMap(map, keyFrame, nextKeyFrameId, lastAdjacentId);
        if (!marginalizeInFejMap(map, k)) return false;

        // The marginal is sound: now the live map follows.
        for (const auto &link : movedLinks) map.removeLink(link.first, link.second);
        map.removeObservationsOf(k);
        map.clearDensePrior();
        map.setDensePrior(rebuilt->densePrior(), rebuilt->densePriorVariables());
        map.removeKeyFrame(k, false);
        std::swap(fej, rebuilt);
        return true;
    }

    void resetFejMap(slam::Map &map) override {
        fej->clear();
        if (!map.hasDensePrior()) return;
        copyCameras(map, *fej);
        std::int32_t newest = -1;
        for (const slam::VariableId &variable : map.densePriorVariables()) {
            copyKeyFrameAlone(map, variable.id, *fej);
            newest = std::max(newest, variable.id);
        }
        fej->setDensePrior(map.densePrior(), map.densePriorVariables());
        ids.clear();
        for (const auto &entry : map.keyFrames()) {
            if (entry.first > newest) break;
            if (fej->findKeyFrame(entry.first, false) == nullptr) ids.insert(entry.first);
            const slam::KeyFrame *previous = entry.second.previous;
            if (previous != nullptr) map.removeLink(static_cast<std::int32_t>(previous->id), entry.first);
        }
        for (std::int32_t id : ids) map.removeKeyFrame(id, false);
    }

    const slam::Map &fejMap() const override { return *fej; }

private:
    // Into the working copy: K, its linked neighbours and the covisible
    // keyframes up to lastAdjacentId, their links and K's map points. The
    // live map is only read; the links to take out of it are listed.
    void moveAdjacentToFejMap(const slam::Map &map, const slam::KeyFrame &keyFrame, int next, int lastAdjacentId) {
        const std::int32_t k = static_cast<std::int32_t>(keyFrame.id);
        if (working->keyFrameCount() == 0) copyCameras(map, *working);
        ids.clear();
        ids.insert(k);
        if (keyFrame.previous != nullptr && map.hasLink(static_cast<std::int32_t>(keyFrame.previous->id), k)) {
            ids.insert(static_cast<std::int32_t>(keyFrame.previous->id));
        }
        if (next != -1 && lastAdjacentId >= next && map.hasLink(k, next)) ids.insert(next);
        search->forEachCovisibleKeyFrame(
            map, k, [&](std::int32_t id) { if (id <= lastAdjacentId) ids.insert(id); }, 1);
        for (auto it = ids.begin(); it != ids.end();) {
            it = working->findKeyFrame(*it, false) != nullptr ? ids.erase(it) : std::next(it);
        }

        for (const auto &entry : map.keyFrames()) {
            const std::int32_t x = entry.first;
            if (ids.count(x) != 0) copyKeyFrameAlone(map, x, *working);
            const slam::KeyFrame *previous = entry.second.previous;
            if (previous == nullptr) continue;
            const std::int32_t q = static_cast<std::int32_t>(previous->id);
            if ((ids.count(x) == 0 && ids.count(q) == 0) || !map.hasLink(q, x)) continue;
            if (working->findKeyFrame(q, false) == nullptr || working->findKeyFrame(x, false) == nullptr) continue;
            slam::copyKeyFrameLink(map.link(q, x), working->addLink(q, x));
            working->setPreviousKeyFrame(x, q);
            movedLinks.emplace_back(q, x);
        }

        for (std::int32_t m : map.observedMapPointIds(k)) {
            if (working->hasMapPoint(m)) continue;
            slam::copyMapPointPosition(map.mapPoint(m), working->addMapPoint(m));
            if (map.hasDescriptors(m)) map.copyDescriptorsTo(m, *working);
            for (std::int32_t observer : map.observers(m)) {
                if (working->findKeyFrame(observer, false) == nullptr) continue;
                slam::copyKeyFrameObservation(map.observation(observer, m), working->addObservation(observer, m));
            }
        }
    }

    // Marginalises k in the working copy into a prior over the copy's other
    // keyframes; on success `rebuilt` holds the next first-estimate map.
    bool marginalizeInFejMap(const slam::Map &map, std::int32_t k) {
        builder->reset(*working);
        builder->addAllCameras(true);
        kept.clear();
        for (const auto &entry : working->keyFrames()) {
            if (entry.first == k) continue;
            kept.push_back(slam::VariableId::keyFrame(entry.first));
            builder->addKeyFrame(entry.first);
        }
        builder->addKeyFrame(k);
        slam::MapSlice::Builder::Filter observed;
        observed.minObservers = 1;
        builder->addAllMapPoints(observed);
        builder->build(slice);
        keptWords.clear();
        for (const slam::VariableId &variable : kept) keptWords.push_back(variable.packed());
        prior = slam::DensePriorRecord();
        if (kept.empty() || !optimizer->marginalize(*working, slice, keptWords, regularization, prior)) {
            util::warn("unexpected permanent marginalization failure");
            return false;
        }
        if (!prior.toSquareRootForm()) {
            util::warn("unexpected permanent marginalization failure");
            return false;
        }
        rebuildFejMap(map, k);
        rebuilt->setDensePrior(prior, kept);
        rebuilt->removeKeyFrame(k, false);
        return true;
    }

    // Keyframes, cameras and the map points still observed once k has gone;
    // links and observations are now in the prior.
    void rebuildFejMap(const slam::Map &map, std::int32_t k) {
        rebuilt->clear();
        copyCameras(*working, *rebuilt);
        for (const auto &entry : working->keyFrames()) copyKeyFrameAlone(*working, entry.first, *rebuilt);
        for (const auto &entry : working->mapPoints()) {
            const std::int32_t m = entry.first;
            std::size_t liveObservers = 0;
            if (map.hasMapPoint(m)) {
                liveObservers = map.observerCount(m) - (map.hasObservation(k, m) ? 1 : 0);
            }
            if (liveObservers == 0 && working->observerCount(m) == 0) continue;
            slam::copyMapPointPosition(entry.second, rebuilt->addMapPoint(m));
            if (working->hasDescriptors(m)) working->copyDescriptorsTo(m, *rebuilt);
        }
    }

    const float regularization;
    std::unique_ptr<slam::MapOptimizer> optimizer;
    std::unique_ptr<slam::Map> fej;
    std::unique_ptr<slam::Map> working; // the first-estimate map as a removal changes it
    std::unique_ptr<slam::Map> rebuilt; // the next first-estimate map
    std::unique_ptr<slam::MapSearch> search;
    slam::MapSliceBuilderPtr builder;
    slam::MapSlice slice;
    std::unordered_set<std::int32_t> ids;
    std::vector<std::pair<std::int32_t, std::int32_t>> movedLinks;
    std::vector<slam::VariableId> kept;
    std::vector<std::uint64_t> keptWords;
    slam::DensePriorRecord prior;
};

} // namespace

std::unique_ptr<FullMarginalizer> makeFullMarginalizer(const odometry::Parameters &parameters) {
    return std::make_unique<FullMarginalizerImpl>(parameters);
}

} // namespace mapCullingHelpers
} // namespace aft
} // namespace kelvaro
