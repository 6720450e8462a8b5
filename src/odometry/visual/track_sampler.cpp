/*
 * Decides which tracks are tried for visual updates and in what order, by a uniform shuffle or by
 * weighted random draws without replacement. beginDraw fills a pool from the caller's score
 * function, and drawNext then takes one entry at a time with the sampler's own seeded engine.
 * computeVisualUpdateTrackOrder instead fills the same pool from its own scoring and empties it in
 * one call, with the engine it is given. Since the pool is shared, a scored ordering ends a
 * running series of draws, and beginDraw has to be called again before the next drawNext.
 */
#include "odometry/visual/track_sampler.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "odometry/ekf/ekf.hpp"
#include "odometry/visual/track_store.hpp"
#include "parameters/parameters.hpp"
#include "tracker/track.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace odometry {
namespace {

constexpr int UNKNOWN_SCORE_METHOD = 81;
// The total is reduced by subtraction after each draw, so a tiny remainder is treated as rounding
// and not as weight left to draw.
constexpr double MIN_TOTAL_WEIGHT = 1e-6;
// Bounds of the depth factor that divides a track's weight.
constexpr float MIN_DEPTH_FACTOR = 0.1f;
constexpr float MAX_DEPTH_FACTOR = 20.0f;

// 0 shuffles uniformly, 1 weighs by pixel path, 2 by camera baseline, and 3 uses just the common
// factors.
bool validScoring(int method) { return method >= 0 && method <= 3; }

class TrackSamplerImpl : public TrackSampler {
public:
    // Weight i belongs to entry i of the list being drawn from, so the two must be reordered
    // together. The total covers only the entries still in the pool.
    struct WeightedPool {
        double total = 0.0;
        std::vector<double> weights;
        std::size_t remaining = 0; // entries 0 .. remaining - 1 are still in the pool
        std::vector<double> distances;
    };

    // The parameters are kept by pointer and must outlive the sampler. The fixed seed makes the
    // drawNext sequence repeatable.
    explicit TrackSamplerImpl(const Parameters &parameters) :
        parameters(&parameters),
        engine(static_cast<std::mt19937::result_type>(parameters.odometry.randomGeneratorSeed))
    {
        if (!validScoring(parameters.odometry.trackScoringMethod)) util::throwError("invalid scoring method");
    }

    void beginDraw(const ScoreFunction &score, const EKF &ekf, const std::vector<tracker::Feature> &tracks,
        const std::vector<std::size_t> &candidates) override
    {
        // Must come before the scoring loop, because the score function is handed these distances.
        buildDistances(ekf);
        pool.weights.clear();
        pool.total = 0.0;
        for (std::size_t candidate : candidates) {
            const double weight = score(tracks.at(candidate), pool.distances);
            pool.weights.push_back(weight);
            pool.total += weight;
        }
        pool.remaining = candidates.size();
        // Drawing reorders its list, so it works on a copy and the caller's candidates stay as
        // they were.
        candidateCopy = candidates;
    }

    bool drawNext(std::size_t &out) override {
        // The negated comparison also ends the series when a NaN score has spoilt the total.
        if (pool.remaining == 0 || !(pool.total > MIN_TOTAL_WEIGHT)) return false;
        return draw(candidateCopy, engine, out);
    }

