// The calibration's data.jsonl reader and its two path helpers.

#include "kelvaro/calibration/jsonl_reader.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "camcalib/io/dataset_io.hpp"
#include "camcalib/io/json_fields.hpp"
#include "camcalib/utils/assert.hpp"
#include "util/file_util.hpp"

namespace kelvaro {
namespace calibration {
namespace {

using json = nlohmann::json;
using camcalib::JsonFieldError;
using camcalib::fieldPath;

// A member that is present and not null (null counts as absent).
const json *given(const json &value, const std::string &path, const char *key) {
    const json *found = camcalib::optionalField(value, path, key);
    return found && !found->is_null() ? found : nullptr;
}

// A 32-bit integer: booleans give 0 or 1, floating-point values are
// truncated toward zero. A number outside the range is refused instead of
// wrapping (or worse, converting with undefined behaviour).
std::int32_t readInt32(const json &value, const std::string &path) {
    // A double holds both limits exactly, so the range test below compares without rounding.
    constexpr double LOW = std::numeric_limits<std::int32_t>::min();
    constexpr double HIGH = std::numeric_limits<std::int32_t>::max();
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    // Truncation comes before the range test, so 2147483647.9 becomes 2147483647 and is accepted,
    // while 2147483648 is refused.
    const double v = std::trunc(camcalib::numberValue(value, path));
    // Written as a negated "inside" test so that NaN is refused too: both comparisons are false
    // for it.
    if (!(v >= LOW && v <= HIGH)) throw JsonFieldError(path, value.dump() + " is not a 32-bit integer");
    if (value.is_number_integer()) return static_cast<std::int32_t>(value.get<std::int64_t>());
    return static_cast<std::int32_t>(v);
}

double readNumber(const json &object, const std::string &path, const char *key) {
    return camcalib::numberValue(camcalib::requiredField(object, path, key), fieldPath(path, key));
}

// An empty line counts as blank, and so does the lone carriage return that getline leaves of an
// empty line with CRLF ending.
bool blank(const std::string &line) {
    return line.find_first_not_of(" \t\r\n") == std::string::npos;
}

// Builds one camera's parameters from its element of "frames". The frame number alone comes from
// the enclosing line, so all cameras of a line share it. Apart from the required "cameraInd", a
// field that is absent or null keeps the default of FrameParameters.
JsonlReader::FrameParameters frameOf(const json &line, const json &element, const std::string &path, double time) {
    JsonlReader::FrameParameters frame;
    frame.time = time;
    if (const json *camera = given(element, path, "cameraParameters")) {
        const std::string cameraPath = fieldPath(path, "cameraParameters");
        // Leaves `target` untouched when the key is absent or null, which is how the defaults
        // survive.
        const auto read = [&](const char *key, double &target) {
            if (const json *v = given(*camera, cameraPath, key)) target = camcalib::numberValue(*v, fieldPath(cameraPath, key));
        };
        read("focalLengthX", frame.focalLengthX);
        read("focalLengthY", frame.focalLengthY);
        read("principalPointX", frame.principalPointX);
        read("principalPointY", frame.principalPointY);
        // "focalLength" is a fallback for both axes: it is used as soon as one axis is not
        // positive (or is NaN), and then replaces the other as well. For example, X = 500, Y = 0
        // and focalLength = 480 give 480 for both.
        if (!(frame.focalLengthX > 0 && frame.focalLengthY > 0)) {
            if (const json *v = given(*camera, cameraPath, "focalLength")) {
                frame.focalLengthX = frame.focalLengthY = camcalib::numberValue(*v, fieldPath(cameraPath, "focalLength"));
            }
        }
    }
    frame.cameraInd = readInt32(camcalib::requiredField(element, path, "cameraInd"), fieldPath(path, "cameraInd"));
    if (const json *v = given(line, "", "number")) frame.number = readInt32(*v, "number");
    // The flag is inverted here: missingBitmap true means hasBitmap false.
    if (const json *v = given(element, path, "missingBitmap")) {
        frame.hasBitmap = !camcalib::booleanValue(*v, fieldPath(path, "missingBitmap"));
    }
    return frame;
}

// Gathers the entries by camera index and hands them over in one call, as a list in which position
// equals cameraInd. The caller must have checked that "frames" exists and that onFrames is set,
// since `at` and an empty std::function would throw.
void readFrames(const json &line, double time, const JsonlReader &reader) {
    const json &frames = line.at("frames");
    std::map<std::int32_t, JsonlReader::FrameParameters> byCamera;
    const auto add = [&](const json &element, const std::string &path) {
        const JsonlReader::FrameParameters frame = frameOf(line, element, path, time);
        byCamera.emplace(frame.cameraInd, frame); // the first entry of an index wins
    };
    // An array and an object are both containers of entries, the object's keys serving just for
    // error paths. Null gives no entries, and any other value is passed on as a single entry.
    if (frames.is_array()) {
        for (std::size_t i = 0; i < frames.size(); ++i) add(frames[i], fieldPath("frames", i));
    } else if (frames.is_object()) {
        for (auto it = frames.begin(); it != frames.end(); ++it) add(it.value(), fieldPath("frames", it.key().c_str()));
    } else if (!frames.is_null()) {
        add(frames, "frames");
    }
    // A line with no entries makes no onFrames call, but readLine still goes on to its poses.
    if (byCamera.empty()) return;
    std::vector<JsonlReader::FrameParameters> list;
    list.reserve(byCamera.size());
    // Finding each of 0 to size - 1 among size distinct indices proves that there are no gaps and
    // no negative or larger ones. With indices {0, 2} the size is 2, so the search for 1 fails and
    // throws.
    for (std::int32_t c = 0; c < static_cast<std::int32_t>(byCamera.size()); ++c) {
        const auto found = byCamera.find(c);
        if (found == byCamera.end()) {
            throw JsonFieldError("frames", "has no entry for camera " + std::to_string(c)
                + " (camera indices must run from 0 without gaps)");
        }
        list.push_back(found->second);
    }
    reader.onFrames(std::move(list));
}

// One line can give two onPose calls, "groundTruth" first and then "pose". The caller must have
// checked that onPose is set.
void readPoses(const json &line, double time, const JsonlReader &reader, const std::string &poseName) {
    for (const char *key : {"groundTruth", "pose"}) {
        const auto found = line.find(key);
        if (found == line.end() || !found->is_object()) continue;
        const json &record = *found;
        // A record without both parts is passed over silently; once both are there, their
        // components are read as required fields.
        if (!record.contains("position") || !record.contains("orientation")) continue;
        // The name filter concerns "pose" alone: ground truth is reported whatever `poseName`
        // says, and an empty `poseName` lets poses of any name through.
        if (std::string(key) == "pose" && !poseName.empty()) {
            const auto name = record.find("name");
            if (name == record.end() || !name->is_string() || name->get<std::string>() != poseName) continue;
        }
        const std::string positionPath = fieldPath(key, "position");
        const std::string orientationPath = fieldPath(key, "orientation");
        const json &position = record.at("position");
        const json &orientation = record.at("orientation");
        JsonlReader::Pose pose;
        pose.time = time;
        pose.orientationW = readNumber(orientation, orientationPath, "w");
        pose.orientationX = readNumber(orientation, orientationPath, "x");
        pose.orientationY = readNumber(orientation, orientationPath, "y");
        pose.orientationZ = readNumber(orientation, orientationPath, "z");
        pose.positionX = readNumber(position, positionPath, "x");
        pose.positionY = readNumber(position, positionPath, "y");
        pose.positionZ = readNumber(position, positionPath, "z");
        reader.onPose(pose);
    }
}

// One parsed line with "time".
void readLine(const json &line, const JsonlReader &reader, const std::string &poseName) {
    const double time = readNumber(line, "", "time");
    const auto sensor = line.find("sensor");
    // A line with a typed sensor never reaches the "frames" branch, even when the type is neither
    // of the two handled below.
    if (sensor != line.end() && sensor->is_object() && sensor->contains("type")) {
        const std::string type = camcalib::stringValue(sensor->at("type"), "sensor.type");
        const bool gyroscope = type == "gyroscope";
        if (gyroscope || type == "accelerometer") {
            // The values are converted before the callback is tested, so this happens whether or
            // not a handler is set.
            const json &values =
                camcalib::arrayValue(camcalib::requiredField(*sensor, "sensor", "values"), "sensor.values", 3, true);
            double v[3];
            for (std::size_t k = 0; k < 3; ++k) v[k] = camcalib::numberValue(values[k], fieldPath("sensor.values", k));
            const auto &callback = gyroscope ? reader.onGyroscope : reader.onAccelerometer;
            if (callback) callback(time, v[0], v[1], v[2]);
        }
    } else if (line.contains("frames")) {
        // Without a frames handler the whole line is passed over, poses too.
        if (!reader.onFrames) return;
        readFrames(line, time, reader);
    }
    // Poses are reported after the sensor or frames callback of the same line, and also for lines
    // that have neither.
    if (reader.onPose) readPoses(line, time, reader, poseName);
}

} // namespace

// Runs the handlers synchronously, in file order. What they received before an exception is not
// taken back.
void JsonlReader::read(const std::string &path, const std::string &poseName) const {
    if (!camcalib::inputFileExists(path, "Data file")) camcalib::throwCalibrationError("data.jsonl file not found");
    std::ifstream file(path);
    // A file that exists can still fail to open, for example for lack of permission.
    if (!file.is_open()) camcalib::throwCalibrationError("data.jsonl file not found");
    std::string text;
    std::size_t lineNumber = 0;
    while (std::getline(file, text)) {
        ++lineNumber;
        if (checkInterrupt && lineNumber % 4096 == 0) checkInterrupt();
        // Blank lines carry nothing; the replay skips them too.
        if (blank(text)) continue;
        json line;
        std::string notJson;
        try {
            line = json::parse(text, nullptr, true, false);
        } catch (const json::parse_error &e) {
            notJson = "at character " + std::to_string(e.byte);
        } catch (const json::out_of_range &) {
            // A number beyond a double (1e400): no JSON value this reader can hold.
            notJson = "a number out of range";
        }
        if (!notJson.empty()) {
            // getline has already consumed the newline, so end of file here means that nothing
            // follows the faulty line. It is then skipped even if it ended in a newline, but a
            // further blank line after it turns it into an error.
            if (file.peek() == std::char_traits<char>::eof()) {
                // A recorder stopped mid-write leaves its last line cut.
                std::fprintf(stderr, "Kelvaro WARN: %s line %zu, the last, is cut or not JSON; skipped\n", path.c_str(),
                    lineNumber);
                break;
            }
            camcalib::throwCalibrationMessage(path + " line " + std::to_string(lineNumber) + " is not JSON (" + notJson + ")");
        }
        // Valid JSON that is no object or has no "time" is ignored without a message.
        if (!line.is_object() || !line.contains("time")) continue;
        // Errors are given their line number here because the functions below know only field
        // paths. A handler's std::runtime_error is rethrown as that plain type, so a derived type
        // is lost; exceptions outside that family pass unchanged.
        try {
            readLine(line, *this, poseName);
        } catch (const JsonFieldError &e) {
            camcalib::throwFieldError(path, lineNumber, e);
        } catch (const std::runtime_error &e) {
            // A handler refused a value of this line (already reported): say which line.
            throw std::runtime_error(std::string(e.what()) + " (data.jsonl line " + std::to_string(lineNumber) + ")");
        }
    }
}

// An empty folder is refused because the added slash would turn the name into a path at the file
// system root.
std::string joinPath(const std::string &folder, const std::string &name) {
    if (folder.empty()) camcalib::throwCalibrationError("Cannot join string to empty path.");
    return util::stripTrailingSlash(folder) + "/" + name;
}

// Judges by the ending alone and does not open the file. The comparison is case-sensitive, so
// "clip.mp4" matches and "clip.MP4" does not.
bool isVideoFile(const std::string &path) {
    for (const char *extension : {".ts", ".mov", ".avi", ".mp4", ".mkv"}) {
        const std::string suffix = extension;
        // The size test must come first: for a path shorter than the suffix the unsigned
        // subtraction would wrap around.
        if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace calibration
} // namespace kelvaro
