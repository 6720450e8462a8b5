// How a map slice becomes an optimisation problem: which records are
// variables and which are held, and which residual joins which records with
// which weight. Parameter blocks are the map's own values.

#include <algorithm>
#include <cmath>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <Eigen/LU>

#include "parameters/parameters.hpp"
#include "slam/map/camera_model.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/map_optimizer_impl.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace slam {

namespace {
// Observation coordinates beyond this (model units: pixels or normalised
// coordinates) come from no camera.
constexpr float MAX_OBSERVATION_COORDINATE = 1e6f;
// Metres: a point closer to an observing camera's image plane (its centre
// included) has no projection.
constexpr double MIN_POINT_DISTANCE = 1e-6;
// Keyframe id spans up to this size are looked up in a table, wider ones
// through the problem's variable set.
constexpr std::int64_t MAX_KEYFRAME_TABLE = 1 << 16;
// Camera ids below this are looked up in a table.
constexpr std::int32_t MAX_CAMERA_TABLE = 64;

// A keyframe's motion record when it has one with a row time (a rolling
// shutter to model); else none.
const KeyFrameMotion *rollingShutterMotion(Map &map, std::int32_t keyFrameId) {
    // The pointer refers to the map's own record, and the residual records below keep it, so the
    // motion record has to stay in place for as long as the problem is used. A row time of exactly
    // zero yields none, which lets a depth-measured observation take the simpler residual.
    return map.hasMotion(keyFrameId) && map.motion(keyFrameId).rowTime != 0.0f ? &map.motion(keyFrameId) : nullptr;
}
} // namespace

namespace map_optimizer_weights {

Matrix6f squareRootOf(const Eigen::Matrix<double, 6, 6> &information) {
    // Both decompositions read only one triangle of their input, so without this averaging any
    // asymmetry from rounding would silently drop half of the information.
    const Eigen::Matrix<double, 6, 6> m = 0.5 * (information + information.transpose());
    const Eigen::LLT<Eigen::Matrix<double, 6, 6>> cholesky(m);
    // An all-zero or singular matrix has a pivot that is not positive and fails here. The
    // finiteness test inside is still needed, since a NaN pivot does not compare as zero or less
    // and can pass as success.
    if (cholesky.info() == Eigen::Success) {
        const Eigen::Matrix<double, 6, 6> upper = cholesky.matrixU();
        if (upper.allFinite()) return upper.cast<float>();
    }
    // M = V Λ Vᵀ, so W = Λ₊^½ Vᵀ gives WᵀW = V Λ₊ Vᵀ.
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 6, 6>> eigen(m);
    // A zero weight is the last resort: the residual stays in the problem but adds nothing to the
    // cost.
    if (eigen.info() != Eigen::Success) return Matrix6f::Zero();
    // Eigenvalues that rounding pushed below zero would have no real root, so they are clipped
    // first: (-1e-9, 4) becomes (0, 2). The W built from these roots is in general a full matrix,
    // not a triangular one.
    const Eigen::Matrix<double, 6, 1> roots = eigen.eigenvalues().cwiseMax(0.0).cwiseSqrt();
    const Eigen::Matrix<double, 6, 6> w = roots.asDiagonal() * eigen.eigenvectors().transpose();
    if (!w.allFinite()) return Matrix6f::Zero();
    return w.cast<float>();
}

// The arguments come orientation first, but the matrix is ordered position first (rows 0 to 2),
// then orientation (rows 3 to 5), matching the order of the pose residuals' error. The blocks
// between the two stay zero, so position and orientation errors are not coupled.
Matrix6f squareRootInformation(
    const Eigen::Matrix3f &orientation, const Eigen::Matrix3f &position, float alpha, float beta) {
    Eigen::Matrix<double, 6, 6> m = Eigen::Matrix<double, 6, 6>::Zero();
    const double a = alpha, b = beta;
    m.topLeftCorner<3, 3>() = position.cast<double>() / (a * a);
    // Only the size of the orientation statistics counts here, not their directions. For the
    // identity the norm is √3 ≈ 1.732, so with beta = 2 each diagonal entry is 0.433 and the
    // matching entry of W is 0.658.
    m.bottomRightCorner<3, 3>().diagonal().setConstant(orientation.cast<double>().norm() / (b * b));
    return squareRootOf(m);
}

Eigen::Matrix3f stereoDepthWeight(const util::SE3 &first, const util::SE3 &second, float sigma, float baselineScale) {
    // The poses take keyframe coordinates to camera coordinates, so this product takes the first
    // camera's frame to the second's, and the length of its translation is the distance between
    // the two camera centres.
    const util::SE3 between = second * first.inverse();
    const float baseline = static_cast<float>(between.translation().norm());
    Eigen::Matrix3f weight = Eigen::Matrix3f::Zero();
    weight(0, 0) = 1.0f / sigma;
    weight(1, 1) = 1.0f / sigma;
    // With a baseline of 0.1, a scale of 0.5 and a sigma of 2 this gives 0.1, next to 0.5 for the
    // two image directions.
    weight(2, 2) = baseline / baselineScale / sigma;
    return weight;
}

// The ray has a positive z, so its angle to the optical axis is below 90 degrees and the arcsine
// of the cross product's length gives it without ambiguity. For the point (1, 0) the axis is +y
// and the angle 45 degrees, and turning by -45 degrees brings the ray onto (0, 0, 1).
std::pair<Eigen::Matrix3f, float> bearingFrame(const Eigen::Vector2d &point, float depth, float floor) {
    const Eigen::Vector3d ray = Eigen::Vector3d(point.x(), point.y(), 1.0).normalized();
    const Eigen::Vector3d axis = Eigen::Vector3d::UnitZ().cross(ray);
    // Rounding can make the length slightly larger than one, for which the arcsine is NaN.
    const double angle = std::asin(std::min(1.0, axis.norm()));
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
    // Near the optical axis the cross product is almost zero and its direction is ill defined, so
    // rays within 0.001 rad keep the identity.
    if (std::abs(angle) > 0.001) rotation = Eigen::AngleAxisd(-angle, axis.normalized()).toRotationMatrix();
    // The floor bounds the result for tiny depths: 0.0005 with a floor of 0.001 gives 1000, not
    // 2000.
    return {rotation.cast<float>(), 1.0f / std::max(depth, floor)};
}

// Crosses v with the coordinate axis it is least aligned with, so that the product is well away
// from zero, then crosses again for the second vector. For v = (0, 0, 1) the tie between x and y
// keeps x, which gives (0, 1, 0) and (-1, 0, 0).
std::pair<Eigen::Vector3f, Eigen::Vector3f> upDirectionBasis(const Eigen::Vector3f &v) {
    int smallest = 0;
    for (int i = 1; i < 3; ++i) {
        if (std::abs(v[i]) < std::abs(v[smallest])) smallest = i;
    }
    const Eigen::Vector3f crossed = v.cross(Eigen::Vector3f::Unit(smallest));
    const float length = crossed.norm();
    // For a unit vector the length is well above zero. The test covers a zero vector, which then
    // yields two zero vectors instead of a division by zero.
    const Eigen::Vector3f first = length > 0 ? Eigen::Vector3f(crossed / length) : crossed;
    return {first, v.cross(first)};
}

} // namespace map_optimizer_weights

