// The factor merger and the simple marginaliser of the factor-graph window.

#include "odometry/factor_graph/map_culling_helpers.hpp"

#include <vector>

#include "aft/imu_factor_merger.hpp"
#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/map_optimizer.hpp"
#include "slam/map/map_slice.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace aft {
namespace mapCullingHelpers {
namespace {

// The requested kind of the own problem with optimiser type 0.
constexpr int kOwnProblemKind = 2;

// The orientation is written in x, y, z, w order, whereas Eigen's four-argument quaternion
// constructor takes w first; keep the two apart when building one from the other.
ImuPose imuPoseOf(const slam::KeyFrame &keyFrame) {
    ImuPose pose;
    for (int i = 0; i < 3; ++i) pose.position[i] = keyFrame.pose.translation()[i];
    const Eigen::Quaterniond &q = keyFrame.pose.quaternion();
    pose.orientation = {q.x(), q.y(), q.z(), q.w()};
    return pose;
}

// The values run velocity, gyroscope bias, accelerometer bias, three numbers apiece, the order in
// which the output converter reads them.
VelocityBias velocityBiasOf(const slam::Map &map, const slam::KeyFrame &keyFrame) {
    return map.velocityAndBiases(static_cast<std::int32_t>(keyFrame.id)).values;
}

class FactorMergerImpl : public FactorMerger {
public:
    explicit FactorMergerImpl(const odometry::Parameters &parameters)
        : imuMerger(ImuFactorMerger::create()), recoverer(makeVioFactorRecoverer(parameters)),
          builder(slam::makeMapSliceBuilder()) {}

    bool removeKeyFrame(slam::Map &map, const slam::KeyFrame &keyFrame, int nextKeyFrameId) override {
        const std::int32_t id = static_cast<std::int32_t>(keyFrame.id);
        const slam::KeyFrame *previous = keyFrame.previous;
        // Without a link on both sides there is nothing to join, so the keyframe goes and its
        // neighbours get no new link. nextKeyFrameId must therefore be the keyframe that the
        // second link leads to: any other id ends up here and the inertial information is dropped
        // without a warning.
        if (previous == nullptr || !map.hasLink(static_cast<std::int32_t>(previous->id), id)
            || !map.hasLink(id, nextKeyFrameId)) {
            map.removeKeyFrame(id, false);
            return true;
        }
        const std::int32_t previousId = static_cast<std::int32_t>(previous->id);
        // Both references point at links held by the map, so they are read before the removals
        // below; the result is gathered in the local `merged`.
        const slam::KeyFrameLink &first = map.link(previousId, id);
        const slam::KeyFrameLink &second = map.link(id, nextKeyFrameId);
        const slam::KeyFrame &next = map.keyFrame(nextKeyFrameId, true);
        using Kind = slam::KeyFrameLink::Kind;

        slam::KeyFrameLink merged;
        bool ok = false;
        // One VIO factor in the pair is enough to come here. The merger call in the next branch
        // takes two recovered IMU factors, so a mixed pair is instead summed up afresh from a
        // slice of the three keyframes.
        if (first.kind == Kind::VioFactor || second.kind == Kind::VioFactor) {
            builder->reset(map);
            builder->addAllCameras(true);
            builder->addKeyFrame(previousId);
            builder->addKeyFrame(nextKeyFrameId);
            builder->addKeyFrame(id);
            // Map points are added for the leaving keyframe alone; its two neighbours stay in the
            // map.
            builder->addKeyFrameMapPoints(id);
            builder->pruneMapPoints(2);
            builder->build(slice);
            merged.kind = Kind::VioFactor;
            // No pose is asked back (null), so the successor keeps the pose it has.
            ok = recoverer->recover(map, slice, previousId, nextKeyFrameId, merged.vioFactor, nullptr, false);
        } else if (first.kind == Kind::RecoveredImuFactor && second.kind == Kind::RecoveredImuFactor) {
            const ImuPose firstPose = imuPoseOf(*previous), middlePose = imuPoseOf(keyFrame),
                          lastPose = imuPoseOf(next);
            const VelocityBias firstState = velocityBiasOf(map, *previous), middleState = velocityBiasOf(map, keyFrame),
                               lastState = velocityBiasOf(map, next);
            // The merged factor spans both intervals: keyframes at 10.0, 10.1 and 10.3 s give 0.3
            // s. The subtraction comes before the cast, so large timestamps are not rounded to
            // float first.
            const ImuFactorMergeInput<NonLinearRecoveredImuFactor> input{first.recoveredImuFactor,
                second.recoveredImuFactor, firstPose, middlePose, lastPose, firstState, middleState, lastState,
                static_cast<float>(next.time - previous->time)};
            merged.kind = Kind::RecoveredImuFactor;
            ok = imuMerger->mergeNonLinearRecovered(input, merged.recoveredImuFactor);
        } else {
            // Only two IMU factors merge; anything else would lose one link's meaning.
            KELVARO_FAIL(97);
        }
        if (!ok) {
            util::warn("unexpected IMU factor merge failure");
            return false;
        }
        // The old links and the keyframe go before the new link is added. From here on `first`,
        // `second` and `keyFrame` may refer to removed objects, which is why the ids were copied
        // at the top.
        map.removeLink(previousId, id);
        map.removeLink(id, nextKeyFrameId);
        map.removeKeyFrame(id, false);
        slam::swapKeyFrameLink(merged, map.addLink(previousId, nextKeyFrameId));
        return true;
    }

private:
    std::unique_ptr<ImuFactorMerger> imuMerger;
    std::unique_ptr<VioFactorRecoverer> recoverer;
    slam::MapSlice slice;
    slam::MapSliceBuilderPtr builder;
};

class SimpleMarginalizerImpl : public SimpleMarginalizer {
public:
    // The regularisation is copied here, so a later change to the caller's parameters does not
    // reach this marginaliser.
    explicit SimpleMarginalizerImpl(const odometry::Parameters &parameters)
        : regularization(parameters.slam.marginalizationRegularization),
          optimizer(slam::makeMapOptimizer(parameters, kOwnProblemKind)), builder(slam::makeMapSliceBuilder()) {}