    void computeVisualUpdateTrackOrder(
        const EKF &ekf,
        const TrackStore &store,
        const std::vector<tracker::Feature> &tracks,
        const std::unordered_map<int, int> &trackToMapPoint,
        const std::map<int, int> &slotMap,
        const std::optional<double> &referenceDistance,
        std::mt19937 &orderEngine,
        std::vector<std::size_t> &order) override
    {
        const int scoring = parameters->odometry.trackScoringMethod;
        if (scoring == 0) {
            for (std::size_t i = order.size(); i-- > 1;) {
                const std::size_t j = orderEngine() % (i + 1);
                std::swap(order[i], order[j]);
            }
        } else {
            // Only the baseline method reads the distances, and one build serves all tracks.
            if (scoring == 2) buildDistances(ekf);
            pool.weights.clear();
            pool.total = 0.0;
            for (std::size_t index : order) {
                const double weight = scoreTrack(store, tracks.at(index), trackToMapPoint, referenceDistance);
                pool.weights.push_back(weight);
                pool.total += weight;
            }
            pool.remaining = order.size();
            drawn.clear();
            std::size_t next = 0;
            while (pool.remaining > 0 && pool.total > MIN_TOTAL_WEIGHT) {
                if (!draw(order, orderEngine, next)) break;
                drawn.push_back(next);
            }
            // Tracks that were not drawn, such as those with weight zero, drop out here, so the
            // order can come back shorter. The old list's storage is reused on the next call.
            std::swap(order, drawn);
        }
        // Tracks of the feature slots first, keeping their relative order.
        std::size_t write = 0;
        // Only the slot tracks keep their relative order. With S in a slot, a, b, S becomes S, b,
        // a.
        for (std::size_t read = 0; read < order.size(); ++read) {
            if (slotMap.count(tracks.at(order[read]).id)) std::swap(order[read], order[write++]);
        }
    }

private:
    // Entry k + 1: square root of the distance of trail pose k from the current position.
    void buildDistances(const EKF &ekf) {
        auto &distances = pool.distances;
        distances.assign(1, 0.0);
        const Eigen::Vector3d current = ekf.trailPosition(-1);
        for (int k = 0; k < ekf.poseTrailSize(); ++k) {
            distances.push_back(std::sqrt((ekf.trailPosition(k) - current).norm()));
        }
    }

    // One draw by weight from the pool. A draw that lands on a zero weight
    // (only rounding leaves the total positive then) takes nothing, and the
    // caller stops drawing.
    bool draw(std::vector<std::size_t> &entries, std::mt19937 &random, std::size_t &out) {
        if (!(pool.total > 0)) return false;
        // With weights 1, 3, 2 and a random value of 0.5 the target is 3. The running sums are 1
        // and 4, so entry 1 is taken, leaving weights 1, 2 and a total of 3.
        const double target = uniformRandom01(random) * pool.total;
        std::size_t chosen = 0;
        double sum = 0.0;
        for (std::size_t i = 0; i < pool.remaining; ++i) {
            sum += pool.weights[i];
            if (sum > target) {
                chosen = i;
                break;
            }
        }
        const double weight = pool.weights[chosen];
        if (!(weight > 0)) return false;
        pool.total -= weight;
        out = entries.at(chosen);
        const std::size_t last = pool.remaining - 1;
        // The taken entry moves behind the shrinking end of the pool, which removes it without
        // shifting the others.
        std::swap(entries.at(chosen), entries.at(last));
        std::swap(pool.weights[chosen], pool.weights[last]);
        --pool.remaining;
        return true;
    }

