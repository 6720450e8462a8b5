// Writer and reader of the binary SLAM map file. The reader never trusts a
// count: each one is bounded by a limit and by the bytes left in the stream
// before anything is sized by it, so a damaged file costs at most about its
// own size in memory.

#include "slam/map_files/map_file.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <istream>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/error.hpp"
#include "util/point_cloud.hpp"

namespace kelvaro {
namespace slam {

// Stamped at the head of each written file and compared for exact equality by readVersion, so a
// file with another version string is refused unless the caller skips that check.
std::string binaryMapVersion() { return KELVARO_VERSION; }

namespace {

// Sizes of the fixed parts of the records, for the bytes-left checks.
constexpr std::uint64_t kPoseBytes = 16 * 8;
// Statistics are stored as 32-bit floats, unlike the 64-bit values of poses: 72 bytes.
constexpr std::uint64_t kStatisticsBytes = 18 * 4;
// Id, three position doubles and the entry count: 32 bytes for a point without descriptors.
constexpr std::uint64_t kMapPointMinBytes = 4 + 3 * 8 + 4;
// Descriptor id, then the direction and the log distance ratio as four floats: 20 bytes.
constexpr std::uint64_t kDescriptorEntryBytes = 4 + 4 * 4;
// Id, pose, model type and parameter count: 140 bytes before the first parameter.
constexpr std::uint64_t kCameraMinBytes = 4 + kPoseBytes + 4 + 4;
// id, time, two poses, previous id, link flag, four counts, four prior flags.
constexpr std::uint64_t kKeyFrameMinBytes = 4 + 8 + 2 * kPoseBytes + 4 + 4 + 4 * 4 + 4;
// depth, flag, map point id, entry count and the one entry an observation needs.
constexpr std::uint64_t kObservationMinBytes = 4 + 1 + 4 + 4 + 12;
constexpr std::uint64_t kCameraEntryBytes = 4 + 4 + 4;
// Both keyframe ids, the relative pose and the statistics; the weight is not part of the record.
constexpr std::uint64_t kLoopClosureBytes = 4 + 4 + kPoseBytes + kStatisticsBytes;
// Time 8, position 24, its covariance 72, orientation flag 1, quaternion 32, its covariance 72:
// 209 bytes. Must change together with the field lists in writeKeyFrame and readPriors.
constexpr std::uint64_t kAbsolutePriorBytes = 209;

// Limits no real map comes near.
constexpr std::int32_t kMaxVersionLength = 64;
constexpr std::int32_t kMaxDescriptorLength = 1 << 16;
// Also the size of the local parameter array in readCameras, so the count has to be tested against
// it before that array is filled.
constexpr std::uint32_t kMaxCameraParameters = 99;
// Ids below this are raised by it on reading, both for cameras and for the pixels that name them:
// 3 becomes 1000003, while 1000003 stays as it is.
constexpr std::uint32_t kCameraIdOffset = 1000000;
// Descriptor entries may share a table entry; the bytes the reader copies
// into the map stay within this multiple of the table's bytes.
constexpr std::uint64_t kDescriptorCopyFactor = 4;

// The numbers appear in the error text of the reader's checks, so renumbering one changes what
// users see and may quote. The writer raises its codes for a map it cannot store, the reader for
// file content it refuses.
enum class InternalCheck : int {
    cameraWithoutModel = 171101,
    observationWithoutMapPoint = 171102,
    normalCountWritten = 171103,
    colorCountWritten = 171104,
    repeatedDescriptorId = 171105,
    repeatedMapPointId = 171106,
    descriptorIdZero = 171107,
    tooManyCameraParameters = 171108,
    keyFrameIdZero = 171109,
    observationWithoutCamera = 171110,
    normalCountRead = 171111,
    colorCountRead = 171112,
    descriptorLengthWritten = 171113,
};

// For the writing side; the reader's checks go through failContent, which adds a description.
[[noreturn]] void failCheck(InternalCheck check) { util::throwInternalError(static_cast<int>(check)); }

// What a content error of a file says is wrong with it, in words for the
// user, beside the text of the check that found it.
class ContentProblem {
public:
    // Only the pointer is kept, so the text must outlive the exception; the callers here pass
    // string literals.
    explicit ContentProblem(const char *description) : description(description) {}
    virtual ~ContentProblem() = default;
    const char *const description;
};

// Inheriting from both bases lets existing handlers for the standard exception type catch the
// error as before, while describeMapContentError finds the description by casting across to
// ContentProblem.
template <typename Base> struct ContentError : Base, ContentProblem {
    ContentError(const std::string &what, const char *description) : Base(what), ContentProblem(description) {}
};

// The reader's own checks of the file's content: internal-check errors of
// their codes, which also say what is wrong.
[[noreturn]] void failContent(InternalCheck check, const char *description) {
    // A descriptor id listed twice, for example, gives the text "Kelvaro error: x:171105", with
    // the words for the user carried separately.
    throw ContentError<std::runtime_error>(
        "Kelvaro error: x:" + std::to_string(static_cast<int>(check)), description);
}

// Gives the first prior of the kind, or null. The file has room for one prior of each kind per
// keyframe, so this first one decides what is written.
const KeyFramePrior *findPriorOfKind(const Map &map, std::int32_t keyFrameId, KeyFramePrior::Kind kind) {
    for (const KeyFramePrior &prior : map.priors(keyFrameId)) {
        if (prior.kind == kind) return &prior;
    }
    return nullptr;
}

// ------------------------------------------------------------------ writing

// Collects fields in a buffer and hands it to the stream in large blocks.
class MapFileWriter {
public:
    // The extra 4096 bytes hold the field that carries the buffer past the block size, so small
    // fields cause no reallocation.
    explicit MapFileWriter(std::ostream &out) : out(out) { buffer.reserve(kBlock + 4096); }

