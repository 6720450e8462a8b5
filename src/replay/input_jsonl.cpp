/*
 * Replays a recording folder by turning data.jsonl, one JSON object per line, into InputSample
 * records. process() clears the record, fetches a line with readLine(), parses it and lets
 * handleLine() choose a reader by the key present. The readers throw on a value of the wrong
 * shape, and process() turns that into a warning, a count in the shared tally and an emptied
 * record, so one bad line costs no more than itself. Reading is forward only through one stream,
 * and reset() reopens it at the first line. Lidar points come from separate binary files named in
 * the lines, while images are only located by path.
 */
#include "replay/input_jsonl.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "api/input_validation.hpp"
#include "kelvaro/helpers.hpp"
#include "parameters/parameters.hpp"
#include "recorder/frame_recording.hpp"
#include "replay/recording_files.hpp"
#include "replay/replay_tally.hpp"
#include "replay/video_input.hpp"
#include "util/error.hpp"
#include "util/file_util.hpp"
#include "util/image_remap.hpp"
#include "util/json_matrix.hpp"

namespace kelvaro {
namespace replay {
namespace {

using json = nlohmann::json;

// Valid camera indices are 0 to 4. The same bound ends the search for video files and limits how
// far readFrames() pads its frame list.
constexpr int MAX_CAMERAS = 5;
// Longer lines are skipped unread: no producer writes anything near this, and
// a file without line feeds must not be pulled into memory whole.
constexpr std::size_t MAX_LINE_BYTES = std::size_t(64) << 20;
// Lidar data files larger than this are refused before they are read.
constexpr std::uint64_t MAX_LIDAR_FILE_BYTES = std::uint64_t(512) << 20;
// Modulus of the ring counter in readLidar(). The bad-ring warning there spells out 31 in its
// text, so the two must change together.
constexpr int HESAI_RINGS = 32;
// Image sides beyond the image remapping's bound are no camera's; -1 is the
// reader's own "size unknown", as for an absent key.
constexpr int MAX_IMAGE_SIDE = util::ImageRemap::MAX_SIZE;

// A line whose JSON is well formed but whose values have the wrong shape.
// Caught with the JSON library's own errors and reported as a corrupt line.
class LineFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ---- Little-endian field access of lidar records. ----

std::uint32_t u32LE(const unsigned char *p) {
    // Each byte is widened before the shift. Left as a promoted int, a top byte of 0x80 or more
    // shifted by 24 would run into the sign bit. Example: bytes 01 02 00 00 give 1 + 2 * 256 =
    // 513.
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}

std::uint16_t u16LE(const unsigned char *p) {
    // The outer cast is needed because the or of two 16-bit values is computed as int.
    return static_cast<std::uint16_t>(std::uint16_t(p[0]) | (std::uint16_t(p[1]) << 8));
}

float f32LE(const unsigned char *p) {
    // The bits are copied instead of casting the pointer: with records of 19 or 23 bytes a field
    // can start at an address that is not aligned for a float, and such a cast would break the
    // aliasing rules too.
    const std::uint32_t bits = u32LE(p);
    float v;
    std::memcpy(&v, &bits, sizeof(v));
    return v;
}

double f64LE(const unsigned char *p) {
    // The low word comes first in the file, so bytes 4 to 7 form the upper half.
    const std::uint64_t bits = std::uint64_t(u32LE(p)) | (std::uint64_t(u32LE(p + 4)) << 32);
    double v;
    std::memcpy(&v, &bits, sizeof(v));
    return v;
}

// ---- JSON value helpers. ----

bool has(const json &object, const char *key) {
    // A null value counts as present here. A reader that then asks for a number from it gets the
    // library's type error, and the line is skipped.
    return object.is_object() && object.contains(key);
}

bool hasValue(const json &object, const char *key) {
    // For optional fields where an explicit null means the same as leaving the key out, such as a
    // frame's time or its camera parameters.
    return has(object, key) && !object.at(key).is_null();
}

// Numbers may be integers or floating point; a boolean reads as 0 or 1. A
// number no sensor gives (beyond what the Vio inputs accept) makes the line
// unusable: it is skipped like any other bad line, not handed on to stop the
// replay.
double number(const json &value) {
    // Strings, null, arrays and objects throw the library's type error here, which process()
    // handles like a LineFormatError.
    const double v = value.get<double>();
    if (!std::isfinite(v) || std::abs(v) > api::maxInputMagnitude) {
        throw LineFormatError(util::formatString("number out of range: %g", v));
    }
    return v;
}

// Integer fields: a floating-point value is truncated; values outside int32
// are refused instead of being converted with undefined behaviour.
std::int32_t int32Value(const json &value) {
    // Both limits are exact in a double, so the comparison below has no rounding at the edges.
    constexpr double lo = std::numeric_limits<std::int32_t>::min();
    constexpr double hi = std::numeric_limits<std::int32_t>::max();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // The check comes before the truncation: 2.9 becomes 2 and -2.9 becomes -2, while
        // 2147483647.5 is refused although its truncated value would fit.
        if (!std::isfinite(d) || d < lo || d > hi) throw LineFormatError("integer value out of range");
        return static_cast<std::int32_t>(d);
    }
    // Must be tested before the signed case, because is_number_integer() is also true for unsigned
    // values. Read as int64, 18446744073709551615 would turn into -1 and pass the range check.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(hi)) throw LineFormatError("integer value out of range");
        return static_cast<std::int32_t>(u);
    }
    if (value.is_number_integer()) {
        const auto i = value.get<std::int64_t>();
        if (i < static_cast<std::int64_t>(lo) || i > static_cast<std::int64_t>(hi)) {
            throw LineFormatError("integer value out of range");
        }
        return static_cast<std::int32_t>(i);
    }
    return value.get<std::int32_t>(); // booleans, else the library's type error
}

Vector3d vectorFromArray(const json &array) {
    // at() throws when the array has fewer than three elements, which spoils the line; elements
    // after the third are ignored.
    return {number(array.at(0)), number(array.at(1)), number(array.at(2))};
}

Vector3d vectorFromObject(const json &object) {
    // x, y and z are all required; a missing key throws and the whole line is skipped.
    return {number(object.at("x")), number(object.at("y")), number(object.at("z"))};
}

Quaternion quaternionFromObject(const json &object) {
    // The components are taken as recorded, with no normalization here.
    Quaternion q;
    q.x = number(object.at("x"));
    q.y = number(object.at("y"));
    q.z = number(object.at("z"));
    q.w = number(object.at("w"));
    return q;
}

// Three row arrays of three numbers.
odometry::Matrix3Rows matrixFromRows(const json &rows) {
    // The sizes are checked first because the loops below use operator[], which does no bounds
    // check on a const array.
    if (!rows.is_array() || rows.size() != 3) throw LineFormatError("a 3x3 matrix needs three rows");
    odometry::Matrix3Rows m{};
    for (std::size_t r = 0; r < 3; ++r) {
        const json &row = rows[r];
        if (!row.is_array() || row.size() != 3) throw LineFormatError("a 3x3 matrix row needs three numbers");
        for (std::size_t c = 0; c < 3; ++c) m[r][c] = number(row[c]);
    }
    return m;
}

const json &arrayOf(const json &value) {
    // Guards the loops and size() calls of the readers: the library lets a range loop run over an
    // object or a lone scalar without an error, so a wrong type would otherwise slip through. The
    // returned reference points into the argument, which must stay alive while it is used.
    if (!value.is_array()) throw LineFormatError("expected an array");
    return value;
}

// Keeps a warning about a bad line short and printable: control bytes and
// bytes above 0x7f (binary garbage, broken UTF-8) are written as \xNN. The
// bound is on the text written, so that a line of zeros (a disk's unwritten
// blocks) does not turn into four times as many characters.
std::string excerpt(const std::string &line) {
    constexpr std::size_t maxChars = 200;
    std::string text;
    std::size_t i = 0;
    // The length is tested before a character is added, so an escape can overshoot a little: at
    // 199 characters one more \xNN gives 203, plus the dots. Fifty zero bytes already fill the 200
    // characters.
    for (; i < line.size() && text.size() < maxChars; ++i) {
        const unsigned char u = static_cast<unsigned char>(line[i]);
        if (u < 0x20 || u >= 0x7f) {
            static const char digits[] = "0123456789abcdef";
            text += "\\x";
            text += digits[u >> 4];
            text += digits[u & 0xf];
        } else {
            text += static_cast<char>(u);
        }
    }
    // The dots appear only when input is left over, not merely because the limit was reached.
    if (i < line.size()) text += "...";
    return text;
}

// An image size key of a frame element.
std::int32_t imageSide(const json &element, const char *key) {
    // Called once the key is known to be present, so a null or a string here throws and makes the
    // line unusable.
    const std::int32_t side = int32Value(element.at(key));
    if (side < -1 || side > MAX_IMAGE_SIDE) {
        throw LineFormatError(util::formatString("frame %s %d is outside 0 to %d", key, side, MAX_IMAGE_SIDE));
    }
    return side;
}

// The recorder's pixel format names; any other name makes the line unusable.
// Encoded frames are a recording the replay cannot read at all, not a
// damaged line: that error ends the replay at once, as it always did.
ColorFormat recorderColorFormat(const std::string &name) {
    // Kept outside the try block: inside it, the error would become a LineFormatError and
    // process() would skip the line and go on.
    if (name == "encoded_h264") return recorder::colorFormatFromRecorderString(name);
    try {
        return recorder::colorFormatFromRecorderString(name);
    } catch (const std::runtime_error &) {
        throw LineFormatError("Unsupported recorder color format " + excerpt(name));
    }
}

// Holds the open stream and the state that outlives a line: the current text, its number, the
// tally and the flags for warnings already given. The const queries videoPath(), dataPath() and
// cameraCount() can be called at any point of the reading, and estimateFrameRate() uses its own
// stream, so it does not move the position either.
class InputJSONLImpl : public odometry::InputI {
public:
    InputJSONLImpl(const std::string &folder, const odometry::Parameters &parameters, bool readRecordedGlobalPose,
        std::shared_ptr<ReplayTally> tally)
        : folder_(folder), dataPath_(util::joinPath(folder, "data.jsonl")), parameters_(parameters),
          readRecordedGlobalPose_(readRecordedGlobalPose),
          tally_(tally ? std::move(tally) : std::make_shared<ReplayTally>()) {
        // Opening fails by exception here, so a constructed reader starts with an open stream.
        if (!recordingFileExists(dataPath_, "Data file")) util::throwErrorf("Could not open %s.", dataPath_.c_str());
        stream_.open(dataPath_, std::ios::binary);
        if (!stream_.is_open()) util::throwErrorf("Could not open %s.", dataPath_.c_str());

        bool imageFolder = false;
        // Looked for once here: this is where a second video of a camera is named.
        videoPath0_ = findVideoFile(folder_, 0, imageFolder, true);
        if (!videoPath0_.empty()) {
            cameraCount_ = 1;
            // Cameras are counted without gaps: videos for 0, 1 and 3 give a count of 2, and
            // without a video for camera 0 the count stays 0.
            while (cameraCount_ < MAX_CAMERAS && !findVideoFile(folder_, cameraCount_, imageFolder, true).empty()) {
                ++cameraCount_;
            }
        }
    }

