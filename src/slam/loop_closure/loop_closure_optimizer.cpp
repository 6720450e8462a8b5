// Loop-closure optimiser: chain collection, the scratch-map optimisation and
// its acceptance checks.

#include "slam/loop_closure/loop_closure_optimizer.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <Eigen/Eigenvalues>

#include "parameters/parameters.hpp"
#include "slam/map/deduplicator.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/map_optimizer.hpp"
#include "slam/map/map_slice.hpp"
#include "util/error.hpp"
#include "util/geometry.hpp"

namespace kelvaro {
namespace slam {

namespace {

// How far beyond its measured error a loop may move keyframes: twice the
// error plus 2 cm, and turn them: twice its turn plus 1 degree (about any
// axis: a twist about the vertical for a small error is refused as a tilt is).
constexpr double LOOP_CORRECTION_FACTOR = 2.0;
constexpr double LOOP_CORRECTION_DISTANCE_SLACK = 0.02;      // metres
constexpr double LOOP_CORRECTION_ANGLE_FACTOR = 2.0;
constexpr double LOOP_CORRECTION_ANGLE_SLACK = 1 * M_PI / 180; // radians

// The largest loop error the odometry can have drifted into since the
// current keyframe was last tied to the older map (at the loop's older end
// or at its last closure): a twentieth of the path walked since plus 5 cm,
// and a turn of 0.25 degrees a metre and 0.02 degrees a second (a turn on
// the spot walks no path) plus 3 degrees. Several times what visual-inertial
// odometry drifts, yet a place that only looks alike (identical posters
// along a wall, a room whose walls are alike) puts the keyframe a poster or
// a wall away: along a corridor of posters, as far as it walked since.
constexpr double DRIFT_PER_METRE = 0.05;
constexpr double DRIFT_DISTANCE_SLACK = 0.05;                    // metres
// Up to three hundredths of the path (plus the slack) an error is what
// odometry does drift, and one recognition closes the loop. Beyond that one
// recognition is not enough: a look-alike a poster away (0.4 m) fits within
// a twentieth of any lap over 7 m. Such a loop is held until a second
// recognition, of a keyframe at most CONFIRMATION_KEYFRAMES away, measures
// the same error (within CONFIRMATION_DISTANCE and CONFIRMATION_ANGLE):
// look-alikes disagree by a poster.
constexpr double SURE_DRIFT_PER_METRE = 0.03;
constexpr std::int64_t CONFIRMATION_KEYFRAMES = 10;
constexpr double CONFIRMATION_DISTANCE = 0.05;                   // metres
constexpr double CONFIRMATION_ANGLE = 1 * M_PI / 180;            // radians
constexpr double DRIFT_ANGLE_PER_METRE = 0.25 * M_PI / 180;      // radians
constexpr double DRIFT_ANGLE_PER_SECOND = 0.02 * M_PI / 180;     // radians
constexpr double DRIFT_ANGLE_SLACK = 3 * M_PI / 180;             // radians

// Floors of a link's standard deviations when its covariance becomes its
// weight: a link never claims to be surer than this (1 mm, 0.5 mrad), and a
// link without statistics is not infinitely stiff.
constexpr double MIN_LINK_POSITION_STD = 1e-3;  // metres
constexpr double MIN_LINK_ANGLE_STD = 0.5e-3;   // radians

// The kind of loop, named in the error of a broken chain.
const char *const ICP_PREFIX = "ICP:    ";
const char *const SPARSE_PREFIX = "Sparse: ";

class LoopClosureOptimizerImpl final : public LoopClosureOptimizer {
public:
    LoopClosureOptimizerImpl(
        Deduplicator &deduplicator, const odometry::Parameters &parameters, DebugPublisher *debugPublisher)
        : parameters(parameters.slam), mapOptimizer(makeMapOptimizer(parameters, 1)), deduplicator(deduplicator),
          debugPublisher(debugPublisher), scratch(Map::create()), sliceBuilder(makeMapSliceBuilder()) {}

