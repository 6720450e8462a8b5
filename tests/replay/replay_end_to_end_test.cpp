/*
 * Runs whole replays of sample recordings and compares what comes out with the files that went in.
 * Record callbacks show order, timing and image sizes; recording during a replay gives a second
 * folder whose data lines and videos must match the first; output callbacks give a trajectory that
 * is aligned with the ground truth and judged by its RMSE. The helpers bring both sides into a
 * common form, and the results are read only after runReplay has returned.
 */
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <gtest/gtest.h>

#include "kelvaro/replay.hpp"
#include "kelvaro/vio_output.hpp"
#include "replay/input_sample.hpp"
#include "replay/internal_replay.hpp"
#include "replay_recordings.hpp"
#include "support/trajectory.hpp"
#include "util/bitmap.hpp"
#include "util/command.hpp"

namespace kelvaro {
namespace end_to_end_test {

namespace fs = std::filesystem;
using replay_test::RecordingKind;
using replay_test::replayRecording;

replay::InternalReplay &internal(Replay &replay) { return dynamic_cast<replay::InternalReplay &>(replay); }

// What a record carried, in the form the data lines give it.
struct SeenRecord {
    // One of "frames", "gyroscope" or "accelerometer", spelled as kindOfLine returns it, so the
    // two can be compared directly.
    std::string kind;
    double time = 0;
    std::vector<std::array<int, 3>> bitmaps; // width, height, colour format per camera
};

// Expects a line with either "frames" or "sensor"; at() throws on others, such as a header line.
// Callers therefore pass lines that sensorAndFrameLines has already filtered.
std::string kindOfLine(const nlohmann::json &line) {
    return line.contains("frames") ? "frames" : line.at("sensor").at("type").get<std::string>();
}

// Replays the folder as fast as it can and returns its records in order of arrival. Records that
// hold neither frames nor a gyroscope or accelerometer sample are left out, so the result lines up
// index by index with the sensor and frame lines of the data file.
std::vector<SeenRecord> replayRecords(const std::string &folder, bool feedVio) {
    std::unique_ptr<Replay> replay = Replay::builder(folder, Vio::builder()).build();
    std::vector<SeenRecord> seen;
    internal(*replay).setRecordCallback([&](const odometry::InputSample &record) {
        SeenRecord r;
        r.time = record.time;
        // Frames are tested first and images are optional. A frame record that arrives without
        // bitmaps is still listed, with an empty bitmaps vector, and the caller's size check then
        // reports it.
        if (record.frames.present) {
            r.kind = "frames";
            if (record.bitmaps.present) {
                for (const auto &entry : record.bitmaps.value) {
                    r.bitmaps.push_back({entry.second->getWidth(), entry.second->getHeight(),
                        static_cast<int>(entry.second->getColorFormat())});
                }
            }
        } else if (record.gyroscope.present) {
            r.kind = "gyroscope";
        } else if (record.accelerometer.present) {
            r.kind = "accelerometer";
        } else {
            return;
        }
        seen.push_back(r);
    });
    replay->setVioProcessing(!feedVio);
    replay->setPlaybackSpeed(-1);
    replay->runReplay();
    EXPECT_EQ(internal(*replay).getVio(), nullptr);
    return seen;
}

// Both ways of storing images, PNG files and video, have to give the same result, so the same
// checks run on each.
TEST(ReplayEndToEnd, RecordsArriveInFileOrderWithImagesOfTheRecordedSize) {
    for (RecordingKind kind : {RecordingKind::pngStereo, RecordingKind::videoStereo}) {
        const test::SampleRecordingSummary summary = replayRecording(kind);
        SCOPED_TRACE(summary.folder);
        const std::vector<nlohmann::json> lines = replay_test::sensorAndFrameLines(summary.dataPath);
        const std::vector<SeenRecord> seen = replayRecords(summary.folder, true);
        // Must hold before the loop, which indexes both vectors with the same i. A lost or an
        // additional record ends the test here.
        ASSERT_EQ(seen.size(), lines.size());
        int frames = 0;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            ASSERT_EQ(seen[i].kind, kindOfLine(lines[i])) << "record " << i;
            // Times are compared exactly: the replay has to pass on the number in the file as it
            // stands, without shifting or rounding it.
            EXPECT_EQ(seen[i].time, lines[i].at("time").get<double>()) << "record " << i;
            if (seen[i].kind != "frames") continue;
            ++frames;
            ASSERT_EQ(seen[i].bitmaps.size(), 2u);
            for (const auto &bitmap : seen[i].bitmaps) {
                EXPECT_EQ(bitmap[0], 320);
                EXPECT_EQ(bitmap[1], 200);
                EXPECT_EQ(bitmap[2], static_cast<int>(ColorFormat::GRAY));
            }
        }
        EXPECT_EQ(frames, summary.frameCount);
    }
}

// Replays one recording twice and measures the wall time between its first and last frame. At
// speed 1 this must be close to the span of the data; at a negative speed only the absence of
// waiting is checked, as the duration depends on the machine.
TEST(ReplayEndToEnd, SpeedOnePacesToTheDataAndNegativeSpeedDoesNotWait) {
    const test::SampleRecordingSummary summary = replayRecording(RecordingKind::pngStereo);
    struct Run {
        double speed;
        // -1 marks "no frame yet". The first frame sets this once, while lastFrameWall is
        // overwritten by each frame, so after the replay the two enclose all of them.
        double firstFrameWall = -1;
        double lastFrameWall = -1;
        double largestLead = 0;
    };
    for (double speed : {1.0, -1.0}) {
        SCOPED_TRACE(speed);
        Run run{speed};
        std::unique_ptr<Replay> replay = Replay::builder(summary.folder, Vio::builder()).build();
        // lead is how far a record was ahead of its due time. Records without frames are skipped,
        // so both the span and the largest lead describe frames only.
        internal(*replay).setPacedRecordCallback([&](const odometry::InputSample &record, double lead) {
            if (!record.frames.present) return;
            const double now = replay::monotonicSeconds();
            if (run.firstFrameWall < 0) run.firstFrameWall = now;
            run.lastFrameWall = now;
            run.largestLead = std::max(run.largestLead, lead);
        });
        replay->setVioProcessing(true);
        replay->setPlaybackSpeed(speed);
        replay->runReplay();
        const double dataSpan = summary.lastFrameTime - summary.firstFrameTime;
        const double wallSpan = run.lastFrameWall - run.firstFrameWall;
        std::printf("speed %.0f: %.3f s of frames replayed in %.3f s (ratio %.3f)\n", speed, dataSpan, wallSpan,
            wallSpan / dataSpan);
        if (speed > 0) {
            // Ten percent is allowed for a first frame that comes late: 2 s of data must take at
            // least 1.8 s. There is no upper bound, so a busy machine does not fail the test.
            EXPECT_GE(wallSpan, 0.9 * dataSpan);
            EXPECT_GT(run.largestLead, 0.0);
        } else {
            // largestLead starts at 0 and only grows, so exact equality means that no frame was
            // reported with a positive lead.
            EXPECT_EQ(run.largestLead, 0.0);
        }
    }
}

struct VideoStream {
    int frames = -1;
    int width = -1;
    int height = -1;
};

// Has ffprobe decode the first video stream and count its frames, which needs no frame count in
// the container. The output is one key=value pair per line, as in "width=320"; a key that is
// missing leaves its field at -1.
VideoStream probeVideo(const std::string &path) {
    const std::string text = util::runCommand({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
        "-show_entries", "stream=nb_read_frames,width,height", "-of", "default=noprint_wrappers=1", path});
    VideoStream stream;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        // atoi reads from just behind the '='. Text that is no number, such as "N/A", gives 0,
        // which still differs from a real size or count.
        const int value = std::atoi(line.c_str() + eq + 1);
        if (key == "width") stream.width = value;
        if (key == "height") stream.height = value;
        if (key == "nb_read_frames") stream.frames = value;
    }
    return stream;
}

