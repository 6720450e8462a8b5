// Time, pause and offset filters: they change recorded data on its way to the
// estimator to test how it copes with gaps, clock offsets and biased pose or
// velocity sources.

#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "odometry/math/quaternion.hpp"
#include "replay/input_filters.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"
#include "util/gnss_converter.hpp"
#include "util/string_util.hpp"

namespace kelvaro {
namespace replay {

namespace {

// Keys of intervals_ in FilterPauseData. They are not interchangeable with ShiftKind: the two
// agree up to 9, but 11 is features here and velocity there.
enum PauseKind : int {
    PAUSE_ALL = 0,
    PAUSE_IMU = 1,
    PAUSE_ACC = 2,
    PAUSE_GYRO = 3,
    PAUSE_BAROMETER = 4,
    PAUSE_MAG = 5,
    PAUSE_FRAMES = 6,
    PAUSE_GNSS = 7,
    PAUSE_LIDAR = 8,
    PAUSE_EXTERNAL = 9,
    PAUSE_JSONL = 10,
    PAUSE_FEATURES = 11,
    PAUSE_OCCLUSION = 12,
    PAUSE_VELOCITY = 13,
    PAUSE_ALTITUDE = 14,
    PAUSE_VPS = 15,
    PAUSE_FREEZE = 16,
    PAUSE_HEADING = 17,
};

// Indices into shifts_ in FilterShiftTime. The line log, occlusion and freeze kinds of PauseKind
// have no counterpart here, which is why the numbers part ways from 10 on.
enum ShiftKind : int {
    SHIFT_ALL = 0,
    SHIFT_IMU = 1,
    SHIFT_ACC = 2,
    SHIFT_GYRO = 3,
    SHIFT_BAROMETER = 4,
    SHIFT_MAG = 5,
    SHIFT_FRAMES = 6,
    SHIFT_GNSS = 7,
    SHIFT_LIDAR = 8,
    SHIFT_EXTERNAL = 9,
    SHIFT_FEATURES = 10,
    SHIFT_VELOCITY = 11,
    SHIFT_ALTITUDE = 12,
    SHIFT_VPS = 13,
    SHIFT_HEADING = 14,
};

// Several names can lead to one kind, and matching is exact, including case. The map is built on
// the first call and shared afterwards. Callers compare an iterator from one call with end() from
// another, which is valid because both calls return the same object.
const std::map<std::string, int> &pauseKindNames() {
    static const std::map<std::string, int> names = {
        {"all", PAUSE_ALL},
        {"imu", PAUSE_IMU},
        {"acc", PAUSE_ACC},
        {"accelerometer", PAUSE_ACC},
        {"gyro", PAUSE_GYRO},
        {"gyroscope", PAUSE_GYRO},
        {"barometer", PAUSE_BAROMETER},
        {"mag", PAUSE_MAG},
        {"magnetometer", PAUSE_MAG},
        {"frames", PAUSE_FRAMES},
        {"gnss", PAUSE_GNSS},
        {"gps", PAUSE_GNSS},
        {"lidar", PAUSE_LIDAR},
        {"external", PAUSE_EXTERNAL},
        {"externalPose", PAUSE_EXTERNAL},
        {"jsonl", PAUSE_JSONL},
        {"features", PAUSE_FEATURES},
        {"occlusion", PAUSE_OCCLUSION},
        {"velocity", PAUSE_VELOCITY},
        {"speed", PAUSE_VELOCITY},
        {"altitude", PAUSE_ALTITUDE},
        {"vps", PAUSE_VPS},
        {"freeze", PAUSE_FREEZE},
        {"heading", PAUSE_HEADING},
    };
    return names;
}

// A name missing from this table makes the FilterShiftTime constructor throw, so "freeze" or
// "jsonl" is accepted for pauses but not for shifts.
const std::map<std::string, int> &shiftKindNames() {
    static const std::map<std::string, int> names = {
        {"all", SHIFT_ALL},
        {"imu", SHIFT_IMU},
        {"acc", SHIFT_ACC},
        {"accelerometer", SHIFT_ACC},
        {"gyro", SHIFT_GYRO},
        {"gyroscope", SHIFT_GYRO},
        {"barometer", SHIFT_BAROMETER},
        {"mag", SHIFT_MAG},
        {"magnetometer", SHIFT_MAG},
        {"frames", SHIFT_FRAMES},
        {"gnss", SHIFT_GNSS},
        {"gps", SHIFT_GNSS},
        {"lidar", SHIFT_LIDAR},
        {"external", SHIFT_EXTERNAL},
        {"externalPose", SHIFT_EXTERNAL},
        {"features", SHIFT_FEATURES},
        {"velocity", SHIFT_VELOCITY},
        {"speed", SHIFT_VELOCITY},
        {"altitude", SHIFT_ALTITUDE},
        {"vps", SHIFT_VPS},
        {"heading", SHIFT_HEADING},
    };
    return names;
}

// Numbers of the option texts. The standard conversions throw on text that is
// no number; values that would put NaN or infinity into record times or
// positions are refused the same way.
double parseDouble(const std::string &text) {
    const double value = std::stod(text);
    // std::stod accepts texts such as "nan" and "inf" without throwing, so they have to be caught
    // here.
    if (!std::isfinite(value)) throw std::invalid_argument("stod");
    return value;
}

float parseFloat(const std::string &text) {
    const float value = std::stof(text);
    // Numbers beyond the range of float, such as 1e39, already throw std::out_of_range in
    // std::stof; this test catches "nan" and "inf".
    if (!std::isfinite(value)) throw std::invalid_argument("stof");
    return value;
}

// The empty test comes first because back() on an empty string is undefined.
bool endsWithPercent(const std::string &text) { return !text.empty() && text.back() == '%'; }

// Returns the pieces by value so that a range-for can loop over the call directly; the temporary
// vector lives until the loop ends.
std::vector<std::string> split(const std::string &text, char delimiter) {
    std::vector<std::string> pieces;
    util::splitString(text, pieces, delimiter);
    return pieces;
}

// Frames and bitmaps go together, so that no images stay behind without the frames they belong to.
void removeFrames(odometry::InputSample &record) {
    record.frames.clear();
    record.bitmaps.clear();
}

} // namespace

// ---------------------------------------------------------------- FilterPauseData

FilterPauseData::FilterPauseData(InnerStage inner, const std::string &text, float occlusionScale)
    : inner_(std::move(inner)), occlusionScale_(occlusionScale) {
    KELVARO_ASSERT(inner_ != nullptr, 17121);
    // Groups are separated by colons; each is a kind followed by start and end pairs.
    // "gnss,10,20,50,end:frames,5,6" gives two GNSS intervals, the second without an end, and one
    // for frames.
    for (const std::string &group : split(text, ':')) {
        const std::vector<std::string> items = split(group, ',');
        // One name plus pairs makes an odd count, so "gnss,10" is refused. An empty list has an
        // even count and is refused too, which guarantees that items[0] exists below.
        if (items.size() % 2 == 0) {
            util::throwErrorf("Failed parsing -pauseData type `%s`. Expected odd number of tokens.", group.c_str());
        }
        // Parsing stops at this word: groups before it stay in force and groups after it are not
        // read.
        if (items[0] == "null") break;
        const auto kind = pauseKindNames().find(items[0]);
        if (kind == pauseKindNames().end()) {
            util::throwErrorf("Failed to parse -pauseData sensor kind `%s`.", items[0].c_str());
        }
        // Aliases share a list, so intervals given under "gps" and "gnss" end up together.
        std::vector<Interval> &list = intervals_[kind->second];
        for (std::size_t i = 1; i + 1 < items.size(); i += 2) {
            const double start = parseDouble(items[i]);
            // An end of -1.0 marks an interval that stays open; isPaused and process test for
            // exactly this value.
            const double end = items[i + 1] == "end" ? -1.0 : parseDouble(items[i + 1]);
            // The -1.0 marker is excluded because 50 to "end" would otherwise look reversed. A
            // reversed pair is dropped alone, and the remaining pairs of the group are still read.
            if (start > end && end != -1.0) {
                util::warnf("-pauseData end time %f before start time %f for `%s`.", end, start, items[0].c_str());
                continue;
            }
            Interval interval;
            interval.kindName = items[0];
            interval.start = start;
            interval.end = end;
            list.push_back(interval);
        }
    }
}

FilterPauseData::~FilterPauseData() = default;

// Intervals include their start and exclude their end: 10 to 20 pauses at 10 but no longer at 20.
// This is more than a query, since a hit also marks the interval active, and process relies on
// that mark to end the replay and to release frozen images.
bool FilterPauseData::isPaused(double t, int kind) {
    auto it = intervals_.find(kind);
    if (it == intervals_.end()) return false;
    for (Interval &interval : it->second) {
        if (interval.start <= t && (t < interval.end || interval.end == -1.0)) {
            interval.active = true;
            return true;
        }
    }
    return false;
}

// Interval times count from the first record with frames. The kinds are tested one by one, so a
// record can lose some of its data and still carry the rest onward.
bool FilterPauseData::process(odometry::InputSample &record) {
    if (!inner_->process(record)) return false;
    if (!started_ && record.frames.present) {
        started_ = true;
        origin_ = record.time;
    }
    // Records ahead of the first frames count as time 0, so an interval that starts at 0 already
    // applies to them.
    const double t = started_ ? record.time - origin_ : 0.0;

    if (isPaused(t, PAUSE_ALL)) {
        for (const Interval &interval : intervals_[PAUSE_ALL]) {
            // With an open pause of everything no further data could follow, so the replay ends. A
            // pause with an end passes emptied records instead, which keeps the caller pulling
            // until the data resumes.
            if (interval.active && interval.end == -1.0) return false;
        }
        odometry::clearRecord(record);
        return true;
    }

    if (record.accelerometer.present && (isPaused(t, PAUSE_ACC) || isPaused(t, PAUSE_IMU))) {
        record.accelerometer.clear();
    }
    if (record.gyroscope.present && (isPaused(t, PAUSE_GYRO) || isPaused(t, PAUSE_IMU))) record.gyroscope.clear();
    if (record.barometer.present && isPaused(t, PAUSE_BAROMETER)) record.barometer.clear();
    if (record.magnetometer.present && isPaused(t, PAUSE_MAG)) record.magnetometer.clear();
    // The magnetometer kind covers the world magnetic field as well, just as the velocity kind
    // below covers both external velocity and speed.
    if (record.worldMagneticField.present && isPaused(t, PAUSE_MAG)) record.worldMagneticField.clear();
    if (record.lidar.present && isPaused(t, PAUSE_LIDAR)) record.lidar.clear();
    if (record.externalPose.present && isPaused(t, PAUSE_EXTERNAL)) record.externalPose.clear();
    if (record.jsonLine.present && isPaused(t, PAUSE_JSONL)) record.jsonLine.clear();
    if (record.featureData.present && isPaused(t, PAUSE_FEATURES)) record.featureData.clear();
    if (record.externalVelocity.present && isPaused(t, PAUSE_VELOCITY)) record.externalVelocity.clear();
    if (record.speed.present && isPaused(t, PAUSE_VELOCITY)) record.speed.clear();
    if (record.altitude.present && isPaused(t, PAUSE_ALTITUDE)) record.altitude.clear();
    if (record.vpsPoints.present && isPaused(t, PAUSE_VPS)) record.vpsPoints.clear();
    if (record.vpsWgs.present && isPaused(t, PAUSE_VPS)) record.vpsWgs.clear();
    if (record.heading.present && isPaused(t, PAUSE_HEADING)) record.heading.clear();
    if (record.globalPoseInput.present) {
        const int kind = record.globalPoseInput.value.kind;
        // Pose inputs are sorted by their own kind: 0 follows the GNSS pauses and 1 the external
        // ones, the same as externalPose above. Other kinds pass.
        if ((kind == 0 && isPaused(t, PAUSE_GNSS)) || (kind == 1 && isPaused(t, PAUSE_EXTERNAL))) {
            record.globalPoseInput.present = false;
        }
    }
    // Done before the bitmap steps, so images that are dropped are neither scaled nor captured for
    // freezing.
    if (record.frames.present && isPaused(t, PAUSE_FRAMES)) removeFrames(record);

    if (record.bitmaps.present) {
        // Scaling runs before freezing, so images captured while both pauses hold keep the scaled
        // intensity for as long as they are shown.
        if (isPaused(t, PAUSE_OCCLUSION)) {
            for (auto &entry : record.bitmaps.value) {
                if (entry.second) scaleBitmapIntensity(entry.second, occlusionScale_);
            }
        }
        if (isPaused(t, PAUSE_FREEZE)) {
            // An empty map means that no images are held yet, so the first bitmaps of the interval
            // are captured. They are cloned, so later changes to the source images do not reach
            // the held ones.
            if (frozen_.empty()) {
                for (const auto &entry : record.bitmaps.value) {
                    frozen_[entry.first] =
                        entry.second ? std::shared_ptr<util::Bitmap>(entry.second->clone()) : nullptr;
                }
            }
            // The frozen images are shared with every record of the interval;
            // filters that change images in place copy them first.
            for (auto &entry : record.bitmaps.value) {
                auto frozen = frozen_.find(entry.first);
                // A key that was absent at capture time gets no image at all, rather than a live
                // one in the middle of a freeze.
                entry.second = frozen == frozen_.end() ? nullptr : frozen->second;
            }
        }
    }

    // Ended intervals are looked for at most about once per second of replay time. With the last
    // check at 19.5, an interval ending at 20 is handled by the first record later than 20.5.
    if (t - lastCheckTime_ > 1.0) {
        lastCheckTime_ = t;
        for (auto &kind : intervals_) {
            for (Interval &interval : kind.second) {
                // Open intervals carry -1.0 as their end; without the test for end >= 0 they would
                // count as over at once, because t >= -1 holds from the start.
                if (interval.active && interval.end >= 0 && t >= interval.end) {
                    interval.active = false;
                    // Emptying the map is what lets a later freeze capture new images.
                    frozen_.clear();
                }
            }
        }
    }
    return true;
}

// ---------------------------------------------------------------- FilterShiftTime

FilterShiftTime::FilterShiftTime(InnerStage inner, const std::string &text) : inner_(std::move(inner)) {
    KELVARO_ASSERT(inner_ != nullptr, 17122);
    // Each group is a kind and a number of seconds, as in "gnss,0.5:imu,-0.1", which delays GNSS
    // data and moves IMU data earlier.
    for (const std::string &group : split(text, ':')) {
        const std::vector<std::string> items = split(group, ',');
        if (items.size() != 2) {
            util::throwErrorf("Failed parsing -shiftTime type `%s`. Expected two tokens.", group.c_str());
        }
        if (items[0] == "null") break;
        const auto kind = shiftKindNames().find(items[0]);
        if (kind == shiftKindNames().end()) {
            util::throwErrorf("Failed to parse -pauseData sensor kind `%s`.", items[0].c_str());
        }
        // Assigned, not added: if a kind is named twice, also through an alias, the last value
        // holds.
        shifts_[kind->second] = parseDouble(items[1]);
    }
}

// Moves time stamps and leaves the order of the records as it was. Frames carry times of their own
// next to the record's time, so both have to be moved.
bool FilterShiftTime::process(odometry::InputSample &record) {
    if (!inner_->process(record)) return false;
    if (record.frames.present && shifts_[SHIFT_FRAMES] != 0) {
        for (odometry::InputFrame &frame : record.frames.value) frame.time += shifts_[SHIFT_FRAMES];
    }
    // A shift of everything takes the place of the sums per kind below: record.time moves by this
    // value alone.
    if (shifts_[SHIFT_ALL] != 0) {
        if (record.frames.present) {
            for (odometry::InputFrame &frame : record.frames.value) frame.time += shifts_[SHIFT_ALL];
        }
        record.time += shifts_[SHIFT_ALL];
        return true;
    }
    // Each kind the record carries counts once, however many of its parts it has.
    std::set<int> kinds;
    // A set keeps the IMU shift from counting twice. With 0.1 for "imu" and 0.02 for "acc", a
    // record holding both sensors moves by 0.12, not by 0.22.
    if (record.accelerometer.present) kinds.insert({SHIFT_ACC, SHIFT_IMU});
    if (record.gyroscope.present) kinds.insert({SHIFT_GYRO, SHIFT_IMU});
    if (record.barometer.present) kinds.insert(SHIFT_BAROMETER);
    if (record.magnetometer.present || record.worldMagneticField.present) kinds.insert(SHIFT_MAG);
    if (record.lidar.present) kinds.insert(SHIFT_LIDAR);
    if (record.externalPose.present) kinds.insert(SHIFT_EXTERNAL);
    if (record.featureData.present) kinds.insert(SHIFT_FEATURES);
    if (record.externalVelocity.present || record.speed.present) kinds.insert(SHIFT_VELOCITY);
    if (record.altitude.present) kinds.insert(SHIFT_ALTITUDE);
    if (record.vpsPoints.present || record.vpsWgs.present) kinds.insert(SHIFT_VPS);
    if (record.heading.present) kinds.insert(SHIFT_HEADING);
    if (record.globalPoseInput.present) {
        const int kind = record.globalPoseInput.value.kind;
        if (kind == 0) kinds.insert(SHIFT_GNSS);
        if (kind == 1) kinds.insert(SHIFT_EXTERNAL);
    }
    if (record.frames.present) kinds.insert(SHIFT_FRAMES);
    // A record has one time for all its data, so the shifts of the kinds in it add up. Kinds
    // without a setting contribute nothing.
    for (int kind : kinds) record.time += shifts_[kind];
    return true;
}

// ---------------------------------------------------------------- FilterPoseOffset

struct FilterPoseOffset::State {
    bool positionOn = false;
    Eigen::Vector3d positionOffset = Eigen::Vector3d::Zero();
    // Share of the altitude for each axis, 0.1 for "10%". It is turned into metres in
    // positionOffset at the first global pose.
    Eigen::Vector3d positionFractions = Eigen::Vector3d::Zero();
    bool fractionsPending = false;
    bool orientationOn = false;
    Eigen::Vector4d orientationOffset = Eigen::Vector4d(1, 0, 0, 0); // w, x, y, z
    bool headingOn = false;
    Eigen::Matrix3d headingRotation = Eigen::Matrix3d::Identity();
    // Converts to a local east, north, up frame anchored at the first global pose that process
    // sees.
    util::GnssConverter converter;
    bool converterSet = false;
};

namespace {

// Copies element by element because Eigen stores matrices by column by default, while m is indexed
// by row first.
Eigen::Matrix3d toEigen(const Matrix3x3 &m) {
    Eigen::Matrix3d out;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) out(r, c) = m[r][c];
    return out;
}

// The parameter is a plain matrix, so a product passed in is fully computed before out is written.
// That lets process hand over the same covariance as both source and target.
void fromEigen(const Eigen::Matrix3d &m, Matrix3x3 &out) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) out[r][c] = m(r, c);
}

} // namespace