    // The data is appended before the size is tested, so a field is never split between two
    // writes, and one larger than a block simply grows the buffer and leaves in one piece.
    void bytes(const void *data, std::size_t n) {
        const char *p = static_cast<const char *>(data);
        buffer.insert(buffer.end(), p, p + n);
        if (buffer.size() >= kBlock) flush();
    }
    // Fields are written little-endian whatever the host's order.
    void u32(std::uint32_t v) {
        // Shifting takes the low byte first on each host: 0x01020304 is written as 04 03 02 01.
        const char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
        bytes(b, 4);
    }
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void u64(std::uint64_t v) {
        // The low word goes first, so the eight bytes together are little-endian too.
        u32(static_cast<std::uint32_t>(v));
        u32(static_cast<std::uint32_t>(v >> 32));
    }
    void u8(std::uint8_t v) { bytes(&v, 1); }
    void flag(bool v) { u8(v ? 1 : 0); }
    void f32(float v) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        u32(bits);
    }
    void f64(double v) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, 8);
        u64(bits);
    }
    void pose(const util::SE3 &pose) {
        // A pose takes the full 4x4 matrix, constant last row included, which gives the 128 bytes
        // of kPoseBytes; the reader rebuilds the pose from the matrix.
        const Eigen::Matrix4d m = pose.matrix();
        for (int i = 0; i < 16; ++i) f64(m.data()[i]); // column-major
    }
    void statistics(const LinkStatistics &values) {
        for (float v : values) f32(v);
    }

    // The stream has taken everything so far without failing.
    bool good() {
        // A write error shows only once the data has reached the stream, so the buffer is flushed
        // before the state is read. Each call therefore ends the current block, however small it
        // is.
        flush();
        return !out.fail();
    }

private:
    static constexpr std::size_t kBlock = 1 << 16;

    void flush() {
        if (buffer.empty()) return;
        // The result is not looked at here: a failed stream stays failed and ignores later writes,
        // so the next good() still reports it.
        out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        buffer.clear();
    }

    // Not owned; the stream must outlive the writer.
    std::ostream &out;
    std::vector<char> buffer;
};

// One descriptor entry of a map point, numbered in the first pass over the points and written in
// the second, after the table its id refers to.
struct NumberedEntry {
    std::int32_t descriptorId;
    KeyPointRecord keyPoint;
};