    bool removeKeyFrame(slam::Map &map, const slam::KeyFrame &keyFrame, int nextKeyFrameId) override {
        const std::int32_t id = static_cast<std::int32_t>(keyFrame.id);
        builder->reset(map);
        builder->addAllCameras(true);
        builder->addKeyFrame(nextKeyFrameId);
        builder->addKeyFrame(id);
        builder->build(slice);
        // The same kept variable is named twice, as an id for setDensePrior and as a packed word
        // for the optimiser. The two lists must stay in step, or the prior would be attached to a
        // variable it was not computed for.
        kept.assign(1, slam::VariableId::keyFrame(nextKeyFrameId));
        const std::vector<std::uint64_t> keptWords{kept[0].packed()};
        prior = slam::DensePriorRecord();
        // Converted before the map is touched: a failed conversion must not
        // leave the map without the prior it had.
        if (!optimizer->marginalize(map, slice, keptWords, regularization, prior) || !prior.toSquareRootForm()) {
            util::warn("unexpected permanent marginalization failure");
            return false;
        }
        // The former prior may refer to the keyframe about to go, so it is cleared first. The new
        // one names the successor alone and is set once the removal is done.
        map.clearDensePrior();
        map.removeKeyFrame(id, false);
        map.setDensePrior(prior, kept);
        return true;
    }

private:
    float regularization;
    std::unique_ptr<slam::MapOptimizer> optimizer;
    std::vector<slam::VariableId> kept;
    slam::MapSlice slice;
    slam::MapSliceBuilderPtr builder;
    slam::DensePriorRecord prior;
};

} // namespace

std::unique_ptr<FactorMerger> makeFactorMerger(const odometry::Parameters &parameters) {
    return std::make_unique<FactorMergerImpl>(parameters);
}

std::unique_ptr<SimpleMarginalizer> makeSimpleMarginalizer(const odometry::Parameters &parameters) {
    return std::make_unique<SimpleMarginalizerImpl>(parameters);
}

} // namespace mapCullingHelpers
} // namespace aft
} // namespace kelvaro
