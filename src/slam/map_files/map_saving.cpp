// Saving, loading and exporting the SLAM map by path.

#include "slam/map_files/map_saving.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iomanip>
#include <ostream>

#include <nlohmann/json.hpp>

#include "slam/map_files/map_file.hpp"
#include "util/error.hpp"
#include "util/file_util.hpp"
#include "util/format_string.hpp"
#include "util/point_cloud.hpp"

namespace kelvaro {
namespace slam {

namespace {

constexpr int kEmptySavePath = 171121;
// Largest keyframe and map point ids of a loaded map, by far more than any
// session makes, with as many left for the sessions that continue it.
constexpr std::int32_t kMaxLoadedId = 1 << 30;

bool endsWith(const std::string &text, const std::string &suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

enum class WriteResult { written, openFailed, writeFailed, noReader, nulInPath };

struct Staged {
    WriteResult result = WriteResult::writeFailed;
    util::StagedFile file;
    std::string reason; // why it was not written, in words
};

// The system's reason for the failure just seen (errno), or `otherwise`
// when it left none.
std::string systemReason(int error, const char *otherwise) {
    return error != 0 ? std::string(std::strerror(error)) : std::string(otherwise);
}

// Writes through `write` into a temporary file next to `path`; on failure
// the temporary file is removed and `path` keeps what it held.
Staged writeToStaging(const std::string &path, bool binary, const std::function<bool(std::ostream &)> &write) {
    Staged staged;
    // The system would take the path only up to the NUL: another file.
    if (path.find('\0') != std::string::npos) {
        staged.result = WriteResult::nulInPath;
        staged.reason = "the path holds a NUL byte";
        return staged;
    }
    const std::string staging = util::stagingPath(path);
    staged.file = {staging, path};
    const util::FifoWriteGuard fifo(staging);
    if (fifo.noReader()) {
        staged.result = WriteResult::noReader;
        staged.reason = "it is a FIFO that no process reads";
        return staged;
    }
    errno = 0;
    std::ofstream out(staging, binary ? std::ios::binary | std::ios::trunc : std::ios::trunc);
    if (!out) {
        staged.result = WriteResult::openFailed;
        staged.reason = systemReason(errno, "the file cannot be created");
        return staged;
    }
    bool good = false;
    try {
        errno = 0;
        good = write(out);
        out.close();
        // A full disk or a quota often shows only here, when the buffer is
        // flushed; a writer that refused the map says nothing of the system.
        if (out.fail()) staged.reason = systemReason(errno, "");
        good = good && !out.fail();
    } catch (...) {
        out.close();
        util::discardStagedFile(staging, path);
        throw;
    }
    if (!good) {
        util::discardStagedFile(staging, path);
        return staged;
    }
    staged.result = WriteResult::written;
    return staged;
}

// Puts staged files in place, in order, under the lock of the folder of the
// first (of the file it names, when a link): two writers of one path
// (sessions in this process or another, through one link or another) then
// never leave one's file beside the other's. Stops at a rename that fails,
// removing the rest: the position of that file (and the system's reason in
// `reason`, when given), or files.size().
std::size_t commitUnderLock(const std::vector<util::StagedFile> &files, std::string *reason = nullptr) {
    const util::FileLock lock(util::writeLockFolder(files.front().path), true);
    for (std::size_t i = 0; i < files.size(); ++i) {
        errno = 0;
        if (util::commitStagedFile(files[i].staging, files[i].path)) continue;
        if (reason != nullptr) *reason = systemReason(errno, "the file could not be renamed into place");
        for (std::size_t k = i; k < files.size(); ++k) util::discardStagedFile(files[k].staging, files[k].path);
        return i;
    }
    return files.size();
}

// writeToStaging, then the rename onto `path`; `reason` tells in words why
// it was not written.
WriteResult writeStaged(const std::string &path, bool binary, const std::function<bool(std::ostream &)> &write,
    std::string &reason) {
    const Staged staged = writeToStaging(path, binary, write);
    reason = staged.reason;
    if (staged.result != WriteResult::written) return staged.result;
    return commitUnderLock({staged.file}, &reason) == 0 ? WriteResult::writeFailed : WriteResult::written;
}

// The map-frame point of a keyframe cloud point, and its rotated normal.
Eigen::Vector3d mapPoint(const KeyFrame &keyFrame, const Eigen::Vector3f &point) {
    return keyFrame.pose.transformPoint(point.cast<double>());
}

Eigen::Vector3f mapNormal(const KeyFrame &keyFrame, const util::PointCloud &cloud, std::size_t i) {
    if (i >= cloud.normals.size()) return Eigen::Vector3f::Zero();
    return keyFrame.pose.rotationMatrix().cast<float>() * cloud.normals[i];
}

void colorOf(const util::PointCloud &cloud, std::size_t i, std::uint8_t rgb[3]) {
    rgb[0] = rgb[1] = rgb[2] = 0;
    if (i < cloud.colors.size()) cloud.colors.getRgb(rgb, i);
}

// What the clouds of an export hold together.
struct CloudSummary {
    std::uint64_t points = 0;
    bool colors = false;
    bool normals = false;
};

CloudSummary summarizeClouds(const Map &map) {
    CloudSummary summary;
    for (const auto &entry : map.keyFrames()) {
        const util::PointCloud *cloud = entry.second.pointCloud.get();
        if (cloud == nullptr || cloud->points.empty()) continue;
        summary.points += cloud->points.size();
        summary.colors = summary.colors || !cloud->colors.empty();
        summary.normals = summary.normals || !cloud->normals.empty();
    }
    return summary;
}

// Calls f(keyFrame, cloud) for each keyframe with a non-empty cloud, in id
// order, until it returns false.
template <typename F>
bool forEachCloud(const Map &map, F &&f) {
    for (const auto &entry : map.keyFrames()) {
        const util::PointCloud *cloud = entry.second.pointCloud.get();
        if (cloud == nullptr || cloud->points.empty()) continue;
        if (!f(entry.second, *cloud)) return false;
    }
    return true;
}

// Coordinates are written to a tenth of a millimetre, however far from the
// origin: the stream's default six significant digits lose millimetres a few
// hundred metres out.
void useCoordinateFormat(std::ostream &out) { out << std::fixed << std::setprecision(4); }

void writeMapPointRows(const Map &map, std::ostream &out, const char *separator) {
    useCoordinateFormat(out);
    for (const auto &entry : map.mapPoints()) {
        const Eigen::Vector3d &p = entry.second.position;
        out << p.x() << separator << p.y() << separator << p.z() << "\n";
    }
}

// The PCD rgb field: blue in bits 0-7, green 8-15, red 16-23, read as a float.
float packedColor(const std::uint8_t rgb[3]) {
    const std::uint32_t bits = std::uint32_t(rgb[0]) << 16 | std::uint32_t(rgb[1]) << 8 | std::uint32_t(rgb[2]);
    float packed;
    std::memcpy(&packed, &bits, sizeof(packed));
    return packed;
}

std::string linkColor(double weight) {
    // Weights outside [0, 1] (or NaN) would not make a colour.
    const double w = std::isnan(weight) ? 0.0 : std::min(1.0, std::max(0.0, weight));
    const int red = static_cast<int>((1.0 - w) * 255.0);
    const int green = static_cast<int>(w * 255.0);
    return util::formatString("#%02x%02x%02x", red, green, 0);
}

void throwIfNotWritten(WriteResult result, const std::string &path, const std::string &reason) {
    switch (result) {
    case WriteResult::written: return;
    case WriteResult::openFailed:
    case WriteResult::noReader:
    case WriteResult::nulInPath:
        util::throwErrorf("failed to open %s for writing: %s", util::printablePath(path).c_str(), reason.c_str());
    case WriteResult::writeFailed: break;
    }
    if (reason.empty()) util::throwError("failed to write map");
    util::throwErrorf("failed to write map: %s", reason.c_str());
}

bool poseFinite(const util::SE3 &pose) {
    return pose.translation().allFinite() && pose.quaternion().coeffs().allFinite();
}

// The first keyframe whose time or map pose is not a number; empty when none.
std::string nonFiniteKeyFramePose(const Map &map) {
    for (const auto &entry : map.keyFrames()) {
        if (!std::isfinite(entry.second.time) || !poseFinite(entry.second.pose)) {
            return util::formatString("keyframe %d has a pose or time that is not a number", entry.first);
        }
    }
    return std::string();
}

// The first value of the map that is not a number, named; empty when none.
// The loader refuses such a file, and the exports would write "nan": a map
// holding one is plainly wrong and is not saved as if it were sound.
std::string nonFiniteValue(const Map &map) {
    const std::string keyFrame = nonFiniteKeyFramePose(map);
    if (!keyFrame.empty()) return keyFrame;
    for (const auto &entry : map.mapPoints()) {
        if (!entry.second.position.allFinite()) {
            return util::formatString("map point %d has a position that is not a number", entry.first);
        }
    }
    for (const auto &entry : map.keyFrames()) {
        const KeyFrame &k = entry.second;
        if (!poseFinite(k.vioPose)) {
            return util::formatString("keyframe %d has an odometry pose that is not a number", entry.first);
        }
        for (const KeyFrameObservation &observation : map.observationsOf(entry.first)) {
            bool finite = std::isfinite(observation.depth);
            for (const PixelObservation &pixel : observation.pixels) {
                finite = finite && std::isfinite(pixel.x) && std::isfinite(pixel.y);
            }
            if (!finite) {
                return util::formatString("keyframe %d sees map point %u at a pixel or depth that is not a number",
                    entry.first, observation.mapPointId);
            }
        }
        if (const util::PointCloud *cloud = k.pointCloud.get()) {
            for (const Eigen::Vector3f &point : cloud->points) {
                if (!point.allFinite()) {
                    return util::formatString("keyframe %d has a cloud point that is not a number", entry.first);
                }
            }
            for (const Eigen::Vector3f &normal : cloud->normals) {
                if (!normal.allFinite()) {
                    return util::formatString("keyframe %d has a cloud normal that is not a number", entry.first);
                }
            }
        }
    }
    return std::string();
}

} // namespace

bool writeCsvPointCloud(const Map &map, bool sparse, std::ostream &out) {
    useCoordinateFormat(out);
    bool wroteRows = false;
    if (!sparse) {
        bool colors = false;
        bool normals = false;
        const bool good = forEachCloud(map, [&](const KeyFrame &keyFrame, const util::PointCloud &cloud) {
            if (!wroteRows) {
                // The first cloud decides the columns of every row.
                colors = !cloud.colors.empty();
                normals = !cloud.normals.empty();
                out << "x,y,z" << (colors ? ",r,g,b" : "") << (normals ? ",nx,ny,nz" : "") << "\n";
                wroteRows = true;
            }
            for (std::size_t i = 0; i < cloud.points.size(); ++i) {
                const Eigen::Vector3d p = mapPoint(keyFrame, cloud.points[i]);
                out << p.x() << "," << p.y() << "," << p.z();
                if (colors) {
                    std::uint8_t rgb[3];
                    colorOf(cloud, i, rgb);
                    out << "," << int(rgb[0]) << "," << int(rgb[1]) << "," << int(rgb[2]);
                }
                if (normals) {
                    const Eigen::Vector3f n = mapNormal(keyFrame, cloud, i);
                    out << "," << n.x() << "," << n.y() << "," << n.z();
                }
                out << "\n";
            }
            return !out.fail();
        });
        if (!good) return false;
    }
    if (sparse || !wroteRows) {
        out << "x,y,z\n";
        writeMapPointRows(map, out, ",");
    }
    return true;
}

bool writePcdPointCloud(const Map &map, bool sparse, std::ostream &out) {
    const CloudSummary clouds = sparse ? CloudSummary() : summarizeClouds(map);
    const bool useClouds = clouds.points > 0;
    const bool rgb = useClouds && clouds.colors;
    const std::uint64_t n = useClouds ? clouds.points : map.mapPointCount();
    out << "# .PCD v.7 - Point Cloud Data file format\n"
        << "VERSION .7\n"
        << (rgb ? "FIELDS x y z rgb\n" : "FIELDS x y z\n") << (rgb ? "SIZE 4 4 4 4\n" : "SIZE 4 4 4\n")
        << (rgb ? "TYPE F F F F\n" : "TYPE F F F\n") << (rgb ? "COUNT 1 1 1 1\n" : "COUNT 1 1 1\n") << "WIDTH " << n
        << "\n"
        << "HEIGHT 1\n"
        << "VIEWPOINT 0 0 0 1 0 0 0\n"
        << "POINTS " << n << "\n"
        << "DATA ascii\n";
    if (!useClouds) {
        writeMapPointRows(map, out, " ");
        return !out.fail();
    }
    return forEachCloud(map, [&](const KeyFrame &keyFrame, const util::PointCloud &cloud) {
        for (std::size_t i = 0; i < cloud.points.size(); ++i) {
            const Eigen::Vector3d p = mapPoint(keyFrame, cloud.points[i]);
            useCoordinateFormat(out);
            out << p.x() << " " << p.y() << " " << p.z();
            if (rgb) {
                std::uint8_t color[3];
                colorOf(cloud, i, color);
                out << " " << std::scientific << std::setprecision(18) << packedColor(color);
            }
            out << "\n";
        }
        return !out.fail();
    });
}

bool writePlyPointCloud(const Map &map, bool sparse, std::ostream &out) {
    const CloudSummary clouds = sparse ? CloudSummary() : summarizeClouds(map);
    const bool useClouds = clouds.points > 0;
    const std::uint64_t n = useClouds ? clouds.points : map.mapPointCount();
    out << "ply\n"
        << "format ascii 1.0\n"
        << "element vertex " << n << "\n"
        << "property float x\n"
        << "property float y\n"
        << "property float z\n";
    if (useClouds && clouds.colors) out << "property uint8 red\nproperty uint8 green\nproperty uint8 blue\n";
    if (useClouds && clouds.normals) out << "property float nx\nproperty float ny\nproperty float nz\n";
    out << "end_header\n";
    if (!useClouds) {
        writeMapPointRows(map, out, " ");
        return !out.fail();
    }
    useCoordinateFormat(out);
    return forEachCloud(map, [&](const KeyFrame &keyFrame, const util::PointCloud &cloud) {
        for (std::size_t i = 0; i < cloud.points.size(); ++i) {
            const Eigen::Vector3d p = mapPoint(keyFrame, cloud.points[i]);
            out << p.x() << " " << p.y() << " " << p.z() << " ";
            if (clouds.colors) {
                std::uint8_t color[3];
                colorOf(cloud, i, color);
                out << unsigned(color[0]) << " " << unsigned(color[1]) << " " << unsigned(color[2]) << " ";
            }
            if (clouds.normals) {
                const Eigen::Vector3f normal = mapNormal(keyFrame, cloud, i);
                out << normal.x() << " " << normal.y() << " " << normal.z() << " ";
            }
            out << "\n";
        }
        return !out.fail();
    });
}

void exportPointCloud(const Map &map, const std::string &path, int format, bool sparse) {
    std::function<bool(const Map &, bool, std::ostream &)> writer;
    switch (format) {
    case static_cast<int>(PointCloudFormat::pcd): writer = writePcdPointCloud; break;
    case static_cast<int>(PointCloudFormat::csv): writer = writeCsvPointCloud; break;
    case static_cast<int>(PointCloudFormat::ply): writer = writePlyPointCloud; break;
    default: break;
    }
    std::string reason;
    const WriteResult result = writeStaged(
        path, false,
        [&](std::ostream &out) {
            if (!writer) util::throwError("Unkown text format!");
            return writer(map, sparse, out);
        },
        reason);
    throwIfNotWritten(result, path, reason);
}

void saveMap(const Map &map, const std::string &path) {
    if (path.empty()) util::throwInternalError(kEmptySavePath);
    const std::string nonFinite = nonFiniteValue(map);
    if (!nonFinite.empty()) {
        util::throwErrorf("failed to write map to %s: %s", util::printablePath(path).c_str(), nonFinite.c_str());
    }
    const bool sparse = path.size() >= 11 && path.compare(path.size() - 11, 8, ".sparse.") == 0;
    if (endsWith(path, ".csv")) return exportPointCloud(map, path, static_cast<int>(PointCloudFormat::csv), sparse);
    if (endsWith(path, ".ply")) return exportPointCloud(map, path, static_cast<int>(PointCloudFormat::ply), sparse);
    if (endsWith(path, ".pcd")) return exportPointCloud(map, path, static_cast<int>(PointCloudFormat::pcd), sparse);
    if (endsWith(path, "._")) {
        // Both files are written before either is put in place, and then go
        // in place together under the folder's lock: never one save's cloud
        // beside another's map. The cloud is put in place also when the map
        // file cannot be written.
        const std::string base = path.substr(0, path.size() - 2);
        const std::string cloudPath = base + ".pcd";
        const Staged cloud =
            writeToStaging(cloudPath, false, [&](std::ostream &out) { return writePcdPointCloud(map, sparse, out); });
        throwIfNotWritten(cloud.result, cloudPath, cloud.reason);
        // The error names the binary file: the path given is neither file.
        const std::string binary = base + ".bin";
        Staged bin;
        try {
            bin = writeToStaging(binary, true, [&](std::ostream &out) { return writeBinaryMap(map, out, false); });
        } catch (...) {
            commitUnderLock({cloud.file});
            throw;
        }
        const bool both = bin.result == WriteResult::written;
        std::vector<util::StagedFile> files = {cloud.file};
        if (both) files.push_back(bin.file);
        std::string renameReason;
        const std::size_t failed = commitUnderLock(files, &renameReason);
        if (failed == 0) throwIfNotWritten(WriteResult::writeFailed, cloudPath, renameReason);
        if ((both && failed == 1) || bin.result == WriteResult::writeFailed) {
            const std::string &reason = both ? renameReason : bin.reason;
            util::throwErrorf("failed to write map to %s%s%s", binary.c_str(), reason.empty() ? "" : ": ",
                reason.c_str());
        }
        throwIfNotWritten(bin.result, binary, bin.reason);
        return;
    }
    std::string reason;
    const WriteResult result =
        writeStaged(path, true, [&](std::ostream &out) { return writeBinaryMap(map, out, true); }, reason);
    throwIfNotWritten(result, path, reason);
}

namespace {

// What makes a map that read well unusable for the session; empty when
// nothing. The file holds records of other files' making too: a map of
// another descriptor kind matched against this session's descriptors reads
// every stored row with the wrong length, an observation in a camera the map
// lacks or a loop closure to a keyframe it lacks fails deep in a later step.
std::string loadedMapProblem(const Map &map, const MapLoadRequirements &requirements) {
    const bool mapPoints = map.mapPointCount() > 0;
    const bool keyFrames = map.keyFrameCount() > 0;
    if (mapPoints && !keyFrames) return "it holds map points but no keyframes";
    if (keyFrames && !mapPoints) return "it holds keyframes but no map points";
    // The session numbers its new keyframes and map points on from the
    // map's largest ids: ids near the top of their range leave no room.
    for (const auto &entry : map.keyFrames()) {
        if (entry.first >= kMaxLoadedId) {
            return util::formatString("keyframe id %d is too large (new keyframes are numbered on from it; at most %d)",
                entry.first, kMaxLoadedId - 1);
        }
    }
    for (const auto &entry : map.mapPoints()) {
        if (entry.first >= kMaxLoadedId) {
            return util::formatString("map point id %d is too large (new map points are numbered on from it; at "
                                      "most %d)",
                entry.first, kMaxLoadedId - 1);
        }
    }
    bool descriptors = false;
    for (const auto &point : map.mapPoints()) {
        if (!map.hasDescriptors(point.first)) continue;
        const Map::DescriptorRange range = map.descriptors(point.first);
        if (range.begin() != range.end()) descriptors = true;
        if (descriptors) break;
    }
    const std::uint64_t length = map.descriptorLength();
    if (descriptors && requirements.descriptorLength != 0 && length != requirements.descriptorLength) {
        return util::formatString("its descriptors are %llu bytes long, the %llu-byte descriptors of this "
                                  "session's slamDescriptorType cannot be matched with them",
            static_cast<unsigned long long>(length), static_cast<unsigned long long>(requirements.descriptorLength));
    }
    for (const auto &camera : map.cameras()) {
        if (!camera.second.model) return util::formatString("camera %d has no model", camera.first);
    }
    for (const auto &entry : map.keyFrames()) {
        const std::int32_t id = entry.first;
        for (const KeyFrameObservation &observation : map.observationsOf(id)) {
            for (const PixelObservation &pixel : observation.pixels) {
                if (map.hasCamera(pixel.cameraId)) continue;
                return util::formatString("keyframe %d sees map point %u in camera %d, which the map does not hold",
                    id, observation.mapPointId, pixel.cameraId);
            }
        }
        for (const auto &loop : map.loopClosuresFrom(id)) {
            if (map.findKeyFrame(loop.first, false) != nullptr) continue;
            return util::formatString(
                "keyframe %d has a loop closure to keyframe %d, which the map does not hold", id, loop.first);
        }
    }
    return std::string();
}

} // namespace

void loadMap(Map &map, const std::string &path, bool skipVersionCheck, const MapLoadRequirements &requirements) {
    if (path.find('\0') != std::string::npos) {
        util::throwErrorf("failed to open %s for reading: the path holds a NUL byte", util::printablePath(path).c_str());
    }
    // Only a regular file is opened: a FIFO would wait for a writer.
    std::ifstream in;
    if (util::pathKind(path) == util::PathKind::regularFile) in.open(path, std::ios::binary);
    if (!in.is_open()) util::throwErrorf("failed to open %s for reading", path.c_str());
    std::string problem;
    try {
        problem = readBinaryMap(map, in, skipVersionCheck) ? loadedMapProblem(map, requirements)
                                                           : "the file is truncated or damaged";
    } catch (const std::exception &e) {
        // Whatever the reader refused, the user learns which file it was,
        // and for the reader's own checks what is wrong in it.
        const std::string content = describeMapContentError(e);
        problem = content.empty() ? util::errorReason(e.what()) : "the file is damaged: " + content;
    }
    if (problem.empty()) return;
    map.clear();
    util::throwErrorf("failed to read map from %s: %s", path.c_str(), problem.c_str());
}

void saveKeyFramePosesJsonl(
    const Map &map, const Eigen::Matrix4d &a, const Eigen::Matrix4d &b, const std::string &path) {
    const std::string nonFinite = nonFiniteKeyFramePose(map);
    if (!nonFinite.empty()) {
        util::logErrorf("could not write the keyframe trajectory to %s: %s", path.c_str(), nonFinite.c_str());
        return;
    }
    const util::SE3 aInverse = util::SE3::fromMatrix(a).inverse();
    const util::SE3 bTransform = util::SE3::fromMatrix(b);
    std::string reason;
    const WriteResult result = writeStaged(path, false, [&](std::ostream &out) {
        for (const auto &entry : map.keyFrames()) {
            const KeyFrame &keyFrame = entry.second;
            const util::SE3 pose = keyFrame.pose * bTransform * aInverse;
            nlohmann::json line;
            line["id"] = keyFrame.id;
            const auto loops = map.loopClosuresFrom(entry.first);
            if (!loops.empty()) {
                nlohmann::json ids = nlohmann::json::array();
                nlohmann::json colors = nlohmann::json::array();
                for (const auto &loop : loops) {
                    ids.push_back(loop.first);
                    colors.push_back(linkColor(loop.second.weight));
                }
                line["loopClosureIds"] = ids;
                line["loopClosureLinkColors"] = colors;
            }
            const Eigen::Quaterniond &q = pose.quaternion();
            line["orientation"] = {{"x", q.x()}, {"y", q.y()}, {"z", q.z()}, {"w", q.w()}};
            const Eigen::Vector3d &t = pose.translation();
            line["position"] = {{"x", t.x()}, {"y", t.y()}, {"z", t.z()}};
            line["time"] = keyFrame.time;
            out << line.dump() << "\n";
            out.flush();
            if (out.fail()) return false;
        }
        return true;
    }, reason);
    if (result == WriteResult::written) return;
    if (reason.empty()) reason = "the file could not be written";
    util::logErrorf("could not write the keyframe trajectory to %s: %s", util::printablePath(path).c_str(),
        reason.c_str());
}

} // namespace slam
} // namespace kelvaro