// Writes one keyframe record field by field in the order in which readKeyFrames and its helpers
// consume it. The format has no tags or record lengths, so a field added, dropped or moved here
// shifts everything after it unless the reader changes the same way.
void writeKeyFrame(const Map &map, const KeyFrame &keyFrame, bool withPointClouds, MapFileWriter &w) {
    const std::int32_t id = static_cast<std::int32_t>(keyFrame.id);
    w.u32(keyFrame.id);
    w.f64(keyFrame.time);
    w.pose(keyFrame.pose);
    w.pose(keyFrame.vioPose);
    // 0 stands for no previous keyframe; it cannot be mistaken for an id because the reader
    // refuses a keyframe with id 0.
    const std::int32_t previous = keyFrame.previous != nullptr ? static_cast<std::int32_t>(keyFrame.previous->id) : 0;
    w.u32(static_cast<std::uint32_t>(previous));
    // Only the link from the previous keyframe is stored. The flag takes a whole 32-bit word, and
    // the pose and statistics follow only when it is 1.
    const bool linked = keyFrame.previous != nullptr && map.hasLink(previous, id);
    w.u32(linked ? 1 : 0);
    if (linked) {
        const KeyFrameLink &link = map.link(previous, id);
        w.pose(getLinkPose(link));
        w.statistics(getLinkStatistics(link));
    }

    const std::vector<std::int32_t> &observed = map.observedMapPointIds(id);
    w.u32(static_cast<std::uint32_t>(observed.size()));
    for (std::int32_t mapPointId : observed) {
        // The reader rejects a file whose observation names a point it does not hold, so such a
        // map is stopped here instead of giving a file that cannot be loaded.
        if (!map.hasMapPoint(mapPointId)) failCheck(InternalCheck::observationWithoutMapPoint);
        const KeyFrameObservation &observation = map.observation(id, mapPointId);
        w.f32(observation.depth);
        w.flag(observation.depthMeasured);
        w.u32(observation.mapPointId);
        w.u32(static_cast<std::uint32_t>(observation.pixels.size()));
        for (const PixelObservation &pixel : observation.pixels) {
            w.i32(pixel.cameraId);
            w.f32(pixel.x);
            w.f32(pixel.y);
        }
    }

    // Each loop closure is written once, under the keyframe it starts from; the starting id is
    // repeated in the record and the reader checks it. The weight is left out.
    const auto loops = map.loopClosuresFrom(id);
    w.u32(static_cast<std::uint32_t>(loops.size()));
    for (const auto &entry : loops) {
        w.i32(id);
        w.i32(entry.first);
        w.pose(entry.second.relativePose);
        w.statistics(entry.second.statistics);
    }

    // Without point clouds the three counts are still written, as zeros, so the layout is the same
    // either way and the reader needs no option.
    const util::PointCloud *cloud = withPointClouds ? keyFrame.pointCloud.get() : nullptr;
    const std::size_t points = cloud != nullptr ? cloud->points.size() : 0;
    // Testing the point count first keeps a null cloud from being dereferenced, and an empty cloud
    // gets no normals or colours.
    const bool normals = points > 0 && !cloud->normals.empty();
    const bool colors = points > 0 && !cloud->colors.empty();
    // Both size checks run before the first count is written, because the loops below index
    // normals and colours by the point number.
    if (normals && cloud->normals.size() != points) failCheck(InternalCheck::normalCountWritten);
    if (colors && cloud->colors.size() != points) failCheck(InternalCheck::colorCountWritten);
    w.u32(static_cast<std::uint32_t>(points));
    for (std::size_t i = 0; i < points; ++i) {
        for (int c = 0; c < 3; ++c) w.f32(cloud->points[i][c]);
    }
    w.u32(normals ? static_cast<std::uint32_t>(points) : 0);
    for (std::size_t i = 0; normals && i < points; ++i) {
        for (int c = 0; c < 3; ++c) w.f32(cloud->normals[i][c]);
    }
    w.u32(colors ? static_cast<std::uint32_t>(points) : 0);
    for (std::size_t i = 0; colors && i < points; ++i) {
        std::uint8_t rgb[3];
        cloud->colors.getRgb(rgb, i);
        w.bytes(rgb, 3);
    }

    // The one prior kind whose values are stored; its body must keep the length in
    // kAbsolutePriorBytes.
    const KeyFramePrior *absolute = findPriorOfKind(map, id, KeyFramePrior::Kind::AbsolutePose);
    w.flag(absolute != nullptr);
    if (absolute != nullptr) {
        w.f64(absolute->time);
        for (int i = 0; i < 3; ++i) w.f64(absolute->position[i]);
        // Covariances go out in the matrix's own storage order, and the reader fills them through
        // data() in the same way.
        for (int i = 0; i < 9; ++i) w.f64(absolute->positionCovariance.data()[i]);
        w.flag(absolute->hasOrientation);
        for (int i = 0; i < 4; ++i) w.f64(absolute->orientation.coeffs()[i]); // x, y, z, w
        for (int i = 0; i < 9; ++i) w.f64(absolute->orientationCovariance.data()[i]);
    }
    // The data-less kinds, in the file's order: 3, 2, 4.
    w.flag(findPriorOfKind(map, id, KeyFramePrior::Kind::VioPose) != nullptr);
    // Presence alone is stored for these kinds; the reader makes a fresh prior for each flag that
    // is set.
    w.flag(findPriorOfKind(map, id, KeyFramePrior::Kind::VelocityAndBiases) != nullptr);
    w.flag(findPriorOfKind(map, id, KeyFramePrior::Kind::Anchor) != nullptr);
}

// ------------------------------------------------------------------ reading

// A file that breaks the format's structure; readBinaryMap turns it into false.
struct MalformedMapFile {};

// The thrown type does not derive from std::exception, so handlers for standard exceptions let it
// pass up to readBinaryMap, which turns it into a false return.
[[noreturn]] void malformed() { throw MalformedMapFile(); }

// Buffered little-endian reads that know how many bytes the stream still
// holds (when it can tell) and refuse counts that would need more.
class MapFileReader {
public:
    // Measures the stream by seeking to its end and back. When the position cannot be told, the
    // byte counters keep their largest value, so counts are bounded by their limits alone and
    // refill notices when the data runs out.
    explicit MapFileReader(std::istream &in) : in(in), buffer(kBlock) {
        const std::istream::pos_type start = in.tellg();
        if (start != std::istream::pos_type(-1) && in.seekg(0, std::ios::end)) {
            const std::istream::pos_type end = in.tellg();
            in.seekg(start);
            if (end != std::istream::pos_type(-1) && end >= start) {
                left = static_cast<std::uint64_t>(end - start);
                total = left;
            }
        }
        // Drops only the end-of-file mark the measuring may have left; a failure state is kept.
        in.clear(in.rdstate() & ~std::ios::eofbit);
    }

