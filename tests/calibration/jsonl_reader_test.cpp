// The calibration's data.jsonl reader: what each kind of line hands to the
// callbacks, the lines it passes over, the lines that end the read, and the
// two path helpers of the dataset loading.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "damaged_json.hpp"
#include "error_text.hpp"
#include "kelvaro/calibration/jsonl_reader.hpp"
#include "util/temp_dir.hpp"

namespace jsonl_reader_test {

using kelvaro::calibration::JsonlReader;

// Every callback of one read, written out as text so that a table can say
// what a line must produce.
struct Recorded {
    // One list shared by every handler, in the order the reader called them, so a table row also
    // pins the order between different kinds, such as the ground truth pose before the pose of the
    // same line.
    std::vector<std::string> calls;
    std::string error; // empty when the read ended normally
};

// Six significant digits without trailing zeros: 2.0 becomes "2", 9.81 stays "9.81" and an unset
// -1 reads "-1". Expected texts in the tables must be written in this form, and values that differ
// only beyond the sixth digit look the same.
std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof(text), "%g", v);
    return text;
}

// Writes the content to a data.jsonl in a fresh temporary folder and reads it back with a fresh
// reader, so no state passes from one case to the next. The handlers hold references to `out`,
// which is fine only because the reader dies with this function. With `withFrames` false, onFrames
// stays unset.
Recorded readLines(const std::string &content, const std::string &poseName = "", bool withFrames = true) {
    kelvaro_test::TempDir dir;
    dir.write("data.jsonl", content);
    Recorded out;
    JsonlReader reader;
    reader.onGyroscope = [&](double t, double x, double y, double z) {
        out.calls.push_back("gyro " + number(t) + " " + number(x) + " " + number(y) + " " + number(z));
    };
    reader.onAccelerometer = [&](double t, double x, double y, double z) {
        out.calls.push_back("acc " + number(t) + " " + number(x) + " " + number(y) + " " + number(z));
    };
    if (withFrames) {
        // The whole list becomes one text, so a row shows both the order of the cameras and that
        // one line of the file gave one call.
        reader.onFrames = [&](std::vector<JsonlReader::FrameParameters> frames) {
            std::string call = "frames";
            for (const JsonlReader::FrameParameters &f : frames) {
                // The word "missing" is added only when there is no bitmap; an expected text
                // without it therefore claims that the frame has one.
                call += " [cam " + std::to_string(f.cameraInd) + " t " + number(f.time) + " f " + number(f.focalLengthX)
                    + "," + number(f.focalLengthY) + " pp " + number(f.principalPointX) + ","
                    + number(f.principalPointY) + " n " + std::to_string(f.number) + (f.hasBitmap ? "" : " missing")
                    + "]";
            }
            out.calls.push_back(call);
        };
    }
    // Only the time, the w of the orientation and the x of the position are written out. Rows that
    // must tell two poses apart have to differ in one of these, as the ground truth with x = 5
    // beside the pose with x = 1 does.
    reader.onPose = [&](JsonlReader::Pose p) {
        out.calls.push_back("pose " + number(p.time) + " q " + number(p.orientationW) + " p " + number(p.positionX));
    };
    // An exception ends the read but not the recording: the calls made before it stay in
    // `out.calls`, so a row can expect samples and an error together.
    try {
        reader.read(dir / "data.jsonl", poseName);
    } catch (const std::exception &e) {
        out.error = e.what();
    }
    return out;
}

// A plain aggregate filled by position. `poseName` comes last and has a default, so rows that
// select no pose source can leave it off.
struct LineCase {
    const char *name;
    std::string content;
    std::vector<std::string> calls;
    const char *error; // a part of the error text, or nullptr for none
    std::string poseName = "";
};

// Members without the surrounding braces, so that a row can wrap them as `pose` or `groundTruth`
// and append a further member such as `name`.
const std::string POSE = R"("position": {"x": 1, "y": 2, "z": 3}, "orientation": {"w": 1, "x": 0, "y": 0, "z": 0})";

