// ICP service of SLAM: prepares keyframe clouds for the registration chain
// and decides whether a registration can be trusted.

#include "slam/registration/icp_impl.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

#include <Eigen/Eigenvalues>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_search.hpp"
#include "slam/registration/pointmatch/registry.hpp"
#include "util/error.hpp"
#include "util/point_cloud.hpp"
#include "util/string_util.hpp"

namespace kelvaro {
namespace slam {

namespace {

using pointmatch::DataPoints;

// Farther points are not depth or lidar measurements but corrupt input.
constexpr float MAX_POINT_DISTANCE = 1e5f; // metres
// A cloud this large would not fit the frame budget; refuse before copying it.
constexpr std::size_t MAX_CLOUD_POINTS = 20000000;

// Module parameters are text: floats in the classic locale's default
// notation (six significant digits), integers in decimal.
std::string text(float value) { return util::classicNumber(value); }
std::string text(int value) { return std::to_string(value); }

// Poses are kept in double while the registration chain works in float. The rounding can leave a
// rotation slightly off orthogonal, which is one reason applyTransformation checks the matrix
// before using it.
Eigen::Matrix4f toMatrix4f(const util::SE3 &pose) { return pose.matrix().cast<float>(); }

// Tolerates rounding of about 1e-12 per element: a diagonal of 1 + 1e-13 still counts as identity,
// a translation of 1e-9 m does not. Both tests are written as !(x <= limit), so a NaN element
// gives false and the pose goes on to be transformed and checked.
bool isIdentity(const Eigen::Matrix4d &m) {
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            const double a = m(r, c);
            if (r == c ? !(std::abs(a - 1) <= 1e-12 * std::min(std::abs(a), 1.0)) : !(std::abs(a) <= 1e-12)) return false;
        }
    }
    return true;
}

// Runs before a cloud is copied into matrices, with the size test first so that an oversized cloud
// is refused without walking it. An empty cloud passes, and the number of normals is not compared
// with the number of points here.
void checkCloud(const util::PointCloud &cloud) {
    if (cloud.points.size() > MAX_CLOUD_POINTS) {
        throw std::runtime_error("Kelvaro error: ICP point cloud of " + std::to_string(cloud.points.size())
            + " points exceeds the limit of " + std::to_string(MAX_CLOUD_POINTS));
    }
    for (std::size_t i = 0; i < cloud.points.size(); ++i) {
        const Eigen::Vector3f &p = cloud.points[i];
        // Must come before the distance test: a comparison with NaN is false, so a NaN coordinate
        // could slip past the limit below.
        if (!p.allFinite()) {
            throw std::runtime_error("Kelvaro error: ICP point cloud position " + std::to_string(i) + " is not finite");
        }
        // The limit applies to the largest coordinate, not to the length of the vector: (90000,
        // 90000, 0) passes although it lies about 127 km from the origin.
        if (p.cwiseAbs().maxCoeff() > MAX_POINT_DISTANCE) {
            throw std::runtime_error("Kelvaro error: ICP point cloud position " + std::to_string(i)
                + " lies beyond 100000 m");
        }
    }
    for (std::size_t i = 0; i < cloud.normals.size(); ++i) {
        if (!cloud.normals[i].allFinite()) {
            throw std::runtime_error("Kelvaro error: ICP point cloud normal " + std::to_string(i) + " is not finite");
        }
    }
}

} // namespace