// Lists the videos of the first camera before those of the second, whatever their container.
// Because the order is fixed, index i means the same camera in two folders even if the file
// extensions differ.
std::vector<std::string> videoFiles(const std::string &folder) {
    std::vector<std::string> files;
    for (const char *name : {"data", "data2"}) {
        for (const char *extension : {".mkv", ".mp4", ".avi", ".mov", ".ts"}) {
            const std::string path = folder + "/" + name + extension;
            if (fs::exists(path)) files.push_back(path);
        }
    }
    return files;
}

TEST(ReplayEndToEnd, RecordReplayRecordReproducesEveryDataLineAndTheVideo) {
    const test::SampleRecordingSummary summary = replayRecording(RecordingKind::videoStereo);
    const std::string again = replay_test::replayScratchFolder("record_again");
    // Files left by an earlier run would otherwise be counted among the new videos or pass for new
    // data lines.
    fs::remove_all(again);
    {
        // The scope destroys the replay, and with it the recording Vio, before the new files are
        // read; until then lines or video frames might still be unwritten.
        std::unique_ptr<Replay> replay =
            Replay::builder(summary.folder, Vio::builder().setRecordingFolder(again)).build();
        replay->setPlaybackSpeed(-1);
        replay->runReplay();
    }
    const std::vector<nlohmann::json> original = replay_test::sensorAndFrameLines(summary.dataPath);
    const std::vector<nlohmann::json> rerecorded = replay_test::sensorAndFrameLines(again + "/data.jsonl");
    ASSERT_EQ(rerecorded.size(), original.size());
    for (std::size_t i = 0; i < original.size(); ++i) {
        // Stops at the first difference, since one missing or moved line would make all the
        // following ones differ too.
        ASSERT_EQ(rerecorded[i], original[i]) << "line " << i;
    }
    const std::vector<std::string> before = videoFiles(summary.folder);
    const std::vector<std::string> after = videoFiles(again);
    ASSERT_EQ(before.size(), 2u);
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        const VideoStream a = probeVideo(before[i]);
        const VideoStream b = probeVideo(after[i]);
        EXPECT_EQ(b.frames, a.frames) << after[i];
        // Checked against the recording's own count as well: if both videos were short by the same
        // number of frames, comparing them with each other would not show it.
        EXPECT_EQ(b.frames, summary.frameCount) << after[i];
        EXPECT_EQ(b.width, a.width);
        EXPECT_EQ(b.height, a.height);
    }
}