namespace {

using RB = ProblemAdapter::ResidualBlock;
namespace weights = map_optimizer_weights;

// Element (r, c) goes to c * N + r, so for N = 3 the element (0, 2) lands at index 6. The order
// matters because a Cholesky weight is not symmetric: read row by row it would be Wᵀ and the cost
// would use another information matrix.
template <int N> void storeColumnMajor(const Eigen::Matrix<float, N, N> &matrix, float *out) {
    for (int c = 0; c < N; ++c) {
        for (int r = 0; r < N; ++r) out[c * N + r] = matrix(r, c);
    }
}

// Copies the values, so a record filled this way keeps the pose as it was at set-up, unlike the
// block pointers, through which a solve changes the map. The quaternion is stored in Eigen's
// coefficient order x, y, z, w.
void storePose(const util::SE3 &pose, double *translation, double *orientation) {
    for (int i = 0; i < 3; ++i) translation[i] = pose.translation()[i];
    for (int i = 0; i < 4; ++i) orientation[i] = pose.quaternion().coeffs()[i];
}

// This and the next helper return pointers into the keyframe itself. They double as the identity
// of the parameter block, so the same keyframe must be reached at the same address both when it is
// registered and when residuals refer to it.
double *translationBlock(KeyFrame &keyFrame) { return keyFrame.pose.translation().data(); }
double *rotationBlock(KeyFrame &keyFrame) { return keyFrame.pose.quaternion().coeffs().data(); }

// Information of a measured covariance, or zero when it is not a finite
// invertible matrix (a sample without orientation has an infinite one).
Eigen::Matrix3d informationOf(const Eigen::Matrix3d &covariance) {
    if (!covariance.allFinite()) return Eigen::Matrix3d::Zero();
    const Eigen::FullPivLU<Eigen::Matrix3d> lu(covariance);
    // A singular covariance claims perfect knowledge in some direction and has no inverse. The
    // whole block is then treated as unmeasured, not as infinitely certain.
    if (!lu.isInvertible()) return Eigen::Matrix3d::Zero();
    const Eigen::Matrix3d information = lu.inverse();
    // A covariance that is barely invertible can still overflow in the inverse, hence a second
    // finiteness test after the one on the input.
    return information.allFinite() ? Eigen::Matrix3d(0.5 * (information + information.transpose()))
                                   : Eigen::Matrix3d::Zero();
}

} // namespace