void checkIcpParameters(const odometry::ParametersSlam &p) {
    // The form !(value > 0) also refuses NaN, which value <= 0 would let through.
    const auto positive = [](const char *key, float value) {
        if (!(value > 0) || std::isinf(value)) util::throwErrorf("%s must be positive and finite, got %g", key, value);
    };
    const auto finite = [](const char *key, float value) {
        if (!std::isfinite(value)) util::throwErrorf("%s must be finite, got %g", key, value);
    };
    const auto atLeast = [](const char *key, int value, int minimum) {
        if (value < minimum) util::throwErrorf("%s must be at least %d, got %d", key, minimum, value);
    };
    positive("icpMaxMatchDistance", p.icpMaxMatchDistance);
    // Negated as a whole for the same reason: NaN fails both comparisons inside and is refused.
    if (!(p.icpTrimRatio > 0 && p.icpTrimRatio <= 1)) {
        util::throwErrorf("icpTrimRatio must be in (0, 1], got %g", p.icpTrimRatio);
    }
    atLeast("icpMaxIterations", p.icpMaxIterations, 1);
    // Three points are the fewest that define a plane, and so a normal.
    atLeast("icpNormalsNeighbours", p.icpNormalsNeighbours, 3);
    positive("icpNormalsMaxDistance", p.icpNormalsMaxDistance);
    positive("icpMaxTranslationNorm", p.icpMaxTranslationNorm);
    positive("icpMaxRotationNorm", p.icpMaxRotationNorm);
    // These settings need only be finite, because zero or less has a meaning for some of them:
    // icpMaxCorrespondenceAngle <= 0 leaves out the angle filter, and an octree size below 0.001
    // turns thinning off. NaN must not get through: "overlap < NaN" is false, so a NaN minimum
    // overlap would reject nothing.
    for (const auto &entry : {std::make_pair("icpOctreeMaxSizeByNode", p.icpOctreeMaxSizeByNode),
             std::make_pair("icpMaxCorrespondenceAngle", p.icpMaxCorrespondenceAngle),
             std::make_pair("icpMinTranslationChange", p.icpMinTranslationChange),
             std::make_pair("icpMinRotationChange", p.icpMinRotationChange),
             std::make_pair("icpVioMinOverlap", p.icpVioMinOverlap),
             std::make_pair("icpVioMinEigenRatio", p.icpVioMinEigenRatio),
             std::make_pair("icpLoopClosureMinOverlap", p.icpLoopClosureMinOverlap),
             std::make_pair("icpLoopClosureMinEigenRatio", p.icpLoopClosureMinEigenRatio),
             std::make_pair("icpProximityMinOverlap", p.icpProximityMinOverlap),
             std::make_pair("icpProximityMinEigenRatio", p.icpProximityMinEigenRatio),
             std::make_pair("icpProximityRadius", p.icpProximityRadius),
             std::make_pair("multiwayRegistrationMinOverlap", p.multiwayRegistrationMinOverlap),
             std::make_pair("multiwayRegistrationMinEigenRatio", p.multiwayRegistrationMinEigenRatio),
             std::make_pair("multiwayRegistrationMaxDistance", p.multiwayRegistrationMaxDistance)}) {
        finite(entry.first, entry.second);
    }
}