    std::uint64_t bytesLeft() const { return left; }
    // The file's size when the stream could tell it, else the largest value.
    std::uint64_t size() const { return total; }

    // Fills the request from as many blocks as it takes: with 3 bytes left in the buffer, a 4-byte
    // field takes those 3, refills and takes 1 more.
    void bytes(void *data, std::size_t n) {
        char *out = static_cast<char *>(data);
        while (n > 0) {
            // Refilling only an exhausted buffer matters, since refill overwrites it from the
            // start.
            if (position == filled) refill(n);
            const std::size_t take = std::min(n, filled - position);
            std::memcpy(out, buffer.data() + position, take);
            position += take;
            out += take;
            n -= take;
            // Counts bytes handed out, not bytes read ahead, so the checks against what is left
            // also cover data still waiting in the buffer.
            left -= take;
        }
    }
    std::uint32_t u32() {
        // Unsigned bytes, so that values from 0x80 up do not sign-extend when they are widened and
        // combined.
        unsigned char b[4];
        bytes(b, 4);
        return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
    }
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    std::uint64_t u64() {
        // The low word is read in a statement of its own because the operands of | have no fixed
        // evaluation order; two reads in one expression could swap the halves.
        const std::uint64_t low = u32();
        return low | std::uint64_t(u32()) << 32;
    }
    std::uint8_t u8() {
        std::uint8_t v;
        bytes(&v, 1);
        return v;
    }
    // Any non-zero byte counts as set, though the writer produces only 0 and 1.
    bool flag() { return u8() != 0; }
    float f32() {
        const std::uint32_t bits = u32();
        float v;
        std::memcpy(&v, &bits, 4);
        return v;
    }
    double f64() {
        const std::uint64_t bits = u64();
        double v;
        std::memcpy(&v, &bits, 8);
        return v;
    }
    // For values that must be usable numbers: NaN or infinity makes the whole file malformed.
    float finiteF32() {
        const float v = f32();
        if (!std::isfinite(v)) malformed();
        return v;
    }
    double finiteF64() {
        const double v = f64();
        if (!std::isfinite(v)) malformed();
        return v;
    }
    util::SE3 pose() {
        Eigen::Matrix4d m;
        for (int i = 0; i < 16; ++i) m.data()[i] = finiteF64();
        const util::SE3 pose = util::SE3::fromMatrix(m);
        // Finite matrix entries need not give a finite quaternion, so the converted rotation is
        // tested as well.
        if (!pose.quaternion().coeffs().allFinite()) malformed();
        return pose;
    }
    LinkStatistics statistics() {
        LinkStatistics values;
        // Taken as stored, without the finiteness test that pose entries go through.
        for (float &v : values) v = f32();
        return values;
    }

    void requireBytes(std::uint64_t n) const {
        if (n > left) malformed();
    }

    // A count of records of at least `recordBytes` each: at most `limit` and
    // no more than the bytes left can hold. Counts are signed 32-bit values
    // in the file (also those written unsigned); zero or less reads as none.
    std::uint64_t count(std::int64_t value, std::uint64_t recordBytes,
        std::uint64_t limit = std::numeric_limits<std::uint32_t>::max()) const {
        if (value <= 0) return 0;
        const std::uint64_t n = static_cast<std::uint64_t>(value);
        // Dividing the bytes left avoids the overflow that multiplying the count could cause: with
        // 100 bytes left and records of 32, a count of 3 passes and 4 is malformed. The max guards
        // against dividing by zero.
        if (n > limit || n > left / std::max<std::uint64_t>(recordBytes, 1)) malformed();
        return n;
    }

private:
    static constexpr std::size_t kBlock = 1 << 16;

    // Called only with an empty buffer. `wanted` is the unread rest of the current field, so a
    // field that does not fit in a stream of known size is refused before anything is read.
    void refill(std::size_t wanted) {
        if (wanted > left) malformed();
        // Asks for a whole block even near the end, where a short read is normal; gcount tells how
        // much arrived.
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        filled = static_cast<std::size_t>(in.gcount());
        position = 0;
        if (filled == 0) malformed();
        // What was read past the end of the file's data is not a failure;
        // running dry before a field is complete is.
        if (in.eof() && !in.bad()) in.clear(in.rdstate() & ~(std::ios::eofbit | std::ios::failbit));
    }

    std::istream &in;
    std::vector<char> buffer;
    // The unread bytes of the buffer are those from position up to filled.
    std::size_t position = 0;
    std::size_t filled = 0;
    // Bytes not yet handed out, including those already buffered; starts at the largest value when
    // the stream cannot tell its size.
    std::uint64_t left = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t total = std::numeric_limits<std::uint64_t>::max();
};