    // Returns false at the end of the data or on a failed stream, and true for a line that was
    // consumed, even if it gave nothing. Callers must therefore accept an empty record and call
    // again. An error that is neither a JSON error nor a LineFormatError leaves this method and
    // reaches the caller.
    bool process(odometry::InputSample &record) override {
        // Cleared first so that no field of the previous line survives into this one, including on
        // the early returns below.
        odometry::clearRecord(record);
        if (!readLine(stream_, line_, lineNumber_, tally_.get())) return false;
        ++tally_->lines;

        json value;
        try {
            // An empty line is not valid JSON either and ends up in the handler below.
            value = json::parse(line_);
        } catch (const json::exception &e) {
            // A cut or corrupt line: one warning, and the next call reads on.
            util::warnf("Failed to parse JSONL input on line %zu: `%s` (%s)", lineNumber_, excerpt(line_).c_str(),
                excerpt(e.what()).c_str());
            ++tally_->skippedLines;
            return true;
        }
        try {
            handleLine(value, record);
            // Counted after handleLine() has returned, so a line that threw is not a data line.
            // contains() needs no type check here, since handleLine() refuses anything but an
            // object.
            if (value.contains("time") && !value.contains("version")) ++tally_->dataLines;
        } catch (const json::exception &e) {
            reportBadLine(record, e.what());
        } catch (const LineFormatError &e) {
            reportBadLine(record, e.what());
        }
        return true;
    }