// Builds the modules once and reuses them for each registration. Optional ones stay null when
// their setting is off, and downsample, toDataPoints and alignAndVerify test for that.
ICPImpl::ICPImpl(const odometry::Parameters &all, MapSearch *mapSearch)
    : parameters(all.slam), mapSearch(mapSearch), cloudCacheCapacity(all.slam.maxKeyframes) {
    // Comes first so that no module is created from a setting that would be refused.
    checkIcpParameters(parameters);
    normalEstimator = std::make_unique<NormalEstimator>(parameters);
    using pointmatch::createDataPointsFilter;
    const odometry::ParametersSlam &p = parameters;
    // The defaults fill the parts of the chain not set below. Both input filter lists are then
    // emptied, since toDataPoints has already thinned the clouds and given them normals, and
    // overlapRatio must measure the same points the chain aligned.
    chain.setDefault();
    chain.readingDataPointsFilters.clear();
    chain.referenceDataPointsFilters.clear();
    if (p.icpOctreeMaxSizeByNode >= 0.001f) {
        octreeFilter = createDataPointsFilter(
            "OctreeGridDataPointsFilter", {{"maxSizeByNode", text(p.icpOctreeMaxSizeByNode)}, {"buildParallel", "0"}});
    }
    if (p.icpSpectralDecomposition) {
        spectralFilter = createDataPointsFilter(
            "SpectralDecompositionDataPointsFilter", {{"keepLabels", "0"}, {"keepLambdas", "0"}, {"keepTensors", "0"}});
    }
    chain.matcher = pointmatch::createMatcher("KDTreeMatcher", {{"maxDist", text(p.icpMaxMatchDistance)}});
    chain.outlierFilters.clear();
    // overlapRatio weights its matches with this same list, so a stricter filter here can also
    // lower the measured overlap and cause more registrations to be rejected.
    chain.outlierFilters.push_back(
        pointmatch::createOutlierFilter("TrimmedDistOutlierFilter", {{"ratio", text(p.icpTrimRatio)}}));
    if (p.icpMaxCorrespondenceAngle > 0) {
        chain.outlierFilters.push_back(pointmatch::createOutlierFilter(
            "SurfaceNormalOutlierFilter", {{"maxAngle", text(p.icpMaxCorrespondenceAngle)}}));
    }
    if (p.icpPointToPlane) {
        // Four degrees of freedom means translation and yaw only, with roll and pitch kept. Both
        // variants are prepared because the choice is made per call in alignAndVerify; point to
        // point has no such variant, so minimizer4Dof stays null there.
        minimizer4Dof = pointmatch::createErrorMinimizer("PointToPlaneWithCovErrorMinimizer", {{"force4DOF", "1"}});
        minimizer6Dof = pointmatch::createErrorMinimizer("PointToPlaneWithCovErrorMinimizer", {{"force4DOF", "0"}});
    } else {
        minimizer6Dof = pointmatch::createErrorMinimizer("PointToPointWithCovErrorMinimizer");
    }
    // The first checker caps the iterations, the second stops once the steps become small, and the
    // third gives up on a correction that grows beyond the bounds, which alignAndVerify treats as
    // a rejected registration.
    chain.transformationCheckers = {
        pointmatch::createTransformationChecker(
            "CounterTransformationChecker", {{"maxIterationCount", text(p.icpMaxIterations)}}),
        pointmatch::createTransformationChecker("DifferentialTransformationChecker",
            {{"minDiffRotErr", text(p.icpMinRotationChange)}, {"minDiffTransErr", text(p.icpMinTranslationChange)}}),
        pointmatch::createTransformationChecker("BoundTransformationChecker",
            {{"maxRotationNorm", text(p.icpMaxRotationNorm)}, {"maxTranslationNorm", text(p.icpMaxTranslationNorm)}}),
    };
    if (p.icpPerformanceStats) {
        chain.inspector =
            pointmatch::createInspector("PerformanceInspector", {{"dumpPerfOnExit", "1"}, {"dumpStats", "1"}});
    }
    // Used by applyTransformation to place clouds outside the chain.
    rigidTransformation = pointmatch::createTransformation("RigidTransformation");
}

NormalEstimator::NormalEstimator(const odometry::ParametersSlam &p) {
    using pointmatch::createDataPointsFilter;
    surfaceNormalFilter = createDataPointsFilter("SurfaceNormalDataPointsFilter",
        {{"knn", text(p.icpNormalsNeighbours)}, {"maxDist", text(p.icpNormalsMaxDistance)}});
    observationDirectionFilter = createDataPointsFilter("ObservationDirectionDataPointsFilter");
    orientNormalsFilter = createDataPointsFilter("OrientNormalsDataPointsFilter");
}

// The order matters: orienting a normal needs both the normal and the direction to the sensor. The
// sensor is taken to be at the origin, so the cloud must still be in its keyframe's own frame, not
// yet moved by a pose.
void NormalEstimator::estimate(DataPoints &cloud) {
    observationDirectionFilter->inPlaceFilter(cloud);
    surfaceNormalFilter->inPlaceFilter(cloud);
    orientNormalsFilter->inPlaceFilter(cloud);
}

// Has to agree with the branches of toDataPoints: spectral decomposition wins over both settings,
// and plain point to point without an angle limit uses no normals at all.
bool registrationNeedsNormals(const odometry::ParametersSlam &p) {
    return !p.icpSpectralDecomposition && (p.icpPointToPlane || p.icpMaxCorrespondenceAngle > 0);
}

