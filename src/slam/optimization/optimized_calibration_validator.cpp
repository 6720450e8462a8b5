/*
 * Collects copies of the SLAM map while a run goes on and condenses their camera poses into one
 * calibration result. A map offered during the run must pass checks on time, stereo coverage,
 * speed and observation density before it is copied into a fixed-size ring, where a full ring
 * gives up its oldest entry. At the end the held snapshots are scored by how far their camera
 * rotations differ from those of later ones, and the best-scoring share is picked, averaged or
 * optimized jointly. The chosen poses are then merged into the input calibration's JSON. One
 * builder and one slice serve both the copying and the joint optimization, so each use resets the
 * builder first.
 */
#include "slam/optimization/optimized_calibration_validator.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/map_optimizer.hpp"
#include "slam/map/map_slice.hpp"
#include "util/error.hpp"
#include "util/file_util.hpp"
#include "util/json_matrix.hpp"

namespace kelvaro {
namespace slam {

namespace {

using StereoCounts = std::unordered_map<std::int32_t, std::uint64_t>;

// Copying a snapshot duplicates the poses and counts but shares the map through its pointer.
struct Snapshot {
    // IMU-to-camera of cameras 0, 1, ... in the snapshot map.
    std::vector<Eigen::Matrix4d, Eigen::aligned_allocator<Eigen::Matrix4d>> cameraPoses;
    // Keyed by camera id. A camera that took part in no multi-camera observation has no entry, so
    // a lookup with at() throws for it.
    StereoCounts stereoCounts;
    std::shared_ptr<Map> map;
};

// Per camera, the observations of map points that two or more cameras of one
// keyframe see; and the path length of the keyframe chain in id order.
double stereoStatistics(const Map &map, StereoCounts &counts) {
    // Clearing lets the caller reuse one container for many maps. A point that cameras 0 and 1
    // both see in one keyframe adds 1 to each of them, so with two cameras the sum of the counts
    // is twice the number of matches.
    counts.clear();
    double pathLength = 0;
    const KeyFrame *previous = nullptr;
    for (const auto &entry : map.keyFrames()) {
        for (const KeyFrameObservation &observation : map.observationsOf(entry.first)) {
            if (observation.pixels.size() < 2) continue;
            for (const PixelObservation &pixel : observation.pixels) ++counts[pixel.cameraId];
        }
        // Adds straight-line distances between successive keyframe positions: positions 0, 3 and 1
        // m along one axis give 3 + 2 = 5 m. A map with one keyframe gives 0.
        if (previous != nullptr) pathLength += (entry.second.pose.translation() - previous->pose.translation()).norm();
        previous = &entry.second;
    }
    return pathLength;
}

// Written under a temporary name in the same folder and renamed: the output
// may be the calibration in use, which must never be left half written.
bool writeFile(const std::string &path, const std::string &text) { return util::writeStagedText(path, text); }

// Snapshots live in a ring: head is the oldest slot, writeIndex the next one to write, count the
// number filled. With capacity 3, a fourth snapshot overwrites slot 0 and moves head to 1, so
// held(0) is then the second snapshot taken.
class OptimizedCalibrationValidatorImpl final : public OptimizedCalibrationValidator {
public:
    explicit OptimizedCalibrationValidatorImpl(const odometry::Parameters &parameters)
        : builder(makeMapSliceBuilder()), parameters(parameters), capacity(parameters.slam.calibrationCheckCapacity) {
        // The ring indices are taken modulo the capacity, so zero would divide by zero.
        if (capacity == 0) util::throwError("calibrationCheckCapacity must be at least 1");
        // The kept share of the ranked snapshots; a negative one would make
        // their count undefined.
        const double fraction = parameters.slam.calibrationCheckFraction;
        // Written as a negated range test so that NaN, for which both comparisons are false, is
        // refused too.
        if (!(fraction > 0.0 && fraction <= 1.0)) {
            util::throwErrorf("calibrationCheckFraction must be in (0, 1], not %g", fraction);
        }
        snapshots.resize(capacity);
    }

    void addSnapshot(const Map &map) override;
    bool validate() override;

private:
    const odometry::ParametersSlam &slam() const { return parameters.slam; }
    // Snapshot j counted from the oldest.
    Snapshot &held(std::uint64_t j) { return snapshots[(head + j) % capacity]; }
    // The camera poses and stereo counts of a snapshot's map.
    void fill(Snapshot &snapshot, const Map &map) const;
    bool combine(Snapshot &result);
    bool jointOptimization(Snapshot &result, int mode);
    bool writeSuccess(const Snapshot &result, std::uint32_t stereoMatches, double rmse, double mae);
    void writeFailure(const std::string &message);