    // Multiplies the factors common to methods 1 to 3 with the method's own measure. A result of
    // zero keeps the track from being drawn.
    float scoreTrack(const TrackStore &store, const tracker::Feature &track,
        const std::unordered_map<int, int> &trackToMapPoint, const std::optional<double> &referenceDistance) const
    {
        const auto &o = parameters->odometry;
        const auto &t = parameters->tracker;
        const int mapMode = parameters->slam.vioMapPointMode;
        float w = 1.0f;
        if (mapMode == 3 || mapMode == 4) w = trackToMapPoint.count(track.id) ? 10.0f : 1.0f;
        const float monoFactor = o.limitStereoDepth ? 1.0f : t.monoTrackScoreFactor;
        if (!t.useSeparateStereoObservations && tracker::isTracked(track.status[0])
            && !tracker::isTracked(track.status[1])) {
            w *= monoFactor;
        }
        if (t.useDistanceTrackScoring) {
            // Nearer tracks see more parallax; a track without depth is neutral.
            const float depth = store.depthOfTrack(track.id);
            // Depth 0.05 is raised to 0.1 and multiplies the weight by 10; depth 50 is cut to 20
            // and divides it by 20.
            const float factor = depth > 0 ? std::min(std::max(depth, MIN_DEPTH_FACTOR), MAX_DEPTH_FACTOR) : 1.0f;
            w /= factor;
        }
        switch (o.trackScoringMethod) {
        case 1: return computeTrackScore(store, track.id, monoFactor, o.observationSelection) * w;
        case 2: {
            // Frame 0 is the newest and matches the leading zero distance, so a track seen only
            // there weighs nothing.
            const double base = pool.distances.at(store.oldestFrameIndex(track.id));
            // The stored values are square roots, so squaring gives the distance back. With a
            // ratio of 0.1 and a reference distance of 5, tracks whose baseline is below 0.5 are
            // excluded.
            if (o.minBaselineRatio > 0 && referenceDistance && *referenceDistance >= o.minBaselineReference
                && base * base < o.minBaselineRatio * *referenceDistance) {
                return 0.0f;
            }
            return static_cast<float>(w * base);
        }
        case 3: return w;
        default: util::throwError("invalid scoring method");
        }
    }

    const Parameters *parameters;
    std::mt19937 engine;
    WeightedPool pool;
    std::vector<std::size_t> drawn;
    std::vector<std::size_t> candidateCopy;
};

} // namespace

TrackSampler::~TrackSampler() = default;

std::unique_ptr<TrackSampler> TrackSampler::build(const Parameters &parameters) {
    return std::make_unique<TrackSamplerImpl>(parameters);
}

// Weighted L1 length of the track's pixel path through the trail, newest to
// oldest, over the observations the method counts.
float computeTrackScore(const TrackStore &store, int trackId, float monoFactor, int method) {
    if (method < 0 || method > 2) KELVARO_FAIL(UNKNOWN_SCORE_METHOD);
    const bool separate = store.parameters().tracker.useSeparateStereoObservations;
    // For methods other than 0 this lies past the last index, so no frame counts as the oldest.
    const std::size_t oldest = method == 0 ? store.oldestObservationIndex(trackId) : store.trailSize();
    const TrackObservation *previous = nullptr;
    float score = 0.0f;
    int count = 0;
    for (std::size_t i = 0; i < store.trailSize(); ++i) {
        const auto &tracks = store.frame(i).tracks;
        const auto it = tracks.find(trackId);
        if (it == tracks.end()) continue;
        const TrackObservation &observation = it->second;
        float factor = 1.0f;
        // A used observation is neither counted nor scored, but the next step is still measured
        // from it. Method 1 counts it anyway, and method 0 does so for the oldest one unless
        // stereo observations are separate.
        if (observation.used && method != 1) {
            if (!(method == 0 && i == oldest && !separate)) {
                previous = &observation;
                continue;
            }
        } else if (separate && ((observation.firstCamera >= 0) != (observation.secondCamera >= 0))) {
            factor = monoFactor;
        }
        ++count;
        // Pixels of different cameras can't be compared, so a change of first camera adds no
        // length. A move from (100, 50) to (103, 46) adds 7 before the factor.
        if (previous && previous->firstCamera >= 0 && previous->firstCamera == observation.firstCamera) {
            const Eigen::Vector2d step = observation.cameras[0].pixel - previous->cameras[0].pixel;
            score += factor * static_cast<float>(std::abs(step.x()) + std::abs(step.y()));
        }
        previous = &observation;
    }
    // This method ignores the path length: five counted observations at a fraction of 0.5 give
    // 2.5, rounded to 3.
    if (method == 2) {
        return static_cast<float>(std::round(store.parameters().odometry.observationSubsetFraction * count));
    }
    return score;
}

} // namespace odometry
} // namespace kelvaro