// Works on the full cloud without thinning it, so column i of the normals still belongs to point
// i. The input is replaced only at the end, so an exception leaves it as it was.
void estimateCloudNormals(util::PointCloud &cloud, const odometry::ParametersSlam &parameters) {
    checkCloud(cloud);
    Eigen::Matrix3Xf positions(3, static_cast<Eigen::Index>(cloud.points.size()));
    for (std::size_t i = 0; i < cloud.points.size(); ++i) positions.col(static_cast<Eigen::Index>(i)) = cloud.points[i];
    DataPoints points = DataPoints::withPositions(positions);
    NormalEstimator(parameters).estimate(points);
    const auto normals = points.descriptor("normals");
    // A point without enough neighbours has no normal: it leaves the cloud,
    // with its colour.
    util::PointCloud kept;
    kept.points.reserve(cloud.points.size());
    kept.normals.reserve(cloud.points.size());
    for (std::size_t i = 0; i < cloud.points.size(); ++i) {
        const Eigen::Vector3f normal = normals.col(static_cast<Eigen::Index>(i)).head<3>();
        if (normal.isZero()) continue;
        kept.points.push_back(cloud.points[i]);
        kept.normals.push_back(normal);
        // Colours may cover fewer points than the cloud has. They then belong to its first points,
        // so the kept colours still line up with the kept points by index.
        if (cloud.colors.channels == 1 && i < cloud.colors.size()) kept.colors.addGray(cloud.colors.data[i]);
        if (cloud.colors.channels == 3 && i < cloud.colors.size()) kept.colors.addRgb(&cloud.colors.data[3 * i]);
    }
    // Summed in double because a float total would lose the small terms: 20 million points at 1e5
    // m add up to 2e12, where neighbouring floats are 131072 apart.
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (const Eigen::Vector3f &p : kept.points) sum += p.cast<double>();
    kept.centroid = kept.points.empty() ? Eigen::Vector3f::Zero()
                                        : Eigen::Vector3f((sum / static_cast<double>(kept.points.size())).cast<float>());
    // Replaces the whole cloud, so anything not carried over into kept above is lost.
    cloud = std::move(kept);
}

std::unique_ptr<ICP> makeIcp(const odometry::Parameters &parameters, MapSearch *mapSearch) {
    return std::unique_ptr<ICP>(new ICPImpl(parameters, mapSearch));
}

// ---- Clouds

bool ICPImpl::applyTransformation(DataPoints &cloud, const util::SE3 &pose) {
    // Changes the cloud only on success. When false is returned, it still holds its points in the
    // frame they had before.
    Eigen::Matrix4f matrix = toMatrix4f(pose);
    try {
        if (!rigidTransformation->checkParameters(matrix)) {
            std::fprintf(stderr,
                "Kelvaro WARN: ICP::applyTransformation(): transformation is not a valid rigid transformation! "
                "Projecting onto an orthogonal basis.\n");
            matrix = rigidTransformation->correctParameters(matrix);
        }
        cloud = rigidTransformation->compute(cloud, matrix);
        return true;
    } catch (const pointmatch::TransformationError &e) {
        std::fprintf(stderr, "Kelvaro WARN: ICP::applyTransformation() failed! Invalid transformation: %s\n", e.what());
        return false;
    }
}

// Without an octree filter the cloud keeps its full density.
void ICPImpl::downsample(DataPoints &cloud) {
    if (!octreeFilter || cloud.size() == 0) return;
    octreeFilter->inPlaceFilter(cloud);
}

// Turns a keyframe's cloud into the form the chain takes, still in the keyframe's own frame. The
// branches differ in where normals come from and in whether thinning runs before or after they are
// set.
DataPoints ICPImpl::toDataPoints(const std::shared_ptr<util::PointCloud> &input) {
    const util::PointCloud &cloud = *input;
    const odometry::ParametersSlam &p = parameters;
    // Normals count only when there is one for each point; a partly filled list is ignored and the
    // normals are estimated anew.
    const bool hasNormals = !cloud.points.empty() && cloud.normals.size() == cloud.points.size();
    checkCloud(cloud);
    Eigen::Matrix3Xf positions(3, static_cast<Eigen::Index>(cloud.points.size()));
    for (std::size_t i = 0; i < cloud.points.size(); ++i) positions.col(static_cast<Eigen::Index>(i)) = cloud.points[i];
    DataPoints points = DataPoints::withPositions(positions);
    // Spectral decomposition supplies its own normals, so the cloud's own are not copied and the
    // octree filter is not run in this step.
    if (spectralFilter) {
        spectralFilter->inPlaceFilter(points);
    } else if (!p.icpPointToPlane && p.icpMaxCorrespondenceAngle <= 0) {
        downsample(points);
    } else if (!hasNormals) {
        // The point-to-plane minimiser and the angle filter need normals: a
        // cloud without its own (or with some only) gets them from its points.
        downsample(points);
        normalEstimator->estimate(points);
        // A point left without a normal cannot take part in point-to-plane distances or the angle
        // test, so it is dropped.
        removeWithoutNormals.inPlaceFilter(points);
    } else {
        // Here the normals are set before thinning, the reverse of the branch above: index i
        // matches between both clouds only while no point has been removed.
        auto normals = points.descriptor("normals");
        for (std::size_t i = 0; i < cloud.points.size(); ++i) {
            normals.col(static_cast<Eigen::Index>(i)) = cloud.normals[i];
        }
        downsample(points);
    }
    return points;
}