// Works in passes whose order matters. The variables are registered first, which fills inProblem
// and the camera tables. Then come the residuals of cameras and keyframes, the dense prior, and
// last the map-point observations. Links, loop closures and the dense prior ask inProblem whether
// their other end takes part, so they cannot be added while the variables are still being
// collected.
void MapOptimizerImpl::setProblem(
    Map &map, const MapSlice *givenSlice, const std::unordered_set<std::int32_t> *marginalised) {
    slice.addWholeMap(map, givenSlice);
    adapter->clear();
    inProblem.clear();
    observationRecords.clear();
    // Stays zero until the observation list is complete, so a set-up that throws midway does not
    // leave a partial list stamped as current.
    observationRecordsStamp = 0;
    landmarkRecords.clear();
    odometryLinkRecords.clear();
    projectionFunctions.clear();
    variableIntrinsics.clear();
    savedBlocks.clear();

    const bool ownProblemOrFactorGraph = parameters.useOwnSolver || parameters.useFactorGraphBackEnd;
    // With the own solver or the factor graph the absolute pose prior waits until the map is
    // aligned; otherwise the parameter alone decides.
    const bool usePosePrior = parameters.useAbsolutePosePrior && (!ownProblemOrFactorGraph || map.isAligned());
    const bool visualOnly = parameters.slamIgnoreImu;
    const bool densePrior = map.hasDensePrior();
    const bool markersPlaceMap = parameters.useLandmarks && map.landmarkCount() > 0;
    const float sigma = parameters.slamVisualNoise;
    bool hasImu = false;
    for (const VariableId &variable : slice.variables) {
        // One keyframe of the slice with velocity and biases is enough to treat the whole problem
        // as inertial. Keyframes outside the slice do not count.
        if (variable.kind == VariableKind::KeyFrame && map.hasVelocityAndBiases(variable.id)) {
            hasImu = true;
            break;
        }
    }
    const bool imuGauge = slice.imuGauge && hasImu;
    const auto hasAnchorPrior = [&](std::int32_t id) {
        return map.findPrior(id, KeyFramePrior::Kind::VioPose) != nullptr
            || map.findPrior(id, KeyFramePrior::Kind::Anchor) != nullptr;
    };

    // The member outlives a set-up, so without the reset a map with fewer than two cameras would
    // keep the weight of an earlier problem. When there are more than two, the first two in the
    // map's order set the baseline.
    stereoWeight.setZero();
    if (map.cameraCount() >= 2) {
        auto camera = map.cameras().begin();
        const util::SE3 &first = camera->second.pose;
        ++camera;
        stereoWeight =
            weights::stereoDepthWeight(first, camera->second.pose, sigma, parameters.gaugeDistanceScale);
    }

    // Variables.
    for (const VariableId &variable : slice.variables) {
        const bool fixed = slice.isFixed(variable);
        // Held variables go in as well: a link or loop closure between a free keyframe and a held
        // one still needs its residual, since that is what ties the free one to the rest.
        inProblem.insert(variable);
        switch (variable.kind) {
        case VariableKind::KeyFrame: {
            KeyFrame &keyFrame = map.keyFrame(variable.id, true);
            const bool isGauge = variable.id == slice.gaugeKeyFrameId;
            // In a problem without a dense prior, the gauge keyframe's orientation is held in
            // exactly one of two ways: as a constant here, or by the gauge-fix residual added
            // further down under the opposite condition. With a dense prior neither applies. A
            // change to one condition has to be mirrored in the other.
            const bool fixOrientation = isGauge && imuGauge && !hasAnchorPrior(variable.id) && !densePrior;
            ProblemAdapter::PoseVariable pose;
            pose.position = translationBlock(keyFrame);
            pose.orientation = rotationBlock(keyFrame);
            // The gauge keyframe's position is held whatever the orientation does; otherwise the
            // whole problem could shift without changing any relative residual.
            pose.positionConstant = fixed || isGauge;
            pose.orientationConstant = fixed || fixOrientation;
            adapter->addPose(pose);
            track(pose.position, 3);
            track(pose.orientation, 4);
            if (map.hasVelocityAndBiases(variable.id)) {
                ProblemAdapter::VectorVariable state;
                state.values = map.velocityAndBiases(variable.id).data();
                state.constant = fixed || fixOrientation;
                // Without a marginalised set the flag is false. The count is only asked for after
                // the null test.
                adapter->addVelocityAndBiases(state, marginalised != nullptr && marginalised->count(variable.id) != 0);
                track(state.values, 9);
            }
            break;
        }
        case VariableKind::MapPoint: {
            ProblemAdapter::VectorVariable point;
            point.values = map.mapPoint(variable.id).position.data();
            point.constant = fixed;
            adapter->addPoint(point);
            track(point.values, 3);
            break;
        }
        case VariableKind::Camera: {
            Camera &camera = map.camera(variable.id);
            // A camera without a model counts as having no intrinsics: it gets neither an
            // intrinsics block nor a projection hook, and addObservationResidual gives its
            // observations no residual.
            const int count = camera.model != nullptr ? camera.model->parameterCount() : 0;
            // One test decides the intrinsics block, their prior and the
            // projection of their residuals.
            const bool intrinsicsVariable =
                parameters.optimizeCameras && !fixed && count > 0 && parameters.slamMultiCamera;
            ProblemAdapter::CameraVariable record;
            record.position = camera.pose.translation().data();
            record.orientation = camera.pose.quaternion().coeffs().data();
            // The null pointer, the zero count and noIntrinsics all follow from the same flag, so
            // the adapter sees no half-described intrinsics block.
            record.intrinsics = intrinsicsVariable ? camera.model->parameters() : nullptr;
            record.intrinsicsCount = intrinsicsVariable ? count : 0;
            record.positionConstant = !parameters.optimizeCameraPosition || fixed;
            record.orientationConstant = !parameters.optimizeCameraOrientation || fixed;
            record.noIntrinsics = !intrinsicsVariable;
            adapter->addCamera(record);
            track(record.position, 3);
            track(record.orientation, 4);
            if (intrinsicsVariable) {
                track(record.intrinsics, count);
                variableIntrinsics.insert(variable.id);
            }
            // Held intrinsics get a hook too: a depth-measured observation with a rolling shutter
            // uses the projection even when the intrinsics are not variables.
            if (count > 0) projectionFunctions.emplace(variable.id, projectionHook(*camera.model));
            break;
        }
        }
    }

    // Each observation asks for its camera: the rig's few cameras by id.
    problemCameras.clear();
    // Built after the variable pass, because variableIntrinsics and projectionFunctions are
    // complete only then. It covers all cameras of the map, not just those of the slice, since
    // observations may come from a camera that is no variable.
    for (auto &entry : map.cameras()) {
        if (entry.first < 0 || entry.first >= MAX_CAMERA_TABLE) continue;
        // The table is indexed by id and may have gaps: ids 0 and 3 give four records, of which 1
        // and 2 keep a null camera and send the lookup to the map.
        if (problemCameras.size() <= static_cast<std::size_t>(entry.first)) {
            problemCameras.resize(static_cast<std::size_t>(entry.first) + 1);
        }
        ProblemCamera &record = problemCameras[static_cast<std::size_t>(entry.first)];
        record.camera = &map.camera(entry.first);
        record.variableIntrinsics = variableIntrinsics.count(entry.first) != 0;
        const auto hook = projectionFunctions.find(entry.first);
        // The address stays valid while further hooks are added, as std::unordered_map does not
        // move its elements. It ends when the next set-up clears the hooks.
        record.projection = hook != projectionFunctions.end() ? &hook->second : nullptr;
        record.pose = util::PointTransform(record.camera->pose);
    }

    if (parameters.useLandmarks) {
        for (auto &entry : map.landmarks()) {
            for (Eigen::Vector3d &corner : entry.second.corners) {
                ProblemAdapter::VectorVariable point;
                point.values = corner.data();
                // Landmark corners are held, so sightings of them move the keyframes and not the
                // corners. The corners of all the map's landmarks are added before any residual
                // refers to them.
                point.constant = true;
                adapter->addPoint(point);
            }
        }
    }

    // Residuals of cameras and keyframes.
    for (const VariableId &variable : slice.variables) {
        if (variable.kind == VariableKind::Camera) {
            // Intrinsics that are held need no prior, so such a camera adds nothing in this pass.
            if (variableIntrinsics.count(variable.id) == 0) continue;
            Camera &camera = map.camera(variable.id);
            ProblemAdapter::NormalPrior prior;
            prior.stiffness = noise.intrinsicsPriorWeight;
            prior.size = camera.model->parameterCount();
            // BAL models start at (1, 0, 0), pinhole models at (1, 1, 0, 0).
            prior.leadingOnes = parameters.slamCameraModel == 2 ? 1 : 2;
            prior.reserved = 0;
            prior.values = camera.model->parameters();
            adapter->addNormalPrior(prior);
            continue;
        }
        if (variable.kind != VariableKind::KeyFrame) continue;
        const std::int32_t id = variable.id;
        KeyFrame &keyFrame = map.keyFrame(id, true);
        const KeyFrameMotion *motion = rollingShutterMotion(map, id);

        if (parameters.useLandmarks) {
            for (LandmarkObservation &observation : map.landmarkObservationsOf(id)) {
                // A sighting of a landmark the map does not hold ties to nothing.
                if (!observation.valid || !observation.hasPose || !map.hasLandmark(observation.landmarkId)) continue;
                Landmark *landmark = map.findLandmark(observation.landmarkId);
                const std::int32_t cameraId = observation.cameraIndex;
                // The record goes in before its corners are tried, so a sighting with no usable
                // corner stays in the list with no handles. Map-point observations differ: theirs
                // are taken out again when no residual results.
                landmarkRecords.push_back({id, static_cast<std::int32_t>(landmark->id), cameraId, {}});
                const std::size_t corners = std::min(observation.corners.size(), landmark->corners.size());
                for (std::size_t i = 0; i < corners; ++i) {
                    // Depth is decided per corner: with four corners and two depths, corners 0 and
                    // 1 use their depth and the others only their pixel. The -1 is a filler that
                    // is not read when depthMeasured is false.
                    const bool depthMeasured = observation.hasDepth && i < observation.cornerDepths.size();
                    const float depth = depthMeasured ? observation.cornerDepths[i] : -1.0f;
                    const ResidualId handle = addObservationResidual(map, keyFrame, motion,
                        landmark->corners[i].data(), cameraId, observation.corners[i], depthMeasured, depth);
                    // A handle of zero means that no residual was made.
                    if (handle != 0) landmarkRecords.back().handles.push_back(handle);
                }
            }
        }

        if (!visualOnly) {
            // The factor to the previous keyframe is added from the later one, so each consecutive
            // pair is met once. A previous keyframe outside the problem leaves the pair without a
            // factor; the gravity prior in the other branch is for a keyframe that has no previous
            // one at all.
            if (keyFrame.previous != nullptr) {
                const std::int32_t previousId = static_cast<std::int32_t>(keyFrame.previous->id);
                KeyFrameLink *link = map.findLink(previousId, id);
                if (link != nullptr && inProblem.count(VariableId::keyFrame(previousId)) != 0) {
                    addLinkFactor(map, keyFrame, *link);
                }
            } else if (hasImu && !densePrior) {
                addGravityPrior(keyFrame, noise.gravityPriorWeight);
            }
        }

        for (auto &entry : map.loopClosuresFrom(id)) {
            if (inProblem.count(VariableId::keyFrame(entry.first)) == 0) continue;
            LoopClosure &loop = entry.second;
            // A copy, because the scaling below must not reach the map: otherwise the weight would
            // be multiplied in again with every set-up.
            LinkStatistics statistics = loop.statistics;
            // This scales the information, so the residual weight grows with the square root: a
            // factor of 4 doubles W.
            for (float &value : statistics) value *= parameters.loopClosureLinkWeight;
            addRelativePoseConstraint(
                keyFrame, map.keyFrame(entry.first, true), loop.relativePose, statistics, &loop.weight);
            // The closure's weight is a variable of the solve and is written in the map, so it
            // must be put back with the other values when a solve fails.
            track(&loop.weight, 1);
        }

        const std::size_t priorCount = map.priors(id).size();
        for (std::size_t i = 0; i < priorCount; ++i) {
            const KeyFramePrior &prior = map.priors(id)[i];
            switch (prior.kind) {
            case KeyFramePrior::Kind::AbsolutePose: {
                if (!usePosePrior) break;
                // The sample carries covariances: its weight is their
                // inverse, scaled, with no weight where it measured nothing.
                Eigen::Matrix<double, 6, 6> information = Eigen::Matrix<double, 6, 6>::Zero();
                information.topLeftCorner<3, 3>() =
                    double(parameters.absolutePosePriorPositionScale) * informationOf(prior.positionCovariance);
                if (prior.hasOrientation) {
                    information.bottomRightCorner<3, 3>() = double(parameters.absolutePosePriorOrientationScale)
                        * informationOf(prior.orientationCovariance);
                }
                weights::Matrix6f weight = weights::squareRootOf(information);
                // W multiplies the error from the left, so column 2 is what the height error
                // passes through. Clearing the row instead would leave the height in the rows
                // above it, because the Cholesky factor is upper triangular.
                if (parameters.absolutePosePriorIgnoreHeight) weight.col(2).setZero();
                // Without a measured orientation the current one only fills the record with a
                // valid quaternion. Its information block is zero, so it does not hold the
                // keyframe.
                const Eigen::Quaterniond orientation =
                    prior.hasOrientation ? prior.orientation : keyFrame.pose.quaternion();
                addPosePrior(keyFrame, util::SE3(prior.position, orientation), weight);
                break;
            }
            case KeyFramePrior::Kind::VelocityAndBiases:
                if (map.hasVelocityAndBiases(id)) {
                    RB::VelocityAndBiasPrior record;
                    record.velocityOnly = 1;
                    record.blocks[0] = map.velocityAndBiases(id).data();
                    adapter->addVelocityAndBiasPrior(record);
                }
                break;
            case KeyFramePrior::Kind::VioPose:
                // The odometry's own pose serves as an absolute reference only when neither the
                // absolute pose prior nor landmarks are enabled, so that the two references do not
                // pull against each other.
                if (parameters.useVioAbsolutePrior && !parameters.useAbsolutePosePrior && !parameters.useLandmarks
                    && !visualOnly) {
                    weights::Matrix6f weight = weights::Matrix6f::Zero();
                    // The weight multiplies the error itself and not its square, so it is one over
                    // the standard deviation: 0.1 gives 10.
                    weight.diagonal().head<3>().setConstant(1.0f / parameters.vioAbsolutePriorPositionStd);
                    weight.diagonal().tail<3>().setConstant(1.0f / parameters.vioAbsolutePriorOrientationStd);
                    addPosePrior(keyFrame, keyFrame.vioPose, weight);
                }
                break;
            case KeyFramePrior::Kind::Anchor:
                if (!densePrior && map.hasVelocityAndBiases(id)) {
                    RB::VelocityAndBiasPrior record;
                    record.velocityOnly = 0;
                    // Without a positive velocity deviation the record keeps its default velocity
                    // and velocity weight, which also avoids a division by zero below.
                    if (prior.velocityStd > 0) {
                        // A moving start: the velocity it was found with.
                        for (int k = 0; k < 3; ++k) record.velocity[k] = prior.velocity[k];
                        record.velocityWeight = static_cast<float>(
                            1.0 / (static_cast<double>(noise.inertialScale) * prior.velocityStd));
                    }
                    record.blocks[0] = map.velocityAndBiases(id).data();
                    adapter->addVelocityAndBiasPrior(record);
                }
                break;
            // An unknown kind stops the set-up with an error, so that a prior cannot go missing
            // unnoticed.
            default: util::throwErrorf("unsupported %d", static_cast<int>(prior.kind));
            }
        }

        // Once markers place the map they give it its vertical; the
        // odometry's, tilted by its accelerometer bias, would hold the
        // keyframes centimetres off. Before the first marker it is the only
        // vertical there is.
        if (parameters.gravityPriorStd > 0.0f && !hasImu && !visualOnly && !markersPlaceMap) {
            // This cannot meet the gravity prior for the start of the chain above: that one needs
            // inertial states in the problem and this one needs their absence. A deviation of 0.02
            // gives a weight of 50.
            addGravityPrior(keyFrame, 1.0f / parameters.gravityPriorStd);
        }

        // Holds the gauge keyframe's orientation by a residual where fixOrientation left it free.
        // The reference is the odometry's orientation, not the current estimate.
        if (id == slice.gaugeKeyFrameId && (!imuGauge || hasAnchorPrior(id)) && !densePrior) {
            RB::GaugeFixConstraint record;
            const Eigen::Quaternionf reference = keyFrame.vioPose.quaternion().cast<float>();
            for (int i = 0; i < 4; ++i) record.reference[i] = reference.coeffs()[i];
            record.blocks[0] = rotationBlock(keyFrame);
            adapter->addGaugeFixConstraint(record);
        }
    }

    if (densePrior) {
        bool complete = true;
        densePriorBlocks.clear();
        for (const VariableId &variable : map.densePriorVariables()) {
            if (inProblem.count(variable) == 0) {
                // The prior spans all its variables jointly, and its blocks must match them in
                // number and order. One variable missing from the problem therefore drops the
                // whole prior, not just that variable's part.
                complete = false;
                continue;
            }
            KELVARO_ASSERT(variable.kind == VariableKind::KeyFrame, 957);
            KeyFrame &keyFrame = map.keyFrame(variable.id, true);
            // The order translation, rotation, then velocity and biases if present, keyframe by
            // keyframe, is how the prior's columns are matched to the blocks.
            densePriorBlocks.push_back(translationBlock(keyFrame));
            densePriorBlocks.push_back(rotationBlock(keyFrame));
            if (map.hasVelocityAndBiases(variable.id)) densePriorBlocks.push_back(map.velocityAndBiases(variable.id).data());
        }
        if (complete) {
            // The adapter is given this member and not the map's own record, so the prior's data
            // stays alive after this method returns.
            densePriorCopy = map.densePrior();
            adapter->addDensePrior(densePriorCopy, densePriorBlocks);
        }
    }

    // Map-point observations, by point and then by ascending keyframe id.
    // The keyframes of the problem by id, with their motion records: each of
    // the many observations looks them up once, without hashing.
    problemKeyFrames.clear();
    // Plain names, not a structured binding: the lambdas below use them.
    const std::pair<std::int64_t, std::int64_t> keyFrameIds = slice.keyFrameIdRange();
    const std::int64_t firstKeyFrameId = keyFrameIds.first, lastKeyFrameId = keyFrameIds.second;
    // Taken in 64 bits, since the difference of two 32-bit ids can overflow. Ids 100 to 104 give a
    // span of 5. An empty or very wide range fails the next test and uses the lookup through
    // inProblem.
    const std::int64_t keyFrameSpan = lastKeyFrameId - firstKeyFrameId + 1;
    const bool keyFrameTable = keyFrameSpan > 0 && keyFrameSpan <= MAX_KEYFRAME_TABLE;
    if (keyFrameTable) {
        // Assigning also wipes the entries of the last problem. Ids in the range that belong to no
        // keyframe of this problem keep a null keyFrame, which the lookup reads as absent.
        problemKeyFrames.assign(static_cast<std::size_t>(keyFrameSpan), ProblemKeyFrame{});
        for (const VariableId &variable : slice.variables) {
            if (variable.kind != VariableKind::KeyFrame) continue;
            ProblemKeyFrame &entry = problemKeyFrames[static_cast<std::size_t>(variable.id - firstKeyFrameId)];
            entry.keyFrame = &map.keyFrame(variable.id, true);
            entry.motion = rollingShutterMotion(map, variable.id);
            entry.inversePose = util::PointTransform(entry.keyFrame->pose.inverse());
        }
    }
    // Returns null for a keyframe outside the problem. Without the table the result points into
    // the caller's scratch, so it must not be used after that scratch is gone.
    const auto findProblemKeyFrame = [&](std::int32_t keyFrameId, ProblemKeyFrame &scratch) -> const ProblemKeyFrame * {
        if (keyFrameTable) {
            if (keyFrameId < firstKeyFrameId || keyFrameId > lastKeyFrameId) return nullptr;
            const ProblemKeyFrame &entry = problemKeyFrames[static_cast<std::size_t>(keyFrameId - firstKeyFrameId)];
            return entry.keyFrame != nullptr ? &entry : nullptr;
        }
        if (inProblem.count(VariableId::keyFrame(keyFrameId)) == 0) return nullptr;
        scratch.keyFrame = &map.keyFrame(keyFrameId, true);
        scratch.motion = rollingShutterMotion(map, keyFrameId);
        scratch.inversePose = util::PointTransform(scratch.keyFrame->pose.inverse());
        return &scratch;
    };
    for (const VariableId &variable : slice.variables) {
        if (variable.kind != VariableKind::MapPoint) continue;
        const std::int32_t pointId = variable.id;
        double *point = map.mapPoint(pointId).position.data();
        // A point in an observing camera's centre or on its image plane came
        // from no measurement (a depth of zero put it there): where it is
        // says nothing, and pulling the other observers to it would bend
        // the map. It sits out this adjustment.
        if (!Eigen::Map<const Eigen::Vector3d>(point).allFinite()) continue;
        pointObservers.clear();
        bool pointUsable = true;
        const std::vector<std::int32_t> &observers = map.sortedObservers(pointId);
        const std::vector<KeyFrameObservation *> &observations = map.sortedObservations(pointId);
        // The two lists run in parallel: entry i of the observations belongs to keyframe i of the
        // observers.
        for (std::size_t i = 0; i < observers.size(); ++i) {
            ProblemKeyFrame scratch;
            const ProblemKeyFrame *entry = findProblemKeyFrame(observers[i], scratch);
            // Observers outside the problem are passed over before the image-plane test, so they
            // have no say in whether the point is used.
            if (entry == nullptr) continue;
            const KeyFrameObservation &observation = *observations[i];
            for (const PixelObservation &pixel : observation.pixels) {
                // A single failing camera rules the point out for all its observers. This is why
                // the checks run in full before the second loop adds any residual: an added
                // residual would still hold the other observers to the point.
                if (!pointOffImagePlane(entry->inversePose, problemCameraPose(map, pixel.cameraId), point)) {
                    pointUsable = false;
                }
            }
            if (!pointUsable) break;
            // Takes over the pointers and not the entry itself, because the entry may be the
            // scratch record, which ends with this iteration.
            pointObservers.push_back({entry->keyFrame, entry->motion, &observation});
        }
        if (!pointUsable) continue;
        for (const PointObserver &observer : pointObservers) {
            const KeyFrameObservation &observation = *observer.observation;
            const std::int32_t keyFrameId = static_cast<std::int32_t>(observer.keyFrame->id);
            for (const PixelObservation &pixel : observation.pixels) {
                // The record is pushed with handle zero and removed again if no residual was made,
                // so every record left in the list has a residual behind it.
                observationRecords.push_back({keyFrameId, pointId, pixel.cameraId, observation.depthMeasured, 0});
                // The point's place before every observing camera was checked above.
                const ResidualId handle = addObservationResidual(map, *observer.keyFrame, observer.motion, point,
                    pixel.cameraId, Eigen::Vector2f(pixel.x, pixel.y), observation.depthMeasured, observation.depth,
                    true);
                if (handle != 0) {
                    observationRecords.back().handle = handle;
                } else {
                    observationRecords.pop_back();
                }
            }
        }
    }

    // Taken once the list is final, so that a later comparison with the map's stamp tells whether
    // observations were removed since.
    observationRecordsStamp = map.observationRemovalStamp();
    adapter->markCheckpoint();
}

