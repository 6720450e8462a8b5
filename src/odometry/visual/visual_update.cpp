/*
 * Runs the filter's visual step for one frame. Candidate tracks are put in a sampled order, and a
 * visited track that passes the early checks gets trail frames, camera poses, a 3-D point, a
 * measurement Jacobian and a gate test, after which it is applied at once, stacked for a joint
 * update or turned into a point held in the filter state. The per-track work goes through member
 * buffers that helpers read and overwrite, so the order of the calls inside the loop matters. The
 * blacklist, the dynamic threshold, the random engine and the cumulative statistics carry over
 * from one update to the next.
 */
#include "odometry/visual/visual_update.hpp"

#include <algorithm>
#include <random>
#include <set>
#include <stdexcept>

#include <Eigen/Geometry>

#include "odometry/ekf/ekf.hpp"
#include "odometry/math/pose.hpp"
#include "odometry/visual/track_sampler.hpp"
#include "odometry/visual/track_store.hpp"
#include "odometry/visual/track_triangulation.hpp"
#include "parameters/parameters.hpp"
#include "tracker/camera.hpp"
#include "tracker/dynamic_threshold.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_visualization.hpp"
#include "tracker/track.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace odometry {
namespace {

// Size the blacklist may reach before it is emptied at the end of an update: 1000 ids are kept,
// 1001 clear the whole set, and the rejected tracks may then be tried again.
constexpr std::size_t BLACKLIST_LIMIT = 1000;

// The values index updateCounts and are the keys of the statistics maps, so they must stay below
// CATEGORY_COUNT (9). VisualUpdateStatistics::latestRejected sums the entries 3 to 6 by number, so
// renumbering here means changing it too.
enum Category : int {
    USED = 0,
    TOO_FEW_FRAMES = 1,
    BLACKLISTED = 2,
    TRIANGULATION_FAILED = 3,
    MEASUREMENT_FAILED = 4,
    RMS_GATE = 5,
    CHI_SQUARE_GATE = 6,
    UNCLASSIFIED = 8,
};

class VisualUpdateImplementation : public VisualUpdate {
public:
    // The workspace, the sampler and the engine are initialised from the member copy of the
    // parameters, not from p. That works because parameters is declared before them, and members
    // are initialised in declaration order.
    explicit VisualUpdateImplementation(const Parameters &p) :
        parameters(p),
        workspace(parameters),
        sampler(TrackSampler::build(parameters)),
        engine(static_cast<std::mt19937::result_type>(parameters.odometry.randomGeneratorSeed))
    {
        // Without the dynamic option the pointer stays null, and update() takes the fixed
        // outlierThreshold instead.
        if (parameters.odometry.dynamicOutlierThreshold) {
            dynamicGate = tracker::DynamicThreshold::build(parameters.odometry);
        }
        stats.enabled = parameters.odometry.visualUpdateStats;
        if (stats.enabled) {
            // Creates every key from 0 to 8 up front, so that the maps also list categories that
            // have not occurred.
            for (int c = 0; c < VisualUpdateStatistics::CATEGORY_COUNT; ++c) {
                stats.current[c] = 0;
                stats.cumulative[c] = 0;
            }
        }
    }

    void setDebugPublisher(DebugPublisher *publisher) override { debugPublisher = publisher; }

    const VisualUpdateStatistics &statistics() const override { return stats; }

    VpsUpdateResult vpsUpdate(
        EKF &ekf, const TrackStore &store, const TrailFrames &frames, const VpsSample &sample) override {
        return applyVpsUpdate(ekf, store, frames, sample, parameters, engine);
    }

    int slamMapUpdate(EKF &ekf, TrackStore &store, const TrailFrames &frames, const slam::Slam::Result &result,
        const std::vector<SlamMatchedFrame> &matched) override {
        return applySlamMapUpdate(ekf, store, frames, result, matched, parameters, engine);
    }