    // Starts the recording over for another pass. If the file can no longer be opened, the stream
    // stays failed and the next process() returns false. The tally is left alone, so a second pass
    // adds to its counts.
    void reset() override {
        stream_.close();
        stream_.clear();
        stream_.open(dataPath_, std::ios::binary);
        if (!stream_.is_open()) stream_.setstate(std::ios::failbit);
        // Restarted with the stream, so that warnings name the right line of the file.
        lineNumber_ = 0;
    }

    std::string videoPath(int cameraIndex, bool &imageFolder) const override {
        return findVideoFile(folder_, cameraIndex, imageFolder);
    }

    std::string dataPath() const override { return dataPath_; }

    int cameraCount() const override { return cameraCount_; }

    // Estimates the rate from the second and the last line that mention frames, which leaves the
    // first frame out of the measurement. Frame 1 at 0.1 s and frame 31 at 1.1 s give 30 frames in
    // 1.0 s, so 30. When it returns false, fps is -1.
    bool estimateFrameRate(double &fps) override {
        fps = -1;
        // A stream of its own keeps the position of process() untouched, and the null tally below
        // keeps these lines from being counted twice.
        std::ifstream stream(dataPath_, std::ios::binary);
        std::string line;
        std::size_t lineNumber = 0;
        bool anyFramesLine = false;
        int counted = 0;
        std::int64_t n2 = 0;
        double t2 = 0;
        std::string latest;
        while (readLine(stream, line, lineNumber, nullptr)) {
            // A plain text search avoids parsing each line of a long recording. Lines that merely
            // contain the word pass as well; the second one must have number and time to be
            // accepted.
            if (line.size() <= 5 || line.find("frames") == std::string::npos) continue;
            anyFramesLine = true;
            // One frames line has been counted, so this one is the candidate for the start of the
            // measurement. The continue statements below leave the counter at 1, and the next
            // candidate gets its turn.
            if (counted == 1) {
                const json value = json::parse(line, nullptr, false);
                // A damaged line is not counted; the reader reports it when
                // it gets there.
                if (value.is_discarded() || !value.is_object() || !value.contains("number") || !value.contains("time")) {
                    continue;
                }
                try {
                    n2 = int32Value(value.at("number"));
                    t2 = number(value.at("time"));
                } catch (const std::exception &) {
                    continue; // not a usable frames line: try the next one as the second
                }
            }
            ++counted;
            // Stored as text and parsed once after the loop, since it is not known before the end
            // which line is the last.
            latest = line;
        }
        if (!anyFramesLine) {
            util::warn("No frame data found in data.jsonl.");
            return false;
        }
        // Three lines are the minimum: the first is left out, and the second and last must be
        // different lines.
        if (counted < 3) return false;
        try {
            const json value = json::parse(latest, nullptr, false);
            if (value.is_discarded() || !value.is_object()) return false;
            // Held in 64 bits so that the difference of two int32 frame numbers cannot overflow.
            const std::int64_t n = int32Value(value.at("number"));
            const double t = number(value.at("time"));
            const double dt = t - t2;
            // Refuses a frame number that did not advance and a time that stood still or ran
            // backwards, which also rules out a division by zero.
            if (n - n2 < 1 || !(dt > 0)) return false;
            // Rounded to a whole rate: 299 frames in 10 s are 29.9 and give 30. A rate under 0.5
            // rounds to 0 and is still returned as a success.
            const double rate = std::round(static_cast<double>(n - n2) / dt);
            if (!std::isfinite(rate)) return false;
            fps = rate;
            return true;
        } catch (const json::exception &) {
            return false;
        } catch (const LineFormatError &) {
            return false;
        }
    }

private:
    // One line up to a line feed, without it and without one trailing carriage
    // return. False at the end of the data or on a failed stream. Lines too
    // long to hold are skipped (and counted in `tally` when given).
    static bool readLine(std::ifstream &stream, std::string &line, std::size_t &lineNumber, ReplayTally *tally) {
        // The string keeps its capacity between calls, so reading line after line seldom
        // allocates.
        line.clear();
        while (true) {
            if (!stream.good()) return false;
            std::streambuf *buffer = stream.rdbuf();
            bool any = false;
            bool tooLong = false;
            while (true) {
                const int c = buffer->sbumpc();
                if (c == std::char_traits<char>::eof()) {
                    // Reading straight from the buffer does not touch the stream's state, so the
                    // end is recorded by hand. A last line without a line feed is still returned,
                    // and the next call stops at the good() test.
                    stream.setstate(std::ios::eofbit);
                    break;
                }
                any = true;
                if (c == '\n') break;
                // Once the limit is reached the bytes are still consumed but no longer stored, so
                // memory stays bounded and reading resumes right after the next line feed.
                if (line.size() < MAX_LINE_BYTES) {
                    line.push_back(static_cast<char>(c));
                } else {
                    tooLong = true;
                }
            }
            // Nothing at all was read, as after a final line feed. An empty line has set the flag
            // through its line feed and is returned as such.
            if (!any) return false;
            // Too-long lines are numbered too, so the numbers in warnings match the lines of the
            // file.
            ++lineNumber;
            if (tooLong) {
                util::warnf("Line %zu of data.jsonl is longer than %zu bytes, skipped.", lineNumber, MAX_LINE_BYTES);
                if (tally) {
                    // process() does not see this line, so it is counted here as both read and
                    // skipped.
                    ++tally->lines;
                    ++tally->skippedLines;
                }
                line.clear();
                continue;
            }
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return true;
        }
    }