// Returns an empty cloud when the keyframe has none or the pose cannot be applied, which then
// fails the minimum point count in alignAndVerify.
DataPoints ICPImpl::keyFrameCloud(const KeyFrame &keyFrame, const util::SE3 &pose) {
    if (!keyFrame.pointCloud) return DataPoints();
    DataPoints cloud;
    const std::int32_t id = static_cast<std::int32_t>(keyFrame.id);
    // The cache holds clouds before any pose is applied, so moving a keyframe does not make its
    // entry stale. Entries are found by id alone, so a keyframe whose point cloud is replaced
    // would still get the old one.
    if (parameters.icpCacheKeyframeClouds) {
        const auto cached = cloudCache.find(id);
        if (cached != cloudCache.end()) {
            cloud = cached->second;
        } else {
            cloud = toDataPoints(keyFrame.pointCloud);
            cloudCache[id] = cloud;
            // Capacity 0 means no limit. Otherwise the first entry in the container's order goes,
            // which may be the one just added; the local copy is still what gets returned.
            if (cloudCacheCapacity != 0 && cloudCache.size() > cloudCacheCapacity) cloudCache.erase(cloudCache.begin());
        }
    } else {
        cloud = toDataPoints(keyFrame.pointCloud);
    }
    // Saves the transformation for callers that want the cloud in its own frame, such as
    // historyCloud.
    if (isIdentity(pose.matrix())) return cloud;
    if (!applyTransformation(cloud, pose)) return DataPoints();
    return cloud;
}

// An empty target takes over the addition as a whole, with its normals, instead of merging with a
// cloud that has none.
void ICPImpl::appendCloud(DataPoints &target, const DataPoints &addition) {
    if (addition.size() == 0) return;
    if (target.size() == 0) {
        target = addition;
        return;
    }
    target.concatenate(addition);
}

namespace {
// Appends up to `count` linked predecessors of keyFrame, each carried into
// keyFrame's frame by the chained link poses.
template <class CloudOf>
void appendPredecessors(DataPoints &cloud, const KeyFrame &keyFrame, int count, const Map &map, CloudOf cloudOf) {
    util::SE3 toKeyFrame;
    const KeyFrame *current = &keyFrame;
    const KeyFrame *previous = keyFrame.previous;
    int added = 0;
    // Stops at the first missing link rather than skipping it, because without that link nothing
    // relates the older keyframes to keyFrame.
    while (previous != nullptr && added < count
        && map.hasLink(static_cast<std::int32_t>(previous->id), static_cast<std::int32_t>(current->id))) {
        // A link pose carries points of the earlier keyframe into the later one's frame. From
        // keyframe 7, the first step gives link(6,7) and the second link(6,7) * link(5,6), which
        // takes points from 5 to 6 and then to 7.
        toKeyFrame = toKeyFrame
            * map.link(static_cast<std::int32_t>(previous->id), static_cast<std::int32_t>(current->id)).relativePose;
        ICPImpl::appendCloud(cloud, cloudOf(*previous, toKeyFrame));
        ++added;
        current = previous;
        previous = previous->previous;
    }
}
} // namespace

// count includes keyFrame itself: 3 appends up to two predecessors, while 0, 1 or a null map gives
// its own cloud alone.
DataPoints ICPImpl::historyCloud(const KeyFrame &keyFrame, const util::SE3 &pose, int count, Map *map) {
    DataPoints cloud = keyFrameCloud(keyFrame, util::SE3());
    if (count > 1 && map != nullptr) {
        appendPredecessors(cloud, keyFrame, count - 1, *map,
            [this](const KeyFrame &k, const util::SE3 &t) { return keyFrameCloud(k, t); });
        // Each cloud was thinned on its own, but where they overlap the merged cloud is dense
        // again.
        downsample(cloud);
    }
    // The pose is applied once, after merging, so the keyframes are held together by their links
    // and not by their separate map poses.
    applyTransformation(cloud, pose);
    return cloud;
}