bool MapOptimizerImpl::observationUsable(const KeyFrame &keyFrame, const Camera &camera, const double *point,
    const Eigen::Vector2f &pixel, bool depthMeasured, float depth, bool pointChecked) {
    // One observation that cannot be evaluated (a non-finite or absurd
    // coordinate, a depth of zero, a point in the camera's centre or on its
    // image plane, where its projection is undefined) would fail every solve
    // that includes it, and nothing would ever remove it: it gets no
    // residual.
    if (!pixel.allFinite() || pixel.cwiseAbs().maxCoeff() > MAX_OBSERVATION_COORDINATE) return false;
    // Written as a negation so that NaN is rejected along with infinity, zero and negative depths.
    // Without a measured depth the value is ignored.
    if (depthMeasured && !(std::isfinite(depth) && depth > 0.0f)) return false;
    // The map-point loop has already tested the point with cached transforms and passes true;
    // landmark corners arrive unchecked and are tested here.
    return pointChecked || pointOffImagePlane(keyFrame, camera, point);
}

bool MapOptimizerImpl::pointOffImagePlane(const KeyFrame &keyFrame, const Camera &camera, const double *point) {
    // Builds both transforms for a single test. Where many observations share a keyframe, the
    // overload below takes them ready made.
    return pointOffImagePlane(util::PointTransform(keyFrame.pose.inverse()), util::PointTransform(camera.pose), point);
}