// Reads groups such as "gnss-pos,1,0,10%:gnss-heading,90". A group with the wrong number of items
// is skipped with a warning, while text that is no number throws from parseFloat.
FilterPoseOffset::FilterPoseOffset(InnerStage inner, const std::string &text)
    : inner_(std::move(inner)), state_(std::make_unique<State>()) {
    KELVARO_ASSERT(inner_ != nullptr, 17123);
    State &s = *state_;
    for (const std::string &group : split(text, ':')) {
        const std::vector<std::string> items = split(group, ',');
        const std::string &kind = items.at(0);
        if (kind == "gnss-pos") {
            s.positionOn = true;
            bool ok = items.size() == 4;
            // Empty items are caught here because parseFloat would throw on them, and a bad
            // position is meant to cost a warning, not the replay.
            for (std::size_t i = 1; ok && i < 4; ++i) ok = !items[i].empty();
            if (!ok) {
                util::warnf("Failed parsing position for sensor kind `%s` in -poseOffset (skipping).", kind.c_str());
                s.positionOn = false;
                continue;
            }
            for (int axis = 0; axis < 3; ++axis) {
                const std::string &value = items[axis + 1];
                if (endsWithPercent(value)) {
                    // Each branch sets one value and zeroes the other, so an axis has either a
                    // share or a fixed offset, even when a later group replaces an earlier one.
                    s.positionFractions[axis] = parseFloat(value.substr(0, value.size() - 1)) / 100.0f;
                    s.positionOffset[axis] = 0;
                } else {
                    s.positionOffset[axis] = parseFloat(value);
                    s.positionFractions[axis] = 0;
                }
            }
            s.fractionsPending = true;
        } else if (kind == "gnss-ori") {
            s.orientationOn = true;
            if (items.size() != 5) {
                util::warnf(
                    "Failed parsing orientation for sensor kind `%s` in -poseOffset (skipping).", kind.c_str());
                s.orientationOn = false;
                continue;
            }
            for (int i = 0; i < 4; ++i) s.orientationOffset[i] = parseFloat(items[i + 1]);
        } else if (kind == "gnss-heading") {
            if (items.size() != 2) {
                util::warnf("Failed parsing heading for sensor kind `%s` in -poseOffset (skipping).", kind.c_str());
                continue;
            }
            // The factor is pi / 180, from degrees to radians.
            const double a = static_cast<double>(parseFloat(items[1])) * 0.017453292519943295;
            // Filled row by row. The turn is about the up axis and counterclockwise seen from
            // above: at 90 degrees, east (1, 0, 0) becomes north (0, 1, 0).
            s.headingRotation << std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1;
            s.headingOn = true;
        } else {
            util::warnf("Failed to parse -poseOffset sensor kind `%s`.", kind.c_str());
        }
    }
}