// Unlike historyCloud, count is split over both sides of the keyframe and rounded up: 5 gives half
// = 3, so up to three predecessors, three followers and the keyframe itself, seven clouds in all.
DataPoints ICPImpl::neighbourhoodCloud(const KeyFrame &keyFrame, const util::SE3 &pose, Map &map, int count) {
    DataPoints cloud = keyFrameCloud(keyFrame, util::SE3());
    if (count > 1) {
        const int half = static_cast<int>(std::ceil(count * 0.5));
        appendPredecessors(cloud, keyFrame, half, map,
            [this](const KeyFrame &k, const util::SE3 &t) { return keyFrameCloud(k, t); });
        if (mapSearch == nullptr) throw std::logic_error("Kelvaro error: ICP neighbourhood cloud without map search");
        util::SE3 toKeyFrame;
        for (const KeyFrame *follower :
            mapSearch->keyFramesAfter(map, static_cast<std::int32_t>(keyFrame.id), static_cast<std::size_t>(half))) {
            // The chain is only valid if each follower's previous is the keyframe visited just
            // before it. A missing link ends the loop, since all later followers depend on it.
            if (follower->previous == nullptr
                || !map.hasLink(static_cast<std::int32_t>(follower->previous->id), static_cast<std::int32_t>(follower->id))) {
                break;
            }
            // Followers lie on the other side of their links, hence the inverse: from keyframe 7,
            // points of 9 go through link(8,9) inverted to 8 and then through link(7,8) inverted
            // to 7.
            toKeyFrame = toKeyFrame
                * map.link(static_cast<std::int32_t>(follower->previous->id), static_cast<std::int32_t>(follower->id))
                      .relativePose.inverse();
            appendCloud(cloud, keyFrameCloud(*follower, toKeyFrame));
        }
        downsample(cloud);
    }
    applyTransformation(cloud, pose);
    return cloud;
}

// ---- Registration

double ICPImpl::translationEigenRatio(const Eigen::Matrix<double, 6, 6> &covariance) {
    // The covariance lists rotation first, so the last three rows and columns are translation. A
    // ratio near 1 means all directions are equally well constrained; eigenvalues 0.01, 0.01 and 1
    // give 0.01, as when a cloud can slide along a corridor. All zeros give 0/0, a NaN that
    // verifyRegistration rejects.
    const Eigen::Matrix3d block = covariance.bottomRightCorner<3, 3>();
    if (!block.allFinite()) return NAN;
    // The general solver does not require an exactly symmetric block; any imaginary parts are
    // dropped below. The false skips the eigenvectors, which are not needed.
    Eigen::EigenSolver<Eigen::Matrix3d> solver(block, false);
    if (solver.info() != Eigen::Success) return NAN;
    const Eigen::Vector3d values = solver.eigenvalues().real();
    return values.minCoeff() / values.maxCoeff();
}

float ICPImpl::overlapRatio(const DataPoints &reference, const DataPoints &reading, const util::SE3 &correction) {
    const int nRef = reference.size();
    const int nRead = reading.size();
    if (nRef == 0 || nRead == 0) return 0;
    // Copied because the correction is applied in place and the caller's reading must stay as it
    // is.
    DataPoints moved = reading;
    if (!applyTransformation(moved, correction)) return 0;
    // The smaller cloud is matched, so the ratio is the share of its points
    // that keep a match after the outlier filters.
    const DataPoints &larger = nRef > nRead ? reference : moved;
    // With equal sizes the reference counts as the smaller cloud; both selections use the same
    // condition, so they never pick the same cloud.
    const DataPoints &smaller = nRef > nRead ? moved : reference;
    // This points the chain's shared matcher at a new cloud, so nothing may rely on what it was
    // set to during the alignment.
    chain.matcher->init(larger);
    const pointmatch::Matches matches = chain.matcher->findClosests(smaller);
    const Eigen::VectorXf weights = pointmatch::weightMatches(chain.outlierFilters, smaller, larger, matches);
    // A match counts if its weight is not zero: 800 such matches for a smaller cloud of 1000
    // points give 0.8.
    return static_cast<float>((weights.array() != 0).count()) / static_cast<float>(smaller.size());
}