bool MapOptimizerImpl::pointOffImagePlane(
    const util::PointTransform &inverseKeyFramePose, const util::PointTransform &cameraPose, const double *point) {
    const Eigen::Map<const Eigen::Vector3d> position(point);
    if (!position.allFinite()) return false;
    // Goes from map to keyframe to camera coordinates; the camera pose is given relative to the
    // keyframe.
    const Eigen::Vector3d inCamera = cameraPose(inverseKeyFramePose(position));
    // Only the distance to the plane z = 0 matters: 5e-7 is rejected, while a point behind the
    // camera at z = -2 passes.
    return inCamera.allFinite() && !(std::abs(inCamera.z()) < MIN_POINT_DISTANCE);
}

// Picks one of four residuals. With depth, variable intrinsics or a rolling shutter call for the
// general depth residual, and otherwise the simpler one is used. Without depth, variable
// intrinsics decide between the residual on raw pixels and the one on normalised coordinates.
// Returns zero, with nothing added, when the camera has no model or the observation cannot be
// used.
ProblemAdapter::ResidualId MapOptimizerImpl::addObservationResidual(Map &map, KeyFrame &keyFrame,
    const KeyFrameMotion *motion, double *point, std::int32_t cameraId, const Eigen::Vector2f &pixel,
    bool depthMeasured, float depth, bool pointChecked) {
    const ProblemCameraView view = problemCamera(map, cameraId);
    Camera &camera = view.camera();
    if (camera.model == nullptr) return 0;
    if (!observationUsable(keyFrame, camera, point, pixel, depthMeasured, depth, pointChecked)) return 0;
    const Camera::Model &model = *camera.model;
    const int count = model.parameterCount();
    const bool variable = view.variableIntrinsics;
    const ProjectionHook *projection = view.projection;

    Eigen::Vector2d normalized;
    // Pixels the model cannot turn into a ray are dropped before any record is built, because the
    // residuals below depend on the normalised point.
    if (!model.unproject(pixel, normalized) || !normalized.allFinite()) return 0;
    const float rowTime =
        motion != nullptr ? -(pixel.y() - motion->rollingShutterRow) * motion->rowTime : 0.0f;
    const Eigen::Matrix2f weight = model.pixelScale(pixel) / parameters.slamVisualNoise;

    if (depthMeasured) {
        if (variable || motion != nullptr) {
            RB::ReprojectionErrorWithDepthAndIntrinsics record;
            record.observation[0] = pixel.x();
            record.observation[1] = pixel.y();
            // The depth is taken as the distance along the ray, and the root turns it into an
            // inverse depth along the optical axis. For the normalised point (0.75, 0) the root is
            // 1.25, so a depth of 5 gives 0.25, a z of 4.
            record.inverseDepth = static_cast<float>(std::sqrt(1.0 + normalized.squaredNorm()) / depth);
            Eigen::Matrix3f w = Eigen::Matrix3f::Zero();
            w.topLeftCorner<2, 2>() = weight;
            // The image part uses the weight at this pixel; only the depth entry comes from the
            // stereo weight.
            w(2, 2) = stereoWeight(2, 2);
            storeColumnMajor<3>(w, record.weight);
            // The camera's pose is copied and is no block of this residual, so depth-measured
            // observations do not adjust the camera's mounting.
            storePose(camera.pose, record.cameraTranslation, record.cameraOrientation);
            // A rolling shutter alone also leads here. The intrinsics are then held: the count is
            // zero and block 3 null, while the projection is still supplied.
            record.intrinsicsCount = variable ? count : 0;
            record.projection = count > 0 ? projection : nullptr;
            record.rollingShutterTime = rowTime;
            record.rollingShutterMotion = motion;
            record.blocks[0] = translationBlock(keyFrame);
            record.blocks[1] = rotationBlock(keyFrame);
            record.blocks[2] = point;
            record.blocks[3] = variable ? camera.model->parameters() : nullptr;
            return adapter->addReprojectionErrorWithDepthAndIntrinsics(record);
        }
        RB::ReprojectionErrorWithDepth record;
        // observationUsable has already refused depths that are not positive; the floor of 0.001
        // limits the inverse range to 1000.
        const auto frame = map_optimizer_weights::bearingFrame(normalized, depth, 0.001f);
        storeColumnMajor<3>(frame.first, record.bearingRotation);
        record.inverseDepth = frame.second;
        storeColumnMajor<3>(stereoWeight, record.weight);
        storePose(camera.pose, record.cameraTranslation, record.cameraOrientation);
        record.blocks[0] = translationBlock(keyFrame);
        record.blocks[1] = rotationBlock(keyFrame);
        record.blocks[2] = point;
        return adapter->addReprojectionErrorWithDepth(record);
    }

    if (variable) {
        RB::ReprojectionErrorWithIntrinsics record;
        // The observation stays in pixels because the intrinsics change during the solve, and a
        // point normalised now would go stale with them.
        record.observation[0] = pixel.x();
        record.observation[1] = pixel.y();
        storeColumnMajor<2>(weight, record.weight);
        record.rollingShutterTime = rowTime;
        record.rollingShutterMotion = motion;
        record.intrinsicsCount = count;
        record.projection = projection;
        record.blocks[0] = translationBlock(keyFrame);
        record.blocks[1] = rotationBlock(keyFrame);
        record.blocks[2] = point;
        // The camera's pose goes in as blocks here and in the residual below. Whether it may move
        // was settled when the camera was registered.
        record.blocks[3] = camera.pose.translation().data();
        record.blocks[4] = camera.pose.quaternion().coeffs().data();
        record.blocks[5] = camera.model->parameters();
        return adapter->addReprojectionErrorWithVariableCamera(record);
    }
    RB::ReprojectionError record;
    // With held intrinsics the normalised point is fixed, so it is computed once here and the
    // residual needs no projection hook.
    record.observation[0] = static_cast<float>(normalized.x());
    record.observation[1] = static_cast<float>(normalized.y());
    storeColumnMajor<2>(weight, record.weight);
    record.rollingShutterTime = rowTime;
    record.rollingShutterMotion = motion;
    record.blocks[0] = translationBlock(keyFrame);
    record.blocks[1] = rotationBlock(keyFrame);
    record.blocks[2] = point;
    record.blocks[3] = camera.pose.translation().data();
    record.blocks[4] = camera.pose.quaternion().coeffs().data();
    return adapter->addReprojectionError(record);
}