// Every sensor kind a data line can carry goes through the Vio and is
// recorded again with the same values, in the same place.
TEST(ReplayEndToEnd, OtherSensorLinesAreFedAndRecordedAgain) {
    const test::SampleRecordingSummary summary = replayRecording(RecordingKind::pngStereo);
    const std::string folder = replay_test::replayScratchFolder("other_sensors");
    fs::remove_all(folder);
    // The shared recording stays as it is; only the copy gets the additional lines.
    fs::copy(summary.folder, folder, fs::copy_options::recursive);
    std::vector<std::string> lines;
    {
        std::ifstream in(summary.dataPath);
        std::string line;
        while (std::getline(in, line)) lines.push_back(line);
    }
    const double t = nlohmann::json::parse(lines[40]).at("time").get<double>();
    // In these nested braces a list made up only of pairs that begin with a string becomes a JSON
    // object, and other lists become arrays, so {12.5} is an array of one value. All the numbers
    // are exact in binary even in single precision, so they survive a conversion to float and
    // back, and the comparison below can be exact.
    const std::vector<nlohmann::json> extra = {
        {{"sensor", {{"type", "magnetometer"}, {"values", {10.5, -3.25, 40.0}}}}, {"time", t}},
        {{"sensor", {{"type", "altitude"}, {"values", {12.5}}}}, {"time", t}},
        {{"sensor", {{"type", "heading"}, {"values", {45.0}}}}, {"time", t}},
        {{"sensor", {{"type", "speed"}, {"values", {1.5}}, {"variance", 0.25}}}, {"time", t}},
        {{"barometer", {{"pressureHectopascals", 1013.25}, {"temperatureKelvins", 290.5}}}, {"time", t}},
    };
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        text += lines[i] + "\n";
        if (i == 40) {
            for (const nlohmann::json &line : extra) text += line.dump() + "\n";
        }
    }
    // Replaces the copied data file; the other files in the folder, images and calibration among
    // them, are used unchanged.
    replay_test::writeWholeFile(folder + "/data.jsonl", text);

    const std::string again = replay_test::replayScratchFolder("other_sensors_again");
    fs::remove_all(again);
    {
        std::unique_ptr<Replay> replay = Replay::builder(folder, Vio::builder().setRecordingFolder(again)).build();
        replay->setPlaybackSpeed(-1);
        replay->runReplay();
    }
    // Keeps barometer lines besides the sensor and frame lines, because the barometer is a
    // top-level key and not a sensor type. Header lines have none of the three keys and drop out.
    auto dataLines = [](const std::string &path) {
        std::vector<nlohmann::json> out;
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            // With exceptions turned off, a line that is not JSON comes back as a discarded value
            // and is skipped instead of ending the test.
            nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
            if (value.is_discarded()) continue;
            if (value.contains("sensor") || value.contains("frames") || value.contains("barometer")) {
                out.push_back(value);
            }
        }
        return out;
    };
    const std::vector<nlohmann::json> original = dataLines(folder + "/data.jsonl");
    const std::vector<nlohmann::json> rerecorded = dataLines(again + "/data.jsonl");
    ASSERT_EQ(rerecorded.size(), original.size());
    // Comparing by index checks position as well as content. JSON objects compare by keys and
    // values, so the order in which the keys were written does not matter.
    for (std::size_t i = 0; i < original.size(); ++i) EXPECT_EQ(rerecorded[i], original[i]) << "line " << i;
}

struct TimedPosition {
    double time;
    Eigen::Vector3d position;
};

// Reads time and position from the first four columns and ignores the orientation behind them.
// Blank lines and '#' comments are skipped, and a line with fewer than four numbers leaves the
// stream failed and is dropped.
std::vector<TimedPosition> readGroundTruth(const std::string &path) {
    std::vector<TimedPosition> truth;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        TimedPosition p;
        words >> p.time >> p.position.x() >> p.position.y() >> p.position.z();
        if (words) truth.push_back(p);
    }
    return truth;
}