    bool optimizeWithLandmarks(Map &map, const KeyFrame *, Statistics &statistics) override {
        sliceBuilder->reset(map);
        sliceBuilder->addAllCameras(true);
        sliceBuilder->addAllKeyFrames(true);
        sliceBuilder->build(slice);
        MapSlice::copyBetweenMaps(slice, map, *scratch);
        return optimizeAndCheck(map, true, statistics);
    }

    bool optimizeLoop(Map &map, KeyFrame &current, KeyFrame &loop, const util::SE3 *icpPose,
        const std::vector<cv::DMatch> &matches, bool apply, int maxIdGap, Statistics &statistics) override {
        const std::string prefix = icpPose != nullptr ? ICP_PREFIX : SPARSE_PREFIX;
        if (debugPublisher != nullptr) statistics.loopAttempted = true;
        collectChain(map, current, loop, maxIdGap, prefix);
        if (debugPublisher != nullptr) statistics.chainLength = chain.size();
        if (chain.size() < 2) return false;
        if (apply && chain.size() < parameters.loopClosureMinPathKeyframes) return false;
        const KeyFrame &anchor = *chain.back();
        chain.pop_back();

        const std::int32_t currentId = static_cast<std::int32_t>(current.id);
        const std::int32_t loopId = static_cast<std::int32_t>(loop.id);
        const std::int32_t anchorId = static_cast<std::int32_t>(anchor.id);
        sliceBuilder->reset(map);
        sliceBuilder->addAllCameras(true);
        if (icpPose != nullptr) sliceBuilder->addFixedKeyFrame(currentId);
        sliceBuilder->addFixedKeyFrame(loopId);
        if (anchorId != loopId) sliceBuilder->addFixedKeyFrame(anchorId);
        for (const KeyFrame *keyFrame : chain) sliceBuilder->addKeyFrameOnce(static_cast<std::int32_t>(keyFrame->id));
        for (const KeyFrame *keyFrame : chain) {
            for (const auto &entry : map.loopClosuresFrom(static_cast<std::int32_t>(keyFrame->id))) {
                if (!sliceBuilder->containsKeyFrame(entry.first)) sliceBuilder->addFixedKeyFrame(entry.first);
            }
        }
        sliceBuilder->build(slice);
        MapSlice::copyBetweenMaps(slice, map, *scratch);
        weighLinksByTheirCovariance();

        if (icpPose == nullptr) addMatchConstraints(map, currentId, matches);
        if (icpPose != nullptr) scratch->keyFrame(currentId, false).pose = *icpPose;
        for (const auto &entry : scratch->keyFrames()) {
            scratch->removePriorsOfKind(entry.first, KeyFramePrior::Kind::VioPose);
        }
        util::SE3 measured;
        if (icpPose != nullptr) {
            measured = *icpPose;
        } else if (!measureLoop(currentId, measured)) {
            if (debugPublisher != nullptr) statistics.numericalFailure = true;
            return false;
        }
        correction.active = true;
        correction.withinDrift = driftExplains(map, current, loop, measured);
        correction.before = current.pose;
        correction.measured = measured;
        correction.loopPosition = loop.pose.translation();
        const bool accepted = optimizeAndCheck(map, apply, statistics);
        correction.active = false;
        if (!accepted) return false;
        lastClosedKeyFrame = currentId;
        held.valid = false;
        if (icpPose != nullptr && apply) {
            followCorrection(current.pose, *icpPose, current.vioPose);
            current.pose = *icpPose;
        }
        if (!matches.empty()) deduplicator.merge(map, matches);
        return true;
    }

private:
    void collectChain(Map &map, KeyFrame &current, const KeyFrame &loop, int maxIdGap, const std::string &prefix) {
        chain.clear();
        KeyFrame *keyFrame = &current;
        chain.push_back(keyFrame);
        while (true) {
            KeyFrame *previous = keyFrame->previous;
            if (previous == nullptr) util::throwError(prefix + "detached loop closure");
            if (!map.hasLink(static_cast<std::int32_t>(previous->id), static_cast<std::int32_t>(keyFrame->id))) break;
            chain.push_back(previous);
            const bool gap = maxIdGap > 0 &&
                static_cast<std::int64_t>(keyFrame->id) - static_cast<std::int64_t>(previous->id) > maxIdGap;
            if (previous == &loop || gap) break;
            keyFrame = previous;
        }
    }