    // A pose the Vio would refuse (a latitude of 200, an accuracy of 0) spoils
    // its own line only: handed on, its refusal would stop the replay.
    static void checkPoseLine(const InputGlobalPose &pose) {
        try {
            // Called for its exception alone. It runs before the pose is stored in the record, and
            // the text names GNSS for kind 0.
            api::checkGlobalPose(pose.kind == 0 ? "GNSS" : "global pose", pose);
        } catch (const std::runtime_error &e) {
            throw LineFormatError(util::errorReason(e.what()));
        }
    }

    void reportBadLine(odometry::InputSample &record, const char *what) {
        util::warnf("Skipped data.jsonl line %zu: %s", lineNumber_, what);
        ++tally_->skippedLines;
        // The reader may have thrown halfway, with the time or some frames already stored.
        // Clearing keeps such a partial sample from reaching the caller.
        odometry::clearRecord(record);
    }

    // Fills the record from one line. The first matching key decides and the rest of the chain is
    // not looked at, so the order of the branches matters for a line with several known keys. A
    // line with no known key leaves a record with just its time.
    void handleLine(const json &value, odometry::InputSample &record) {
        if (!value.is_object()) throw LineFormatError("the line is not a JSON object");
        // A line with a version carries no sample, even if it also has a time; the record stays
        // empty.
        if (value.contains("version")) return;
        if (!value.contains("time")) return;
        // Set before the readers run, as they stamp poses, frames and lidar scans with it.
        record.time = number(value.at("time"));

        // When recorded poses are not wanted, a line with this key falls through to the tests
        // below instead of being dropped here.
        if (readRecordedGlobalPose_ && value.contains("globalPose")) {
            readRecordedGlobalPose(value.at("globalPose"), record);
        } else if (value.contains("sensor")) {
            readSensor(value.at("sensor"), record);
        } else if (value.contains("barometer")) {
            const json &b = value.at("barometer");
            odometry::BarometerReading reading;
            reading.pressureHectopascals = number(b.at("pressureHectopascals"));
            if (has(b, "temperatureKelvins")) reading.temperatureKelvins.set(number(b.at("temperatureKelvins")));
            record.barometer.set(reading);
        } else if (value.contains("frames")) {
            readFrames(value, record);
        } else if (value.contains("lidar")) {
            readLidar(value.at("lidar"), record);
        } else if (value.contains("depth")) {
            // Depth lines carry nothing the replay uses.
        } else if (value.contains("gps")) {
            readGnss(value.at("gps"), record);
        } else if (value.contains("rtkgps")) {
            readGnss(value.at("rtkgps"), record);
        } else if (value.contains("externalPose")) {
            // The key itself serves as the source name and is compared with the configured one in
            // readNamedPose().
            readNamedPose("externalPose", value.at("externalPose"), record);
        } else if (value.contains("pose") && has(value.at("pose"), "latitude")) {
            // Must come before the plain pose test: a pose with a latitude holds geographic
            // coordinates, while the next branch expects a position with x, y and z.
            readWgsPose(value.at("pose"), record);
        } else if (value.contains("pose")) {
            const json &pose = value.at("pose");
            readNamedPose(pose.at("name").get<std::string>(), pose, record);
        } else if (value.contains("trigger")) {
            const json &trigger = value.at("trigger");
            if (has(trigger, "tag")) record.triggerTag = int32Value(trigger.at("tag"));
        } else if (value.contains("vps")) {
            readVps(value.at("vps"), record);
        } else if (value.contains("externalVelocity")) {
            const json &v = value.at("externalVelocity");
            odometry::ExternalVelocity velocity;
            velocity.velocity = vectorFromObject(v.at("velocity"));
            // Without a covariance the identity is used, a variance of 1 on each axis.
            velocity.covariance = has(v, "velocityCovariance") ? matrixFromRows(v.at("velocityCovariance"))
                                                               : odometry::identityMatrix3Rows();
            record.externalVelocity.set(velocity);
        } else if (value.contains("worldMagneticField")) {
            record.worldMagneticField.set(vectorFromArray(arrayOf(value.at("worldMagneticField").at("vector"))));
        } else if (value.contains("droppedFrame")) {
            // Compared instead of converted, so a value that is not a boolean gives false and does
            // not spoil the line.
            record.droppedFrame = value.at("droppedFrame") == true;
        } else {
            // These lines are passed on as raw text and not interpreted. The first key found in
            // this order wins.
            for (const char *key : {"groundTruth", "ARKit", "arengine", "arcore", "realsense", "output"}) {
                if (!value.contains(key)) continue;
                std::string text = line_;
                if (std::strcmp(key, "output") == 0) {
                    // Replaying adds new outputs; the recorded ones are kept apart.
                    const std::size_t at = text.find("output");
                    // Replaces the first occurrence in the text, 6 being the length of the word:
                    // {"output":1,"time":2} becomes {"outputPrevious":1,"time":2}.
                    if (at != std::string::npos) text.replace(at, 6, "outputPrevious");
                }
                record.jsonLine.set(text);
                break;
            }
        }
    }

    // Reads a global pose stored in the recording. Coordinates, orientation and velocity are
    // required, and a missing one spoils the line; the covariance keeps its default when absent.
    void readRecordedGlobalPose(const json &g, odometry::InputSample &record) {
        odometry::RecordedGlobalPose pose;
        pose.time = record.time;
        const json &c = g.at("coordinates");
        pose.latitude = number(c.at("latitude"));
        pose.longitude = number(c.at("longitude"));
        pose.altitude = number(c.at("altitude"));
        pose.orientation.set(quaternionFromObject(g.at("orientation")));
        if (has(g, "enuPositionCovariance")) pose.enuPositionCovariance = matrixFromRows(g.at("enuPositionCovariance"));
        pose.velocity.set(vectorFromObject(g.at("velocity")));
        // A temporary in the form the check takes. It is discarded afterwards, and the record is
        // set only if the check does not throw.
        InputGlobalPose input;
        input.time = pose.time;
        input.coordinates = WgsCoordinates{pose.latitude, pose.longitude, pose.altitude};
        input.covariance = pose.enuPositionCovariance;
        input.orientation = pose.orientation.value;
        checkPoseLine(input);
        record.recordedGlobalPose.set(pose);
    }