// The descriptor table while the map points are read: id -> bytes.
struct DescriptorTable {
    // Bytes per descriptor, the same for the whole file; 0 when the file gives no positive length.
    std::uint64_t length = 0;
    // Offsets instead of pointers, because the byte vector is still growing while they are
    // recorded.
    std::unordered_map<std::int32_t, std::uint64_t> offsets;
    std::vector<std::uint8_t> bytes;
    // Running total of descriptor bytes passed to the map, held against kDescriptorCopyFactor.
    std::uint64_t copied = 0;
};

// The version has to be read even when its check is skipped, since the next section starts right
// behind it. A mismatch is an error for the caller, not a false return.
void readVersion(MapFileReader &r, bool skipVersionCheck) {
    // The argument r.i32() is evaluated before count runs, so the bytes left are already those
    // behind the count itself. The other calls of this form rely on the same order.
    const std::uint64_t n = r.count(r.i32(), 4, kMaxVersionLength);
    std::string version;
    // Each character takes a 32-bit word; the mask undoes the sign extension made when writing.
    for (std::uint64_t i = 0; i < n; ++i) version.push_back(static_cast<char>(r.i32() & 0xff));
    const std::string expected = binaryMapVersion();
    if (!skipVersionCheck && version != expected) {
        util::throwErrorf("Binary map version (%s) must be the same as the SDK version (%s)", version.c_str(),
            expected.c_str());
    }
}

void readDescriptorTable(MapFileReader &r, DescriptorTable &table) {
    const std::int32_t length = r.i32();
    if (length > kMaxDescriptorLength) malformed();
    table.length = length > 0 ? static_cast<std::uint64_t>(length) : 0;
    // An entry is its id and the bytes: with length 32 and 360 bytes left, at most 10 entries are
    // accepted.
    const std::uint64_t count = r.count(r.i32(), 4 + table.length);
    table.bytes.reserve(count * table.length);
    table.offsets.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::int32_t id = r.i32();
        // The current size is where this descriptor's bytes will start, so the offset must be
        // taken before the resize below.
        if (!table.offsets.emplace(id, table.bytes.size()).second) {
            failContent(InternalCheck::repeatedDescriptorId, "a descriptor id is listed twice");
        }
        table.bytes.resize(table.bytes.size() + table.length);
        if (table.length > 0) r.bytes(table.bytes.data() + table.bytes.size() - table.length, table.length);
    }
}

// Needs the complete descriptor table, and must itself run before the keyframes, whose
// observations are checked against the points added here.
void readMapPoints(MapFileReader &r, Map &map, DescriptorTable &table) {
    const std::uint64_t count = r.count(r.i32(), kMapPointMinBytes);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::int32_t id = r.i32();
        if (map.hasMapPoint(id)) failContent(InternalCheck::repeatedMapPointId, "a map point id is listed twice");
        MapPoint &point = map.addMapPoint(id);
        for (int c = 0; c < 3; ++c) point.position[c] = r.finiteF64();
        map.clearDescriptors(id);
        const std::uint64_t entries = r.count(r.i32(), kDescriptorEntryBytes);
        for (std::uint64_t e = 0; e < entries; ++e) {
            const std::int32_t descriptorId = r.i32();
            // The writer numbers descriptors from 1, so 0 never names a stored one; it is refused
            // even if the table lists it.
            if (descriptorId == 0) {
                failContent(InternalCheck::descriptorIdZero, "a map point refers to descriptor id 0");
            }
            KeyPointRecord keyPoint;
            for (float &d : keyPoint.direction) d = r.f32();
            keyPoint.size = 0; // not stored
            keyPoint.logDistanceRatio = r.f32();
            const auto found = table.offsets.find(descriptorId);
            if (found == table.offsets.end()) {
                // This content error is an out_of_range, not a runtime_error, so a handler for
                // runtime_error alone does not catch it.
                throw ContentError<std::out_of_range>(
                    "invalid map<K, T> key", "a map point refers to a descriptor the file does not hold");
            }
            // Entries sharing one table entry must not let a small file fill
            // the memory with copies.
            table.copied += table.length;
            // With ten descriptors of 32 bytes the table holds 320 bytes, so 1280 may be copied:
            // the 40th entry passes and the 41st makes the file malformed.
            if (table.copied > kDescriptorCopyFactor * table.bytes.size()) malformed();
            // The pointer into the table holds because the table no longer grows at this stage.
            map.addDescriptor(id, keyPoint, table.bytes.data() + found->second, table.length);
        }
    }
}