TEST(JsonlReader, LinesGiveTheirCallbacks) {
    // In the frame rows -1 marks a value the line did not give. The number comes from the line and
    // not from the entry: 7 is expected although camera 1 says 99. A single `focalLength` takes
    // over both axes as soon as one of them is zero, so 400 and 0 with 500 give 500,500, while 400
    // and 410 are kept.
    const std::vector<LineCase> cases = {
        {"header and array lines are skipped", "{\"sdkVersion\": \"1.53.1\", \"version\": \"1.0.0\"}\n[1, 2]\n", {},
            nullptr},
        {"a fourth gyroscope value is ignored",
            R"({"time": 1.5, "sensor": {"type": "gyroscope", "values": [0.1, 0.2, 0.3, 9.0]}})", {"gyro 1.5 0.1 0.2 0.3"},
            nullptr},
        {"accelerometer", R"({"time": 2, "sensor": {"type": "accelerometer", "values": [0, 0, 9.81]}})",
            {"acc 2 0 0 9.81"}, nullptr},
        {"a magnetometer calls nothing but its ground truth still counts",
            R"({"time": 3, "sensor": {"type": "magnetometer", "values": [1, 2, 3]}, "groundTruth": {)" + POSE + "}}",
            {"pose 3 q 1 p 1"}, nullptr},
        {"cameraInd order decides the list order",
            R"({"time": 4, "number": 7, "frames": [{"cameraInd": 1, "number": 99}, {"cameraInd": 0}]})",
            {"frames [cam 0 t 4 f -1,-1 pp -1,-1 n 7] [cam 1 t 4 f -1,-1 pp -1,-1 n 7]"}, nullptr},
        {"the first of two entries of a camera wins",
            R"({"time": 4, "frames": [{"cameraInd": 0, "missingBitmap": true}, {"cameraInd": 0}]})",
            {"frames [cam 0 t 4 f -1,-1 pp -1,-1 n -1 missing]"}, nullptr},
        {"an empty frames list calls nothing", R"({"time": 4, "frames": []})", {}, nullptr},
        {"focalLength fills both focal lengths",
            R"({"time": 5, "frames": [{"cameraInd": 0, "cameraParameters": {"focalLength": 500}}]})",
            {"frames [cam 0 t 5 f 500,500 pp -1,-1 n -1]"}, nullptr},
        {"focalLength replaces a zero focal length",
            R"({"time": 5, "frames": [{"cameraInd": 0, "cameraParameters": {"focalLengthX": 400, "focalLengthY": 0, "focalLength": 500}}]})",
            {"frames [cam 0 t 5 f 500,500 pp -1,-1 n -1]"}, nullptr},
        {"both focal lengths keep theirs",
            R"({"time": 5, "frames": [{"cameraInd": 0, "cameraParameters": {"focalLengthX": 400, "focalLengthY": 410, "focalLength": 500, "principalPointX": 320, "principalPointY": 240}}]})",
            {"frames [cam 0 t 5 f 400,410 pp 320,240 n -1]"}, nullptr},
        {"a fractional cameraInd is truncated", R"({"time": 6, "frames": [{"cameraInd": 0.9}]})",
            {"frames [cam 0 t 6 f -1,-1 pp -1,-1 n -1]"}, nullptr},
        {"groundTruth and pose both reach onPose, groundTruth first",
            R"({"time": 7, "pose": {)" + POSE + R"(, "name": "a"}, "groundTruth": {"position": {"x": 5, "y": 0, "z": 0}, "orientation": {"w": 1, "x": 0, "y": 0, "z": 0}}})",
            {"pose 7 q 1 p 5", "pose 7 q 1 p 1"}, nullptr},
        {"a pose without orientation calls nothing", R"({"time": 8, "pose": {"position": {"x": 1, "y": 2, "z": 3}}})",
            {}, nullptr},
        {"a named source filters pose members, not ground truth",
            "{\"time\": 9, \"pose\": {" + POSE + ", \"name\": \"b\"}}\n{\"time\": 10, \"pose\": {" + POSE
                + "}}\n{\"time\": 11, \"pose\": {" + POSE + ", \"name\": \"a\"}}\n{\"time\": 12, \"groundTruth\": {" + POSE
                + "}}\n",
            {"pose 11 q 1 p 1", "pose 12 q 1 p 1"}, nullptr, "a"},
        {"blank lines are skipped, as the replay does",
            "\n   \n{\"time\": 1, \"sensor\": {\"type\": \"gyroscope\", \"values\": [1, 2, 3]}}\n\t\n", {"gyro 1 1 2 3"},
            nullptr},
        // A recorder stopped mid-write: the cut last line goes, with a warning.
        {"a cut last line", "{\"time\": 1, \"sensor\": {\"type\": \"gyroscope\", \"values\": [1, 2, 3]}}\n{\"time\": 2, \"sen",
            {"gyro 1 1 2 3"}, nullptr},
        // Lines that end the read, naming line and field: the samples before stay handed on.
        {"only camera 1 in a frames line",
            "{\"time\": 1, \"sensor\": {\"type\": \"gyroscope\", \"values\": [1, 2, 3]}}\n"
            "{\"time\": 2, \"frames\": [{\"cameraInd\": 1}]}\n",
            {"gyro 1 1 2 3"}, "line 2: field `frames` has no entry for camera 0"},
        {"three values too few", R"({"time": 1, "sensor": {"type": "gyroscope", "values": [1, 2]}})", {},
            "line 1: field `sensor.values` has 2 elements, expected at least 3"},
        {"a line that is not JSON before the last", "{\"time\": 1, \n{\"time\": 2}\n", {}, "line 1 is not JSON"},
        {"a cameraInd that is missing", R"({"time": 1, "frames": [{"missingBitmap": false}]})", {},
            "line 1: field `frames[0].cameraInd` is missing"},
        {"a cameraInd beyond 32 bits", R"({"time": 1, "frames": [{"cameraInd": 4294967296}]})", {},
            "field `frames[0].cameraInd` 4294967296 is not a 32-bit integer"},
        {"a time that is text", R"({"time": "now", "sensor": {"type": "gyroscope", "values": [1, 2, 3]}})", {},
            "line 1: field `time` is a string, not a number"},
        {"a frames element that is a number", R"({"time": 1, "frames": [3]})", {},
            "field `frames[0]` is a number, not an object"},
        {"a sensor without values", R"({"time": 1, "sensor": {"type": "gyroscope"}})", {},
            "line 1: field `sensor.values` is missing"},
        // Beyond a double: no value the reader can hold, named as a line that is not JSON.
        {"a number beyond a double", "{\"time\": 1, \"sensor\": {\"type\": \"gyroscope\", \"values\": [1e400, 2, 3]}}\n"
            "{\"time\": 2}\n", {}, "line 1 is not JSON (a number out of range)"},
        {"a number beyond a double on the last line",
            "{\"time\": 1, \"sensor\": {\"type\": \"gyroscope\", \"values\": [1, 2, 3]}}\n"
            "{\"time\": 2, \"sensor\": {\"type\": \"gyroscope\", \"values\": [1, 2, -1e999]}}",
            {"gyro 1 1 2 3"}, nullptr},
    };
    for (const LineCase &c : cases) {
        SCOPED_TRACE(c.name);
        const Recorded got = readLines(c.content, c.poseName);
        // Compared for the failing rows too: this shows that the samples before the bad line were
        // handed on and that nothing of the bad line or after it was.
        EXPECT_EQ(got.calls, c.calls);
        // The error is matched in part, because the full text also holds the path of the temporary
        // folder, which changes from run to run. A null pointer must not reach `find`, hence the
        // branch.
        if (c.error) {
            EXPECT_FALSE(got.error.empty());
            EXPECT_NE(got.error.find(c.error), std::string::npos) << got.error;
        } else {
            // Only a thrown error counts here. A last line that is dropped with a warning passes
            // as a normal end of the read.
            EXPECT_EQ(got.error, "");
        }
    }
}