bool ICPImpl::verifyRegistration(const DataPoints &reference, const DataPoints &reading, const util::SE3 &correction,
    float minOverlap, float minEigenRatio) {
    // A correction that is not finite would overwrite a keyframe pose with NaN.
    if (!correction.matrix().allFinite()) return false;
    if (overlapRatio(reference, reading, correction) < minOverlap) return false;
    // The covariance is that of the minimiser's last run, so this must follow the chain's run on
    // the same two clouds, with no other registration in between.
    const double ratio = translationEigenRatio(chain.errorMinimizer->getCovariance());
    // A NaN ratio says nothing about the conditioning: reject it too.
    return std::isfinite(ratio) && static_cast<float>(ratio) >= minEigenRatio;
}

// Both clouds come in already placed in the map frame, so correction is the small motion in that
// frame that moves reading onto reference. It may be written even when verification then fails, so
// callers use it only when true is returned.
bool ICPImpl::alignAndVerify(const DataPoints &reference, const DataPoints &reading, float minOverlap,
    float minEigenRatio, bool fourDof, const char *label, util::SE3 &correction) {
    if (fourDof && !minimizer4Dof) {
        std::fprintf(stderr, "Kelvaro WARN: 4 DoF is not available for point to point point ICP, using 6DoF.\n");
    }
    // Set on each call, because the previous registration may have used the other minimiser.
    chain.errorMinimizer = fourDof && minimizer4Dof ? minimizer4Dof : minimizer6Dof;
    // Counts the prepared points, after thinning and the removal of points without normals, not
    // those of the original cloud.
    if (reference.size() < static_cast<int>(parameters.icpMinPoints)
        || reading.size() < static_cast<int>(parameters.icpMinPoints)) {
        return false;
    }
    try {
        const Eigen::Matrix4f t = chain(reading, reference);
        correction = util::SE3::fromMatrix(t.cast<double>());
    } catch (const pointmatch::ConvergenceError &) {
        // Not converging is an ordinary outcome for clouds that do not match, so it is not logged;
        // the other two failures are.
        return false;
    } catch (const pointmatch::TransformationError &e) {
        std::fprintf(stderr, "Kelvaro WARN: ICP %s failed. PM::ICP invalid transformation: %s\n", label, e.what());
        return false;
    } catch (const pointmatch::DegenerateInput &e) {
        std::fprintf(stderr, "Kelvaro WARN: ICP %s failed: %s\n", label, e.what());
        return false;
    }
    return verifyRegistration(reference, reading, correction, minOverlap, minEigenRatio);
}

namespace {
// A keyframe pose that is not finite leaves its cloud unplaced (the warning
// of applyTransformation) and would make the relative pose NaN: such a
// registration must not overwrite a pose.
void accept(ICP::Result &result, const util::SE3 &relativePose) {
    // Can turn a verified registration back into a failed one, so callers must read result.success
    // after this call.
    result.success = relativePose.matrix().allFinite();
    if (result.success) result.relativePose = relativePose;
}
} // namespace

ICP::Result ICPImpl::compute(const KeyFrame &first, const KeyFrame &second, const LinkStatistics &statistics,
    float minOverlap, float minEigenRatio, bool fourDof) {
    Result result;
    // Count 0 and no map: each side is its keyframe's own cloud, without neighbours.
    const DataPoints reference = historyCloud(first, first.pose, 0, nullptr);
    const DataPoints reading = historyCloud(second, second.pose, 0, nullptr);
    result.initialRelativePose = first.pose.inverse() * second.pose;
    result.statistics = statistics;
    util::SE3 t;
    result.success = alignAndVerify(reference, reading, minOverlap, minEigenRatio, fourDof, "compute", t);
    // The correction acts in the map frame, so second's corrected pose is t * second.pose, and
    // first's inverse makes it relative. With first at x = 1, second at x = 3 and t = +0.1, the
    // result is 2.1 where the initial pose gave 2. Normalising removes the rotation drift of the
    // products.
    if (result.success) accept(result, (first.pose.inverse() * t * second.pose).normalized());
    return result;
}