void readCameras(MapFileReader &r, Map &map) {
    const std::uint64_t count = r.count(r.i32(), kCameraMinBytes);
    for (std::uint64_t i = 0; i < count; ++i) {
        std::int32_t id = r.i32();
        // The offset is cast to signed so that the comparison is signed and negative ids are
        // raised as well. readObservations applies the same rule, which keeps pixels and cameras
        // matched.
        if (id < static_cast<std::int32_t>(kCameraIdOffset)) id += static_cast<std::int32_t>(kCameraIdOffset);
        Camera &camera = map.addCamera(id);
        camera.pose = r.pose();
        const std::int32_t type = r.i32();
        const std::uint32_t parameterCount = r.u32();
        // Read as unsigned, a negative count turns into a huge one and fails here, before the
        // fixed-size array below is written.
        if (parameterCount > kMaxCameraParameters) {
            failContent(InternalCheck::tooManyCameraParameters, "a camera has more than 99 parameters");
        }
        r.requireBytes(8 * std::uint64_t(parameterCount));
        double parameters[kMaxCameraParameters];
        for (std::uint32_t p = 0; p < parameterCount; ++p) parameters[p] = r.finiteF64();
        try {
            camera.model = Camera::Model::create(type, parameters, static_cast<int>(parameterCount));
        } catch (const std::runtime_error &e) {
            // The model factory refuses a type it does not know and a
            // parameter count its model does not take.
            const bool knownType = type >= 0 && type <= static_cast<std::int32_t>(CameraModelType::Bal);
            // Keeps the factory's own message as the error text. The known type range only selects
            // the description: a type within it was refused for its parameter count.
            throw ContentError<std::runtime_error>(e.what(),
                knownType ? "a camera has another number of parameters than its model takes"
                          : "a camera has a model type this version does not know");
        }
    }
}

void readObservations(MapFileReader &r, Map &map, std::int32_t keyFrameId) {
    const std::uint64_t count = r.count(r.i32(), kObservationMinBytes);
    KeyFrameObservation observation;
    for (std::uint64_t i = 0; i < count; ++i) {
        // The record is reused for each observation and pixels are appended to it, so it has to be
        // reset before the next one is read.
        initMapPointDepthRecord(observation);
        observation.depth = r.finiteF32();
        observation.depthMeasured = r.flag();
        const std::uint32_t mapPointId = r.u32();
        const std::int32_t declaredEntries = r.i32();
        // Tested before count(), which would take zero or less as an empty list; an observation
        // needs at least one camera entry.
        if (declaredEntries < 1) {
            failContent(InternalCheck::observationWithoutCamera, "an observation of a map point names no camera");
        }
        const std::uint64_t entries = r.count(declaredEntries, kCameraEntryBytes);
        observation.pixels.reserve(entries);
        for (std::uint64_t e = 0; e < entries; ++e) {
            PixelObservation pixel;
            pixel.cameraId = r.i32();
            // The same shift as in readCameras; without it a pixel stored with camera 3 would not
            // find camera 1000003.
            if (pixel.cameraId < static_cast<std::int32_t>(kCameraIdOffset)) {
                pixel.cameraId += static_cast<std::int32_t>(kCameraIdOffset);
            }
            pixel.x = r.finiteF32();
            pixel.y = r.finiteF32();
            observation.pixels.push_back(pixel);
        }
        if (mapPointId == 0) continue; // read in full and dropped
        const std::int32_t m = static_cast<std::int32_t>(mapPointId);
        // An observation of a point the file does not hold, or a second one of
        // the same point, would break the map's indexes.
        if (!map.hasMapPoint(m) || map.hasObservation(keyFrameId, m)) malformed();
        observation.mapPointId = mapPointId;
        // The map is touched only after the record has been read and checked in full, so a
        // rejected observation is never added.
        copyKeyFrameObservation(observation, map.addObservation(keyFrameId, m));
    }
}

void readPointCloud(MapFileReader &r, KeyFrame &keyFrame) {
    // Three floats make 12 bytes per point. With no points the keyframe gets no cloud object at
    // all.
    const std::uint64_t points = r.count(r.i32(), 12);
    std::shared_ptr<util::PointCloud> cloud;
    if (points > 0) {
        cloud = std::make_shared<util::PointCloud>();
        keyFrame.pointCloud = cloud;
        cloud->points.resize(points);
        for (Eigen::Vector3f &p : cloud->points) {
            for (int c = 0; c < 3; ++c) p[c] = r.finiteF32();
        }
    }
    const std::int32_t normals = r.i32();
    if (normals > 0) {
        // Besides matching the counts, this ensures that a cloud exists below: without points, any
        // positive count differs from 0 and fails here.
        if (static_cast<std::uint64_t>(normals) != points) {
            failContent(InternalCheck::normalCountRead, "a point cloud has another number of normals than of points");
        }
        // Called only for its check that this many normals fit in the bytes left; the number
        // itself is already known to equal the point count.
        r.count(normals, 12);
        cloud->normals.resize(points);
        for (Eigen::Vector3f &n : cloud->normals) {
            for (int c = 0; c < 3; ++c) n[c] = r.finiteF32();
        }
    }
    const std::int32_t colors = r.i32();
    if (colors > 0) {
        if (static_cast<std::uint64_t>(colors) != points) {
            failContent(InternalCheck::colorCountRead, "a point cloud has another number of colours than of points");
        }
        // As for the normals, only the bound matters here; a colour is three bytes.
        r.count(colors, 3);
        cloud->colors.data.reserve(3 * points);
        for (std::uint64_t i = 0; i < points; ++i) {
            std::uint8_t rgb[3];
            r.bytes(rgb, 3);
            cloud->colors.addRgb(rgb);
        }
    }
}

