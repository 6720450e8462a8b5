// Hand-written data.jsonl lines: defaults, tolerances, errors and bad input.

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelvaro/bitmap.hpp"
#include "kelvaro/helpers.hpp"
#include "parameters/parameters.hpp"
#include "replay/input_filter.hpp"
#include "replay/input_jsonl.hpp"
#include "replay/replay_tally.hpp"
#include "tests/error_text.hpp"
#include "tests/util/temp_dir.hpp"

namespace kelvaro {
namespace reader_data_lines_test {

using odometry::InputSample;
using Matrix = std::array<std::array<double, 3>, 3>;
// Expected covariance wherever a line gives none for an external velocity, a groundTruth pose, an
// external position or a recorded global pose. The tests compare with ==, so the reader has to
// store exact ones and zeros. GNSS lines follow another rule and are compared with
// buildCovarianceMatrix.
const Matrix kIdentityRows = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

// Reads every record of a data.jsonl with the given content.
struct ReadResult {
    std::vector<InputSample> records;
    std::string stderrText;
    // Counts as they stood when reading ended. The header line adds to lines but to neither
    // skippedLines nor dataLines, so those two need not add up to lines.
    replay::ReplayTally tally;
};

// Writes the content as data.jsonl into a fresh temporary folder and calls process until it
// returns false. The prepare callback runs after that file is written and before the reader is
// created, so whatever it places in the folder is there from the start. An exception from the
// reader reaches the caller instead of a partial result.
ReadResult readAllRecords(const std::string &content, const odometry::Parameters &parameters = {},
    bool readRecordedGlobalPose = false, const std::function<void(const kelvaro_test::TempDir &)> &prepare = {}) {
    kelvaro_test::TempDir dir;
    dir.write("data.jsonl", content);
    if (prepare) prepare(dir);
    ReadResult result;
    // Capturing starts before the reader is created, so warnings printed during creation are part
    // of stderrText too. GoogleTest allows one stderr capture at a time, so every way out of this
    // function has to end it.
    testing::internal::CaptureStderr();
    try {
        auto tally = std::make_shared<replay::ReplayTally>();
        auto reader = replay::createInputJSONL(dir.path(), parameters, readRecordedGlobalPose, tally);
        // One record object serves all calls and is copied into the list after each. A group left
        // over from an earlier line would show up in the next record, so the tests that expect an
        // empty record after a gyroscope line also prove that process clears it.
        InputSample record;
        while (reader->process(record)) result.records.push_back(record);
        // The reader counts into the shared tally while it reads, so the copy is taken only after
        // the loop. The result then no longer depends on the reader or on the shared object.
        result.tally = *tally;
    } catch (...) {
        // Ends the capture before the exception leaves. Without this the next CaptureStderr would
        // abort the test program. The captured text is dropped, as the caller gets only the
        // exception.
        testing::internal::GetCapturedStderr();
        throw;
    }
    result.stderrText = testing::internal::GetCapturedStderr();
    return result;
}

// Reads a single line through readAllRecords and adds the line feed itself. EXPECT is used because
// ASSERT needs a function returning void. With no record a default sample comes back, so the
// caller's checks fail one by one instead of indexing an empty vector. An exception from the
// reader passes through.
InputSample readOne(const std::string &line, const odometry::Parameters &parameters = {}) {
    ReadResult r = readAllRecords(line + "\n", parameters);
    EXPECT_EQ(r.records.size(), 1u) << line;
    return r.records.empty() ? InputSample() : r.records[0];
}

// Looks only at the groups that carry a present flag. Plain fields such as time, frameNumber,
// droppedFrame and triggerTag are not covered, so tests that need them check them separately. A
// new group of InputSample has to be added here, or the checks for empty records will not notice
// it.
bool hasAnyGroup(const InputSample &s) {
    return s.accelerometer.present || s.gyroscope.present || s.barometer.present || s.magnetometer.present ||
           s.worldMagneticField.present || s.altitude.present || s.heading.present || s.speed.present ||
           s.vpsPoints.present || s.vpsWgs.present || s.frames.present || s.bitmaps.present ||
           s.globalPoseInput.present || s.lidar.present || s.externalVelocity.present || s.externalPose.present ||
           s.jsonLine.present || s.featureData.present || s.recordedGlobalPose.present;
}

// The search resumes one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa". The tests pass a line feed or the warning prefix, neither of which can overlap itself,
// so for them the result is the plain number of occurrences.
std::size_t countOf(const std::string &text, const std::string &part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(ReplayReaderLines, LinesWithoutDataAndLineEndings) {
    // An empty file gives no record at all, unlike a header or an unknown line, which gives an
    // empty record.
    EXPECT_TRUE(readAllRecords("").records.empty());

    // The first five lines each lack something the reader needs: the header has no data, the
    // gyroscope line has no time, and the others hold a sensor type or key that fills no group.
    // The last two are complete and differ in how they end.
    const ReadResult r = readAllRecords("{\"sdkVersion\":\"1.53.1\",\"version\":\"1.0.0\"}\r\n"
                                        "{\"sensor\":{\"type\":\"gyroscope\",\"values\":[1,2,3]}}\n"
                                        "{\"time\":1.0,\"sensor\":{\"type\":\"temperature\",\"values\":[20.0]}}\r\n"
                                        "{\"time\":2,\"unknownKey\":{}}\n"
                                        "{\"time\":3.0,\"depth\":{\"a\":1}}\n"
                                        "{\"time\":4.5,\"sensor\":{\"type\":\"accelerometer\",\"values\":[1,2,3]}}\r\n"
                                        "{\"time\":5.0,\"sensor\":{\"type\":\"gyroscope\",\"values\":[4,5,6]}}");
    ASSERT_EQ(r.records.size(), 7u);
    // The header and the gyroscope line without a time both report 0. Ignored lines keep their own
    // time, and the integer 2 is accepted as well as 1.0.
    const std::vector<double> times = {0, 0, 1, 2, 3, 4.5, 5};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_FALSE(hasAnyGroup(r.records[i])) << i;
        EXPECT_EQ(r.records[i].time, times[i]) << i;
    }
    // Carriage return before the line feed and a last line without one read normally.
    EXPECT_TRUE(r.records[5].accelerometer.present);
    EXPECT_EQ(r.records[5].time, 4.5);
    EXPECT_TRUE(r.records[6].gyroscope.present);
    EXPECT_EQ(r.records[6].gyroscope.value.z, 6.0);
    // Lines that are merely ignored are silent. Neither a missing time nor an unknown sensor type
    // or key may produce a warning; those are kept for lines that are broken.
    EXPECT_EQ(r.stderrText, "");
}

TEST(ReplayReaderLines, SensorDefaultsAndNarrowing) {
    const InputSample noVariance = readOne(R"({"sensor":{"type":"speed","values":[2]},"time":1})");
    ASSERT_TRUE(noVariance.speed.present);
    EXPECT_EQ(noVariance.speed.value.speed, 2.0f);
    // A variance of -1 marks one that the line did not give. It can't be mistaken for a measured
    // variance, which is never negative.
    EXPECT_EQ(noVariance.speed.value.variance, -1.0f);
    EXPECT_EQ(readOne(R"({"sensor":{"type":"speed","values":[2],"variance":0.25},"time":1})").speed.value.variance,
        0.25f);
    const InputSample heading = readOne(R"({"sensor":{"type":"heading","values":[0.1]},"time":1})");
    // The double 0.1 and 0.1f are different numbers, so this exact comparison holds only if the
    // value was reduced to float precision on the way.
    EXPECT_EQ(heading.heading.value, 0.1f); // narrowed from the double
    const InputSample barometer = readOne(R"({"barometer":{"pressureHectopascals":1000},"time":1})");
    EXPECT_EQ(barometer.barometer.value.pressureHectopascals, 1000.0);
    EXPECT_FALSE(barometer.barometer.value.temperatureKelvins.present);
    const InputSample velocity = readOne(R"({"externalVelocity":{"velocity":{"x":1,"y":2,"z":3}},"time":1})");
    EXPECT_EQ(velocity.externalVelocity.value.covariance, kIdentityRows);
    const InputSample field = readOne(R"({"time":1,"worldMagneticField":{"vector":[1,2,3]}})");
    // The vector is an array here, not an object with named axes as in externalVelocity, so the
    // axis follows from the position: index 1 is y.
    EXPECT_EQ(field.worldMagneticField.value.y, 2.0);
}

TEST(ReplayReaderLines, FrameElements) {
    // Only camera 2 given: 0 and 1 are defaults at the line's time.
    const InputSample sparse = readOne(R"({"frames":[{"cameraInd":2,"time":1.25,"width":8}],"number":7,"time":1.0})");
    // The list reaches up to the highest index named, so camera 2 alone makes three entries and an
    // entry's position equals its camera index.
    ASSERT_EQ(sparse.frames.value.size(), 3u);
    EXPECT_EQ(sparse.frameNumber, 7);
    // Sizes, focal length and depth scale use -1 for "not given". The time is different: it falls
    // back to the line's 1.0, while element 2 has its own 1.25.
    for (int k = 0; k < 2; ++k) {
        const odometry::InputFrame &f = sparse.frames.value[k];
        EXPECT_EQ(f.time, 1.0);
        EXPECT_EQ(f.width, -1);
        EXPECT_EQ(f.focalLengthX, -1.0);
        EXPECT_EQ(f.depthScale, -1.0);
        EXPECT_EQ(f.colorFormat, 5);
    }
    EXPECT_EQ(sparse.frames.value[2].time, 1.25);
    // Depth sizes that are not given follow the color sizes. Width 8 becomes depthWidth 8, and
    // since no height is given either, depthHeight stays at -1.
    EXPECT_EQ(sparse.frames.value[2].depthWidth, 8);
    EXPECT_EQ(sparse.frames.value[2].depthHeight, -1);
    // 0 and the reader's own "unknown" (-1) are sizes a recording may hold.
    const InputSample unknownSize = readOne(R"({"frames":[{"cameraInd":0,"width":0,"height":-1}],"number":0,"time":1})");
    EXPECT_EQ(unknownSize.frames.value.at(0).width, 0);
    EXPECT_EQ(unknownSize.frames.value.at(0).height, -1);

    // Two elements name camera 0. They share one place in the list, so its size is 1 and not 2,
    // and the repeated index is no error.
    const InputSample twice =
        readOne(R"({"frames":[{"cameraInd":0,"width":1},{"cameraInd":0,"width":2}],"number":1.9,"time":1})");
    ASSERT_EQ(twice.frames.value.size(), 1u);
    EXPECT_EQ(twice.frames.value[0].width, 2); // the later element wins
    EXPECT_EQ(twice.frameNumber, 1);           // truncated

    struct DepthCase {
        // JSON fields pasted in after cameraInd. The other members are what the frame must hold
        // after reading.
        const char *element;
        bool hasDepth;
        double depthScale;
        bool unaligned;
    };
    // A scale alone is enough to imply depth. "hasDepth":false overrides it, and then the scale
    // returns to -1 and "aligned":false is ignored. A scale of 0 means no depth even with
    // "hasDepth":true. Depth counts as aligned unless the line says otherwise, as the second and
    // third cases show.
    const DepthCase depthCases[] = {
        {R"("hasDepth":false,"depthScale":0.001,"aligned":false)", false, -1, false},
        {R"("depthScale":0.001)", true, 0.001, false},
        {R"("depthScale":0.001,"aligned":false)", true, 0.001, true},
        {R"("hasDepth":true,"depthScale":0)", false, -1, false},
    };
    for (const DepthCase &c : depthCases) {
        const InputSample s =
            readOne(std::string(R"({"frames":[{"cameraInd":0,)") + c.element + R"(}],"number":0,"time":1})");
        const odometry::InputFrame &f = s.frames.value.at(0);
        EXPECT_EQ(f.hasDepth, c.hasDepth) << c.element;
        // Exact comparison works for 0.001 because the JSON text and the C++ literal give the same
        // double.
        EXPECT_EQ(f.depthScale, c.depthScale) << c.element;
        EXPECT_EQ(f.depthUnaligned, c.unaligned) << c.element;
    }

    // A single focalLength fills both axes. The principal point has no such source and stays at -1
    // on each axis. The same line also shows that shouldSkip is carried over into the record.
    const InputSample intrinsics = readOne(
        R"({"frames":[{"cameraInd":0,"cameraParameters":{"focalLength":500.0}}],"number":0,"shouldSkip":true,"time":1})");
    const odometry::InputFrame &f = intrinsics.frames.value.at(0);
    EXPECT_EQ(f.focalLengthX, 500.0);
    EXPECT_EQ(f.focalLengthY, 500.0);
    EXPECT_EQ(f.principalPointX, -1.0);
    EXPECT_EQ(f.principalPointY, -1.0);
    EXPECT_TRUE(intrinsics.shouldSkip);

    const InputSample formats =
        readOne(R"({"frames":[{"cameraInd":0,"colorFormat":"rgba"},{"cameraInd":1,"colorFormat":"gray16"}],"number":0,"time":1})");
    // The recorder's name "rgba" maps to the RGB value of ColorFormat, so the stored format does
    // not tell the two apart.
    EXPECT_EQ(formats.frames.value[0].colorFormat, static_cast<int>(ColorFormat::RGB));
    EXPECT_EQ(formats.frames.value[1].colorFormat, static_cast<int>(ColorFormat::GRAY16));
}

// The places kept for cameras a line does not name are marked: the image
// reading must not take a video frame for them.
TEST(ReplayReaderLines, CamerasALineDoesNotNameAreAbsent) {
    // The elements come in the order 2, 0 to show that each is placed by its cameraInd and not by
    // its position in the array. Camera 1 is the gap between them, and so the only entry marked
    // absent.
    const InputSample r = readOne(R"({"frames":[{"cameraInd":2},{"cameraInd":0}],"number":3,"time":1.0})");
    ASSERT_EQ(r.frames.value.size(), 3u);
    EXPECT_FALSE(r.frames.value[0].absent);
    EXPECT_TRUE(r.frames.value[1].absent);
    EXPECT_FALSE(r.frames.value[2].absent);
}

TEST(ReplayReaderLines, DroppedImageLines) {
    // A dropped frame gives a record with its time and the flag but no frames group, so later code
    // has to look at droppedFrame to notice it.
    const InputSample dropped = readOne(R"({"droppedFrame":true,"time":2.5})");
    EXPECT_TRUE(dropped.droppedFrame);
    EXPECT_EQ(dropped.time, 2.5);
    EXPECT_FALSE(dropped.frames.present);
    EXPECT_FALSE(readOne(R"({"droppedFrame":false,"time":2.5})").droppedFrame);
    // Only the boolean true sets the flag. A value of another type reads as false and the line
    // still gives its record.
    EXPECT_FALSE(readOne(R"({"droppedFrame":"yes","time":2.5})").droppedFrame);
}

TEST(ReplayReaderLines, UnusableFramesLineIsSkippedAndReadingGoesOn) {
    // Line 3 of each recording is a frames line that cannot be used; the
    // frames lines around it are read as usual.
    const struct {
        // One cause per line. The line with cameras 0 and -1 shows that one bad element discards
        // the good one before it too. The width of -5 is refused although -1 is accepted as
        // unknown, so the check has to let exactly that negative value through.
        const char *line;
        // Text expected directly after the line number in the warning. It is searched as a
        // substring, so the reader may print more after it.
        const char *reason;
    } cases[] = {
        {R"({"frames":[{"cameraInd":7}],"number":1,"time":1})", "camera index 7 is outside 0 to 4"},
        {R"({"frames":[{"cameraInd":5}],"number":1,"time":1})", "camera index 5 is outside 0 to 4"},
        {R"({"frames":[{"cameraInd":0},{"cameraInd":-1}],"number":1,"time":1})", "camera index -1 is outside 0 to 4"},
        {R"({"frames":[{"cameraInd":0}],"number":-3,"time":1})", "`frames` line has a negative `number` -3."},
        {R"({"frames":[{"cameraInd":0,"colorFormat":"purple"}],"number":1,"time":1})",
            "Unsupported recorder color format purple"},
        {R"({"frames":[{"cameraInd":0,"width":-5,"height":200}],"number":1,"time":1})",
            "frame width -5 is outside 0 to 65535"},
        {R"({"frames":[{"cameraInd":0,"width":320,"height":2000000000}],"number":1,"time":1})",
            "frame height 2000000000 is outside 0 to 65535"},
        {R"({"frames":[{"cameraInd":0,"depthWidth":70000,"depthHeight":10}],"number":1,"time":1})",
            "frame depthWidth 70000 is outside 0 to 65535"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        ReadResult r;
        try {
            // The bad line sits between two good frames lines and two sensor lines, so state it
            // damaged on either side would be seen. The call is guarded because an exception would
            // otherwise end the test and leave the remaining cases untried.
            r = readAllRecords(
                std::string(R"({"sensor":{"type":"gyroscope","values":[1,2,3]},"time":0.5})" "\n"
                            R"({"frames":[{"cameraInd":0}],"number":0,"time":0.9})" "\n") +
                c.line + "\n" +
                R"({"frames":[{"cameraInd":0}],"number":2,"time":1.1})" "\n"
                R"({"sensor":{"type":"gyroscope","values":[4,5,6]},"time":1.2})" "\n");
        } catch (const std::exception &e) {
            ADD_FAILURE() << "the line ended the reading: " << e.what();
            continue;
        }
        // The skipped line still yields a record, which keeps the positions in step with the file.
        // ASSERT is needed, since the checks below index up to 4.
        ASSERT_EQ(r.records.size(), 5u);
        EXPECT_TRUE(r.records[0].gyroscope.present);
        EXPECT_EQ(r.records[1].frameNumber, 0);
        EXPECT_FALSE(hasAnyGroup(r.records[2]));
        // The line's own number, 1 in most cases, must not survive. The record goes back to the
        // default -1, so nothing half read from a refused line reaches the caller.
        EXPECT_EQ(r.records[2].frameNumber, -1);
        EXPECT_TRUE(r.records[3].frames.present);
        EXPECT_EQ(r.records[3].frameNumber, 2);
        EXPECT_TRUE(r.records[4].gyroscope.present);
        // Exactly one warning for the whole recording shows that the neighbors of the bad line
        // were read without complaint.
        EXPECT_EQ(countOf(r.stderrText, "Kelvaro WARN: "), 1u) << r.stderrText;
        EXPECT_NE(r.stderrText.find(std::string("Skipped data.jsonl line 3: ") + c.reason), std::string::npos)
            << r.stderrText;
        EXPECT_EQ(r.tally.lines, 5u);
        EXPECT_EQ(r.tally.skippedLines, 1u);
        // Five lines split into one skipped and four with data. There is no header in this
        // content, so the two counts add up to the total.
        EXPECT_EQ(r.tally.dataLines, 4u);
    }
}

// Encoded frames are the whole recording's format, which the replay does not
// decode: one clear error, not a warning for every frames line.
TEST(ReplayReaderLines, EncodedFramesEndTheReading) {
    // An unknown name such as "purple" costs one line, but this format throws out of process. The
    // exception passes through readAllRecords, which ends its stderr capture first, so errorText
    // can compare the complete message.
    EXPECT_EQ(test::errorText<std::runtime_error>([] {
        readAllRecords(R"({"frames":[{"cameraInd":0,"colorFormat":"encoded_h264"}],"number":0,"time":1})" "\n");
    }),
        "Kelvaro error: Unsupported recorder color format encoded_h264");
}

TEST(ReplayReaderLines, MissingDataFileIsAnError) {
    kelvaro_test::TempDir dir;
    const odometry::Parameters parameters;
    // The failure comes from creating the reader, before any call of process. The path is passed
    // with a trailing slash, and the message must still show a single slash before data.jsonl.
    EXPECT_EQ(test::errorText<std::runtime_error>(
                  [&] { replay::createInputJSONL(dir.path() + "/", parameters, false); }),
        "Kelvaro error: Could not open " + dir.path() + "/data.jsonl.");
}

TEST(ReplayReaderLines, CorruptLinesWarnOnceWithTheirNumberAndReadingGoesOn) {
    std::string garbage = "\x01\xff\xfe{\"time\":";
    // The length is given because the text starts with a zero byte, at which the constructor
    // without a length would stop and yield an empty string. The 10 counts three escaped bytes,
    // one space and the six letters of "binary".
    garbage += std::string("\0\x80\x9c binary", 10);
    const std::string content = "{\"sdkVersion\":\"1.53.1\",\"version\":\"1.0.0\"}\n"
                                "{\"sensor\":{\"type\":\"gyroscope\",\"values\":[1,2,3]},\"time\":1.0}\n"
                                "{\"sensor\":{\"type\":\"gyroscope\",\"val\n" + // cut by a crash of the writer
                                garbage + "\n" +
                                "{\"sensor\":{\"type\":\"accelerometer\",\"values\":[1,\"x\",3]},\"time\":2.0}\n"
                                "{\"sensor\":{\"type\":\"accelerometer\",\"values\":[1]},\"time\":2.5}\n"
                                "{\"frames\":[{\"cameraInd\":1e30}],\"number\":0,\"time\":2.75}\n"
                                "{\"frames\":{\"cameraInd\":0},\"number\":0,\"time\":2.8}\n"
                                "[1,2,3]\n"
                                // Numbers no sensor gives, and a frames line that lost its number.
                                "{\"sensor\":{\"type\":\"gyroscope\",\"values\":[0,0,0]},\"time\":-1e300}\n"
                                "{\"sensor\":{\"type\":\"accelerometer\",\"values\":[1e21,0,0]},\"time\":2.9}\n"
                                "{\"frames\":[{\"cameraInd\":0}],\"time\":2.95}\n"
                                "{\"sensor\":{\"type\":\"gyroscope\",\"values\":[4,5,6]},\"time\":3.0}\n"
                                "{\"sensor\":{\"type\":\"gyroscope\",\"values\":[7,8,";
    const ReadResult r = readAllRecords(content);
    ASSERT_EQ(r.records.size(), 14u);
    EXPECT_TRUE(r.records[1].gyroscope.present);
    for (std::size_t i = 2; i <= 11; ++i) {
        EXPECT_FALSE(hasAnyGroup(r.records[i])) << i;
        EXPECT_EQ(r.records[i].frameNumber, -1) << i;
    }
    EXPECT_TRUE(r.records[12].gyroscope.present);
    EXPECT_EQ(r.records[12].gyroscope.value.x, 4.0);
    EXPECT_FALSE(hasAnyGroup(r.records[13])); // the last line was cut
    // One line per bad line, each naming its line number.
    EXPECT_EQ(countOf(r.stderrText, "\n"), 11u) << r.stderrText;
    // The same count for line feeds and for prefixes means that each warning fits on one line and
    // that nothing else was printed.
    EXPECT_EQ(countOf(r.stderrText, "Kelvaro WARN: "), 11u) << r.stderrText;
    for (int line : {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14}) {
        EXPECT_NE(r.stderrText.find("line " + std::to_string(line) + ":"), std::string::npos) << line;
    }
    EXPECT_EQ(r.stderrText.find('\x01'), std::string::npos); // garbage is not echoed raw
    // These three are compared in full, from prefix to line feed, so the wording and the number
    // format are fixed here: the input -1e300 is printed as -1e+300, and 1e21 as 1e+21.
    for (const char *warning : {"Kelvaro WARN: Skipped data.jsonl line 10: number out of range: -1e+300\n",
             "Kelvaro WARN: Skipped data.jsonl line 11: number out of range: 1e+21\n",
             "Kelvaro WARN: Skipped data.jsonl line 12: `frames` line does not contain field `number`.\n"}) {
        EXPECT_NE(r.stderrText.find(warning), std::string::npos) << warning << r.stderrText;
    }
    // Counted for the replay's end: the header and the lines read into records are not skipped.
    EXPECT_EQ(r.tally.lines, 14u);
    // The 14 lines are 11 skipped, 2 with data and the header, which is counted only in the total.
    EXPECT_EQ(r.tally.skippedLines, 11u);
    EXPECT_EQ(r.tally.dataLines, 2u);
}

TEST(ReplayReaderLines, ZeroFilledLineGivesOneShortWarning) {
    // A killed recorder leaves blocks of zeros where its last lines were to go.
    const std::string content = "{\"sdkVersion\":\"1.53.1\",\"version\":\"1.0.0\"}\n" + std::string(4096, '\0')
        + "\n{\"sensor\":{\"type\":\"gyroscope\",\"values\":[4,5,6]},\"time\":3.0}\n";
    // The 4096 zero bytes are a single line, because a zero byte ends neither a line nor the
    // reading. The gyroscope line after them has to be found intact as the third record.
    const ReadResult r = readAllRecords(content);
    ASSERT_EQ(r.records.size(), 3u);
    EXPECT_TRUE(r.records[2].gyroscope.present);
    EXPECT_EQ(countOf(r.stderrText, "\n"), 1u) << r.stderrText;
    EXPECT_NE(r.stderrText.find("line 2:"), std::string::npos) << r.stderrText;
    // The warning quotes the start of the line with zero bytes written as escapes, and the dots
    // show that the rest was left out.
    EXPECT_NE(r.stderrText.find("\\x00..."), std::string::npos) << r.stderrText;
    // Quoting the whole line would take four characters per byte, 4096 * 4 = 16384. Staying below
    // 600 proves that the quote is cut short.
    EXPECT_LT(r.stderrText.size(), 600u) << r.stderrText;
}

TEST(ReplayReaderLines, GlobalPosesAndNamedPoses) {
    const InputSample gt = readOne(R"({"pose":{"altitude":3,"latitude":60,"longitude":24,"name":"groundTruth"},"time":1})");
    ASSERT_TRUE(gt.globalPoseInput.present);
    // A pose named groundTruth becomes a global pose of kind 2, while a gps line gives kind 0. The
    // name decides: the same coordinates under "imu" give no global pose at all.
    EXPECT_EQ(gt.globalPoseInput.value.kind, 2);
    EXPECT_EQ(gt.globalPoseInput.value.covariance, kIdentityRows);
    // With no orientation given all stays zero, w included, so this is not the identity rotation.
    // The variance of -1 tells that there is nothing to use.
    EXPECT_EQ(gt.globalPoseInput.value.orientation.w, 0.0);
    EXPECT_EQ(gt.globalPoseInput.value.orientationVariance, -1.0);
    EXPECT_FALSE(readOne(R"({"pose":{"altitude":3,"latitude":60,"longitude":24,"name":"imu"},"time":1})")
                     .globalPoseInput.present);

    const InputSample gps = readOne(R"({"gps":{"altitude":3,"latitude":60,"longitude":24},"time":1})");
    ASSERT_TRUE(gps.globalPoseInput.present);
    EXPECT_EQ(gps.globalPoseInput.value.kind, 0);
    // A missing accuracy counts as 1 in both directions. If only accuracy is given it serves the
    // vertical too, so 2 becomes (2, 2); a verticalAccuracy of 5 beside it gives (2, 5).
    EXPECT_EQ(gps.globalPoseInput.value.covariance, buildCovarianceMatrix(1.0, 1.0));
    EXPECT_EQ(gps.globalPoseInput.value.time, 1.0);
    EXPECT_EQ(readOne(R"({"rtkgps":{"accuracy":2.0,"altitude":3,"latitude":60,"longitude":24},"time":1})")
                  .globalPoseInput.value.covariance,
        buildCovarianceMatrix(2.0, 2.0));
    EXPECT_EQ(readOne(R"({"gps":{"accuracy":2,"verticalAccuracy":5,"altitude":3,"latitude":60,"longitude":24},"time":1})")
                  .globalPoseInput.value.covariance,
        buildCovarianceMatrix(2.0, 5.0));

    // A "pose" line can also carry the external pose if its name matches the configured source. It
    // has no time of its own and takes the line's 4.
    const InputSample noOrientation = readOne(R"({"pose":{"name":"externalPose","position":{"x":1,"y":2,"z":3}},"time":4})");
    ASSERT_TRUE(noOrientation.externalPose.present);
    const Pose &p = noOrientation.externalPose.value.pose;
    EXPECT_EQ(p.time, 4.0);
    EXPECT_EQ(p.position.z, 3.0);
    EXPECT_EQ(p.orientation.x, 0.0);
    EXPECT_EQ(p.orientation.w, 0.0);
    // Without an orientation the variance is 1 here, not -1 as for a global pose, so code can't
    // tell a missing external orientation by its variance. The zero quaternion is what shows it.
    EXPECT_EQ(noOrientation.externalPose.value.orientationVariance, 1.0);
    EXPECT_EQ(noOrientation.externalPose.value.positionCovariance, kIdentityRows);

    // The first position lacks x and z, the second line has a null in its orientation. Each drops
    // the external pose of its own line only, and the second shows that a valid position does not
    // rescue a bad orientation.
    const ReadResult invalid = readAllRecords(
        "{\"externalPose\":{\"position\":{\"y\":1}},\"time\":1}\n"
        "{\"externalPose\":{\"orientation\":{\"x\":null},\"position\":{\"x\":1,\"y\":1,\"z\":1}},\"time\":2}\n");
    ASSERT_EQ(invalid.records.size(), 2u);
    EXPECT_FALSE(invalid.records[0].externalPose.present);
    EXPECT_FALSE(invalid.records[1].externalPose.present);
    // The whole text is compared, so these warnings carry no line number and nothing else is
    // printed.
    EXPECT_EQ(invalid.stderrText, "Kelvaro WARN: Invalid position in `externalPose` pose.\n"
                                  "Kelvaro WARN: Invalid orientation in `externalPose` pose.\n");
}

// Accuracies are standard deviations; a negative one is a broken fix, not a
// precise one. Its line alone is skipped, naming the field.
TEST(ReplayReaderLines, GnssLineWithNegativeAccuracyIsSkipped) {
    const struct {
        // The three lines cover both keys that share this check and both fields. In the last one
        // the horizontal accuracy is valid, and the negative vertical value alone is enough to
        // refuse the line.
        const char *line;
        const char *reason;
    } cases[] = {
        {R"({"gps":{"accuracy":-2,"altitude":3,"latitude":60,"longitude":24},"time":1})",
            "GNSS: accuracy -2 is negative"},
        {R"({"rtkgps":{"accuracy":-0.5,"altitude":3,"latitude":60,"longitude":24},"time":1})",
            "GNSS: accuracy -0.5 is negative"},
        {R"({"gps":{"accuracy":2,"verticalAccuracy":-5,"altitude":3,"latitude":60,"longitude":24},"time":1})",
            "GNSS: verticalAccuracy -5 is negative"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // The bad fix lies between two good ones. The first has no accuracy, which is accepted, so
        // missing and negative are treated differently.
        const ReadResult r = readAllRecords(std::string(R"({"gps":{"altitude":3,"latitude":60,"longitude":24},"time":0.5})") +
            "\n" + c.line + "\n" + R"({"gps":{"accuracy":2,"altitude":4,"latitude":60,"longitude":24},"time":1.5})" + "\n");
        ASSERT_EQ(r.records.size(), 3u);
        EXPECT_TRUE(r.records[0].globalPoseInput.present);
        EXPECT_FALSE(r.records[1].globalPoseInput.present);
        EXPECT_TRUE(r.records[2].globalPoseInput.present);
        // The following fix gets its covariance from its own accuracy of 2, untouched by the
        // refused line.
        EXPECT_EQ(r.records[2].globalPoseInput.value.covariance, buildCovarianceMatrix(2.0, 2.0));
        EXPECT_EQ(countOf(r.stderrText, "Kelvaro WARN: "), 1u) << r.stderrText;
        EXPECT_NE(r.stderrText.find(std::string("Skipped data.jsonl line 2: ") + c.reason), std::string::npos)
            << r.stderrText;
        EXPECT_EQ(r.tally.skippedLines, 1u);
    }
}

TEST(ReplayReaderLines, VpsLinesAndTheirPose) {
    odometry::Parameters parameters;
    // These settings go together: VPS lines are read, their nested pose is handed on as external
    // pose, and the plain external source is called "tracker", so that the two sources can be told
    // apart below.
    parameters.odometry.useVps = true;
    parameters.odometry.vpsPoseAsGlobalPose = true;
    parameters.odometry.externalPoseSourceName = "tracker";
    parameters.odometry.vpsDefaultCameraIndex = 1;
    const ReadResult r = readAllRecords(
        "{\"externalPose\":{\"position\":{\"x\":1,\"y\":1,\"z\":1}},\"time\":0.5}\n"
        "{\"time\":1,\"vps\":{\"points\":[[1,2,3]],\"rays\":[[0,0,1],[0,1,0]],"
        "\"pose\":{\"position\":{\"x\":7,\"y\":8,\"z\":9},\"orientationVariance\":0.5}}}\n"
        "{\"time\":2,\"vps\":{\"points\":[[1,2,3]],\"latLonAlt\":[[1,2,3]],\"rays\":[[0,0,1]]}}\n"
        "{\"pose\":{\"name\":\"tracker\",\"position\":{\"x\":1,\"y\":2,\"z\":3}},\"time\":3}\n"
        "{\"time\":4,\"vps\":{\"latLonAlt\":[[1,2,3],[4,5,6]],\"rays\":[[0,0,1],[1,0,0]],\"variances\":[0.5]}}\n",
        parameters);
    ASSERT_EQ(r.records.size(), 5u);
    EXPECT_FALSE(r.records[0].externalPose.present); // the source is named "tracker"
    const InputSample &vps = r.records[1];
    // The line names no camera, so the configured default index is used.
    EXPECT_EQ(vps.vpsCameraIndex, 1);
    ASSERT_EQ(vps.vpsPoints.value.size(), 1u); // the shorter list decides
    // No variances list was given, so the match holds -1 for an unknown variance.
    EXPECT_EQ(vps.vpsPoints.value[0].variance, -1.0);
    // The pose nested in the vps object fills the same group as an external pose line, together
    // with its own orientationVariance.
    ASSERT_TRUE(vps.externalPose.present);
    EXPECT_EQ(vps.externalPose.value.pose.position.x, 7.0);
    EXPECT_EQ(vps.externalPose.value.orientationVariance, 0.5);
    EXPECT_FALSE(r.records[2].vpsPoints.present);
    EXPECT_FALSE(r.records[2].vpsWgs.present);
    // The text is compared letter by letter, spelling included, so this string and the reader's
    // message have to change together.
    EXPECT_NE(r.stderrText.find("Kelvaro WARN: vps entry may not simulatenously contain \"points\" and "
                                "\"latLonAlt\", this entry is skipped\n"),
        std::string::npos);
    EXPECT_TRUE(r.records[3].externalPose.present); // another name for the source is still read
    // A variance list shorter than the matches is a bad line, not a crash.
    EXPECT_FALSE(r.records[4].vpsWgs.present);
    EXPECT_NE(r.stderrText.find("line 5:"), std::string::npos);

    // The same content idea with the source named "externalPose". Once a VPS line has delivered a
    // pose, later lines from that source are not read, so the two don't compete for the same
    // group.
    parameters.odometry.externalPoseSourceName = "externalPose";
    const ReadResult afterVps = readAllRecords(
        "{\"time\":1,\"vps\":{\"points\":[],\"rays\":[],\"pose\":{\"position\":{\"x\":7,\"y\":8,\"z\":9}}}}\n"
        "{\"externalPose\":{\"position\":{\"x\":1,\"y\":1,\"z\":1}},\"time\":2}\n",
        parameters);
    ASSERT_EQ(afterVps.records.size(), 2u);
    // The lists are empty, yet the group counts as present. Code that uses it can't assume at
    // least one match.
    EXPECT_TRUE(afterVps.records[0].vpsPoints.present);
    EXPECT_FALSE(afterVps.records[1].externalPose.present);
}

TEST(ReplayReaderLines, PassThroughTriggerAndRecordedGlobalPose) {
    const InputSample output = readOne(R"({"output":{"position":[1,2,3]},"outputs":1,"time":1})");
    // Only the key "output" is renamed, to "outputPrevious". "outputs" stays as it is, so the
    // whole key is matched and not its beginning. The rest of the line passes through with its
    // content unchanged.
    EXPECT_EQ(output.jsonLine.value, R"({"outputPrevious":{"position":[1,2,3]},"outputs":1,"time":1})");
    EXPECT_EQ(readOne(R"({"ARKit":{},"time":1})").jsonLine.value, R"({"ARKit":{},"time":1})");
    EXPECT_EQ(readOne(R"({"time":1,"trigger":{"tag":42}})").triggerTag, 42);
    // A trigger without a tag reads as -1, the same value that stands for missing numbers
    // elsewhere.
    EXPECT_EQ(readOne(R"({"time":1,"trigger":{}})").triggerTag, -1);

    // This line holds both a recorded global pose and an output, so the flag given to the reader
    // decides which of them is delivered.
    const std::string line =
        R"({"globalPose":{"coordinates":{"altitude":3,"latitude":60,"longitude":24},"orientation":{"w":1,"x":0,"y":0,"z":0},)"
        R"("velocity":{"x":1,"y":2,"z":3}},"output":{},"time":5})";
    const ReadResult withPose = readAllRecords(line + "\n", {}, true);
    ASSERT_EQ(withPose.records.size(), 1u);
    const InputSample &s = withPose.records[0];
    ASSERT_TRUE(s.recordedGlobalPose.present);
    EXPECT_FALSE(s.jsonLine.present); // the first kind found decides
    EXPECT_EQ(s.recordedGlobalPose.value.time, 5.0);
    EXPECT_EQ(s.recordedGlobalPose.value.latitude, 60.0);
    EXPECT_EQ(s.recordedGlobalPose.value.velocity.value.z, 3.0);
    EXPECT_EQ(s.recordedGlobalPose.value.orientation.value.w, 1.0);
    EXPECT_EQ(s.recordedGlobalPose.value.enuPositionCovariance, kIdentityRows);
    // With the flag off the global pose is passed over and the reader goes on to the output key,
    // so the same line now becomes a pass-through line.
    const ReadResult without = readAllRecords(line + "\n", {}, false);
    EXPECT_FALSE(without.records.at(0).recordedGlobalPose.present);
    EXPECT_TRUE(without.records.at(0).jsonLine.present);
}

TEST(ReplayReaderLines, FrameRateFromFramesLines) {
    // Frames 0 to 300 at 30 per second starting at time 100, with a gyroscope line after each.
    // Those sensor lines all say time 1, so a rate that took their times into account would come
    // out wrong. to_string keeps six decimals, so frame 1 is at 100.033333, and the rate must
    // still be exactly 30.
    std::string thirty;
    for (int n = 0; n <= 300; ++n) {
        thirty += R"({"frames":[{"cameraInd":0}],"number":)" + std::to_string(n) + R"(,"time":)" +
                  std::to_string(n / 30.0 + 100) + "}\n";
        thirty += R"({"sensor":{"type":"gyroscope","values":[0,0,0]},"time":1})" "\n";
    }
    struct RateCase {
        std::string content;
        bool ok;
        // The value expected in fps afterwards. On failure it is -1, so the method writes its
        // output even when it returns false.
        double fps;
        // True only if the file has no frames line at all. Too few of them, or times that give no
        // rate, fail silently.
        bool warns;
    };
    const std::string frame0 = R"({"frames":[],"number":0,"time":0})" "\n";
    // The first frames line does not enter the rate. In the fourth case (12 - 2) / (2.0 - 1.0)
    // gives the expected 10, while starting from frame 0 would give 12 / 2 = 6. This is also why
    // two frames lines alone are not enough.
    const RateCase cases[] = {
        {thirty, true, 30, false},
        {frame0 + R"({"frames":[],"number":1,"time":0.1})" "\n", false, -1, false},
        {R"({"sensor":{"type":"gyroscope","values":[0,0,0]},"time":1})" "\n", false, -1, true},
        // The second frames line does not parse: the next one counts as second.
        {frame0 + "{\"frames\":[\n" + R"({"frames":[],"number":2,"time":1.0})" "\n" +
                R"({"frames":[],"number":12,"time":2.0})" "\n",
            true, 10, false},
        // Time going backwards gives no rate.
        {frame0 + R"({"frames":[],"number":1,"time":1})" "\n" + R"({"frames":[],"number":2,"time":0.5})" "\n", false,
            -1, false},
    };
    for (const RateCase &c : cases) {
        kelvaro_test::TempDir dir;
        dir.write("data.jsonl", c.content);
        const odometry::Parameters parameters;
        auto reader = replay::createInputJSONL(dir.path(), parameters, false);
        InputSample first;
        // One record is read first, so the estimate is made in the middle of a replay and has to
        // leave the reader where it was.
        ASSERT_TRUE(reader->process(first));
        testing::internal::CaptureStderr();
        // Starts at a value no case expects, so a call that left it unwritten would fail the
        // comparison.
        double fps = 0;
        EXPECT_EQ(reader->estimateFrameRate(fps), c.ok);
        const std::string warnings = testing::internal::GetCapturedStderr();
        EXPECT_EQ(fps, c.fps);
        EXPECT_EQ(warnings.empty(), !c.warns) << warnings;
        if (c.warns) EXPECT_EQ(warnings, "Kelvaro WARN: No frame data found in data.jsonl.\n");
        // The reading position of the replay is untouched.
        InputSample second;
        // The text after the first line feed is empty for the case with a single line, and then
        // there is no second record to ask for.
        if (c.content.find('\n') + 1 < c.content.size()) {
            ASSERT_TRUE(reader->process(second));
        }
    }
    // A frames line that lost its number or time is not counted: the rate
    // comes from the others (the replay reports the line when it gets there).
    kelvaro_test::TempDir dir;
    // Of the five lines only frames 0, 3 and 6 have both fields. Leaving out the first gives (6 -
    // 3) / (0.2 - 0.1) = 30.
    dir.write("data.jsonl", R"({"frames":[],"number":0,"time":0})" "\n" R"({"frames":[],"time":1})" "\n"
                            R"({"frames":[],"number":2})" "\n" R"({"frames":[],"number":3,"time":0.1})" "\n"
                            R"({"frames":[],"number":6,"time":0.2})" "\n");
    const odometry::Parameters parameters;
    auto reader = replay::createInputJSONL(dir.path(), parameters, false);
    double fps = 0;
    // Called before any process here, so the estimate does not depend on a record having been
    // read.
    EXPECT_TRUE(reader->estimateFrameRate(fps));
    EXPECT_EQ(fps, 30.0);
}

} // namespace reader_data_lines_test
} // namespace kelvaro