    // A link's statistics are the covariance of its relative pose as the
    // odometry measured it: the orientation block |Σq|_F I₃ of its
    // quaternion covariance, the position block in metres² (a loop closure's
    // are a scaled copy of its newer keyframe's incoming link). The map
    // optimiser reads statistics as weights, so the scratch copy's links and
    // loop closures get their inverse covariances: a loop's correction then
    // goes where the odometry was least sure, and no keyframe turns that the
    // odometry was sure of.
    void weighLinksByTheirCovariance() {
        for (auto &entry : scratch->keyFrames()) {
            const std::int32_t k = entry.first;
            const KeyFrame &keyFrame = entry.second;
            if (keyFrame.previous != nullptr) {
                KeyFrameLink *link = scratch->findLink(static_cast<std::int32_t>(keyFrame.previous->id), k);
                if (link != nullptr && link->kind == KeyFrameLink::Kind::RelativePose) {
                    link->statistics = weightsOf(link->statistics, parameters.odometryLinkWeight);
                }
            }
            for (auto &loop : scratch->loopClosuresFrom(k)) {
                loop.second.statistics = weightsOf(loop.second.statistics, parameters.loopClosureLinkWeight);
            }
        }
    }

    // Statistics S such that the map optimiser's weight of S (position block
    // S_p · scale / α², orientation |S_o|_F · scale / β² per axis) is the
    // inverse of the covariance C: S_p = α² C_p⁻¹ / scale. An angle's
    // variance is 4/3 |C_o|_F (the quaternion variance per axis is |Σq|_F / √3
    // and an angle is twice the quaternion's vector part).
    LinkStatistics weightsOf(const LinkStatistics &covariance, float scale) const {
        LinkStatistics out{};
        if (!(scale > 0)) return out;
        const double alpha = parameters.keyframeLinkNoiseScale * (parameters.fixedMap ? 0.2 : 1.0);
        const double beta = parameters.keyframeLinkIsotropicScale;
        const Eigen::Map<const Eigen::Matrix3f> orientation(covariance.data());
        const Eigen::Map<const Eigen::Matrix3f> position(covariance.data() + 9);

        Eigen::Matrix3d information = Eigen::Matrix3d::Identity() / (MIN_LINK_POSITION_STD * MIN_LINK_POSITION_STD);
        const Eigen::Matrix3d symmetric = 0.5 * (position.cast<double>() + position.cast<double>().transpose());
        if (symmetric.allFinite()) {
            const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(symmetric);
            if (eigen.info() == Eigen::Success) {
                const Eigen::Vector3d variances =
                    eigen.eigenvalues().cwiseMax(MIN_LINK_POSITION_STD * MIN_LINK_POSITION_STD);
                information = eigen.eigenvectors() * variances.cwiseInverse().asDiagonal() *
                    eigen.eigenvectors().transpose();
            }
        }
        double angleVariance = 4.0 / 3.0 * orientation.cast<double>().norm();
        if (!std::isfinite(angleVariance)) angleVariance = 0;
        angleVariance = std::max(angleVariance, MIN_LINK_ANGLE_STD * MIN_LINK_ANGLE_STD);

        Eigen::Map<Eigen::Matrix3f> outOrientation(out.data());
        Eigen::Map<Eigen::Matrix3f> outPosition(out.data() + 9);
        outPosition = (alpha * alpha / scale * information).cast<float>();
        outOrientation = Eigen::Matrix3f::Identity() *
            static_cast<float>(beta * beta / scale / angleVariance / std::sqrt(3.0));
        return out;
    }