void readPriors(MapFileReader &r, Map &map, std::int32_t keyFrameId) {
    // The flags come in the order absolute pose, then kinds 3, 2 and 4, as the writer puts them;
    // reading them in numeric order would attach the wrong priors.
    if (r.flag()) {
        // One test covers the whole fixed-size body, before any of it is read.
        r.requireBytes(kAbsolutePriorBytes);
        AbsolutePoseSample sample;
        sample.time = r.f64();
        for (int i = 0; i < 3; ++i) sample.position[i] = r.f64();
        for (int i = 0; i < 9; ++i) sample.positionCovariance.data()[i] = r.f64();
        sample.hasOrientation = r.flag();
        // Eigen keeps the coefficients as x, y, z, w, the order in which the writer stored them.
        for (int i = 0; i < 4; ++i) sample.orientation.coeffs()[i] = r.f64();
        for (int i = 0; i < 9; ++i) sample.orientationCovariance.data()[i] = r.f64();
        map.addPrior(keyFrameId) = makeKeyFramePriorKind1(sample);
    }
    if (r.flag()) map.addPrior(keyFrameId) = makeKeyFramePriorKind3();
    if (r.flag()) map.addPrior(keyFrameId) = makeKeyFramePriorKind2();
    if (r.flag()) map.addPrior(keyFrameId) = makeKeyFramePriorKind4();
}

void readKeyFrames(MapFileReader &r, Map &map) {
    const std::uint64_t count = r.count(r.i32(), kKeyFrameMinBytes);
    // 64 bits wide so that the comparison with the unsigned id below needs no narrowing; 0 lies
    // below each id that is accepted.
    std::int64_t lastId = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint32_t rawId = r.u32();
        if (rawId == 0) failContent(InternalCheck::keyFrameIdZero, "a keyframe has id 0");
        // Ids ascend through the file, so each previous keyframe is already
        // read and no keyframe is read twice.
        if (rawId > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) || rawId <= lastId) {
            malformed();
        }
        lastId = rawId;
        const std::int32_t id = static_cast<std::int32_t>(rawId);
        KeyFrame &keyFrame = map.addKeyFrame(id);
        keyFrame.time = r.finiteF64();
        keyFrame.pose = r.pose();
        keyFrame.vioPose = r.pose();

        const std::uint32_t previous = r.u32();
        if (previous != 0) {
            // Ids may have gaps, so being smaller is not enough: keyframe 7 may follow 4 if the
            // file held 4, but not 5 if it did not.
            if (previous >= rawId || map.findKeyFrame(static_cast<std::int32_t>(previous), false) == nullptr) {
                malformed();
            }
            map.setPreviousKeyFrame(id, static_cast<std::int32_t>(previous));
        }
        // Only the exact value 1 announces a link; with any other value no link body is read.
        if (r.u32() == 1) {
            if (previous == 0) malformed(); // a link from no keyframe
            // Read in its own statement, because the arguments of a call have no fixed evaluation
            // order and the statistics must come after the pose.
            const util::SE3 relativePose = r.pose();
            KeyFrameLink link = makeKeyFrameLinkKind1(relativePose, r.statistics());
            // addLink gives the map's own record, and the finished link is swapped into it.
            swapKeyFrameLink(link, map.addLink(static_cast<std::int32_t>(previous), id));
        }

        readObservations(r, map, id);

        const std::uint64_t loops = r.count(r.i32(), kLoopClosureBytes);
        for (std::uint64_t l = 0; l < loops; ++l) {
            const std::int32_t first = r.i32();
            const std::int32_t second = r.i32();
            // Loop closures are listed under the keyframe they start from.
            if (first != id) malformed();
            LoopClosure &loop = map.addLoopClosure(first, second);
            loop.relativePose = r.pose();
            loop.statistics = r.statistics();
            // The file holds no weight, so each loaded loop closure starts at 1.
            loop.weight = 1.0;
        }

        readPointCloud(r, keyFrame);
        readPriors(r, map, id);
    }
}

} // namespace

