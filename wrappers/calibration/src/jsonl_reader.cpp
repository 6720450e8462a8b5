// The calibration's data.jsonl reader and its two path helpers.

#include "kelvaro/calibration/jsonl_reader.hpp"

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "camcalib/utils/assert.hpp"
#include "util/file_util.hpp"

namespace kelvaro {
namespace calibration {
namespace {

using json = nlohmann::json;

// The member `key` of `value`, or null when it is absent. Null values have
// no members; any other non-object fails with the JSON library's type error.
const json *member(const json &value, const char *key) {
    if (value.is_null()) return nullptr;
    if (!value.is_object()) (void)value.at(key); // throws the library's type error
    const auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

// A present, non-null member.
const json *given(const json &value, const char *key) {
    const json *found = member(value, key);
    return found && !found->is_null() ? found : nullptr;
}

// A 32-bit integer: booleans give 0 or 1, floating-point values are
// truncated toward zero. A number outside the range is refused instead of
// wrapping (or worse, converting with undefined behaviour).
std::int32_t readInt32(const json &value, const char *key) {
    constexpr double LOW = std::numeric_limits<std::int32_t>::min();
    constexpr double HIGH = std::numeric_limits<std::int32_t>::max();
    if (value.is_number_float()) {
        const double v = std::trunc(value.get<double>());
        if (!(v >= LOW && v <= HIGH)) {
            camcalib::throwCalibrationError("data.jsonl: \"%s\" %g is not a 32-bit integer", key, value.get<double>());
        }
        return static_cast<std::int32_t>(v);
    }
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(HIGH)) {
        camcalib::throwCalibrationError("data.jsonl: \"%s\" %s is not a 32-bit integer", key, value.dump().c_str());
    }
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        const std::int64_t v = value.get<std::int64_t>();
        if (v < static_cast<std::int64_t>(LOW) || v > static_cast<std::int64_t>(HIGH)) {
            camcalib::throwCalibrationError("data.jsonl: \"%s\" %s is not a 32-bit integer", key, value.dump().c_str());
        }
    }
    return value.get<std::int32_t>(); // booleans, integers; other types throw the library's type error
}

bool blank(const std::string &line) {
    return line.find_first_not_of(" \t\r\n") == std::string::npos;
}

JsonlReader::FrameParameters frameOf(const json &line, const json &element, double time) {
    JsonlReader::FrameParameters frame;
    frame.time = time;
    if (const json *camera = given(element, "cameraParameters")) {
        if (const json *v = given(*camera, "focalLengthX")) frame.focalLengthX = v->get<double>();
        if (const json *v = given(*camera, "focalLengthY")) frame.focalLengthY = v->get<double>();
        if (const json *v = given(*camera, "principalPointX")) frame.principalPointX = v->get<double>();
        if (const json *v = given(*camera, "principalPointY")) frame.principalPointY = v->get<double>();
        if (!(frame.focalLengthX > 0 && frame.focalLengthY > 0)) {
            if (const json *v = given(*camera, "focalLength")) frame.focalLengthX = frame.focalLengthY = v->get<double>();
        }
    }
    // A missing index reads as null and fails with the library's type error.
    const json *index = member(element, "cameraInd");
    frame.cameraInd = readInt32(index ? *index : json(), "cameraInd");
    if (const json *v = given(line, "number")) frame.number = readInt32(*v, "number");
    if (const json *v = given(element, "missingBitmap")) frame.hasBitmap = !v->get<bool>();
    return frame;
}

void readFrames(const json &line, const JsonlReader &reader) {
    const double time = line.at("time").get<double>();
    const json frames = line.at("frames");
    std::map<std::int32_t, JsonlReader::FrameParameters> byCamera;
    const auto add = [&](const json &element) {
        const JsonlReader::FrameParameters frame = frameOf(line, element, time);
        byCamera.emplace(frame.cameraInd, frame); // the first entry of an index wins
    };
    if (frames.is_array() || frames.is_object()) {
        for (const json &element : frames) add(element);
    } else if (!frames.is_null()) {
        add(frames);
    }
    if (byCamera.empty()) return;
    std::vector<JsonlReader::FrameParameters> list;
    list.reserve(byCamera.size());
    for (std::int32_t c = 0; c < static_cast<std::int32_t>(byCamera.size()); ++c) {
        const auto found = byCamera.find(c);
        if (found == byCamera.end()) {
            throw std::out_of_range("data.jsonl: a frames line at time " + std::to_string(time)
                + " has no entry for camera " + std::to_string(c));
        }
        list.push_back(found->second);
    }
    reader.onFrames(std::move(list));
}

void readPoses(const json &line, const JsonlReader &reader, const std::string &poseName) {
    for (const char *key : {"groundTruth", "pose"}) {
        const auto found = line.find(key);
        if (found == line.end() || !found->is_object()) continue;
        const json &record = *found;
        if (!record.contains("position") || !record.contains("orientation")) continue;
        if (std::string(key) == "pose" && !poseName.empty()) {
            const auto name = record.find("name");
            if (name == record.end() || !name->is_string() || name->get<std::string>() != poseName) continue;
        }
        const json &position = record.at("position");
        const json &orientation = record.at("orientation");
        JsonlReader::Pose pose;
        pose.time = line.at("time").get<double>();
        pose.orientationW = orientation.at("w").get<double>();
        pose.orientationX = orientation.at("x").get<double>();
        pose.orientationY = orientation.at("y").get<double>();
        pose.orientationZ = orientation.at("z").get<double>();
        pose.positionX = position.at("x").get<double>();
        pose.positionY = position.at("y").get<double>();
        pose.positionZ = position.at("z").get<double>();
        reader.onPose(pose);
    }
}

} // namespace

void JsonlReader::read(const std::string &path, const std::string &poseName) const {
    std::ifstream file(path);
    if (!file.is_open()) camcalib::throwCalibrationError("data.jsonl file not found");
    std::string text;
    while (std::getline(file, text)) {
        // Blank lines carry nothing; the replay skips them too.
        if (blank(text)) continue;
        const json line = json::parse(text, nullptr, true, false);
        if (!line.is_object() || !line.contains("time")) continue;
        const auto sensor = line.find("sensor");
        if (sensor != line.end() && sensor->is_object() && sensor->contains("type")) {
            const double time = line.at("time").get<double>();
            const std::string type = sensor->at("type").get<std::string>();
            const bool gyroscope = type == "gyroscope";
            if (gyroscope || type == "accelerometer") {
                const json &values = sensor->at("values");
                if (!values.is_array()) (void)values.at(0); // the library's type error
                const double x = values.at(0).get<double>();
                const double y = values.at(1).get<double>();
                const double z = values.at(2).get<double>();
                const auto &callback = gyroscope ? onGyroscope : onAccelerometer;
                if (callback) callback(time, x, y, z);
            }
        } else if (line.contains("frames")) {
            // Without a frames handler the whole line is passed over, poses too.
            if (!onFrames) continue;
            readFrames(line, *this);
        }
        if (onPose) readPoses(line, *this, poseName);
    }
}

std::string joinPath(const std::string &folder, const std::string &name) {
    if (folder.empty()) camcalib::throwCalibrationError("Cannot join string to empty path.");
    return util::stripTrailingSlash(folder) + "/" + name;
}

bool isVideoFile(const std::string &path) {
    for (const char *extension : {".ts", ".mov", ".avi", ".mp4", ".mkv"}) {
        const std::string suffix = extension;
        if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace calibration
} // namespace kelvaro