constexpr double TRACKING_RMSE_LIMIT = 0.05; // metres

// Aligned RMSE of a replay's TRACKING outputs against the recording's truth;
// `frameShape` receives the frame elements' depth flags of the first frame
// record ("-" no depth, "a" aligned depth, "u" unaligned depth, per element).
double trackingRmse(const test::SampleRecordingSummary &summary, std::string &frameShape) {
    const std::vector<TimedPosition> truth = readGroundTruth(summary.groundTruthPath);
    EXPECT_GE(truth.size(), 10u);
    std::vector<TimedPosition> estimate;
    std::unique_ptr<Replay> replay = Replay::builder(summary.folder, Vio::builder()).build();
    replay->setOutputCallback([&](std::shared_ptr<const VioOutput> output) {
        // Poses from before tracking has started, or after it is lost, do not enter the error. The
        // check on the number of matches further down keeps a replay that hardly ever tracks from
        // passing.
        if (output->status != TrackingStatus::TRACKING) return;
        const Vector3d &p = output->pose.position;
        estimate.push_back({output->pose.time, Eigen::Vector3d(p.x, p.y, p.z)});
    });
    internal(*replay).setRecordCallback([&](const odometry::InputSample &record) {
        // A string that is not empty means the first frame record has been seen, so callers must
        // pass an empty one. Each camera's frame adds one character: colour followed by registered
        // depth gives "-a".
        if (!record.frames.present || !frameShape.empty()) return;
        for (const odometry::InputFrame &frame : record.frames.value) {
            frameShape += !frame.hasDepth ? '-' : frame.depthUnaligned ? 'u' : 'a';
        }
    });
    replay->setPlaybackSpeed(-1);
    replay->runReplay();
    std::vector<Eigen::Vector3d> matchedEstimate, matchedTruth;
    for (const TimedPosition &e : estimate) {
        for (const TimedPosition &t : truth) {
            // An output keeps the time of its frame, so a microsecond is enough to absorb rounding
            // without reaching a neighbouring frame. The first match ends the search, which keeps
            // the two vectors equally long and paired by index.
            if (std::abs(t.time - e.time) < 1e-6) {
                matchedEstimate.push_back(e.position);
                matchedTruth.push_back(t.position);
                break;
            }
        }
    }
    // At least half of the true poses need an estimate: with 40 of them, 20 matches. This does not
    // stop the function, so the RMSE is still worked out and printed.
    EXPECT_GE(matchedEstimate.size(), truth.size() / 2) << estimate.size() << " tracking outputs";
    // Fewer than three points cannot fix a rotation in space. The huge value exceeds any limit a
    // caller compares with, so the test fails instead of aligning nothing.
    if (matchedEstimate.size() < 3) return 1e9;
    const double rmse = test::alignedRmse(matchedEstimate, matchedTruth);
    std::printf("%s: %zu of %zu frames matched, aligned RMSE %.4f m\n", summary.folder.c_str(),
        matchedEstimate.size(), truth.size(), rmse);
    return rmse;
}

TEST(ReplayEndToEnd, StereoRecordingTracksWithinFiveCentimetres) {
    std::string shape;
    EXPECT_LT(trackingRmse(replayRecording(RecordingKind::tracking), shape), TRACKING_RMSE_LIMIT);
    // Two frames per record, neither with depth: this recording tests tracking from the stereo
    // images alone.
    EXPECT_EQ(shape, "--");
}

// Every depth row of the record processing: colour with registered or
// sensor-own depth (RGB-D), and depth first with pre-tracked features and
// registered or sensor-own depth. The RGB-D sample once stopped at its first
// frame: its calibration had no camera for the depth.
TEST(ReplayEndToEnd, EveryDepthRowTracksWithinFiveCentimetres) {
    // The position in shape is the position of the frame in the record, so "-a" and "a-" differ in
    // whether the depth comes second or first. Comparing it proves that a row really took the
    // depth path it stands for, which a good RMSE alone would not show.
    const struct {
        RecordingKind kind;
        const char *shape;
    } rows[] = {
        {RecordingKind::rgbdAligned, "-a"},
        {RecordingKind::rgbdUnaligned, "-u"},
        {RecordingKind::depthFeatures, "a-"},
        {RecordingKind::depthFeaturesUnaligned, "u-"},
    };
    for (const auto &row : rows) {
        const test::SampleRecordingSummary summary = replayRecording(row.kind);
        SCOPED_TRACE(summary.folder);
        // Must be new for each row: trackingRmse fills only an empty string, so a reused one would
        // still show the previous row's shape.
        std::string shape;
        EXPECT_LT(trackingRmse(summary, shape), TRACKING_RMSE_LIMIT);
        EXPECT_EQ(shape, row.shape);
    }
}

} // namespace end_to_end_test
} // namespace kelvaro