    // The older points, fixed, seen by the free keyframes of the chain: the
    // current keyframe through its sightings of the matched points, the
    // others through their own sightings of the older points.
    void addMatchConstraints(const Map &map, std::int32_t currentId, const std::vector<cv::DMatch> &matches) {
        for (const cv::DMatch &match : matches) {
            if (scratch->hasMapPoint(match.trainIdx)) continue;
            copyMapPointPosition(map.mapPoint(match.trainIdx), scratch->addMapPoint(match.trainIdx));
            const VariableId point = VariableId::mapPoint(match.trainIdx);
            slice.variables.push_back(point);
            slice.fixed.insert(point);
        }
        for (const KeyFrame *keyFrame : chain) {
            const std::int32_t k = static_cast<std::int32_t>(keyFrame->id);
            if (slice.isFixed(VariableId::keyFrame(k))) continue;
            for (const cv::DMatch &match : matches) {
                if (scratch->hasObservation(k, match.trainIdx)) continue;
                if (k == currentId) {
                    if (!map.hasObservation(k, match.queryIdx)) continue;
                    KeyFrameObservation &added = scratch->addObservation(k, match.trainIdx);
                    copyKeyFrameObservation(map.observation(k, match.queryIdx), added);
                    added.mapPointId = static_cast<std::uint32_t>(match.trainIdx);
                } else if (map.hasObservation(k, match.trainIdx)) {
                    copyKeyFrameObservation(
                        map.observation(k, match.trainIdx), scratch->addObservation(k, match.trainIdx));
                }
            }
        }
    }

    // Where the matches alone put the current keyframe: its pose optimised
    // against the fixed older points, without the chain (no other keyframe
    // in the problem, so no link). The scratch map is left as it was.
    bool measureLoop(std::int32_t currentId, util::SE3 &measured) {
        KeyFrame &current = scratch->keyFrame(currentId, false);
        const util::SE3 start = current.pose;
        measurementSlice.clear();
        for (const VariableId &variable : slice.variables) {
            const bool keep = variable.kind == VariableKind::KeyFrame ? variable.id == currentId : true;
            if (!keep) continue;
            measurementSlice.variables.push_back(variable);
            if (slice.isFixed(variable)) measurementSlice.fixed.insert(variable);
        }
        const bool ok = mapOptimizer->optimize(*scratch, measurementSlice) != OptimizationStatus::NumericalFailure;
        measured = current.pose;
        current.pose = start;
        return ok;
    }

    // Whether the odometry can have drifted as far as the loop says it did:
    // the loop's error (current's pose against where the loop puts it) is
    // judged against the path and time from the last keyframe tied to the
    // older map (the loop keyframe, one with a loop closure, or the one this
    // optimiser closed last) up to current.
    bool driftExplains(const Map &map, const KeyFrame &current, const KeyFrame &loop, const util::SE3 &measured) {
        double path = 0;
        double duration = 0;
        const KeyFrame *keyFrame = &current;
        for (std::size_t steps = 0; steps <= map.keyFrameCount(); ++steps) {
            const KeyFrame *previous = keyFrame->previous;
            if (previous == nullptr) break;
            path += (keyFrame->pose.translation() - previous->pose.translation()).norm();
            duration += std::abs(keyFrame->time - previous->time);
            const std::int32_t id = static_cast<std::int32_t>(previous->id);
            if (previous == &loop || id == lastClosedKeyFrame || !map.loopClosuresFrom(id).empty()) break;
            keyFrame = previous;
        }
        const double errorDistance = (measured.translation() - current.pose.translation()).norm();
        const double errorAngle = current.pose.quaternion().angularDistance(measured.quaternion());
        const double allowedDistance = DRIFT_PER_METRE * path + DRIFT_DISTANCE_SLACK;
        const double allowedAngle =
            DRIFT_ANGLE_PER_METRE * path + DRIFT_ANGLE_PER_SECOND * duration + DRIFT_ANGLE_SLACK;
        if (errorDistance > allowedDistance || errorAngle > allowedAngle) return false;
        if (errorDistance <= SURE_DRIFT_PER_METRE * path + DRIFT_DISTANCE_SLACK) return true;
        return confirmedByAnother(current, measured);
    }

