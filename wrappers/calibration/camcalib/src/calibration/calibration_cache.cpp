// The corner and initial-pose cache files: one field order per record,
// serving both writing and reading.

#include "camcalib/calibration/calibration_cache.hpp"

#include <cmath>
#include <fstream>
#include <string>

#include "camcalib/utils/assert.hpp"
#include "util/file_util.hpp"

namespace camcalib {
namespace {

// Writing half of a pair with CacheReader. Both offer `value`, `list` and `transform`, so the
// field templates below take either one and a record is read in exactly the order it was written.
// A change to a method here needs the same change in the reader, byte for byte.
class CacheWriter {
public:
    explicit CacheWriter(cereal::BinaryOutputArchive &archive) : archive(archive) {}
    template <class T>
    void value(const T &v) {
        // The bytes go out as they lie in memory, without a tag or a conversion. T must therefore
        // be trivially copyable, and its size and layout are part of the file format.
        archive(cereal::binary_data(&v, sizeof(T)));
    }
    template <class T>
    void list(const std::vector<T> &v) {
        // The count takes eight bytes whatever the width of size_t. An empty list is those eight
        // bytes alone, and its data pointer, which may be null, is not used.
        const uint64_t count = v.size();
        value(count);
        if (count > 0) archive(cereal::binary_data(v.data(), count * sizeof(T)));
    }
    void transform(const SE3d &pose) {
        const Eigen::Vector3d &t = pose.translation();
        const Eigen::Quaterniond &q = pose.unit_quaternion();
        // Seven doubles, 56 bytes: the translation, then the quaternion with w last.
        // MIN_POSE_ENTRY_BYTES counts on this size.
        for (double v : {t.x(), t.y(), t.z(), q.x(), q.y(), q.z(), q.w()}) value(v);
    }

private:
    cereal::BinaryOutputArchive &archive;
};

class CacheReader {
public:
    // Holds a reference, so readers made on the same input share its position and its count of
    // bytes left.
    explicit CacheReader(CacheInput &input) : input(input) {}
    template <class T>
    void value(T &v) {
        input.read(&v, sizeof(T));
    }
    template <class T>
    void list(std::vector<T> &v) {
        // The count is checked against the bytes left before the resize, so a damaged count throws
        // instead of asking for a huge allocation.
        const uint64_t count = input.readCount(sizeof(T));
        v.resize(static_cast<std::size_t>(count));
        if (count > 0) input.read(v.data(), count * sizeof(T));
    }
    void transform(SE3d &pose) {
        double v[7];
        for (double &x : v) value(x);
        // Checked before the pose is built, because SO3d turns a quaternion without a finite norm
        // into the identity, which would hide the damage. `pose` keeps its old value when this
        // throws.
        for (double x : v) {
            if (!std::isfinite(x)) throw cereal::Exception("a pose holds a value that is not finite");
        }
        // Eigen's constructor takes w first while the file holds it last, hence v[6] in front.
        // SO3d normalises the quaternion again.
        pose = SE3d(Eigen::Quaterniond(v[6], v[3], v[4], v[5]), Eigen::Vector3d(v[0], v[1], v[2]));
    }

private:
    CacheInput &input;
};

// The field order of each record.
template <class Io, class Key>
void keyFields(Io &io, Key &key) {
    // The bytes of these two fields must add up to KEY_BYTES, on which both entry minimums rest.
    io.value(key.timestamp_ns);
    io.value(key.camera_index);
}

// `Corners` is deduced const when writing and mutable when reading, so one template serves both.
// Each list carries its own count; that the three agree is checked later, by cornerMapProblem.
template <class Io, class Corners>
void cornerFields(Io &io, Corners &corners) {
    io.list(corners.corners);
    io.list(corners.corner_ids);
    io.list(corners.corner_radii);
}

template <class Io, class Pose>
void poseFields(Io &io, Pose &pose) {
    io.transform(pose.pattern_from_camera);
    io.value(pose.inlier_count);
    io.list(pose.reprojected_points);
}

// The smallest entry of each map: key and empty lists.
constexpr uint64_t KEY_BYTES = 16;
// Three empty lists are three counts of 8 bytes, so an entry takes at least 16 + 24 = 40 bytes:
// with 400 bytes left, a count above 10 is refused.
constexpr uint64_t MIN_CORNER_ENTRY_BYTES = KEY_BYTES + 3 * 8;
// 16 for the key, 56 for the transform, 8 for the inlier count and 8 for an empty list: 88 bytes.
// A field added to poseFields must be added here too.
constexpr uint64_t MIN_POSE_ENTRY_BYTES = KEY_BYTES + 7 * 8 + 8 + 8;

const char *const REDETECT = "delete it to detect the corners again";
const char *const REESTIMATE = "delete it to estimate the initial poses again";

// Where the caller must look when a cache is refused.
[[noreturn]] void refuse(const char *what, const std::string &path, const std::string &reason, const char *remedy) {
    throwCalibrationError("%s %s: %s; %s.", what, path.c_str(), reason.c_str(), remedy);
}

// Why a corner map does not fit the run, or empty.
std::string cornerMapProblem(const CornerMap &map, std::size_t cornerCount, std::size_t cameraCount) {
    for (const auto &entry : map) {
        const DetectedCorners &c = entry.second;
        if (entry.first.camera_index >= cameraCount) {
            return "camera " + std::to_string(entry.first.camera_index) + " is not in the dataset";
        }
        // This must come before the loop below, which uses an index into `corners` for the other
        // two lists as well.
        if (c.corner_ids.size() != c.corners.size() || c.corner_radii.size() != c.corners.size()) {
            return "an image has corner lists of different lengths";
        }
        for (std::size_t i = 0; i < c.corners.size(); ++i) {
            const int32_t id = c.corner_ids[i];
            // Valid ids run from 0 to cornerCount - 1: for 144 corners 143 passes and 144 is
            // refused.
            if (id < 0 || static_cast<std::size_t>(id) >= cornerCount) {
                return "corner id " + std::to_string(id) + " is not in the pattern (" + std::to_string(cornerCount)
                    + " corners)";
            }
            if (!c.corners[i].allFinite() || !std::isfinite(c.corner_radii[i])) return "a corner is not finite";
        }
    }
    return "";
}

// The readable file at `path` with its size; false when there is none.
bool openCache(const std::string &path, std::ifstream &file, uint64_t &size) {
    if (!kelvaro::util::fileReadable(path)) return false;
    file.open(path, std::ios::binary);
    if (!file.is_open()) return false;
    file.seekg(0, std::ios::end);
    // tellg gives -1 on failure, which must be caught before the cast to an unsigned size. That
    // size becomes the byte budget of CacheInput.
    const std::streamoff end = file.tellg();
    file.seekg(0, std::ios::beg);
    if (end < 0 || !file) return false;
    size = static_cast<uint64_t>(end);
    return true;
}

// The data goes to a staging path first and is committed to `path` only once it is complete, so a
// write that fails halfway is not committed.
template <class Write>
void saveFile(const std::string &path, const Write &write) {
    const std::string staging = kelvaro::util::stagingPath(path);
    bool written = false;
    {
        std::ofstream file(staging, std::ios::binary | std::ios::trunc);
        if (file.is_open()) {
            {
                // The inner scope ends the archive before the file beneath it is closed.
                cereal::BinaryOutputArchive archive(file);
                write(archive);
            }
            file.close();
            // Closing flushes the last buffered bytes, so an error such as a full disk may show
            // only now; testing before the close would miss it.
            written = !file.fail();
        }
    }
    // An incomplete staging file is never committed, since the first operand ends the test. Either
    // failure discards it before throwing.
    if (!written || !kelvaro::util::commitStagedFile(staging, path)) {
        kelvaro::util::discardStagedFile(staging, path);
        throwCalibrationError("Could not write %s", path.c_str());
    }
}

} // namespace

void CacheInput::read(void *data, uint64_t bytes) {
    archive(cereal::binary_data(data, static_cast<std::size_t>(bytes)));
    // Stops at zero, because an unsigned difference would wrap to a huge budget.
    left = bytes <= left ? left - bytes : 0;
}

uint64_t CacheInput::readCount(uint64_t elementBytes) {
    uint64_t count = 0;
    read(&count, sizeof(count));
    // Dividing the budget avoids the overflow that count * elementBytes could have. With 40 bytes
    // left and 16-byte elements, 2 passes and 3 throws.
    if (elementBytes > 0 && count > left / elementBytes) {
        throw cereal::Exception("a count of " + std::to_string(count) + " does not fit in the " + std::to_string(left)
            + " bytes left");
    }
    return count;
}

// Layout: the entry count, then a key and a record for each entry. readMapCache expects the same.
void writeCornerMapCache(cereal::BinaryOutputArchive &archive, const CornerMap &corners) {
    CacheWriter io(archive);
    io.value(static_cast<uint64_t>(corners.size()));
    for (const auto &entry : corners) {
        keyFields(io, entry.first);
        cornerFields(io, entry.second);
    }
}

void writeInitialPoseRecord(cereal::BinaryOutputArchive &archive, const InitialCameraPose &record) {
    CacheWriter io(archive);
    poseFields(io, record);
}

void writeInitialPoseMapCache(cereal::BinaryOutputArchive &archive, const InitialPoseMap &poses) {
    CacheWriter io(archive);
    io.value(static_cast<uint64_t>(poses.size()));
    for (const auto &entry : poses) {
        keyFields(io, entry.first);
        // This makes a second CacheWriter on the same archive. A writer has no state besides the
        // reference, so the bytes simply continue after the key.
        writeInitialPoseRecord(archive, entry.second);
    }
}

namespace {

// Empties `map`, then reads its entries: a key and a record each, whose
// smallest size bounds the entry count.
template <class Map, class ReadFields>
void readMapCache(CacheInput &input, Map &map, uint64_t minEntryBytes, ReadFields readFields) {
    map.clear();
    CacheReader io(input);
    // When an entry throws, those before it stay in `map`; the load functions clear it before they
    // report the problem.
    const uint64_t count = input.readCount(minEntryBytes);
    for (uint64_t i = 0; i < count; ++i) {
        FrameCameraKey key;
        typename Map::mapped_type value;
        keyFields(io, key);
        readFields(io, value);
        // emplace does not replace: if a key occurs twice in the file, the first record stays.
        map.emplace(key, std::move(value));
    }
}

} // namespace

void readCornerMapCache(CacheInput &input, CornerMap &corners) {
    readMapCache(input, corners, MIN_CORNER_ENTRY_BYTES,
        [](CacheReader &io, DetectedCorners &value) { cornerFields(io, value); });
}

void readInitialPoseMapCache(CacheInput &input, InitialPoseMap &poses) {
    readMapCache(input, poses, MIN_POSE_ENTRY_BYTES,
        [](CacheReader &io, InitialCameraPose &value) { poseFields(io, value); });
}

void saveCornerCache(const std::string &path, const CornerMap &detected, const CornerMap &rejected) {
    saveFile(path, [&](cereal::BinaryOutputArchive &archive) {
        // Nothing in the file tells the two maps apart except their order, which loadCornerCache
        // repeats.
        writeCornerMapCache(archive, detected);
        writeCornerMapCache(archive, rejected);
    });
}

void saveInitialPoseCache(const std::string &path, const InitialPoseMap &poses) {
    saveFile(path, [&](cereal::BinaryOutputArchive &archive) { writeInitialPoseMapCache(archive, poses); });
}

namespace {

// Reads the whole file at `path` with `read`; false when it does not open.
// `problem` tells how a damaged file or bytes after the data went wrong.
template <class Read>
bool readCacheFile(const std::string &path, const char *contents, std::string &problem, Read read) {
    std::ifstream file;
    uint64_t size = 0;
    // Nothing has been read at this point, so the caller's maps are still as they were.
    if (!openCache(path, file, size)) return false;
    try {
        CacheInput input(file, size);
        read(input);
        // The data must use up the file exactly; leftover bytes point to another layout, even when
        // every field could be read.
        if (input.bytesLeft() > 0) problem = std::to_string(input.bytesLeft()) + " bytes follow the " + contents;
    } catch (const cereal::Exception &e) {
        // Only cereal's exceptions become a `problem`; others pass to the caller. The function
        // still returns true then, so callers must test `problem` as well.
        problem = std::string("damaged (") + e.what() + ")";
    }
    return true;
}

} // namespace

// Three outcomes: false when there is no readable file, true with both maps filled, or an
// exception when the file is damaged or does not fit the pattern and the cameras.
bool loadCornerCache(const std::string &path, const CalibrationPattern &pattern, std::size_t cameraCount,
    CornerMap &detected, CornerMap &rejected) {
    std::string problem;
    const bool opened = readCacheFile(path, "corner maps", problem, [&](CacheInput &input) {
        readCornerMapCache(input, detected);
        readCornerMapCache(input, rejected);
    });
    if (!opened) return false;
    // Each check runs only while no problem is known, so the first cause is the one reported.
    if (problem.empty()) problem = cornerMapProblem(detected, pattern.corner_pos_3d.size(), cameraCount);
    if (problem.empty()) problem = cornerMapProblem(rejected, pattern.corner_pos_3d.size(), cameraCount);
    if (!problem.empty()) {
        // Cleared before `refuse` throws, so a caller that catches the error holds no partial
        // data.
        detected.clear();
        rejected.clear();
        refuse("Corner cache", path, problem, REDETECT);
    }
    return true;
}

bool loadInitialPoseCache(const std::string &path, const CalibrationPattern &pattern, std::size_t cameraCount,
    InitialPoseMap &poses) {
    std::string problem;
    if (!readCacheFile(path, "pose map", problem, [&](CacheInput &input) { readInitialPoseMapCache(input, poses); })) {
        return false;
    }
    const std::size_t corners = pattern.corner_pos_3d.size();
    for (const auto &entry : poses) {
        // Also ends the loop at once when the read itself failed, which keeps that message.
        if (!problem.empty()) break;
        const std::size_t points = entry.second.reprojected_points.size();
        // A pose may come without reprojected points; otherwise there must be one for each pattern
        // corner.
        if (entry.first.camera_index >= cameraCount) {
            problem = "camera " + std::to_string(entry.first.camera_index) + " is not in the dataset";
        } else if (points != 0 && points != corners) {
            problem = std::to_string(points) + " reprojected points for a pattern of " + std::to_string(corners)
                + " corners";
        }
    }
    if (!problem.empty()) {
        poses.clear();
        refuse("Initial pose cache", path, problem, REESTIMATE);
    }
    return true;
}

} // namespace camcalib