util::PointTransform MapOptimizerImpl::problemCameraPose(Map &map, std::int32_t cameraId) {
    if (cameraId >= 0 && static_cast<std::size_t>(cameraId) < problemCameras.size()) {
        const ProblemCamera &record = problemCameras[static_cast<std::size_t>(cameraId)];
        // A null camera marks a gap in the table and falls through to the map, as ids outside the
        // table do.
        if (record.camera != nullptr) return record.pose;
    }
    return util::PointTransform(map.camera(cameraId).pose);
}

MapOptimizerImpl::ProblemCameraView MapOptimizerImpl::problemCamera(Map &map, std::int32_t cameraId) {
    if (cameraId >= 0 && static_cast<std::size_t>(cameraId) < problemCameras.size()) {
        const ProblemCamera &record = problemCameras[static_cast<std::size_t>(cameraId)];
        // The flags and the hook come ready from the table, so the many observations avoid two
        // hash lookups each.
        if (record.camera != nullptr) return {record.camera, &map, cameraId, record.variableIntrinsics, record.projection};
    }
    const auto hook = projectionFunctions.find(cameraId);
    // The null camera defers the map lookup until camera() is called. The flags are still right
    // for ids beyond the table, since both containers cover every camera of the slice.
    return {nullptr, &map, cameraId, variableIntrinsics.count(cameraId) != 0,
        hook != projectionFunctions.end() ? &hook->second : nullptr};
}