    // Stores one reading in the field for its type. An unknown type is ignored without an error,
    // so the line still counts as data. The scalar types take the first element of values.
    void readSensor(const json &sensor, odometry::InputSample &record) {
        const std::string type = sensor.at("type").get<std::string>();
        if (type == "gyroscope" || type == "accelerometer" || type == "magnetometer") {
            const Vector3d v = vectorFromArray(arrayOf(sensor.at("values")));
            if (type == "gyroscope") record.gyroscope.set(v);
            else if (type == "accelerometer") record.accelerometer.set(v);
            else record.magnetometer.set(v);
        } else if (type == "altitude") {
            record.altitude.set(static_cast<float>(number(arrayOf(sensor.at("values")).at(0))));
        } else if (type == "heading") {
            record.heading.set(static_cast<float>(number(arrayOf(sensor.at("values")).at(0))));
        } else if (type == "speed") {
            odometry::SpeedReading speed;
            speed.speed = static_cast<float>(number(arrayOf(sensor.at("values")).at(0)));
            // A variance of -1 stands for a line that gives none.
            speed.variance = has(sensor, "variance") ? static_cast<float>(number(sensor.at("variance"))) : -1.0f;
            record.speed.set(speed);
        }
    }

    // Builds the list of frames of one time step, indexed by camera. An element that throws
    // discards the whole line, including frames already read, because reportBadLine() clears the
    // record.
    void readFrames(const json &line, odometry::InputSample &record) {
        if (line.contains("shouldSkip") && line.at("shouldSkip").get<bool>()) record.shouldSkip = true;
        // Set even if the array turns out empty, so the record is still marked as one with frames.
        record.frames.set({});
        const double lineTime = record.time;
        if (!line.contains("number")) throw LineFormatError("`frames` line does not contain field `number`.");
        record.frameNumber = int32Value(line.at("number"));
        // -1 marks a record without a frame, and video frames are counted from 0.
        if (record.frameNumber < 0) {
            throw LineFormatError(util::formatString("`frames` line has a negative `number` %d.", record.frameNumber));
        }

        std::vector<odometry::InputFrame> &frames = record.frames.value;
        for (const json &element : arrayOf(line.at("frames"))) {
            odometry::InputFrame frame;
            frame.time = lineTime;
            if (hasValue(element, "time")) frame.time = number(element.at("time"));
            if (hasValue(element, "cameraParameters")) {
                const json &c = element.at("cameraParameters");
                if (hasValue(c, "focalLengthX")) frame.focalLengthX = number(c.at("focalLengthX"));
                if (hasValue(c, "focalLengthY")) frame.focalLengthY = number(c.at("focalLengthY"));
                if (hasValue(c, "principalPointX")) frame.principalPointX = number(c.at("principalPointX"));
                if (hasValue(c, "principalPointY")) frame.principalPointY = number(c.at("principalPointY"));
                // If either focal length is not above zero, the shared value replaces both: 600
                // and 0 with a focalLength of 610 give 610 and 610. Written with a negation so
                // that NaN would count as missing too.
                if ((!(frame.focalLengthX > 0) || !(frame.focalLengthY > 0)) && hasValue(c, "focalLength")) {
                    frame.focalLengthX = frame.focalLengthY = number(c.at("focalLength"));
                }
            }
            const std::int32_t camera = int32Value(element.at("cameraInd"));
            // Checked before the index is used for padding below, which keeps the list at five
            // entries or fewer.
            if (camera < 0 || camera >= MAX_CAMERAS) {
                throw LineFormatError(
                    util::formatString("camera index %d is outside 0 to %d", camera, MAX_CAMERAS - 1));
            }
            if (has(element, "features")) {
                const json &features = arrayOf(element.at("features"));
                frame.features.reserve(features.size());
                for (const json &item : features) {
                    odometry::InputFeature feature;
                    feature.id = int32Value(item.at("id"));
                    const json &point = arrayOf(item.at("point"));
                    feature.x = static_cast<float>(number(point.at(0)));
                    feature.y = static_cast<float>(number(point.at(1)));
                    frame.features.push_back(feature);
                }
            }
            if (has(element, "colorFormat")) {
                frame.colorFormat =
                    static_cast<std::int32_t>(recorderColorFormat(element.at("colorFormat").get<std::string>()));
            }
            if (has(element, "missingBitmap")) frame.missingBitmap = element.at("missingBitmap").get<bool>();
            // A missing hasDepth does not rule depth out; an explicit false makes the depth scale
            // be ignored.
            const bool depthAllowed = !has(element, "hasDepth") || element.at("hasDepth").get<bool>();
            if (depthAllowed && has(element, "depthScale")) {
                const double scale = number(element.at("depthScale"));
                // A zero or negative scale leaves the frame without depth and does not spoil the
                // line.
                if (scale > 0) {
                    frame.depthScale = scale;
                    frame.hasDepth = true;
                    if (has(element, "aligned")) frame.depthUnaligned = !element.at("aligned").get<bool>();
                }
            }
            if (has(element, "width")) frame.width = imageSide(element, "width");
            if (has(element, "height")) frame.height = imageSide(element, "height");
            // Has to follow the two lines above, because a missing depth size falls back to the
            // size of the color image.
            frame.depthWidth = has(element, "depthWidth") ? imageSide(element, "depthWidth") : frame.width;
            frame.depthHeight = has(element, "depthHeight") ? imageSide(element, "depthHeight") : frame.height;
            if (has(element, "exposureTimeSeconds")) {
                frame.exposureTimeSeconds.set(static_cast<float>(number(element.at("exposureTimeSeconds"))));
            }
            if (has(element, "gain")) frame.gain.set(static_cast<float>(number(element.at("gain"))));
            if (has(element, "descriptorPath")) frame.descriptorPath = element.at("descriptorPath").get<std::string>();

            const std::size_t index = static_cast<std::size_t>(camera);
            // Pads up to the camera's place, so that the position in the list equals the camera
            // index whatever the order of the elements. A line with camera 2 alone gives three
            // entries, with 0 and 1 marked absent.
            while (frames.size() <= index) {
                odometry::InputFrame filler;
                filler.time = lineTime;
                filler.absent = true;
                frames.push_back(filler);
            }
            // Overwrites a filler, or an earlier element with the same camera index; the last one
            // wins.
            frames[index] = std::move(frame);
        }
    }