    // Whether an earlier recognition of a recent keyframe measured the same
    // error as this one; otherwise this one waits for the next.
    bool confirmedByAnother(const KeyFrame &current, const util::SE3 &measured) {
        const Eigen::Vector3d error = measured.translation() - current.pose.translation();
        const Eigen::Quaterniond turn = measured.quaternion() * current.pose.quaternion().inverse();
        const std::int64_t id = static_cast<std::int64_t>(current.id);
        const bool confirmed = held.valid && held.keyFrame != id &&
            std::abs(id - held.keyFrame) <= CONFIRMATION_KEYFRAMES &&
            (error - held.error).norm() <= CONFIRMATION_DISTANCE && turn.angularDistance(held.turn) <= CONFIRMATION_ANGLE;
        held.valid = !confirmed;
        held.keyFrame = id;
        held.error = error;
        held.turn = turn;
        return confirmed;
    }

    // A loop may move the chain as far as its own measured error explains
    // (its translation, and its rotation swung over the chain's length)
    // with some slack, and turn no keyframe much beyond the measured turn:
    // a correction far beyond the error it closes bends the map instead.
    bool correctionWithinMeasuredError(const Map &map) const {
        const double errorDistance = (correction.measured.translation() - correction.before.translation()).norm();
        const double errorAngle =
            correction.before.quaternion().angularDistance(correction.measured.quaternion());
        double reach = 0;
        for (const auto &entry : scratch->keyFrames()) {
            if (slice.isFixed(VariableId::keyFrame(entry.first))) continue;
            reach = std::max(reach, (entry.second.pose.translation() - correction.loopPosition).norm());
        }
        const double allowedDistance =
            LOOP_CORRECTION_FACTOR * (errorDistance + errorAngle * reach) + LOOP_CORRECTION_DISTANCE_SLACK;
        const double allowedAngle = LOOP_CORRECTION_ANGLE_FACTOR * errorAngle + LOOP_CORRECTION_ANGLE_SLACK;
        for (const auto &entry : scratch->keyFrames()) {
            if (slice.isFixed(VariableId::keyFrame(entry.first))) continue;
            const util::SE3 &before = map.keyFrame(entry.first, true).pose;
            const util::SE3 &after = entry.second.pose;
            if ((after.translation() - before.translation()).norm() > allowedDistance) return false;
            if (after.quaternion().angularDistance(before.quaternion()) > allowedAngle) return false;
        }
        return true;
    }

    bool optimizeAndCheck(Map &map, bool apply, Statistics &statistics) {
        for (const auto &entry : scratch->keyFrames()) {
            scratch->removePriorsOfKind(entry.first, KeyFramePrior::Kind::VioPose);
        }
        if (mapOptimizer->optimize(*scratch, slice) == OptimizationStatus::NumericalFailure) {
            if (debugPublisher != nullptr) statistics.numericalFailure = true;
            return false;
        }

        // The down direction in each free keyframe's frame, before and
        // after: the loop may bend the path but not tilt it.
        float smallestDot = 1.0f;
        const Eigen::Vector3d down(0, 0, -1);
        for (const auto &entry : scratch->keyFrames()) {
            if (slice.isFixed(VariableId::keyFrame(entry.first))) continue;
            const Eigen::Vector3d optimized = entry.second.pose.quaternion().inverse() * down;
            const Eigen::Vector3d before = map.keyFrame(entry.first, true).pose.quaternion().inverse() * down;
            smallestDot = std::min(smallestDot, optimized.cast<float>().dot(before.cast<float>()));
        }
        // The loop's own measurement too: the odometry knows the vertical,
        // so a loop that says the current keyframe is tilted is wrong, also
        // when that keyframe is held where the loop put it.
        if (correction.active) {
            const Eigen::Vector3d measured = correction.measured.quaternion().inverse() * down;
            const Eigen::Vector3d before = correction.before.quaternion().inverse() * down;
            smallestDot = std::min(smallestDot, measured.cast<float>().dot(before.cast<float>()));
        }
        const double change = std::acos(std::max(-1.0f, std::min(1.0f, smallestDot))) * 180.0 / M_PI;
        if (debugPublisher != nullptr) statistics.gravityChange = change;
        if (change > parameters.loopClosureMaxTiltChange) return false;

        if (!odometryLinksAreValid()) {
            if (debugPublisher != nullptr) statistics.odometryLinksInvalid = true;
            return false;
        }
        if (correction.active && !(correction.withinDrift && correctionWithinMeasuredError(map))) return false;
        if (parameters.globalBundleAdjustmentAfterLoopClosure) return true;
        if (apply) {
            if (correction.active) {
                for (const auto &entry : scratch->keyFrames()) {
                    if (slice.isFixed(VariableId::keyFrame(entry.first))) continue;
                    KeyFrame &stored = map.keyFrame(entry.first, true);
                    followCorrection(stored.pose, entry.second.pose, stored.vioPose);
                }
            }
            MapSlice::ApplyArgs args;
            args.source = scratch.get();
            args.target = &map;
            args.distanceThreshold = 0;
            args.angleThreshold = 0;
            args.moveByTransform = true;
            MapSlice::applyOptimizedValues(slice, args);
        }
        return true;
    }