    void update(
        EKF &ekf,
        TrackStore &store,
        const TrailFrames &frames,
        const std::vector<tracker::Feature> &tracks,
        const std::vector<SlamMapPoint> &mapPoints,
        const std::unordered_map<int, int> &trackToMapPoint,
        std::vector<VisualUpdateTrackResult> &results,
        bool isUpdateFrame,
        bool tracking,
        const std::optional<double> &referenceDistance,
        const std::vector<std::size_t> &candidates,
        VisualUpdateCounters &counters,
        FrameVisualization *visualization) override;

private:
    // Overwrites selection, points, velocities, trackMeasured, poses and pointRecord. It must
    // therefore run before update() fills these for the same track.
    bool isFarStereoTrack(const EKF &ekf, TrackStore &store, const TrailFrames &frames, int trackId);
    bool buildFactoredJacobian(const TrackMeasurementInput &measurement, const EKFStateIndex &layout);
    void flush(EKF &ekf, double noise);
    // The array is counted whether or not statistics are enabled, because the latest counts are
    // published in both cases; the map follows only when they are enabled.
    void count(int category) {
        ++updateCounts[static_cast<std::size_t>(category)];
        if (stats.enabled) ++stats.current[category];
    }
    void countMeasured(TriangulationStatus code, int built, bool finite, int gate, bool gated);
    void closeStatistics();
    void addVisualization(FrameVisualization &visualization, const TrailFrames &frames,
        const tracker::Feature &track, int built, TriangulationStatus code, int kind, bool gatePassed,
        bool blacklisted) const;

    const Parameters parameters;
    VisualUpdateWorkspace workspace;
    std::unique_ptr<TrackSampler> sampler;
    std::unique_ptr<tracker::DynamicThreshold> dynamicGate;
    std::mt19937 engine;
    VisualUpdateStatistics stats;
    // The update under way, by category; always counted.
    std::array<std::int32_t, VisualUpdateStatistics::CATEGORY_COUNT> updateCounts{};
    DebugPublisher *debugPublisher = nullptr;
    // Ids of tracks that failed while skipRejectedTracks was on. It outlives the update, which is
    // what keeps a failed track out of later ones.
    std::set<int> blacklist;