ICP::Result ICPImpl::refineVioTransform(Map &map, const KeyFrame &previous, const KeyFrame &current) {
    Result result;
    const DataPoints reference = historyCloud(previous, previous.pose, parameters.icpVioNeighbourKeyframes, &map);
    const DataPoints reading = keyFrameCloud(current, current.pose);
    result.initialRelativePose = previous.pose.inverse() * current.pose;
    const auto from = static_cast<std::int32_t>(previous.id);
    const auto to = static_cast<std::int32_t>(current.id);
    // The result returned here carries the initial relative pose but no link statistics.
    if (!map.hasLink(from, to)) return result;
    result.statistics = map.link(from, to).statistics;
    util::SE3 t;
    result.success = alignAndVerify(reference, reading, parameters.icpVioMinOverlap, parameters.icpVioMinEigenRatio,
        parameters.icpVioFourDof, "refineVioTransform", t);
    if (result.success) accept(result, (previous.pose.inverse() * t * current.pose).normalized());
    return result;
}

ICP::Result ICPImpl::refineLoopClosureTransform(
    Map &map, const KeyFrame &loop, const KeyFrame &current, const util::SE3 &currentPose) {
    Result result;
    const int count = parameters.icpLoopClosureNeighbourKeyframes;
    // The loop keyframe is older and can have followers, so it gets neighbours on both sides,
    // while current brings only its past. With count 4 that is up to five clouds against four.
    const DataPoints reference = neighbourhoodCloud(loop, loop.pose, map, count);
    const DataPoints reading = historyCloud(current, currentPose, count, &map);
    result.initialRelativePose = loop.pose.inverse() * current.pose;
    util::SE3 t;
    result.success = alignAndVerify(reference, reading, parameters.icpLoopClosureMinOverlap,
        parameters.icpLoopClosureMinEigenRatio, false, "refineLoopClosureTransform", t);
    if (result.success) accept(result, (loop.pose.inverse() * t * currentPose).normalized());
    return result;
}

ICP::Result ICPImpl::proximityDetection(Map &map, KeyFrame *&found, const KeyFrame &current) {
    Result result;
    // The absolute difference also lets a search run when time has jumped back by more than the
    // interval. On this return found is left untouched, so callers cannot read it as the outcome
    // of a search.
    if (std::abs(current.time - lastProximityTime) < static_cast<double>(parameters.proximityDetectionInterval)) {
        return result;
    }
    if (mapSearch == nullptr) throw std::logic_error("Kelvaro error: ICP proximity detection without map search");
    // The recent chain registers trivially with the current keyframe; only
    // older keyframes can close a loop.
    std::vector<std::int32_t> excluded;
    // Follows the previous pointers whether or not links exist: with 3 excluded keyframes,
    // keyframe 10 leaves out 9, 8 and 7.
    const KeyFrame *previous = current.previous;
    for (int i = 0; i < parameters.icpProximityExcludedKeyframes && previous != nullptr; ++i) {
        excluded.push_back(static_cast<std::int32_t>(previous->id));
        previous = previous->previous;
    }
    // A member reused between calls, so it must be emptied before it is filled.
    candidateIds.clear();
    for (const auto &entry : map.keyFrames()) {
        if (std::find(excluded.begin(), excluded.end(), entry.first) == excluded.end()) candidateIds.push_back(entry.first);
    }
    found = mapSearch->findNearestKeyFrame(map, candidateIds, current, parameters.icpProximityRadius);
    if (found == nullptr) return result;
    const int count = parameters.icpProximityNeighbourKeyframes;
    const DataPoints reference = neighbourhoodCloud(*found, found->pose, map, count);
    const DataPoints reading = historyCloud(current, current.pose, count, &map);
    result.initialRelativePose = found->pose.inverse() * current.pose;
    util::SE3 t;
    result.success = alignAndVerify(reference, reading, parameters.icpProximityMinOverlap,
        parameters.icpProximityMinEigenRatio, false, "proximityDetection", t);
    if (result.success) accept(result, (found->pose.inverse() * t * current.pose).normalized());
    // Comes after accept, which may still withdraw the success. A rejected attempt does not start
    // the waiting interval, so the next keyframe may try again at once.
    if (result.success) lastProximityTime = current.time;
    return result;
}

} // namespace slam
} // namespace kelvaro
