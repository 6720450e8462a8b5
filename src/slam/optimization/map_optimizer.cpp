// The map optimiser's choice of back end and its operations on the problem
// that the set-up (map_optimizer_problem.cpp) builds.

#include "slam/optimization/map_optimizer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/map_optimizer_impl.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace slam {

namespace {

// Optimising intrinsics adds a normal prior and reprojection residuals with a
// variable camera, which the own problem refuses: say so when the optimiser
// is built instead of failing at its first solve.
void checkOwnBackEndSettings(const odometry::ParametersSlam &slam) {
    if (slam.optimizeCameras && slam.slamMultiCamera && slam.slamCameraModel != 0) {
        util::throwErrorf("camera intrinsics cannot be optimised by the own solver (optimizeCameras and "
                          "slamMultiCamera with slamCameraModel %d); turn useOwnSolver off or one of them",
            slam.slamCameraModel);
    }
}

} // namespace

MapOptimizerImpl::MapOptimizerImpl(const odometry::Parameters &p, int requestedKind) : parameters(p.slam), noise(p) {
    const auto own = [&](int optimizerType) {
        // The back end kind is taken from what the built adapter reports, not from the type that
        // was asked for. A type other than 1 or 2 throws, and the settings check runs before the
        // adapter is stored.
        auto problem = aft::createProblemAdapter(p, optimizerType);
        switch (problem->getType()) {
        case 1: backEnd = MapOptimizerBackEnd::OwnSchur; break;
        case 2: backEnd = MapOptimizerBackEnd::OwnSecondSolver; break;
        default: util::throwError("unexpected");
        }
        checkOwnBackEndSettings(p.slam);
        adapter = std::move(problem);
    };
    const auto ceres = [&]() {
        adapter = createCeresProblemAdapter(p);
        backEnd = MapOptimizerBackEnd::Ceres;
    };
    switch (requestedKind) {
    case 0:
        if (p.slam.useOwnSolver) {
            own(0);
        } else {
            ceres();
        }
        break;
    case 1: ceres(); break;
    case 2: own(0); break;
    case 3: own(1); break;
    case 4: own(2); break;
    default: util::throwErrorf("built without support %d", requestedKind);
    }
    if (p.slam.useVioAbsolutePrior && (p.slam.useAbsolutePosePrior || p.slam.useLandmarks)) {
        util::warn("Automatically disabling -useVioAbsolutePrior with -useAbsolutePosePrior, -useLandmarks\n");
    }
}

// Keeps only the pointer, so the memory behind it must stay in place until the last restore. The
// offset of 0 is a placeholder that saveTrackedValues fills in.
void MapOptimizerImpl::track(double *values, int size) {
    savedBlocks.push_back({values, size, 0});
}

bool MapOptimizerImpl::trackedValuesFinite() const {
    for (const SavedBlock &block : savedBlocks) {
        for (int i = 0; i < block.size; ++i) {
            if (!std::isfinite(block.values[i])) return false;
        }
    }
    return true;
}

// Packs all tracked blocks one after another into a single buffer. Blocks of 3, 4 and 9 doubles,
// for example, get offsets 0, 3 and 7 and a buffer of 16. The first pass has to finish before
// copying, since the buffer is sized from the total.
void MapOptimizerImpl::saveTrackedValues() {
    std::size_t total = 0;
    for (SavedBlock &block : savedBlocks) {
        block.offset = total;
        total += static_cast<std::size_t>(block.size);
    }
    savedValues.resize(total);
    for (const SavedBlock &block : savedBlocks) {
        std::memcpy(savedValues.data() + block.offset, block.values, sizeof(double) * static_cast<std::size_t>(block.size));
    }
}

// Relies on the offsets of the last saveTrackedValues, so a block tracked after that save must not
// be present here.
void MapOptimizerImpl::restoreTrackedValues() {
    for (const SavedBlock &block : savedBlocks) {
        std::memcpy(block.values, savedValues.data() + block.offset, sizeof(double) * static_cast<std::size_t>(block.size));
    }
}

OptimizationStatus MapOptimizerImpl::optimize(Map &map, const MapSlice &givenSlice) {
    // The problem has to be built before the save, because only blocks already tracked at that
    // point are copied and can be restored.
    setProblem(map, &givenSlice, nullptr);
    // The solve writes into the live map, whose values become a SLAM
    // correction of the odometry: a failed or diverged solve must leave them
    // exactly as they were.
    saveTrackedValues();
    // Clamped while still unsigned: a setting of 3000000000 becomes 2147483647 instead of turning
    // negative in the conversion.
    const std::int32_t iterations = static_cast<std::int32_t>(
        std::min<unsigned>(parameters.mapOptimizerIterations, std::numeric_limits<std::int32_t>::max()));
    std::int32_t result = 2;
    try {
        result = adapter->solve(iterations, static_cast<double>(parameters.mapOptimizerInitialDamping));
    } catch (...) {
        // The solver may already have written some blocks when it throws, so the map is put back
        // before the exception travels on.
        restoreTrackedValues();
        throw;
    }
    // The finiteness test applies even when the solver reports success, as a single NaN or
    // infinity would otherwise remain in the map.
    if (result == 2 || !trackedValuesFinite()) {
        restoreTrackedValues();
        return OptimizationStatus::NumericalFailure;
    }
    // Reached only with accepted, finite values; the outlier and link queries read their costs
    // from the adapter afterwards.
    adapter->evaluateResiduals();
    if (result == 0) return OptimizationStatus::Optimized;
    // Result 1 restores nothing: the blocks keep what the solver left in them. Any code other than
    // 0, 1 or 2 falls through and is handled as a failure.
    if (result == 1) return OptimizationStatus::NotOptimized;
    restoreTrackedValues();
    return OptimizationStatus::NumericalFailure;
}