// Every value of a valid recording replaced by each wrong kind, or removed:
// the read goes on, or ends with an error naming the file, the line and the
// field (or a field that holds it).
TEST(JsonlReader, DamagedLinesNameFileLineAndField) {
    // One line for each kind of content. They are templates and not file text: the third spans two
    // source lines and would be two broken lines if written as it stands.
    const std::vector<std::string> lines = {
        R"({"time": 1.0, "sensor": {"type": "gyroscope", "values": [0.1, 0.2, 0.3]}})",
        R"({"time": 1.1, "sensor": {"type": "accelerometer", "values": [0, 0, 9.81]}})",
        R"({"time": 1.2, "number": 3, "frames": [{"cameraInd": 0, "missingBitmap": false,
            "cameraParameters": {"focalLengthX": 400, "focalLengthY": 401, "principalPointX": 320, "principalPointY": 240}}]})",
        R"({"time": 1.3, "groundTruth": {"position": {"x": 1, "y": 2, "z": 3}, "orientation": {"w": 1, "x": 0, "y": 0, "z": 0}}})",
    };
    std::size_t cases = 0, refused = 0;
    // Damages one line at a time and keeps the others valid and in place, so the position of the
    // damage in the file is known to be k.
    for (std::size_t k = 0; k < lines.size(); ++k) {
        calibration_test_json::forEachDamage(nlohmann::json::parse(lines[k]),
            [&](const std::string &path, const nlohmann::json &damaged) {
                std::string content;
                for (std::size_t j = 0; j < lines.size(); ++j) {
                    // `dump()` without an indent gives JSON on a single line, which keeps one
                    // document per line and the line numbers in the errors meaningful.
                    content += (j == k ? damaged.dump() : nlohmann::json::parse(lines[j]).dump()) + "\n";
                }
                SCOPED_TRACE(content);
                // Keeps the reader's warnings out of the test log. The capture has to be closed
                // before the next damage opens another, so it ends ahead of the early return
                // below.
                testing::internal::CaptureStderr();
                const Recorded got = readLines(content);
                testing::internal::GetCapturedStderr();
                ++cases;
                // Leaves only this callback; the next damage follows. Being accepted is a valid
                // outcome, for example when `number` is removed, which the table above reads as
                // -1.
                if (got.error.empty()) return;
                ++refused;
                EXPECT_NE(got.error.find("data.jsonl line " + std::to_string(k + 1) + ": field `"), std::string::npos)
                    << got.error;
                // The field named is the damaged one or one that holds it.
                const std::string named = calibration_test_json::namedField(got.error);
                // Tests that `named` is a prefix of `path`. With `sensor.values[2]` removed, the
                // list is too short and the error names `sensor.values`, which is accepted; an
                // error naming `time` would not be.
                EXPECT_EQ(path.compare(0, named.size(), named), 0) << got.error << " for " << path;
            });
    }
    // The four lines have 5, 5, 8 and 8 leaves, and each leaf gets seven replacements and one
    // removal, so 208 cases run. These floors keep the test from passing with hardly any cases, or
    // with every damage accepted and thus nothing checked.
    EXPECT_GT(cases, 100u);
    EXPECT_GT(refused, 50u);
}