    // The odometry's pose of a keyframe the loop moved follows its move and
    // its turn about the vertical: the loop measured the odometry's drift up
    // to there, and a prior that held the keyframe to its former place would
    // pull the correction back at the next adjustment. Its vertical stays
    // the odometry's, which the gravity prior trusts.
    static void followCorrection(const util::SE3 &before, const util::SE3 &after, util::SE3 &vioPose) {
        const Eigen::Matrix3d turn = (after.quaternion() * before.quaternion().inverse()).toRotationMatrix();
        const Eigen::Quaterniond yaw(util::extractYawRotation(turn));
        vioPose = util::SE3(vioPose.translation() + (after.translation() - before.translation()),
            (yaw * vioPose.quaternion()).normalized());
    }

    bool odometryLinksAreValid() {
        bool valid = true;
        mapOptimizer->odometryLinkValidity(*scratch, [&](std::int32_t, std::int32_t, bool linkValid) {
            valid = valid && linkValid;
        });
        return valid;
    }

    // What a loop measured: the current keyframe's pose before the loop and
    // where the loop puts it, whether the drift explains that, and the older
    // end's position.
    struct Correction {
        bool active = false;
        bool withinDrift = false;
        util::SE3 before;
        util::SE3 measured;
        Eigen::Vector3d loopPosition = Eigen::Vector3d::Zero();
    };

    const odometry::ParametersSlam &parameters;
    std::unique_ptr<MapOptimizer> mapOptimizer;
    Deduplicator &deduplicator;
    DebugPublisher *debugPublisher;
    MapSlice slice;
    MapSlice measurementSlice;
    Correction correction;
    // The current keyframe of the last accepted loop (-1: none yet).
    std::int32_t lastClosedKeyFrame = -1;
    // The last loop held for a second recognition: its current keyframe and
    // the error it measured there (position and turn in the map frame).
    struct HeldLoop {
        bool valid = false;
        std::int64_t keyFrame = -1;
        Eigen::Vector3d error = Eigen::Vector3d::Zero();
        Eigen::Quaterniond turn = Eigen::Quaterniond::Identity();
    };
    HeldLoop held;
    std::vector<KeyFrame *> chain;
    std::unique_ptr<Map> scratch;
    MapSliceBuilderPtr sliceBuilder;
};

} // namespace

std::unique_ptr<LoopClosureOptimizer> makeLoopClosureOptimizer(
    Deduplicator &deduplicator, const odometry::Parameters &parameters, DebugPublisher *debugPublisher) {
    return std::make_unique<LoopClosureOptimizerImpl>(deduplicator, parameters, debugPublisher);
}

} // namespace slam
} // namespace kelvaro