// Writes version, descriptor table, map points, cameras and keyframes, in that order. The table
// must precede the points, so the points are walked twice: first to number their descriptors, then
// to write them. A stream failure returns false, while a map that breaks a check throws; either
// may leave part of a file in the stream.
bool writeBinaryMap(const Map &map, std::ostream &out, bool withPointClouds) {
    MapFileWriter w(out);
    const std::string version = binaryMapVersion();
    w.i32(static_cast<std::int32_t>(version.size()));
    // Going through signed char gives the same word whether plain char is signed on the host or
    // not.
    for (char c : version) w.i32(static_cast<signed char>(c));

    // Number the stored descriptors in the order the map points list them;
    // entries of one map point that share a stored descriptor share its id.
    const std::uint64_t length = map.descriptorLength();
    // The length is stored as a signed 32-bit value, which a larger one would not fit.
    if (length > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        failCheck(InternalCheck::descriptorLengthWritten);
    }
    // Points into the map's descriptor storage, so nothing may change the map until the table is
    // written.
    std::vector<const std::uint8_t *> table;
    std::vector<NumberedEntry> entries;
    std::vector<std::uint32_t> entryCounts;
    entryCounts.reserve(map.mapPointCount());
    // Keyed by the address of the stored bytes and emptied for each map point. If the first point
    // lists addresses p, p, q, its entries get ids 1, 1, 2, and the next point starts at 3 even if
    // it lists p again.
    std::unordered_map<const std::uint8_t *, std::int32_t> idsOfPoint;
    for (const auto &point : map.mapPoints()) {
        idsOfPoint.clear();
        std::uint32_t n = 0;
        for (const DescriptorObservationView &view : map.descriptors(point.first)) {
            // emplace leaves a known address with its earlier id; only a new one takes the next
            // number, so an id is always its table index plus 1.
            const auto inserted = idsOfPoint.emplace(view.data(), static_cast<std::int32_t>(table.size() + 1));
            if (inserted.second) table.push_back(view.data());
            entries.push_back({inserted.first->second, view.keyPoint});
            ++n;
        }
        entryCounts.push_back(n);
    }
    w.i32(static_cast<std::int32_t>(length));
    w.i32(static_cast<std::int32_t>(table.size()));
    for (std::size_t i = 0; i < table.size(); ++i) {
        w.i32(static_cast<std::int32_t>(i + 1));
        w.bytes(table[i], length);
        if (!w.good()) return false;
    }

    w.i32(static_cast<std::int32_t>(map.mapPointCount()));
    // Runs on through the entries of all points without being reset. This relies on the second
    // walk visiting the points in the same order as the first, as does pointIndex.
    std::size_t entry = 0;
    std::size_t pointIndex = 0;
    for (const auto &point : map.mapPoints()) {
        w.i32(point.first);
        for (int c = 0; c < 3; ++c) w.f64(point.second.position[c]);
        const std::uint32_t n = entryCounts[pointIndex++];
        w.i32(static_cast<std::int32_t>(n));
        for (std::uint32_t e = 0; e < n; ++e, ++entry) {
            w.i32(entries[entry].descriptorId);
            for (float d : entries[entry].keyPoint.direction) w.f32(d);
            w.f32(entries[entry].keyPoint.logDistanceRatio);
        }
        if (!w.good()) return false;
    }

    w.i32(static_cast<std::int32_t>(map.cameraCount()));
    for (const auto &entryOfCamera : map.cameras()) {
        const Camera &camera = entryOfCamera.second;
        if (!camera.model) failCheck(InternalCheck::cameraWithoutModel);
        // Such ids come back raised by 1000000 into the range of other ids.
        if (entryOfCamera.first >= 500000 && entryOfCamera.first <= 999999) {
            util::warn("Large camera ID detected. This is likely break in map load");
        }
        w.i32(entryOfCamera.first);
        w.pose(camera.pose);
        w.i32(static_cast<std::int32_t>(camera.model->type()));
        const int parameterCount = camera.model->parameterCount();
        w.i32(parameterCount);
        const double *parameters = camera.model->parameters();
        for (int p = 0; p < parameterCount; ++p) w.f64(parameters[p]);
    }

    w.i32(static_cast<std::int32_t>(map.keyFrameCount()));
    // readKeyFrames accepts only ascending ids, so a loadable file depends on keyFrames()
    // iterating in that order.
    for (const auto &keyFrame : map.keyFrames()) {
        writeKeyFrame(map, keyFrame.second, withPointClouds, w);
        if (!w.good()) return false;
    }
    // Flushes what is still buffered; in a map without keyframes that includes the whole camera
    // section.
    return w.good();
}

// Gives an empty string for an error without a description. The exception must be passed by
// reference as it was caught: a copy made as std::exception would have lost the ContentProblem
// part.
std::string describeMapContentError(const std::exception &error) {
    const auto *problem = dynamic_cast<const ContentProblem *>(&error);
    return problem != nullptr ? problem->description : std::string();
}

// Replaces the map's content. Broken structure returns false, while a version mismatch or a
// content error throws; in both cases the map keeps what was read up to that point, so the caller
// must not take it for a complete one. Data is read in blocks, so the stream may end up beyond the
// last keyframe.
bool readBinaryMap(Map &map, std::istream &in, bool skipVersionCheck) {
    map.clear();
    MapFileReader r(in);
    try {
        readVersion(r, skipVersionCheck);
        DescriptorTable table;
        readDescriptorTable(r, table);
        // The sections depend on each other in this order: points look up the table, and
        // observations look up the points.
        readMapPoints(r, map, table);
        readCameras(r, map);
        readKeyFrames(r, map);
    } catch (const MalformedMapFile &) {
        return false;
    }
    // Reaching the end of the stream is normal here; only an input error of the stream itself
    // spoils the result.
    return !in.bad();
}

} // namespace slam
} // namespace kelvaro