    // Work record, reused by every update.
    std::map<int, int> slotMap;
    // The stacked buffers are sized once per batch update; only their first stackedRows rows hold
    // measurements waiting to be applied.
    Eigen::MatrixXd stackedJacobian;
    Eigen::VectorXd stackedMeasured;
    Eigen::VectorXd stackedPredicted;
    Eigen::Index stackedRows = 0;
    Eigen::MatrixXd trackJacobian;
    // A triangulated track's Jacobian in parts, H = D + A B (see EKF).
    Eigen::MatrixXd directJacobian;
    // For a track with n selected frames this is 2n x 3, and pointRight is 3 x state dimension, so
    // their product has the shape of the full track Jacobian.
    Eigen::MatrixXd pointLeft;
    Eigen::MatrixXd pointRight;
    Eigen::VectorXd directPredicted;
    // Parking place for the pose blocks of pointRecord while buildFactoredJacobian builds the
    // direct part without them.
    std::vector<Eigen::Matrix3d> heldPositionJacobians;
    std::vector<Eigen::Matrix<double, 3, 4>> heldOrientationJacobians;
    Eigen::VectorXd trackPredicted;
    Eigen::VectorXd trackMeasured;
    // Entry j belongs to points[j], velocities[j], poses[j] and the measurement rows 2j and 2j +
    // 1; these buffers must be refilled together.
    std::vector<SelectedFrame> selection;
    std::vector<Eigen::Vector2d> points;
    std::vector<Eigen::Vector2d> velocities;
    std::vector<TrailCameraPose> poses;
    TrackTriangulationResult pointRecord;
    std::vector<std::size_t> order;
};

// Visits the tracks one by one. An early check may drop a track; otherwise it is measured, and any
// failure from there on still goes through the blacklist, the visualization and the counting at
// the end of the loop body. Outside batch mode an accepted measurement changes the filter before
// the next track's poses are computed; in batch mode tracks share a linearisation state until the
// next flush.
void VisualUpdateImplementation::update(
    EKF &ekf,
    TrackStore &store,
    const TrailFrames &frames,
    const std::vector<tracker::Feature> &tracks,
    const std::vector<SlamMapPoint> &mapPoints,
    const std::unordered_map<int, int> &trackToMapPoint,
    std::vector<VisualUpdateTrackResult> &results,
    bool isUpdateFrame,
    bool tracking,
    const std::optional<double> &referenceDistance,
    const std::vector<std::size_t> &candidates,
    VisualUpdateCounters &counters,
    FrameVisualization *visualization)
{
    const auto &o = parameters.odometry;
    results.clear();
    updateCounts.fill(0); // an update abandoned by an exception leaves nothing behind
    slotMap.clear();
    const std::vector<int> &slots = store.featureSlots();
    // Maps a track id to its slot index, so the loop can tell whether a track's point is already
    // in the state. If an id occurred twice, the later slot would win.
    for (std::size_t i = 0; i < slots.size(); ++i) slotMap[slots[i]] = static_cast<int>(i);

    // The order is drawn first, so the random engine advances the same way
    // whether or not the frame check below fails.
    order = candidates;
    sampler->computeVisualUpdateTrackOrder(ekf, store, tracks, trackToMapPoint, slotMap, referenceDistance, engine,
        order);

    // Pixel noises to normalised image units through the first camera.
    const tracker::FrameImpl *firstFrame = nullptr;
    for (const tracker::FrameImpl *frame : frames) {
        if (frame && frame->camera) {
            firstFrame = frame;
            break;
        }
    }
    if (!firstFrame) util::throwError("No frames to compute visual scaling factor.");
    // Dividing a pixel value by the focal length gives normalised image units: with a focal length
    // of 500, a threshold of 2 pixels becomes 0.004.
    const double unit = 1.0 / firstFrame->camera->getFocalLength();
    double gateNoise = unit * (dynamicGate ? static_cast<double>(dynamicGate->value()) : o.outlierThreshold);
    double rmsGate = unit * o.maxRmsReprojectionError;
    const double noise = unit * o.visualMeasurementStd;

    const int D = ekf.stateDimension();
    // Frames that are not update frames are handled in batch mode whatever the option says.
    const bool batch = o.alwaysBatchVisualUpdate || !isUpdateFrame;
    // Adding 0.5 before the cast rounds to the nearest row count: a state of 21 with 0.5 rows per
    // dimension gives 10.5, hence 11 rows. The sizes below are clamped at zero because Eigen
    // cannot take a negative one.
    const Eigen::Index maxRows = static_cast<Eigen::Index>(D * o.batchRowsPerStateDimension + 0.5);
    if (batch) {
        stackedJacobian.setZero(std::max<Eigen::Index>(maxRows, 0), D);
        stackedMeasured.setZero(std::max<Eigen::Index>(maxRows, 0));
        stackedPredicted.setZero(std::max<Eigen::Index>(maxRows, 0));
        stackedRows = 0;
    }

    const int selectionMode = o.observationSelection;
    int triangulations = 0;
    for (std::size_t entry : order) {
        // Only the low 32 bits of an entry name the track; the at() below throws if they are out
        // of range.
        const std::size_t trackIndex = static_cast<std::uint32_t>(entry);
        const tracker::Feature &track = tracks.at(trackIndex);
        const int k = track.id;
        // Counted before any check, so closeStatistics can find the tracks that left the loop
        // without a category.
        if (stats.enabled) ++stats.candidatesSeen;

        const auto slot = slotMap.find(k);
        const bool inState = slot != slotMap.end();
        int mapIndex = -1;
        // Map points stand in for triangulation in mode 3 only; otherwise mapIndex stays -1 and
        // the track is treated as having no map point.
        if (parameters.slam.useSlamMapPointsInVio && parameters.slam.vioMapPointMode == 3) {
            const auto it = trackToMapPoint.find(k);
            if (it != trackToMapPoint.end()) mapIndex = it->second;
        }
        // A known point needs no triangulation, which is why the minimum track length and the
        // update-frame condition below do not apply to it.
        const bool known = inState || mapIndex != -1;

        bool stereo = parameters.tracker.useStereo;
        // The distance check needs the track in both cameras now. It comes before the frame
        // selection below because it reuses the same buffers and its answer decides how the frames
        // are selected.
        if (o.limitStereoDepth && stereo && tracker::isTracked(track.status[0]) && tracker::isTracked(track.status[1])
            && isFarStereoTrack(ekf, store, frames, k)) {
            stereo = false;
        }

        std::size_t m = 0;
        const int kind = store.selectTrackFrames(k, selection, selectionMode, engine, stereo, m);
        const int minFrames = o.minTrackLength;
        if (!known && o.trackScoringMethod != 2 && static_cast<int>(m) < minFrames) {
            count(TOO_FEW_FRAMES);
            continue;
        }
        // No category is counted here. With statistics enabled, such a track ends up as
        // unclassified through the difference taken in closeStatistics.
        if (!isUpdateFrame && !known) continue;
        if (o.skipRejectedTracks && blacklist.count(k)) {
            count(BLACKLISTED);
            continue;
        }

        // Apply the stacked tracks before this one would overflow them, so
        // that it is linearised at the state it will be applied to.
        const Eigen::Index rows = 2 * static_cast<Eigen::Index>(selection.size());
        // With room for 50 rows and 44 stacked, a track of 4 frames needs 8 rows, so 52 > 50 and
        // the stack is applied first. This has to precede computeTrailCameraPoses, which reads the
        // state the flush changes.
        if (batch && stackedRows + rows > maxRows) flush(ekf, noise);

        store.gatherPixels(k, selection, points, velocities, trackMeasured);
        computeTrailCameraPoses(ekf, frames, selection, poses);
        const bool stereoKernel = stereo && o.useStereoTriangulation
            && (store.collectObservations(k, selection, poses) || parameters.tracker.useSeparateStereoObservations);

        VisualUpdateTrackResult result;
        result.trackId = k;
        result.x = track.point[0].x;
        result.y = track.point[0].y;

        TriangulationStatus code = TriangulationStatus::KNOWN_POINT;
        int featurePointIndex = -1;
        if (inState || mapIndex != -1) {
            if (inState) {
                pointRecord.point = ekf.featurePoint(slot->second);
                featurePointIndex = ekf.featurePointIndex(slot->second);
                result.status = TRACK_FEATURE_POINT;
            } else {
                pointRecord.point = mapPoints.at(mapIndex).position;
                result.status = TRACK_MAP_POINT;
            }
            // With no pose blocks the point counts as independent of the trail poses, and the
            // factored path below is not taken. Blocks left by an earlier track would break both.
            pointRecord.positionJacobians.clear();
            pointRecord.orientationJacobians.clear();
        } else {
            const TrackTriangulationInput input{selection, points, velocities, poses,
                static_cast<std::uint32_t>(kind), stereoKernel, true, o.estimateTimeShift};
            code = triangulateTrackWithDerivatives(workspace, input, pointRecord);
            if (code != TriangulationStatus::OK) {
                // A failed kernel may leave the blocks of an earlier track,
                // sized for its frames; the measurement of this failed track
                // is built without them.
                pointRecord.positionJacobians.clear();
                pointRecord.orientationJacobians.clear();
            } else {
                // Measured from the camera of the first selected frame. Both limits themselves are
                // accepted; a point outside them is treated like a failed triangulation.
                const double distance = (pointRecord.point - poses.at(0).centre).norm();
                if (distance < o.minTriangulationDistance || distance > o.maxTriangulationDistance) {
                    code = TriangulationStatus::DISTANCE_OUT_OF_RANGE;
                }
            }
            result.status = TRACK_TRIANGULATED;
            ++triangulations;
        }
        const bool pointUsable = code == TriangulationStatus::OK || known;
        if (pointUsable) result.point = pointRecord.point;

        // Tracks whose triangulation failed are counted as well, since the measurement is built
        // for them too and the visualization reports its result.
        ++counters.measured;
        const TrackMeasurementInput measurement{pointRecord, velocities, poses, selection, D, kind, !batch,
            featurePointIndex, o.estimateTimeShift};
        const int built = buildTrackMeasurement(measurement, trackJacobian, trackPredicted, ekf.stateIndex());
        // Nothing that is not finite may reach the gate or the filter.
        const bool finite = built != MEASUREMENT_OK
            || (trackJacobian.allFinite() && trackPredicted.allFinite() && trackMeasured.allFinite());

        bool failed = built != MEASUREMENT_OK || !finite || !pointUsable;
        // A triangulated point's rows reach every pose of its track through
        // the point: the filter takes that part as a rank-3 product.
        const bool factored = !failed && !batch && !pointRecord.positionJacobians.empty()
            && buildFactoredJacobian(measurement, ekf.stateIndex());
        bool gated = false;
        int gate = 0;
        if (!failed) {
            gated = true;
            gate = factored
                ? ekf.mahalanobisTestTrack(directJacobian, pointLeft, pointRight, trackPredicted, trackMeasured,
                      gateNoise, rmsGate)
                : ekf.mahalanobisTestTrack(trackJacobian, trackPredicted, trackMeasured, gateNoise, rmsGate);
            if (gate != 0) {
                result.status = TRACK_REJECTED;
                failed = true;
                // Each gate rejection scales both gates for the tracks still to come in this
                // update: with a growth of 1.1, two rejections make them 1.21 times as wide. Both
                // are local, so the next update starts from the configured values again.
                gateNoise *= o.outlierThresholdGrowth;
                rmsGate *= o.outlierThresholdGrowth;
            }
        }

        if (!failed) {
            int newSlot = -1;
            // The order of the conditions matters: assignFeatureSlot comes last, so a slot is
            // requested only when nothing else already makes this an ordinary measurement. A
            // result of -1 means no slot was given, and the track is then used as a measurement.
            const bool asMeasurement = known || !tracking || static_cast<int>(m) < minFrames
                || parameters.slam.vioMapPointMode == 4 || track.camera[0] != 0
                || (newSlot = store.assignFeatureSlot(k)) == -1;
            if (!asMeasurement) {
                // The track starts a point in the state instead of correcting the filter, so its
                // rows are not applied in this visit.
                ekf.resetFeaturePoint(newSlot, pointRecord.point);
            } else if (factored) {
                ekf.updateIsotropic(directJacobian, pointLeft, pointRight, trackPredicted, trackMeasured, noise);
            } else if (!batch) {
                ekf.updateIsotropic(trackJacobian, trackPredicted, trackMeasured, noise);
            } else {
                // The stack is empty at this point, because the check before the measurement has
                // flushed it for a track this large. Applying the track directly therefore does
                // not overtake stacked rows.
                if (rows > maxRows) {
                    // Larger than the whole batch: applied on its own.
                    ekf.updateIsotropic(trackJacobian, trackPredicted, trackMeasured, noise);
                } else {
                    stackedJacobian.middleRows(stackedRows, rows) = trackJacobian;
                    stackedPredicted.segment(stackedRows, rows) = trackPredicted;
                    stackedMeasured.segment(stackedRows, rows) = trackMeasured;
                    stackedRows += rows;
                }
            }

            // Tracks that were given a feature slot count as accepted too, not just those applied
            // as measurements.
            ++counters.accepted;
            store.markTrackUsed(k, selection, selectionMode);
            if (result.status == TRACK_TRIANGULATED) counters.acceptedTracks.push_back(trackIndex);
            // A single-camera observation keeps the point as a depth prior.
            TrackObservation &newest = store.frame(0).tracks.at(k);
            if (newest.firstCamera < 0 || newest.secondCamera < 0) {
                Eigen::Vector3d centre;
                Eigen::Matrix3d worldToCamera;
                trailCameraPose(ekf, frames, selection.at(0), centre, worldToCamera);
                const Eigen::Vector3d P = worldToCamera * (pointRecord.point - centre);
                const double squared = P.squaredNorm();
                const double nearest = o.minTriangulationDistance;
                const double farthest = o.maxTriangulationDistance;
                // Squared distances are compared to avoid the root; here, unlike in the
                // triangulation check, the limits themselves are excluded.
                if (squared > nearest * nearest && squared < farthest * farthest) {
                    // Stored as image position and inverse depth in the camera of the first
                    // selected frame: P = (1, 2, 4) gives (0.25, 0.5, 0.25).
                    newest.point = Eigen::Vector3d(P.x() / P.z(), P.y() / P.z(), 1.0 / P.z());
                }
            }
        }

        // Covers failed triangulations and measurements as well as gate rejections.
        const bool blacklisted = failed && o.skipRejectedTracks;
        if (blacklisted) {
            blacklist.insert(k);
            counters.blacklisted.push_back(k);
        }
        // Must happen before the next track is visited, because the entry is read from the shared
        // selection and measurement buffers.
        if (visualization) {
            addVisualization(*visualization, frames, track, built, code, kind, gated && gate == 0, blacklisted);
        }
        countMeasured(code, built, finite, gate, gated);

        // Gate-rejected tracks are reported too, with status TRACK_REJECTED, as long as they have
        // a usable point.
        if (track.camera[0] == 0 && pointUsable) results.push_back(result);
        // A limit below 1 means no limit. The triangulation limit on the next line also counts
        // failed attempts, so it bounds the work rather than the yield.
        if (o.maxUpdateTracks >= 1 && counters.accepted >= o.maxUpdateTracks) break;
        if (o.maxTriangulatedTracks >= 1 && triangulations >= o.maxTriangulatedTracks) break;
    }

    // Rows stacked since the last flush would otherwise be lost, as the next batch update resets
    // the buffers.
    if (batch && stackedRows > 0) flush(ekf, noise);
    if (dynamicGate && counters.measured > 0) {
        // Feeds back how many measured tracks were not accepted. The gate was read at the start of
        // this update, so the effect shows from the next one.
        dynamicGate->update(static_cast<float>(counters.measured - counters.accepted));
    }
    if (blacklist.size() > BLACKLIST_LIMIT) blacklist.clear();
    ekf.symmetrizeCovariance();
    closeStatistics();
}

// With limited stereo depth: a stereo track whose fused point lies farther
// than the limit is handled as a single-camera track. Only a point
// triangulated for this track counts.
bool VisualUpdateImplementation::isFarStereoTrack(const EKF &ekf, TrackStore &store, const TrailFrames &frames,
    int trackId)
{
    const auto &o = parameters.odometry;
    std::size_t m = 0;
    const int kind = store.selectTrackFrames(trackId, selection, o.observationSelection, engine, true, m);
    // Without a selection of kind 1 or enough frames there is no basis for calling the track far,
    // so it keeps its stereo handling; the same holds when triangulation fails below.
    if (kind != 1 || static_cast<int>(m) < o.minTrackLength) return false;
    store.gatherPixels(trackId, selection, points, velocities, trackMeasured);
    computeTrailCameraPoses(ekf, frames, selection, poses);
    const bool collected = store.collectObservations(trackId, selection, poses);
    const TrackTriangulationInput input{selection, points, velocities, poses, 1, collected, false, false};
    if (triangulateTrackWithDerivatives(workspace, input, pointRecord) != TriangulationStatus::OK) return false;
    return (pointRecord.point - poses.at(0).centre).norm() > o.maxStereoDepth;
}

// D: the measurement without the point's derivative blocks (each row its own
// pose), plus -v_j in the time-shift column; A: the rows' derivative by the
// world point, J2 M_j; B: the point's derivative by the state. False, with
// nothing to use, when a part is not finite.
bool VisualUpdateImplementation::buildFactoredJacobian(
    const TrackMeasurementInput &measurement, const EKFStateIndex &layout)
{
    TrackTriangulationResult &point = pointRecord;
    // The swaps exchange the vectors' storage without copying the blocks. The second pair restores
    // them before any return, so the caller still finds the complete point record.
    std::swap(point.positionJacobians, heldPositionJacobians);
    std::swap(point.orientationJacobians, heldOrientationJacobians);
    point.positionJacobians.clear();
    point.orientationJacobians.clear();
    const int built = buildTrackMeasurement(measurement, directJacobian, directPredicted, layout);
    std::swap(point.positionJacobians, heldPositionJacobians);
    std::swap(point.orientationJacobians, heldOrientationJacobians);
    // A differing shape would not fit the predicted and measured vectors of the full build, so the
    // caller falls back to trackJacobian.
    if (built != MEASUREMENT_OK || directJacobian.rows() != trackJacobian.rows()
        || directJacobian.cols() != trackJacobian.cols()) {
        return false;
    }

    // Index 0 is the current pose; later trail poses take 7 columns each, position first and
    // orientation 3 further on. Index 3 thus starts at cam + 14, with its orientation at cam + 17.
    const auto positionColumn = [&](int s) { return s == 0 ? layout.pos : layout.cam + 7 * (s - 1); };
    const auto orientationColumn = [&](int s) { return s == 0 ? layout.ori : layout.cam + 7 * (s - 1) + 3; };
    const std::size_t n = selection.size();
    const bool timeShift = measurement.timeShiftColumn && layout.sft >= 0;
    pointLeft.resize(2 * static_cast<Eigen::Index>(n), 3);
    // Must start at zero because the blocks are added up: selected frames that share a trail index
    // contribute to the same columns.
    pointRight.setZero(3, directJacobian.cols());
    for (std::size_t j = 0; j < n; ++j) {
        const TrailCameraPose &pose = poses.at(j);
        const Eigen::Vector3d P = pose.worldToCamera * (point.point - pose.centre);
        Eigen::Matrix3d inverseDepthJacobian;
        projectWithInverseDepth(P, inverseDepthJacobian);
        const Eigen::Index row = 2 * static_cast<Eigen::Index>(j);
        // Chain rule: the image position's derivative by the camera-frame point, times the
        // rotation from world to camera, gives the two rows' derivative by the world point.
        pointLeft.middleRows<2>(row) = inverseDepthJacobian.topRows<2>() * pose.worldToCamera;
        if (timeShift) directJacobian.block<2, 1>(row, layout.sft) = -velocities.at(j);
        const int s = selection[j].trailIndex;
        pointRight.middleCols<3>(positionColumn(s)) += point.positionJacobians.at(j);
        pointRight.middleCols<4>(orientationColumn(s)) += point.orientationJacobians.at(j);
    }
    // The point's own shift with time goes here, while the direct part holds the motion of the
    // image points; the product adds the two.
    if (timeShift) pointRight.col(layout.sft) = point.timeShiftJacobian;
    return directJacobian.allFinite() && pointLeft.allFinite() && pointRight.allFinite();
}

// Applies the filled rows as one update and marks the stack empty. The old numbers stay in the
// buffers, which is harmless because readers stop at stackedRows.
void VisualUpdateImplementation::flush(EKF &ekf, double noise) {
    if (stackedRows == 0) return;
    ekf.updateIsotropic(stackedJacobian.topRows(stackedRows), stackedPredicted.head(stackedRows),
        stackedMeasured.head(stackedRows), noise);
    stackedRows = 0;
}

// Puts a measured track into exactly one category, the first that matches. A track whose
// triangulation and measurement both failed is therefore counted as a failed triangulation. The
// warnings mark combinations the loop should not produce, such as a gated track without a usable
// point.
void VisualUpdateImplementation::countMeasured(TriangulationStatus code, int built, bool finite, int gate, bool gated) {
    // The consistency warnings belong to the statistics the user asked for.
    const bool warn = stats.enabled;
    const int a = static_cast<int>(code);
    if (a >= 2 && a <= 7) {
        if (gated && warn) util::warn("Visual update stats logic bug? 1");
        count(TRIANGULATION_FAILED);
    } else if (built == MEASUREMENT_ZERO_DEPTH || built == MEASUREMENT_BEHIND_CAMERA || !finite) {
        if (gated && warn) util::warn("Visual update stats logic bug? 2");
        count(MEASUREMENT_FAILED);
    } else if (gate == 2) {
        count(RMS_GATE);
    } else if (gate == 3) {
        count(CHI_SQUARE_GATE);
    } else if (gated) {
        count(USED);
    } else {
        if (warn) util::warn("Visual update stats logic bug? 3");
        count(UNCLASSIFIED);
    }
}

void VisualUpdateImplementation::closeStatistics() {
    // Taken before the early return, so the latest counts are published even with statistics
    // disabled. The remainder computed below is not part of them.
    stats.latest = updateCounts;
    updateCounts.fill(0);
    if (!stats.enabled) return;
    stats.candidatesTotal += stats.candidatesSeen;
    std::int32_t counted = 0;
    for (auto &entry : stats.current) {
        stats.cumulative[entry.first] += entry.second;
        counted += entry.second;
    }
    // Tracks seen but never counted, such as those skipped on a frame that is not an update frame:
    // 30 seen and 25 counted add 5 to unclassified.
    const std::int32_t unclassified = stats.candidatesSeen - counted;
    if (unclassified > 0) {
        stats.current[UNCLASSIFIED] += unclassified;
        stats.cumulative[UNCLASSIFIED] += unclassified;
    }
    // Values are reset but the keys stay; cumulative already holds this update's share.
    for (auto &entry : stats.current) entry.second = 0;
    stats.candidatesSeen = 0;
}

void VisualUpdateImplementation::addVisualization(FrameVisualization &visualization, const TrailFrames &frames,
    const tracker::Feature &track, int built, TriangulationStatus code, int kind, bool gatePassed,
    bool blacklisted) const
{
    VisualUpdateEntry entry;
    entry.measurementResult = built;
    entry.triangulationResult = static_cast<std::int8_t>(code);
    entry.selectionKind = kind;
    entry.gatePassed = gatePassed ? 1 : 0;
    entry.blacklisted = blacklisted ? 1 : 0;
    entry.firstCamera = track.camera[0];
    entry.secondCamera = track.camera[1];
    int largest = -1;
    for (const auto &s : selection) largest = std::max(largest, s.trailIndex);
    // Two numbers per trail index up to the largest selected one: indices 0, 2 and 5 give 12
    // entries, with index 5 at 10 and 11. Unselected indices stay 0, and an empty selection gives
    // empty vectors.
    const std::size_t size = 2 * static_cast<std::size_t>(largest + 1);
    entry.predictedFirst.assign(size, 0.0);
    entry.measuredFirst.assign(size, 0.0);
    entry.predictedSecond.assign(size, 0.0);
    entry.measuredSecond.assign(size, 0.0);
    for (std::size_t j = 0; j < selection.size(); ++j) {
        const std::uint64_t camera = selection[j].camera;
        const tracker::FrameImpl *frame = camera < frames.size() ? frames[camera] : nullptr;
        if (!frame || !frame->camera) continue;
        const bool first = static_cast<std::int64_t>(camera) == track.camera[0];
        const std::size_t at = 2 * static_cast<std::size_t>(selection[j].trailIndex);
        const auto toPixel = [&](const Eigen::Vector2d &normalized, std::vector<double> &out) {
            Eigen::Vector2d pixel;
            // When the camera cannot project the ray, the entry keeps its initial zeros.
            if (frame->camera->rayToPixel(normalized.homogeneous(), pixel)) {
                out[at] = pixel.x();
                out[at + 1] = pixel.y();
            }
        };
        if (2 * static_cast<Eigen::Index>(j) + 1 < trackMeasured.size()) {
            toPixel(trackMeasured.segment<2>(2 * j), first ? entry.measuredFirst : entry.measuredSecond);
        }
        // Predictions are drawn only after a successful build; the size check keeps the segment
        // inside the vector.
        if (built == MEASUREMENT_OK && 2 * static_cast<Eigen::Index>(j) + 1 < trackPredicted.size()) {
            toPixel(trackPredicted.segment<2>(2 * j), first ? entry.predictedFirst : entry.predictedSecond);
        }
    }
    visualization.visualUpdateEntries.push_back(std::move(entry));
}

} // namespace

VisualUpdate::~VisualUpdate() = default;

// The implementation class is local to the source file, so callers obtain it through this
// function. It keeps its own copy of the parameters, and later changes to the argument have no
// effect on it.
std::unique_ptr<VisualUpdate> VisualUpdate::build(const Parameters &parameters) {
    return std::make_unique<VisualUpdateImplementation>(parameters);
}

} // namespace odometry
} // namespace kelvaro