    // Loads the binary point file named by a lidar line and decodes it by sensor model. If the
    // file is refused, missing or unreadable, a warning is given where due and the record keeps
    // just its time, without counting as a skipped line.
    void readLidar(const json &lidar, odometry::InputSample &record) {
        const std::string modelName = lidar.at("model").get<std::string>();
        const std::string dataFile = lidar.at("dataFile").get<std::string>();
        // The name comes from the recording, so it is checked before it is joined to the folder
        // and opened.
        if (!isSafeRecordingRelativePath(dataFile)) {
            if (!lidarPathWarned_) {
                util::warnf("Lidar data file path `%s` is not inside the recording folder, ignored.",
                    dataFile.c_str());
                lidarPathWarned_ = true;
            }
            return;
        }
        const std::string path = util::joinPath(folder_, dataFile);
        const bool exists = recordingFileExists(path, "Lidar data file");
        std::ifstream file;
        if (exists) file.open(path, std::ios::binary);
        if (!file.is_open()) {
            // Warned once per reader, since a recording copied without its lidar folder would
            // repeat this for each scan.
            if (!lidarWarned_) {
                util::warnf("Lidar data file(s) not found: %s", path.c_str());
                lidarWarned_ = true;
            }
            return;
        }

        odometry::LidarScan scan;
        scan.startTime = record.time;
        // Starts low because add() raises it to the latest point time.
        scan.endTime = 0;
        scan.model = util::parseLidarModel(modelName);

        file.seekg(0, std::ios::end);
        const std::streamoff end = file.tellg();
        file.seekg(0, std::ios::beg);
        // The sign is tested first, as tellg() gives -1 on failure.
        if (end < 0 || static_cast<std::uint64_t>(end) > MAX_LIDAR_FILE_BYTES) {
            util::warnf("Lidar data file `%s` is unreadable or too large, line %zu skipped.", path.c_str(),
                lineNumber_);
            return;
        }
        // Bytes per record, indexed by the model number. The numbering must agree with the cases
        // of the switch below, so a new model needs both an entry here and a case there.
        static constexpr std::size_t recordSizes[] = {19, 48, 48, 32, 23};
        const std::size_t recordSize = recordSizes[scan.model];
        // Only whole records count; a trailing partial record is ignored.
        const std::size_t count = static_cast<std::size_t>(end) / recordSize;
        std::vector<unsigned char> data(count * recordSize);
        // An empty file skips the read and goes on to store a scan without points.
        if (!data.empty() && !file.read(reinterpret_cast<char *>(data.data()), static_cast<std::streamsize>(data.size()))) {
            util::warnf("Could not read lidar data file `%s`, line %zu skipped.", path.c_str(), lineNumber_);
            return;
        }

        double minimumTime = std::numeric_limits<double>::infinity();
        // Points go in through this helper so that the end time and the minimum time stay in step
        // with the list.
        auto add = [&](const odometry::LidarPoint &point) {
            scan.points.push_back(point);
            scan.endTime = std::max(scan.endTime, point.time);
            minimumTime = std::min(minimumTime, point.time);
        };
        scan.points.reserve(count);
        int expectedRing = 0;
        double previousTime = record.time;
        bool badRingWarned = false;
        for (std::size_t i = 0; i < count; ++i) {
            const unsigned char *r = data.data() + i * recordSize;
            odometry::LidarPoint point;
            point.x = f32LE(r);
            point.y = f32LE(r + 4);
            point.z = f32LE(r + 8);
            switch (scan.model) {
            case 0: // Livox MID-70
                // The field is an offset in nanoseconds from the line's time: 1500000 gives 1.5 ms
                // later.
                point.time = record.time + u32LE(r + 12) / 1e9;
                point.reflectivity = static_cast<float>(r[16]);
                add(point);
                break;
            case 1: // Ouster OS0-64
                // A point exactly at the origin is dropped; break leaves the switch, and the loop
                // goes on with the next record.
                if (point.x == 0.0f && point.y == 0.0f && point.z == 0.0f) break;
                point.intensity = f32LE(r + 16);
                point.time = record.time + u32LE(r + 20) / 1e9;
                point.reflectivity = static_cast<float>(u16LE(r + 24));
                add(point);
                break;
            case 2: { // Hesai PandarXT-32, ring-ordered
                point.intensity = f32LE(r + 16);
                point.time = f64LE(r + 24);
                const int ring = u16LE(r + 32);
                if (ring >= HESAI_RINGS) {
                    // Would never be reached by the ring counter.
                    if (!badRingWarned) {
                        util::warnf("Lidar data file `%s` has a ring number %d above 31, point skipped.",
                            path.c_str(), ring);
                        badRingWarned = true;
                    }
                    break;
                }
                // Fills the rings missing before this one with invalid points, so that a point's
                // index modulo 32 equals its ring. If ring 8 follows ring 5, placeholders for 6
                // and 7 go in first. A repeated ring 5 costs 31 placeholders and lands in the next
                // group. The loop ends because ring was checked to be below 32.
                while (expectedRing != ring) {
                    odometry::LidarPoint placeholder;
                    // Takes the time of the last real point, or the line's time if there has been
                    // none.
                    placeholder.time = previousTime;
                    placeholder.valid = false;
                    add(placeholder);
                    expectedRing = (expectedRing + 1) % HESAI_RINGS;
                }
                add(point);
                expectedRing = (expectedRing + 1) % HESAI_RINGS;
                previousTime = point.time;
                break;
            }
            case 3: // RoboSense M1
                point.intensity = f32LE(r + 16);
                // Points with zero intensity are dropped, so the first stored point, which sets
                // the time shift below, is one with a signal.
                if (point.intensity == 0.0f) break;
                point.time = f64LE(r + 24);
                add(point);
                break;
            case 4: // RoboSense M1 XYZIRT
                point.intensity = static_cast<float>(r[12]);
                if (r[12] == 0) break;
                point.time = f64LE(r + 15);
                add(point);
                break;
            default: KELVARO_FAIL(9122);
            }
        }
        if (scan.model == 3 && !scan.points.empty()) {
            // Point times move onto the data clock, the first point at the line time.
            const double shift = record.time - scan.points.front().time;
            for (odometry::LidarPoint &point : scan.points) point.time += shift;
            scan.endTime += shift;
        }
        if (scan.model == 4 && !scan.points.empty()) {
            // This model's times are kept as the file gives them, so the scan starts at its
            // earliest point, not at the line's time.
            scan.startTime = minimumTime;
            const double offset = parameters_.odometry.recordedFrameTimeOffset;
            // Start, end and points move together, so the points stay inside the scan's interval.
            if (offset != 0.0) {
                scan.startTime += offset;
                scan.endTime += offset;
                for (odometry::LidarPoint &point : scan.points) point.time += offset;
            }
        }
        record.lidar.set(std::move(scan));
    }