// Expects keyFrame.previous to be set and to be in the problem, which setProblem checks before the
// call. The link's kind decides which factor joins the pair.
void MapOptimizerImpl::addLinkFactor(Map &map, KeyFrame &keyFrame, KeyFrameLink &link) {
    KeyFrame &previous = *keyFrame.previous;
    const std::int32_t previousId = static_cast<std::int32_t>(previous.id);
    const std::int32_t id = static_cast<std::int32_t>(keyFrame.id);
    // Previous keyframe first, then the current one, each as translation, rotation, velocity and
    // biases. The three inertial factors share this order, and both keyframes need a
    // velocity-and-biases record for it.
    const auto imuBlocks = [&](double **blocks) {
        blocks[0] = translationBlock(previous);
        blocks[1] = rotationBlock(previous);
        blocks[2] = map.velocityAndBiases(previousId).data();
        blocks[3] = translationBlock(keyFrame);
        blocks[4] = rotationBlock(keyFrame);
        blocks[5] = map.velocityAndBiases(id).data();
    };
    switch (link.kind) {
    case KeyFrameLink::Kind::RelativePose: {
        LinkStatistics statistics = getLinkStatistics(link);
        // Scales a local copy, as for loop closures, so that repeated set-ups do not compound the
        // weight stored in the link.
        for (float &value : statistics) value *= parameters.odometryLinkWeight;
        const ResidualId handle =
            addRelativePoseConstraint(previous, keyFrame, getLinkPose(link), statistics, nullptr);
        // Only relative-pose links are recorded here; the inertial factors below leave no entry in
        // odometryLinkRecords.
        odometryLinkRecords.push_back({previousId, id, handle});
        break;
    }
    case KeyFrameLink::Kind::ImuFactor: {
        RB::ImuFactor record;
        // The times are subtracted before narrowing to float, because a float could not tell two
        // large, close times apart.
        record.dt = static_cast<float>(keyFrame.time - previous.time);
        for (int i = 0; i < 3; ++i) {
            record.angularVelocity[i] = link.imuReading.gyroscope[i];
            record.acceleration[i] = link.imuReading.accelerometer[i];
        }
        imuBlocks(record.blocks);
        adapter->addImuFactor(record);
        break;
    }
    case KeyFrameLink::Kind::RecoveredImuFactor: {
        RecoveredImuFactorRecord record;
        record.factor = link.recoveredImuFactor;
        imuBlocks(record.blocks);
        adapter->addRecoveredImuFactor(record);
        break;
    }
    case KeyFrameLink::Kind::VioFactor: {
        RB::VioFactor record;
        // Assigns just the base part of the record, the measured factor, and leaves the block
        // pointers to be filled by the next line.
        static_cast<VioFactorRecord &>(record) = link.vioFactor;
        imuBlocks(record.blocks);
        adapter->addVioFactor(record);
        break;
    }
    default: KELVARO_FAIL(414);
    }
}