// The line also carries a ground truth, and onPose is set, yet no pose is expected: without a
// frame handler the line is passed over as a whole.
TEST(JsonlReader, WithoutFrameHandlerAFrameLineHandsNothingOn) {
    const Recorded got = readLines(R"({"time": 1, "frames": [{"cameraInd": 0}], "groundTruth": {)" + POSE + "}}", "", false);
    EXPECT_TRUE(got.calls.empty());
    EXPECT_EQ(got.error, "");
}

TEST(JsonlReader, MissingFileFailsWithItsMessage) {
    JsonlReader reader;
    // No handler is set, as the read has to fail before it has anything to hand on. Here the whole
    // message is compared, not a part of it.
    EXPECT_EQ(kelvaro::test::errorText([&] { reader.read("/nonexistent/data.jsonl", ""); }),
        "Kelvaro data.jsonl file not found");
}

TEST(JsonlReader, PathHelpers) {
    using kelvaro::calibration::isVideoFile;
    using kelvaro::calibration::joinPath;
    // The slash is added only when the folder does not end in one, so both spellings give the same
    // path.
    EXPECT_EQ(joinPath("rec/", "data.jsonl"), "rec/data.jsonl");
    EXPECT_EQ(joinPath("rec", "data.jsonl"), "rec/data.jsonl");
    EXPECT_EQ(kelvaro::test::errorText([] { joinPath("", "x"); }), "Kelvaro Cannot join string to empty path.");
    for (const char *path : {"run/cam.mp4", "a.ts", "a.mov", "a.avi", "a.mkv"}) EXPECT_TRUE(isVideoFile(path)) << path;
    // The ending must be lower case, come with its dot and be the last one: "cam.MP4", "mkv" and
    // "a.mp4.txt" all fail on one of these. An empty path is simply no video.
    for (const char *path : {"run/cam.MP4", "mkv", "run/", "a.mp4.txt", ""}) EXPECT_FALSE(isVideoFile(path)) << path;
}

} // namespace jsonl_reader_test