// Defined here because State is complete in this file, which unique_ptr needs in order to delete
// it.
FilterPoseOffset::~FilterPoseOffset() = default;

// Heading comes first, then position, then the orientation offset. The order matters: the position
// offset is added along the east, north and up axes and is not turned by the heading.
bool FilterPoseOffset::process(odometry::InputSample &record) {
    if (!inner_->process(record)) return false;
    State &s = *state_;
    const Eigen::Matrix3d &R = s.headingRotation;
    if (record.globalPoseInput.present) {
        InputGlobalPose &pose = record.globalPoseInput.value;
        if (!s.converterSet) {
            // Anchored before the pose is changed. The first position is the origin of the local
            // frame, so the heading turn leaves it in place and swings later ones around it: with
            // 90 degrees, 100 m east becomes 100 m north.
            s.converter = util::GnssConverter(pose.coordinates);
            s.converterSet = true;
        }
        Quaternion &q = pose.orientation;
        // Four zeros stand for a pose without orientation. They are no rotation, so both
        // orientation steps leave them alone.
        const bool hasOrientation = q.w != 0 || q.x != 0 || q.y != 0 || q.z != 0;
        if (s.headingOn && hasOrientation) {
            const Eigen::Matrix3d rotated = R * odometry::quaternionToRotationMatrix(Eigen::Vector4d(q.w, q.x, q.y, q.z));
            const Eigen::Vector4d r = odometry::rotationMatrixToQuaternion(rotated);
            // The maths helpers put w first, while this assignment lists x, y, z and then w.
            q = {r[1], r[2], r[3], r[0]};
        }
        if (s.headingOn) {
            const Eigen::Vector3d enu = R * s.converter.wgsToEnu(pose.coordinates);
            pose.coordinates = s.converter.enuToWgs(enu);
            // A covariance turns from both sides. At 90 degrees, variances of 4 east and 1 north
            // become 1 east and 4 north.
            fromEigen(R * toEigen(pose.covariance) * R.transpose(), pose.covariance);
        }
        if (s.positionOn) {
            if (s.fractionsPending) {
                // Shares on all three axes are taken of the altitude, once, and stay fixed
                // afterwards: 10% at 200 m adds 20 m to every later pose too.
                s.positionOffset += s.positionFractions * pose.coordinates.altitude;
                s.fractionsPending = false;
            }
            const Eigen::Vector3d enu = s.converter.wgsToEnu(pose.coordinates) + s.positionOffset;
            pose.coordinates = s.converter.enuToWgs(enu);
        }
        if (s.orientationOn && hasOrientation) {
            const Eigen::Vector4d r =
                odometry::quaternionMultiply(s.orientationOffset, Eigen::Vector4d(q.w, q.x, q.y, q.z));
            q = {r[1], r[2], r[3], r[0]};
        }
    }
    // Needs the rotation but no anchor, so it also works on records that come before the first
    // global pose.
    if (record.externalVelocity.present && s.headingOn) {
        odometry::ExternalVelocity &v = record.externalVelocity.value;
        const Eigen::Vector3d turned = R * Eigen::Vector3d(v.velocity.x, v.velocity.y, v.velocity.z);
        v.velocity = {turned.x(), turned.y(), turned.z()};
        fromEigen(R * toEigen(v.covariance) * R.transpose(), v.covariance);
    }
    return true;
}