// Joins a and b with the measured relative pose. A weight variable selects the robust form, in
// which the solve can also adjust the constraint's weight; without one the constraint is rigid in
// form. Loop closures pass a variable and odometry links pass null.
ProblemAdapter::ResidualId MapOptimizerImpl::addRelativePoseConstraint(KeyFrame &a, KeyFrame &b,
    const util::SE3 &relativePose, const LinkStatistics &statistics, double *weightVariable) {
    // The blocks in stored order, column by column.
    const Eigen::Map<const Eigen::Matrix3f> orientation(statistics.data());
    // The statistics hold 18 values: the first nine are the orientation block and the next nine
    // the position block.
    const Eigen::Map<const Eigen::Matrix3f> position(statistics.data() + 9);
    // A fixed map multiplies alpha by 0.2. The position information is divided by alpha squared,
    // so it grows 25 times and its weight 5 times, while the orientation part is unchanged.
    const float alpha = parameters.keyframeLinkNoiseScale * (parameters.fixedMap ? 0.2f : 1.0f);
    const weights::Matrix6f weight =
        weights::squareRootInformation(orientation, position, alpha, parameters.keyframeLinkIsotropicScale);
    if (weightVariable != nullptr) {
        RB::RobustPoseGraphConstraint record;
        storePose(relativePose, record.relativePosition, record.relativeOrientation);
        storeColumnMajor<6>(weight, record.weight);
        // The weight is the inverse root of the loss scale, so a scale of 4 gives 0.5; a larger
        // scale makes it cheaper to change the constraint's weight.
        record.switchWeight = static_cast<float>(1.0 / std::sqrt(static_cast<double>(parameters.robustLinkLossScale)));
        record.blocks[0] = translationBlock(a);
        record.blocks[1] = rotationBlock(a);
        record.blocks[2] = translationBlock(b);
        record.blocks[3] = rotationBlock(b);
        record.blocks[4] = weightVariable;
        return adapter->addRobustPoseGraphConstraint(record);
    }
    RB::PoseGraphConstraint record;
    storePose(relativePose, record.relativePosition, record.relativeOrientation);
    storeColumnMajor<6>(weight, record.weight);
    record.blocks[0] = translationBlock(a);
    record.blocks[1] = rotationBlock(a);
    record.blocks[2] = translationBlock(b);
    record.blocks[3] = rotationBlock(b);
    return adapter->addPoseGraphConstraint(record);
}

void MapOptimizerImpl::addPosePrior(
    KeyFrame &keyFrame, const util::SE3 &measured, const map_optimizer_weights::Matrix6f &weight) {
    RB::PosePrior record;
    storePose(measured, record.position, record.orientation);
    storeColumnMajor<6>(weight, record.weight);
    record.blocks[0] = translationBlock(keyFrame);
    record.blocks[1] = rotationBlock(keyFrame);
    adapter->addPosePrior(record);
}

void MapOptimizerImpl::addGravityPrior(KeyFrame &keyFrame, float weight) {
    // The up direction in the keyframe's frame as the odometry saw it.
    const Eigen::Vector3f up =
        (keyFrame.vioPose.rotationMatrix().transpose() * Eigen::Vector3d::UnitZ()).cast<float>();
    // The two vectors span the plane perpendicular to the up direction, so tilting the keyframe
    // shows in both components while turning it about the vertical changes neither. Heading is
    // therefore left free.
    const auto basis = weights::upDirectionBasis(up);
    RB::GravityPrior record;
    for (int i = 0; i < 3; ++i) {
        record.basis[i] = basis.first[i];
        record.basis[3 + i] = basis.second[i];
    }
    record.direction[0] = 0.0f;
    record.direction[1] = 0.0f;
    record.direction[2] = 1.0f;
    // The four values form a 2x2 diagonal matrix, which weights both tilt directions alike.
    record.weight[0] = weight;
    record.weight[1] = 0.0f;
    record.weight[2] = 0.0f;
    record.weight[3] = weight;
    // Rotation is the only block, so this prior cannot move the keyframe.
    record.blocks[0] = rotationBlock(keyFrame);
    adapter->addGravityPrior(record);
}

} // namespace slam
} // namespace kelvaro