    // Reads a geographic pose of kind 0. A full covariance matrix takes precedence over the
    // accuracy values, which are then not looked at.
    void readGnss(const json &m, odometry::InputSample &record) {
        InputGlobalPose pose = odometry::defaultRecordedInputGlobalPose();
        if (has(m, "enuPositionCovariance")) {
            pose.covariance = matrixFromRows(m.at("enuPositionCovariance"));
        } else {
            // The vertical accuracy falls back to the horizontal one, and that to 1. An accuracy
            // of 3 alone therefore means 3 in height too.
            const double a = has(m, "accuracy") ? number(m.at("accuracy")) : 1.0;
            const double v = has(m, "verticalAccuracy") ? number(m.at("verticalAccuracy")) : a;
            // Accuracies are standard deviations: squared, a negative one
            // would pass for a valid covariance.
            if (a < 0) throw LineFormatError(util::formatString("GNSS: accuracy %g is negative", a));
            if (v < 0) throw LineFormatError(util::formatString("GNSS: verticalAccuracy %g is negative", v));
            pose.covariance = buildCovarianceMatrix(a, v);
        }
        pose.time = record.time;
        pose.coordinates.latitude = number(m.at("latitude"));
        pose.coordinates.longitude = number(m.at("longitude"));
        pose.coordinates.altitude = number(m.at("altitude"));
        // An all-zero quaternion with a variance of -1 stands for a pose without orientation.
        pose.orientation = has(m, "enuOrientation") ? quaternionFromObject(m.at("enuOrientation")) : Quaternion{0, 0, 0, 0};
        pose.orientationVariance = has(m, "enuOrientationVariance") ? number(m.at("enuOrientationVariance")) : -1.0;
        pose.kind = 0;
        checkPoseLine(pose);
        record.globalPoseInput.set(pose);
    }

    // Reads a geographic pose whose name selects its kind. Other names are ignored without a
    // warning, and their remaining fields are not checked.
    void readWgsPose(const json &p, odometry::InputSample &record) {
        const std::string name = p.at("name").get<std::string>();
        std::int32_t kind;
        if (name == "gps") kind = 0;
        else if (name == "external" || name == "externalPose") kind = 1;
        else if (name == "groundTruth") kind = 2;
        else return;
        InputGlobalPose pose = odometry::defaultRecordedInputGlobalPose();
        pose.time = record.time;
        pose.coordinates.latitude = number(p.at("latitude"));
        pose.coordinates.longitude = number(p.at("longitude"));
        pose.coordinates.altitude = number(p.at("altitude"));
        pose.covariance = has(p, "enuPositionCovariance") ? matrixFromRows(p.at("enuPositionCovariance"))
                                                          : odometry::identityMatrix3Rows();
        pose.orientation = has(p, "enuOrientation") ? quaternionFromObject(p.at("enuOrientation")) : Quaternion{0, 0, 0, 0};
        pose.orientationVariance = has(p, "enuOrientationVariance") ? number(p.at("enuOrientationVariance")) : -1.0;
        pose.kind = kind;
        checkPoseLine(pose);
        record.globalPoseInput.set(pose);
    }

    // Stores an external pose if its name matches the configured source; poses of other sources
    // are dropped silently.
    void readNamedPose(const std::string &name, const json &m, odometry::InputSample &record) {
        // Once a VPS pose is in use, it is the source of record.externalPose, and poses under this
        // name no longer compete with it.
        if (name == "externalPose" && vpsPoseSeen_) return;
        if (name != parameters_.odometry.externalPoseSourceName) return;
        // Reached for lines with the externalPose key; a pose line with a latitude has already
        // gone to readWgsPose().
        if (has(m, "latitude")) {
            readGnss(m, record);
            return;
        }
        odometry::ExternalPoseReading reading;
        reading.orientationVariance = has(m, "orientationVariance") ? number(m.at("orientationVariance")) : 1.0;
        reading.positionCovariance = has(m, "positionCovariance") ? matrixFromRows(m.at("positionCovariance"))
                                                                  : odometry::identityMatrix3Rows();
        if (readPose(m, "externalPose", record.time, reading.pose)) record.externalPose.set(reading);
    }