    // Working storage for the checks in addSnapshot; a stored snapshot gets its own counts from
    // fill.
    StereoCounts counts;
    MapSlice slice;
    MapSliceBuilderPtr builder;
    // Refilled by each validate call. The entries share their maps with the ring, so a later
    // addSnapshot that reuses a slot also changes the map seen through here.
    std::vector<Snapshot> kept;
    // A copy: the validator may outlive the record it was made from.
    const odometry::Parameters parameters;
    std::uint64_t head = 0;
    std::uint64_t writeIndex = 0;
    std::uint64_t count = 0;
    std::uint64_t capacity;
    std::vector<Snapshot> snapshots;
    // Map time of the last snapshot attempt. The start value counts as a real time: with an
    // interval of 2 s, a first map at 0.5 s is only 1.5 s later and is skipped.
    double lastSnapshotTime = -1.0;
    // Negative until the first map that gets past the interval check sets it; later maps are held
    // to that same number of cameras.
    int cameraCount = -1;
};

// Needs cameraCount to be set. Poses are pushed in id order, so the index in cameraPoses is the
// camera id, which the averaging and the JSON output rely on.
void OptimizedCalibrationValidatorImpl::fill(Snapshot &snapshot, const Map &map) const {
    snapshot.cameraPoses.clear();
    for (int id = 0; id < cameraCount; ++id) snapshot.cameraPoses.push_back(map.camera(id).pose.matrix());
    stereoStatistics(map, snapshot.stereoCounts);
}

// Runs the cheap checks first and touches the ring only after the last of them, so a rejected map
// costs no held snapshot.
void OptimizedCalibrationValidatorImpl::addSnapshot(const Map &map) {
    const auto newest = map.keyFramesNewestFirst();
    if (newest.empty()) return;
    const double time = newest.begin()->second.time;
    if (time < 0) {
        // A negative time moves the reference back, so the interval is measured from there for the
        // next map.
        lastSnapshotTime = time;
        return;
    }
    if (time - lastSnapshotTime < slam().calibrationCheckMinInterval) return;
    // Set before the quality checks: a map that fails them still uses up the interval, and the
    // next attempt waits the full time again.
    lastSnapshotTime = time;
    if (cameraCount < 0) cameraCount = static_cast<int>(map.cameraCount());

    const double pathLength = stereoStatistics(map, counts);
    // Only cameras with at least one shared observation have an entry, so a smaller size means
    // some camera has no stereo evidence at all.
    if (counts.size() < static_cast<std::size_t>(cameraCount)) return;
    const double speed = pathLength / (time - map.keyFrames().begin()->second.time);
    // The negated comparison also rejects NaN, which a single keyframe produces as zero length
    // over zero time.
    if (!(speed >= slam().calibrationCheckMinSpeed)) return;
    const std::uint64_t keyFrames = map.keyFrameCount();
    for (const auto &entry : counts) {
        // Integer division drops the remainder: 299 observations over 100 keyframes count as 2 per
        // keyframe and fail a minimum of 3. One weak camera rejects the whole map.
        if (entry.second / keyFrames < slam().calibrationCheckMinObservations) return;
    }
    // A map without one of the cameras throws here, before the ring changes.
    for (int id = 0; id < cameraCount; ++id) map.camera(id);

    // In a full ring writeIndex equals head, so the slot about to be written is the oldest one.
    // Head has to step past it to keep held(0) the oldest remaining snapshot.
    if (count == capacity) {
        head = (head + 1) % capacity;
    } else {
        ++count;
    }
    Snapshot &slot = snapshots[writeIndex];
    writeIndex = (writeIndex + 1) % capacity;
    // Slots start without a map. Once created it is cleared and refilled on each reuse, so nothing
    // of the overwritten snapshot remains.
    if (!slot.map) slot.map = Map::create();
    slot.map->clear();

    // The builder only reads the map it is reset to.
    builder->reset(const_cast<Map &>(map));
    builder->addCamerasFixingListed(slam().fixedCameras);
    builder->addAllKeyFrames(true);
    builder->addAllMapPoints(MapSlice::Builder::Filter());
    builder->build(slice);
    slice.secondFlag = false;
    MapSlice::copyBetweenMaps(slice, map, *slot.map);
    // Reads from the copy, so the poses and counts describe the map that is actually held and not
    // the live one.
    fill(slot, *slot.map);
}

bool OptimizedCalibrationValidatorImpl::validate() {
    kept.clear();
    if (count == 0 || cameraCount < 0) {
        writeFailure("No data for calibration");
        return false;
    }
    if (count < slam().calibrationCheckMinSamples) {
        writeFailure("Not enough good data for calibration");
        return false;
    }
    if (count == 1) {
        std::uint32_t total = 0;
        for (const auto &entry : held(0).stereoCounts) total += static_cast<std::uint32_t>(entry.second);
        // A lone snapshot has nothing to be compared with, so its poses are written as they are
        // with zero errors. Halving turns per-camera counts into matches for two cameras: 40
        // shared points give 80 / 2 = 40.
        return writeSuccess(held(0), total / 2, 0.0, 0.0);
    }

    // Mean rotation change of each camera from snapshot j to every later one.
    // The newest has no later snapshot (its mean would be 0/0) and is not
    // ranked.
    std::vector<std::pair<std::uint64_t, double>> ranking;
    for (std::uint64_t j = 0; j + 1 < count; ++j) {
        const Snapshot &older = held(j);
        double sum = 0;
        std::uint64_t pairs = 0;
        for (std::uint64_t i = j + 1; i < count; ++i) {
            const Snapshot &newer = held(i);
            for (std::size_t k = 0; k < older.cameraPoses.size() && k < newer.cameraPoses.size(); ++k) {
                // The rotation from the older to the newer orientation of the same camera; its
                // angle is zero when they agree, whatever the axis. Translations play no part in
                // the score.
                const Eigen::Matrix3d change = older.cameraPoses[k].topLeftCorner<3, 3>().transpose()
                    * newer.cameraPoses[k].topLeftCorner<3, 3>();
                sum += Eigen::AngleAxisd(change).angle();
                ++pairs;
            }
        }
        if (pairs == 0) continue;
        // The mean runs over cameras and later snapshots together, converted from radians to
        // degrees. With four snapshots of two cameras, the oldest averages 6 angles and the third
        // only 2.
        ranking.emplace_back(j, sum / static_cast<double>(pairs) * 57.29577951308232);
    }
    // A small mean change ranks first; the stable sort leaves equal scores in age order, older
    // first.
    std::stable_sort(ranking.begin(), ranking.end(),
        [](const std::pair<std::uint64_t, double> &a, const std::pair<std::uint64_t, double> &b) {
            return a.second < b.second;
        });
    // The share is taken of the held count, rounded down, then capped because the newest is not
    // ranked. Five snapshots at 0.5 keep 2; at 1.0 they keep 4, not 5. Two at 0.4 keep none, which
    // is reported as a failure.
    const std::size_t keep = std::min(ranking.size(),
        static_cast<std::size_t>(static_cast<double>(count) * slam().calibrationCheckFraction));
    if (keep == 0) {
        writeFailure("Not enough good data for calibration");
        return false;
    }

    std::uint32_t stereoTotal = 0;
    double total = 0;
    double squares = 0;
    for (std::size_t r = 0; r < keep; ++r) {
        const Snapshot &snapshot = held(ranking[r].first);
        for (const auto &entry : snapshot.stereoCounts) stereoTotal += static_cast<std::uint32_t>(entry.second);
        kept.push_back(snapshot);
        total += ranking[r].second;
        squares += ranking[r].second * ranking[r].second;
    }
    // Both figures summarize the kept rotation scores in degrees, not reprojection errors. Scores
    // of 1 and 3 give a mean of 2 and a root mean square of about 2.24.
    const double rmse = std::sqrt(squares / static_cast<double>(keep));
    const double mae = total / static_cast<double>(keep);

    Snapshot result;
    if (!combine(result)) return false;
    return writeSuccess(result, stereoTotal / 2, rmse, mae);
}

// Mode 0 takes the best-ranked snapshot unchanged, mode 1 averages the poses, mode 3 optimizes a
// chained map, and any other value optimizes a map with a single keyframe. Needs a non-empty kept
// list.
bool OptimizedCalibrationValidatorImpl::combine(Snapshot &result) {
    const int mode = slam().calibrationCheckMapMode;
    if (mode == 0) {
        result = kept.front();
        return true;
    }
    if (mode != 1) return jointOptimization(result, mode == 3 ? 3 : 2);

    // Per camera: quaternions weighted by the squared stereo count,
    // translations by the count.
    result = kept.front();
    for (std::size_t k = 0; k < kept.front().cameraPoses.size(); ++k) {
        Eigen::Vector4d quaternionSum = Eigen::Vector4d::Zero();
        Eigen::Vector3d translationSum = Eigen::Vector3d::Zero();
        Eigen::Vector3d plainSum = Eigen::Vector3d::Zero();
        double weightSum = 0;
        for (const Snapshot &snapshot : kept) {
            const double n = static_cast<double>(snapshot.stereoCounts.at(static_cast<std::int32_t>(k)));
            const Eigen::Matrix4d &pose = snapshot.cameraPoses.at(k);
            Eigen::Quaterniond q(Eigen::Matrix3d(pose.topLeftCorner<3, 3>()));
            // q and -q are the same rotation but would cancel in a sum, so both are brought to the
            // half with non-negative w before adding.
            if (q.w() < 0) q.coeffs() = -q.coeffs();
            // Squaring favours well-observed snapshots more strongly: counts of 100 and 300 weigh
            // rotations 1 to 9 but translations 1 to 3.
            quaternionSum += n * n * q.coeffs();
            translationSum += n * pose.topRightCorner<3, 1>();
            plainSum += pose.topRightCorner<3, 1>();
            weightSum += n;
        }
        Eigen::Quaterniond average = Eigen::Quaterniond::Identity();
        // The weighted sum is not of unit length and must be normalized to be a rotation again. A
        // zero sum has no direction, so the identity stays.
        if (quaternionSum.norm() > 0) average.coeffs() = quaternionSum.normalized();
        Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
        pose.topLeftCorner<3, 3>() = average.toRotationMatrix();
        pose.topRightCorner<3, 1>() =
            weightSum > 0 ? Eigen::Vector3d(translationSum / weightSum) : Eigen::Vector3d(plainSum / double(kept.size()));
        // Only the poses are replaced; the map and stereo counts remain those of the best-ranked
        // snapshot.
        result.cameraPoses[k] = pose;
    }
    return true;
}

// Builds one map from the kept snapshots, starting with the cameras of the best-ranked one,
// optimizes it and reads the refined camera poses back. Point and keyframe ids are handed out
// afresh, since the source maps number theirs independently.
bool OptimizedCalibrationValidatorImpl::jointOptimization(Snapshot &result, int mode) {
    auto joint = Map::create();
    const Map &first = *kept.front().map;
    builder->reset(const_cast<Map &>(first));
    builder->addCamerasFixingListed(slam().fixedCameras);
    builder->build(slice);
    MapSlice::copyBetweenMaps(slice, first, *joint);

    std::int32_t current = 1;
    KeyFrame &origin = joint->addKeyFrame(current);
    origin.frameNumber = 0;
    origin.time = 0;
    std::int32_t nextMapPoint = 1;
    std::int32_t nextKeyFrame = 2;
    for (const Snapshot &snapshot : kept) {
        const Map &source = *snapshot.map;
        if (mode == 3) {
            const util::SE3 toJoint = joint->keyFrame(current, false).pose.inverse();
            std::unordered_map<std::int32_t, std::int32_t> ids;
            for (const auto &entry : source.mapPoints()) {
                const std::int32_t id = nextMapPoint++;
                joint->addMapPoint(id).position = toJoint.transformPoint(entry.second.position);
                ids[entry.first] = id;
            }
            bool oldest = true;
            for (const auto &entry : source.keyFrames()) {
                // The oldest keyframe of a snapshot is not added; its observations go to the
                // current joint keyframe, which links the snapshots. Two snapshots of three
                // keyframes become 1, 2, 3 and then 4, 5, with 3 shared.
                if (!oldest) {
                    current = nextKeyFrame++;
                    KeyFrame &keyFrame = joint->addKeyFrame(current);
                    keyFrame.pose = toJoint * entry.second.pose;
                    keyFrame.vioPose = keyFrame.pose;
                    keyFrame.frameNumber = 0;
                    keyFrame.time = 0;
                }
                oldest = false;
                for (const KeyFrameObservation &observation : source.observationsOf(entry.first)) {
                    const std::int32_t id = ids.at(static_cast<std::int32_t>(observation.mapPointId));
                    KeyFrameObservation &copy = joint->addObservation(current, id);
                    copy.pixels = observation.pixels;
                    copy.depth = observation.depth;
                    copy.depthMeasured = observation.depthMeasured;
                }
            }
        } else {
            for (const auto &entry : source.keyFrames()) {
                const util::SE3 toKeyFrame = entry.second.pose.inverse();
                for (const KeyFrameObservation &observation : source.observationsOf(entry.first)) {
                    // Here only multi-camera observations are used, each with a point of its own
                    // in the observing keyframe's frame. A point seen by five keyframes becomes
                    // five points, all attached to keyframe 1.
                    if (observation.pixels.size() < 2) continue;
                    const std::int32_t id = nextMapPoint++;
                    joint->addMapPoint(id).position =
                        toKeyFrame.transformPoint(source.mapPoint(static_cast<std::int32_t>(observation.mapPointId)).position);
                    KeyFrameObservation &copy = joint->addObservation(1, id);
                    copy.pixels = observation.pixels;
                }
            }
        }
    }

    // The overrides go into a local copy, because the stored parameters are const and still supply
    // the settings and input calibration for the output.
    odometry::Parameters copy = parameters;
    copy.slam.slamIgnoreImu = true;
    copy.slam.mapOptimizerIterations = 50;
    copy.slam.useOwnSolver = false;
    copy.slam.bundleAdjustmentMinObservations = 1;
    const std::unique_ptr<MapOptimizer> optimizer = makeMapOptimizer(copy, 0);
    builder->reset(*joint);
    builder->addCamerasFixingListed(slam().fixedCameras);
    builder->addAllKeyFrames(true);
    builder->addAllMapPoints(MapSlice::Builder::Filter());
    builder->build(slice);
    // Moving keyframes and points together leaves their relative geometry unchanged, so one
    // keyframe is held as an anchor. It is the last one of the chain in mode 3 and keyframe 1
    // otherwise.
    slice.fixed.insert(VariableId::keyFrame(current));
    if (optimizer->optimize(*joint, slice) != OptimizationStatus::Optimized) return false;
    result.map = std::shared_ptr<Map>(std::move(joint));
    // The optimizer's camera poses live in the joint map, so the result is read from there, along
    // with new stereo counts.
    fill(result, *result.map);
    return true;
}

bool OptimizedCalibrationValidatorImpl::writeSuccess(
    const Snapshot &result, std::uint32_t stereoMatches, double rmse, double mae) {
    const std::string &path = slam().calibrationResultPath;
    // With exceptions turned off, malformed text yields a discarded value instead of a throw, and
    // the check below turns that into a failure record.
    nlohmann::json calibration = nlohmann::json::parse(parameters.calibrationJson, nullptr, false);
    if (calibration.is_discarded() || !calibration.is_object()) {
        writeFailure("The input calibration is not a JSON object");
        return false;
    }
    if (!calibration.contains("cameras")) calibration["cameras"] = nlohmann::json::array();
    nlohmann::json &cameras = calibration["cameras"];
    if (!cameras.is_array()) {
        writeFailure("The input calibration has no camera list");
        return false;
    }
    for (std::size_t i = 0; i < result.cameraPoses.size(); ++i) {
        while (cameras.size() <= i) cameras.push_back(nlohmann::json::object());
        // The list is first padded up to index i, and an entry that is not an object is replaced.
        // Other members of an existing camera object are kept, as only its transform is
        // overwritten.
        if (!cameras[i].is_object()) cameras[i] = nlohmann::json::object();
        cameras[i]["imuToCamera"] = util::matrix4dToJson(result.cameraPoses[i]);
    }
    // Replaces any result record already present in the input, so an earlier output can serve as
    // the next input.
    calibration["calibrationResult"] = {
        {"mae", mae}, {"rmse", rmse}, {"status", "SUCCESS"}, {"stereoMatches", stereoMatches}};
    if (!writeFile(path, calibration.dump())) {
        util::logErrorf("Failed to save optimized calibration to %s", util::printablePath(path).c_str());
        return false;
    }
    return true;
}

void OptimizedCalibrationValidatorImpl::writeFailure(const std::string &message) {
    const std::string &path = slam().calibrationResultPath;
    // The nested braces matter: the JSON library reads a list of string-and-value pairs as an
    // object, here one object inside another.
    const nlohmann::json result = {{"calibrationResult", {{"error", message}, {"status", "FAILED"}}}};
    if (!writeFile(path, result.dump())) {
        util::logErrorf("Failed to save failed calibration result to %s", util::printablePath(path).c_str());
    }
}

} // namespace

std::unique_ptr<OptimizedCalibrationValidator> makeOptimizedCalibrationValidator(
    const odometry::Parameters &parameters) {
    return std::make_unique<OptimizedCalibrationValidatorImpl>(parameters);
}

} // namespace slam
} // namespace kelvaro