// ---------------------------------------------------------------- FilterHeadingOffset, FilterVelocityOffset

FilterHeadingOffset::FilterHeadingOffset(InnerStage inner, float offsetDegrees)
    : inner_(std::move(inner)), offset_(offsetDegrees) {
    KELVARO_ASSERT(inner_ != nullptr, 17124);
    // NaN would turn every heading into NaN, which the input checks then refuse.
    if (!std::isfinite(offset_)) {
        util::warnf("Heading offset %f is not a finite number of degrees, ignored.", offset_);
        offset_ = 0.0f;
    }
}

bool FilterHeadingOffset::process(odometry::InputSample &record) {
    if (!inner_->process(record)) return false;
    if (record.heading.present) record.heading.value += offset_;
    return true;
}

FilterVelocityOffset::FilterVelocityOffset(InnerStage inner, const std::string &text) : inner_(std::move(inner)) {
    KELVARO_ASSERT(inner_ != nullptr, 17125);
    std::vector<std::string> items = split(text, ',');
    // A single value applies to all three axes. The braces copy the strings before items is
    // overwritten, so reading items[0] here is valid.
    if (items.size() == 1) items = {items[0], items[0], items[0]};
    bool ok = items.size() == 3;
    for (std::size_t i = 0; ok && i < 3; ++i) ok = !items[i].empty();
    if (!ok) {
        util::warn("Failed parsing -velocityOffset (skipping).");
        return;
    }
    for (int axis = 0; axis < 3; ++axis) {
        const std::string &value = items[axis];
        // Percentages wait in fractions_ until there is a velocity to take them from; plain
        // numbers are offsets already.
        if (endsWithPercent(value)) {
            fractions_[axis] = parseFloat(value.substr(0, value.size() - 1)) * 0.01f;
        } else {
            offsets_[axis] = parseFloat(value);
        }
    }
    fractionsPending_ = true;
}

bool FilterVelocityOffset::process(odometry::InputSample &record) {
    if (!inner_->process(record)) return false;
    if (!record.externalVelocity.present) return true;
    Vector3d &v = record.externalVelocity.value.velocity;
    // Each share is taken of its own axis of the first external velocity and then kept: 10% of an
    // x velocity of 5 adds 0.5 to every later x, whatever the speed is by then.
    if (fractionsPending_) {
        offsets_[0] += fractions_[0] * v.x;
        offsets_[1] += fractions_[1] * v.y;
        offsets_[2] += fractions_[2] * v.z;
        fractionsPending_ = false;
    }
    v.x += offsets_[0];
    v.y += offsets_[1];
    v.z += offsets_[2];
    return true;
}

} // namespace replay
} // namespace kelvaro