    // Returns whether the pose can be used. A position without a usable x drops just the pose, but
    // one with x and no y or z throws and spoils the line. A pose without orientation is accepted
    // and keeps the all-zero quaternion.
    static bool readPose(const json &m, const char *name, double time, Pose &pose) {
        pose = Pose();
        pose.time = time;
        pose.orientation = {0, 0, 0, 0};
        if (!has(m, "position")) return false;
        const json &position = m.at("position");
        if (!hasValue(position, "x")) {
            util::warnf("Invalid position in `%s` pose.", name);
            return false;
        }
        pose.position = vectorFromObject(position);
        if (!has(m, "orientation")) return true;
        const json &orientation = m.at("orientation");
        if (!hasValue(orientation, "x")) {
            util::warnf("Invalid orientation in `%s` pose.", name);
            return false;
        }
        pose.orientation = quaternionFromObject(orientation);
        return true;
    }

    // Pairs ray i with target i; setTarget writes the part that differs between the two match
    // types. Surplus entries are ignored: 5 rays and 4 targets give 4 matches.
    template <typename Match, typename SetTarget>
    static std::vector<Match> readMatches(const json &v, const json &rays, const json &targets, SetTarget setTarget) {
        std::vector<Match> matches;
        const std::size_t count = std::min(rays.size(), targets.size());
        matches.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            Match match;
            match.cameraRay = vectorFromArray(arrayOf(rays[i]));
            setTarget(match, arrayOf(targets[i]));
            // Stays -1 when the line has no variances.
            match.variance = -1;
            matches.push_back(match);
        }
        if (has(v, "variances")) {
            const json &variances = arrayOf(v.at("variances"));
            // A list of variances shorter than the matches throws and spoils the line; a longer
            // one is accepted.
            for (std::size_t i = 0; i < count; ++i) matches[i].variance = number(variances.at(i));
        }
        return matches;
    }

    // Reads matches of camera rays to 3D points or to geographic coordinates, and optionally a
    // pose. The rays array is required even if just the pose is of interest.
    void readVps(const json &v, odometry::InputSample &record) {
        record.vpsCameraIndex =
            has(v, "cameraInd") ? int32Value(v.at("cameraInd")) : parameters_.odometry.vpsDefaultCameraIndex;
        const json &rays = arrayOf(v.at("rays"));
        if (has(v, "points") && has(v, "latLonAlt")) {
            util::warn("vps entry may not simulatenously contain \"points\" and \"latLonAlt\", this entry is skipped");
        } else if (has(v, "points")) {
            record.vpsPoints.set(readMatches<CameraRayTo3DMatch>(v, rays, arrayOf(v.at("points")),
                [](CameraRayTo3DMatch &match, const json &t) { match.point = vectorFromArray(t); }));
        } else if (has(v, "latLonAlt")) {
            record.vpsWgs.set(readMatches<CameraRayToWgsMatch>(v, rays, arrayOf(v.at("latLonAlt")),
                [](CameraRayToWgsMatch &match, const json &t) {
                    match.coordinates.latitude = number(t.at(0));
                    match.coordinates.longitude = number(t.at(1));
                    match.coordinates.altitude = number(t.at(2));
                }));
        }
        if (has(v, "pose") && parameters_.odometry.useVps && parameters_.odometry.vpsPoseAsGlobalPose) {
            // From here on readNamedPose() ignores poses named externalPose.
            vpsPoseSeen_ = true;
            const json &p = v.at("pose");
            odometry::ExternalPoseReading reading;
            if (readPose(p, "pose", record.time, reading.pose)) {
                reading.orientationVariance = has(p, "orientationVariance") ? number(p.at("orientationVariance")) : 1.0;
                reading.positionCovariance = has(p, "positionCovariance") ? matrixFromRows(p.at("positionCovariance"))
                                                                          : odometry::identityMatrix3Rows();
                record.externalPose.set(reading);
            }
        }
    }

    const std::string folder_;
    const std::string dataPath_;
    std::string videoPath0_;
    // Held by reference, so the caller's parameters must outlive this reader.
    const odometry::Parameters &parameters_;
    const bool readRecordedGlobalPose_;
    // Not null after construction: a private tally stands in when the caller gives none, so the
    // counting code needs no checks.
    std::shared_ptr<ReplayTally> tally_;
    std::ifstream stream_;
    // Kept as a member because the raw text is needed after parsing, for warnings and for lines
    // passed on as they are.
    std::string line_;
    // Number of the line last read, starting at 1; 0 before the first read.
    std::size_t lineNumber_ = 0;
    int cameraCount_ = 0;
    bool lidarWarned_ = false;
    bool lidarPathWarned_ = false;
    bool vpsPoseSeen_ = false;
};

} // namespace

// Accepts a path made of names below the recording folder. It refuses an empty path, a leading
// slash or backslash, a drive letter and a parent step anywhere in the path.
bool isSafeRecordingRelativePath(const std::string &path) {
    if (path.empty()) return false;
    // C file functions stop at a NUL, so they would open a different name than the one checked
    // here.
    if (path.find('\0') != std::string::npos) return false;
    if (path[0] == '/' || path[0] == '\\') return false;
    // Drive letters ("C:...") are absolute on some platforms.
    if (path.size() >= 2 && path[1] == ':') return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        // Both kinds of slash separate parts whatever the platform. In "a/../b" the middle part is
        // refused, while "a..b/c" passes because a part must be exactly two dots.
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string::npos) end = path.size();
        if (path.compare(start, end - start, "..") == 0 && end - start == 2) return false;
        // After the last part this is size() + 1, which ends the loop. With a trailing slash,
        // start equals size() once and an empty part is compared, which is allowed.
        start = end + 1;
    }
    return true;
}

// Throws if data.jsonl is missing or cannot be opened. The parameters are kept by reference and
// must outlive the returned reader; the tally may be null.
std::shared_ptr<odometry::InputI> createInputJSONL(const std::string &folder,
    const odometry::Parameters &parameters, bool readRecordedGlobalPose, std::shared_ptr<ReplayTally> tally) {
    return std::make_shared<InputJSONLImpl>(folder, parameters, readRecordedGlobalPose, std::move(tally));
}

} // namespace replay
} // namespace kelvaro