bool MapOptimizerImpl::marginalize(Map &map, const MapSlice &givenSlice, const std::vector<std::uint64_t> &variables,
    float regularization, DensePriorRecord &output) {
    // The keyframe set must be complete before setProblem, which takes it as input. Variables of
    // other kinds are passed over here and hit the assertion in the second loop, once the problem
    // is built.
    marginaliseSet.clear();
    for (std::uint64_t word : variables) {
        const VariableId variable = VariableId::unpacked(word);
        if (variable.kind == VariableKind::KeyFrame) marginaliseSet.insert(variable.id);
    }
    setProblem(map, &givenSlice, &marginaliseSet);
    densePriorBlocks.clear();
    for (std::uint64_t word : variables) {
        const VariableId variable = VariableId::unpacked(word);
        KELVARO_ASSERT(variable.kind == VariableKind::KeyFrame, 1073);
        KeyFrame &keyFrame = map.keyFrame(variable.id, true);
        // The block order follows the given variables: position, then quaternion, then velocity
        // and biases where the keyframe has them. The pointers lead into the live map, so these
        // keyframes must not move or be deleted while the list is in use.
        densePriorBlocks.push_back(keyFrame.pose.translation().data());
        densePriorBlocks.push_back(keyFrame.pose.quaternion().coeffs().data());
        if (map.hasVelocityAndBiases(variable.id)) densePriorBlocks.push_back(map.velocityAndBiases(variable.id).data());
    }
    // Hands over a copy of the list, so the member keeps its own pointers whatever the adapter
    // does with its argument.
    return adapter->marginalize(std::vector<double *>(densePriorBlocks), regularization, output);
}

void MapOptimizerImpl::reprojectionOutliers(const Map &map, const ObservationCallback &callback) {
    const float t = parameters.slamOutlierThreshold;
    const double threshold = static_cast<double>(t * t);
    for (const ObservationRecord &record : observationRecords) {
        // An earlier callback or the caller may have removed it; while the
        // problem's map has lost no observation, none needs looking up.
        if (map.observationRemovalStamp() != observationRecordsStamp
            && !map.hasObservation(record.keyFrameId, record.mapPointId)) {
            continue;
        }
        const double cost = adapter->residualCost(record.handle);
        // Dividing by the number of components lets observations with and without depth share one
        // threshold. With slamOutlierThreshold 3 the limit is 9: a cost of 12 gives 8 with
        // measured depth, an inlier, but 12 without it, an outlier.
        const double components = record.depthMeasured ? 3.0 : 2.0;
        callback(record.keyFrameId, record.mapPointId, record.cameraId, 2.0 * cost / components > threshold);
    }
}

void MapOptimizerImpl::landmarkOutliers(const Map &map, const LandmarkCallback &callback) {
    const float t = parameters.slamOutlierThreshold;
    const double threshold = static_cast<double>(t * t);
    for (const LandmarkRecord &record : landmarkRecords) {
        if (!map.hasLandmarkObservation(record.keyFrameId, record.landmarkId, record.cameraId)) continue;
        bool outlier = false;
        // One corner above the limit is enough, and the remaining costs are then not read. The raw
        // cost is compared, without the doubling and averaging used for map points: with a
        // threshold of 3, a cost of 9.5 marks the marker observation as an outlier.
        for (ResidualId handle : record.handles) outlier = outlier || adapter->residualCost(handle) > threshold;
        callback(record.keyFrameId, record.landmarkId, record.cameraId, outlier);
    }
}

void MapOptimizerImpl::odometryLinkValidity(const Map &, const LinkCallback &callback) {
    // Unlike slamOutlierThreshold, this setting is used unsquared. The limit itself still counts
    // as valid: at 10, a cost of 5 passes and 5.1 does not. A NaN cost fails the comparison and
    // reports the link as invalid.
    const double threshold = static_cast<double>(parameters.mapOptimizerOutlierThreshold);
    for (const LinkRecord &record : odometryLinkRecords) {
        callback(record.fromKeyFrameId, record.toKeyFrameId, threshold >= 2.0 * adapter->residualCost(record.handle));
    }
}

void MapOptimizerImpl::forEachDebugObservation(const Map &, const DebugCallback &) {}

void MapOptimizerImpl::adapterPassThrough(int a, int b, int c) { adapter->hint(a, b, c); }

double MapOptimizerImpl::evaluate(Map &map, const MapSlice &givenSlice, Eigen::MatrixXd *jacobian,
    Eigen::VectorXd *residuals, Eigen::MatrixXd *normalMatrix, Eigen::VectorXd *rightHandSide) {
    // Replaces the previous problem, so later outlier queries refer to this slice. Nothing is
    // saved beforehand because no solve runs.
    setProblem(map, &givenSlice, nullptr);
    return adapter->evaluate(jacobian, residuals, normalMatrix, rightHandSide);
}

std::unique_ptr<MapOptimizer> makeMapOptimizer(const odometry::Parameters &parameters, int requestedKind) {
    return std::make_unique<MapOptimizerImpl>(parameters, requestedKind);
}

} // namespace slam
} // namespace kelvaro
