/*
 * Runs whole recordings through the replay and checks what comes out of it: record counts, frame
 * images, poses, tags, warnings on stderr and exception texts. A test that needs altered input
 * copies a shared recording into a scratch folder, edits its videos, `data.jsonl` or calibration
 * there, and builds a `Replay` on the copy, so the shared recording stays as the other tests
 * expect it. Callbacks are registered between building and running, and write into locals that the
 * assertions read afterwards. Refused input shows up either as an exception or as a warning,
 * depending on the case.
 */
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelvaro/replay.hpp"
#include "kelvaro/vio_output.hpp"
#include "replay/input_sample.hpp"
#include "replay/internal_replay.hpp"
#include "replay_recordings.hpp"
#include <opencv2/core.hpp>

#include "util/bitmap.hpp"
#include "util/command.hpp"

namespace kelvaro {
namespace inputs_test {

namespace fs = std::filesystem;
using replay_test::RecordingKind;
using replay_test::replayRecording;

// Gives access to the record callback and the input filter trigger, which the tests reach only
// through this type. The cast is to a reference, so a replay of another type throws
// `std::bad_cast` instead of yielding a null pointer.
replay::InternalReplay &internal(Replay &replay) { return dynamic_cast<replay::InternalReplay &>(replay); }

// The target is removed first because `fs::copy` without an overwrite option fails on files that
// already exist. This also lets a loop reuse one name and start from an unaltered copy on each
// pass.
std::string copyRecording(RecordingKind kind, const std::string &name) {
    const std::string target = replay_test::replayScratchFolder(name);
    fs::remove_all(target);
    fs::copy(replayRecording(kind).folder, target, fs::copy_options::recursive);
    return target;
}

// Line ends are stripped, and `writeLines` puts them back. A file that cannot be opened gives an
// empty vector, not an error.
std::vector<std::string> readLines(const std::string &path) {
    std::vector<std::string> lines;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) lines.push_back(line);
    return lines;
}

void writeLines(const std::string &path, const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines) text += line + "\n";
    replay_test::writeWholeFile(path, text);
}

// `records` counts every callback, including records that carry nothing. The other two count only
// records with usable content, so comparing them shows what was dropped.
struct ReplayCounts {
    int records = 0;
    int framesWithImages = 0;
    int lidarRecords = 0;
};

// Exceptions from building or running are passed on to the caller; the test with differing stereo
// sizes depends on that.
ReplayCounts replayFolder(const std::string &folder) {
    std::unique_ptr<Replay> replay = Replay::builder(folder, Vio::builder()).build();
    ReplayCounts counts;
    internal(*replay).setRecordCallback([&](const odometry::InputSample &record) {
        ++counts.records;
        if (record.lidar.present) ++counts.lidarRecords;
        // Only a complete stereo pair counts: exactly two bitmaps, both set and not empty. A frame
        // that lost one of its images is therefore missing from `framesWithImages`.
        if (record.frames.present && record.bitmaps.present && record.bitmaps.value.size() == 2) {
            bool all = true;
            // The pointer is tested before `empty()`, and the `&&` chain stops there, so a null
            // bitmap makes the pair incomplete without being dereferenced.
            for (const auto &entry : record.bitmaps.value) all = all && entry.second && !entry.second->empty();
            if (all) ++counts.framesWithImages;
        }
    });
    replay->setPlaybackSpeed(-1);
    replay->runReplay();
    return counts;
}

// The search resumes one character after the start of each match, so overlapping matches count
// too: "aa" is found twice in "aaa".
int countOf(const std::string &text, const std::string &part) {
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// The folder name holds spaces, both kinds of quotes, two command substitutions and a semicolon.
// If a shell ever interpreted the path, it would split or create one of the marker files; passed
// on literally, the path yields every frame with both images.
TEST(ReplayInputs, FolderNameWithShellCharactersReplaysNormally) {
    const std::string parent = replay_test::replayScratchFolder("shell names");
    fs::create_directories(parent);
    const std::string folder = parent + "/dir with spaces 'single' \"double\" $(touch pwned) `touch pwned2`;x";
    test::SampleRecordingOptions options;
    options.format = test::SampleFrameFormat::video;
    options.width = 320;
    options.height = 200;
    options.duration = 0.5;
    const test::SampleRecordingSummary summary = test::generateSampleRecording(folder, options);
    const ReplayCounts counts = replayFolder(folder);
    EXPECT_EQ(counts.framesWithImages, summary.frameCount);
    // A relative `touch` writes into the working directory of whichever process runs it, so the
    // marker files are looked for in each plausible place.
    for (const std::string &place : {parent, fs::current_path().string(), folder}) {
        EXPECT_FALSE(fs::exists(place + "/pwned")) << place;
        EXPECT_FALSE(fs::exists(place + "/pwned2")) << place;
    }
}

// One inserted line leaves the folder by a relative path, the other by an absolute one. Both
// records must arrive without lidar data while the frames around them replay unchanged.
TEST(ReplayInputs, DataFilePathsOutsideTheFolderAreRefused) {
    const std::string folder = copyRecording(RecordingKind::pngStereo, "outside_paths");
    const std::string outside = replay_test::replayScratchFolder("outside.bin");
    // The file really exists, so the absolute path cannot be refused merely because nothing is
    // there.
    replay_test::writeWholeFile(outside, std::string(64, '\0'));
    std::vector<std::string> lines = readLines(folder + "/data.jsonl");
    const std::size_t originalLines = lines.size();
    lines.insert(lines.begin() + 20,
        R"({"lidar":{"dataFile":"../outside.bin","model":"RoboSense M1 XYZIRT"},"time":0.05})");
    lines.insert(lines.begin() + 30, R"({"lidar":{"dataFile":")" + outside +
        R"(","model":"RoboSense M1 XYZIRT"},"time":0.07})");
    writeLines(folder + "/data.jsonl", lines);

    testing::internal::CaptureStderr();
    const ReplayCounts counts = replayFolder(folder);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(counts.lidarRecords, 0);
    EXPECT_EQ(counts.framesWithImages, replayRecording(RecordingKind::pngStereo).frameCount);
    // One message is enough, so the test leaves open whether the second refused line is reported
    // as well.
    EXPECT_GE(countOf(err, "is not inside the recording folder"), 1) << err;
    // Every line is one record; refused ones carry nothing.
    EXPECT_EQ(static_cast<std::size_t>(counts.records), originalLines + 2);
}

// The refusal has to come while the replay is being built, since nothing here runs it. The PNG
// folders are removed so that the raw files are the only images left for the two cameras.
TEST(ReplayInputs, RawVideoSidecarWithUnknownPixelFormatIsRefused) {
    const std::string folder = copyRecording(RecordingKind::pngStereo, "raw_sidecar");
    fs::remove_all(folder + "/frames1");
    fs::remove_all(folder + "/frames2");
    for (const char *name : {"data", "data2"}) {
        // 320 * 200 * 2 = 128000 bytes, which is two frames at one byte per pixel.
        replay_test::writeWholeFile(folder + "/" + name + ".bin", std::string(320 * 200 * 2, '\x80'));
        // The format begins with the plain word "gray", so a check that compared only the
        // beginning could let it through.
        replay_test::writeWholeFile(folder + "/" + name + ".bin.json",
            R"({"width":320,"height":200,"fps":30,"pixelFormat":"gray; touch pwned"})");
    }
    // Stays empty if nothing is thrown, and the search below then fails the test.
    std::string error;
    try {
        Replay::builder(folder, Vio::builder()).build();
    } catch (const std::exception &e) {
        error = e.what();
    }
    EXPECT_NE(error.find("Unsupported pixel format"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(folder + "/pwned"));
}

// A stereo folder whose second video has another size once crashed the
// process (camera 0's size was used to copy camera 1's pixels) or, two rows
// short, read past the image unnoticed. Each image is now checked against
// the size it is read as.
TEST(ReplayInputs, StereoVideosOfDifferentSizesAreRefusedNamingBoth) {
    for (const char *size : {"64:40", "320:198"}) {
        SCOPED_TRACE(size);
        const std::string folder = copyRecording(RecordingKind::videoStereo, std::string("sizes_") + size);
        // The original is moved aside because ffmpeg cannot read and write the same file; the
        // scaled video then takes the name that the replay looks for.
        fs::rename(folder + "/data2.mkv", folder + "/original2.mkv");
        util::runCommand({"ffmpeg", "-v", "error", "-y", "-i", folder + "/original2.mkv", "-vf",
            std::string("scale=") + size, "-c:v", "ffv1", folder + "/data2.mkv"});
        std::string error;
        testing::internal::CaptureStderr();
        try {
            replayFolder(folder);
        } catch (const std::exception &e) {
            error = e.what();
        }
        // Fetched after the `catch` so that capturing ends on both paths. GoogleTest allows one
        // stderr capture at a time, and the next pass starts another. The text itself is not
        // needed.
        testing::internal::GetCapturedStderr();
        const std::string other = std::string(size) == "64:40" ? "64x40" : "320x198";
        EXPECT_NE(error.find("the stereo images differ in size: camera 0 (" + folder + "/data.mkv) is 320x200, "
                             "camera 1 (" + folder + "/data2.mkv) is " + other),
            std::string::npos)
            << error;
    }
}

// A folder holding two videos of one camera (a converted copy left beside
// the original, PNG frames of an earlier take) was replayed from one of them
// without a word. The replay names both, and the one it reads, once.
TEST(ReplayInputs, SecondVideoOfACameraIsNamedWithTheOneRead) {
    struct Case {
        const char *name;
        // Null selects the other setup: a folder with one PNG frame instead of a copied video.
        const char *copyFrom;
        const char *copyTo; // beside it; a folder name takes a PNG frame
        // FOLDER stands for the scratch path, which is known only at run time and is filled in
        // before comparing.
        const char *expected;
    };
    // Together the cases fix the order of preference: mp4 and avi are read before mkv, and mkv
    // before a folder of PNG frames.
    const std::vector<Case> cases = {
        {"mp4 beside mkv", "data.mkv", "data.mp4",
            "Camera #0 has two videos: the replay reads `FOLDER/data.mp4` and leaves out `FOLDER/data.mkv`."},
        {"avi beside mkv of camera 1", "data2.mkv", "data2.avi",
            "Camera #1 has two videos: the replay reads `FOLDER/data2.avi` and leaves out `FOLDER/data2.mkv`."},
        {"PNG folder beside mkv", nullptr, "frames1",
            "Camera #0 has two videos: the replay reads `FOLDER/data.mkv` and leaves out `FOLDER/frames1/`."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = copyRecording(RecordingKind::videoStereo, "two_videos");
        if (c.copyFrom) {
            fs::copy_file(folder + "/" + c.copyFrom, folder + "/" + c.copyTo);
        } else {
            fs::create_directories(folder + "/" + c.copyTo);
            // The content is not a valid PNG. The build still succeeds, as the frame belongs to
            // the video that is left out.
            replay_test::writeWholeFile(folder + "/" + c.copyTo + "/00000000.png", "stale");
        }
        testing::internal::CaptureStderr();
        { Replay::builder(folder, Vio::builder()).build(); }
        const std::string err = testing::internal::GetCapturedStderr();
        std::string expected = c.expected;
        // Each search starts again from the beginning, so the loop ends only if the inserted path
        // does not itself contain FOLDER.
        for (std::size_t at = expected.find("FOLDER"); at != std::string::npos; at = expected.find("FOLDER")) {
            expected.replace(at, 6, folder);
        }
        EXPECT_EQ(countOf(err, expected), 1) << err;
    }
}

TEST(ReplayInputs, CorruptLineIsWarnedOnceAndTheReplayGoesOn) {
    const std::string folder = copyRecording(RecordingKind::pngStereo, "corrupt_line");
    std::vector<std::string> lines = readLines(folder + "/data.jsonl");
    const std::size_t originalLines = lines.size();
    lines.insert(lines.begin() + 20, R"({"sensor":{"type":"gyroscope","values":[0.1,)");
    writeLines(folder + "/data.jsonl", lines);
    testing::internal::CaptureStderr();
    const ReplayCounts counts = replayFolder(folder);
    const std::string err = testing::internal::GetCapturedStderr();
    // One warning for the corrupt line and one for the summary at the end.
    EXPECT_EQ(countOf(err, "Kelvaro WARN: "), 2) << err;
    EXPECT_NE(err.find("line 21"), std::string::npos) << err;
    const int frames = replayRecording(RecordingKind::pngStereo).frameCount;
    EXPECT_EQ(counts.framesWithImages, frames);
    // The end of the replay says what it could not replay.
    EXPECT_NE(err.find("Kelvaro WARN: Replay incomplete: 0 of " + std::to_string(frames)
                  + " frames without images, 1 of " + std::to_string(originalLines + 1)
                  + " lines of data.jsonl skipped.\n"),
        std::string::npos)
        << err;
    // The corrupt line still counts as a (cleared) record.
    EXPECT_EQ(static_cast<std::size_t>(counts.records), originalLines + 1);
}

// The extended callback hands each output the images of its frame set, as
// pooled copies that stay valid after the replay.
TEST(ReplayInputs, ExtendedOutputsCarryTheirFrameImages) {
    const test::SampleRecordingSummary summary = replayRecording(RecordingKind::pngStereo);
    std::unique_ptr<Replay> replay = Replay::builder(summary.folder, Vio::builder()).build();
    int outputs = 0;
    int outputsWithFrames = 0;
    // Outlives the replay on purpose: the images are read once more after it has been destroyed.
    std::vector<std::shared_ptr<const Frame>> kept;
    replay->setExtendedOutputCallback(
        [&](std::shared_ptr<const VioOutput> output, const std::vector<std::shared_ptr<const Frame>> &frames) {
            ++outputs;
            if (output->tag <= 0) {
                EXPECT_TRUE(frames.empty());
                return;
            }
            if (frames.empty()) return;
            ++outputsWithFrames;
            // A failed ASSERT inside the lambda returns from the lambda only; the replay carries
            // on and the test is marked as failed.
            ASSERT_EQ(frames.size(), 2u);
            for (int i = 0; i < 2; ++i) {
                EXPECT_EQ(frames[i]->index, i);
                ASSERT_TRUE(frames[i]->image);
                EXPECT_EQ(frames[i]->image->getWidth(), 320);
                EXPECT_EQ(frames[i]->image->getHeight(), 200);
                EXPECT_EQ(frames[i]->image->getColorFormat(), ColorFormat::GRAY);
                EXPECT_NEAR(frames[i]->cameraPose.pose.time, output->pose.time, 1e-9);
                EXPECT_TRUE(frames[i]->cameraPose.camera);
            }
            kept.push_back(frames[0]);
        });
    replay->setPlaybackSpeed(-1);
    replay->runReplay();
    // Not every frame has to give an output, but more than half of them must.
    EXPECT_GT(outputs, summary.frameCount / 2);
    // Outputs that returned early above are in `outputs` alone, so equality means that every
    // output had a positive tag and carried its images.
    EXPECT_EQ(outputsWithFrames, outputs);
    replay.reset();
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.back()->image->getWidth(), 320);
}

// An extra colour video "rgb_video.mp4": trigger outputs receive the colour
// frame of their tag, posed by the calibration's "auxiliary" camera.
TEST(ReplayInputs, TriggerOutputsCarryTheColourVideoFrame) {
    const std::string folder = copyRecording(RecordingKind::videoStereo, "colour_video");
    fs::copy_file(folder + "/data.mkv", folder + "/rgb_video.mp4");
    nlohmann::json calibration = nlohmann::json::parse(replay_test::readWholeFile(folder + "/calibration.json"));
    const nlohmann::json &camera0 = calibration["cameras"][0];
    // The identity matrix and camera 0's intrinsics make the colour camera coincide with camera 0,
    // so its expected pose is simply that of camera 0.
    nlohmann::json auxiliary = {{"rgbToPrimary", {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}},
        {"imageWidth", 320}, {"imageHeight", 200}, {"focalLengthX", camera0["focalLengthX"]},
        {"focalLengthY", camera0["focalLengthY"]}, {"principalPointX", camera0["principalPointX"]},
        {"principalPointY", camera0["principalPointY"]}};
    calibration["auxiliary"] = nlohmann::json::array({auxiliary});
    replay_test::writeWholeFile(folder + "/calibration.json", calibration.dump());
    // A trigger right after each of frames 10 to 19, tagged 11 to 20.
    std::vector<std::string> lines = readLines(folder + "/data.jsonl");
    std::vector<std::string> withTriggers;
    int frames = 0;
    for (const std::string &line : lines) {
        withTriggers.push_back(line);
        // With exceptions turned off, an unparsable line gives a discarded value, which is kept in
        // the file but not counted as a frame.
        const nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
        if (value.is_discarded() || !value.contains("frames")) continue;
        if (frames >= 10 && frames < 20) {
            // `frames` is still the zero-based number of the frame just written, so frame 10 gets
            // tag 11. The trigger repeats that frame's time.
            nlohmann::json trigger = {{"trigger", {{"tag", frames + 1}}}, {"time", value["time"]}};
            withTriggers.push_back(trigger.dump());
        }
        ++frames;
    }
    writeLines(folder + "/data.jsonl", withTriggers);

    {
        nlohmann::json wrong = calibration;
        // An object where an array is expected must fail the build. The calibration is handed to
        // the builder, so the file in the folder stays correct for the replay below.
        wrong["auxiliary"] = {{"rgbToPrimary", 1}};
        std::string error;
        try {
            Replay::builder(folder, Vio::builder().setCalibrationJSON(wrong.dump())).build();
        } catch (const std::exception &e) {
            error = e.what();
        }
        EXPECT_NE(error.find("type must be array, but is object"), std::string::npos) << error;
    }
    std::unique_ptr<Replay> replay = Replay::builder(folder, Vio::builder()).build();
    // The colour video is camera 0's video: frame n must equal camera 0's image n.
    std::map<int, cv::Mat> cameraZero;
    internal(*replay).setRecordCallback([&](const odometry::InputSample &record) {
        if (record.frames.present && record.bitmaps.present && record.bitmaps.value.count(0)) {
            // Assigning a `cv::Mat` shares its pixels; the clone keeps them independent of the
            // replay's bitmap.
            cameraZero[record.frameNumber] = record.bitmaps.value.at(0)->asMat().clone();
        }
    });
    std::vector<int> colourTags;
    replay->setExtendedOutputCallback(
        [&](std::shared_ptr<const VioOutput> output, const std::vector<std::shared_ptr<const Frame>> &list) {
            if (output->tag <= 0) return;
            ASSERT_EQ(list.size(), 1u);
            const Frame &colour = *list[0];
            // The colour camera comes after the stereo pair, which has indices 0 and 1.
            EXPECT_EQ(colour.index, 2);
            ASSERT_TRUE(colour.image);
            EXPECT_EQ(colour.image->getWidth(), 320);
            EXPECT_EQ(colour.image->getHeight(), 200);
            ASSERT_TRUE(colour.cameraPose.camera);
            const Matrix4x4 expected = output->getCameraPose(0).getCameraToWorldMatrix();
            const Matrix4x4 actual = colour.cameraPose.getCameraToWorldMatrix();
            for (int i = 0; i < 3; ++i) {
                // Three rows of four columns cover rotation and translation; the constant bottom
                // row is left out.
                for (int j = 0; j < 4; ++j) EXPECT_NEAR(actual[i][j], expected[i][j], 1e-6);
            }
            const auto &pixels = dynamic_cast<const util::Bitmap &>(*colour.image).asMat();
            // Undoes the +1 of the trigger tags: tag 11 belongs to frame 10. The assertion also
            // keeps `at()` from throwing when that frame was not recorded.
            ASSERT_EQ(cameraZero.count(output->tag - 1), 1u);
            // The infinity norm is the largest difference of any pixel, so zero means identical
            // images.
            EXPECT_EQ(cv::norm(pixels, cameraZero.at(output->tag - 1), cv::NORM_INF), 0.0) << output->tag;
            colourTags.push_back(output->tag);
        });
    replay->setPlaybackSpeed(-1);
    replay->runReplay();
    // Without this check, the loop below would pass even if no trigger output had arrived.
    EXPECT_FALSE(colourTags.empty());
    for (int tag : colourTags) {
        EXPECT_GE(tag, 11);
        EXPECT_LE(tag, 20);
    }
}

// Frames handed over as whole frame sets track like the stereo frame input.
TEST(ReplayInputs, FrameSetInputsGiveTheOutputsOfStereoInput) {
    const test::SampleRecordingSummary summary = replayRecording(RecordingKind::pngStereo);
    // Stereo image input, the engine's own frame sets, the public frame sets.
    const char *const modes[] = {"", "replayAsFrameSets: true", "replayAsFeatureFrameSets: true"};
    std::vector<int> tagsByMode[3];
    for (int mode = 0; mode < 3; ++mode) {
        std::unique_ptr<Replay> replay =
            Replay::builder(summary.folder, Vio::builder().setConfigurationYAML(modes[mode])).build();
        std::vector<int> &tags = tagsByMode[mode];
        replay->setOutputCallback([&](std::shared_ptr<const VioOutput> output) { tags.push_back(output->tag); });
        replay->setPlaybackSpeed(-1);
        replay->runReplay();
    }
    // Three empty lists would also be equal, so the first must hold something.
    EXPECT_FALSE(tagsByMode[0].empty());
    EXPECT_EQ(tagsByMode[1], tagsByMode[0]);
    EXPECT_EQ(tagsByMode[2], tagsByMode[0]);
}

// The simulated-occlusion filter, switched on while the replay runs, darkens
// the images by the occlusion brightness from then on.
TEST(ReplayInputs, OcclusionRequestDarkensTheImages) {
    const test::SampleRecordingSummary summary = replayRecording(RecordingKind::pngStereo);
    std::unique_ptr<Replay> replay = Replay::builder(summary.folder, Vio::builder()).build();
    std::vector<double> means;
    internal(*replay).setRecordCallback([&](const odometry::InputSample &record) {
        if (record.frames.present && record.bitmaps.present && record.bitmaps.value.count(0)) {
            means.push_back(cv::mean(record.bitmaps.value.at(0)->asMat())[0]);
        }
    });
    replay->setVioProcessing(true);
    replay->setPlaybackSpeed(-1);
    int lines = 0;
    // Stepping line by line, instead of calling `runReplay`, allows the request to be made at a
    // known point in the middle of the recording.
    while (replay->replayOneLine()) {
        if (++lines == 200) internal(*replay).triggerInputFilter(1);
    }
    // One mean per frame, so that neighbours in `means` are consecutive frames.
    ASSERT_EQ(static_cast<int>(means.size()), summary.frameCount);
    // Consecutive frames look alike: the one large step is the switch.
    double largestDrop = 1.0;
    // Keeps the smallest ratio of a mean to the one before it. A fall from 100 to 5 gives 0.05,
    // while similar frames stay near 1.
    for (std::size_t i = 1; i < means.size(); ++i) largestDrop = std::min(largestDrop, means[i] / means[i - 1]);
    EXPECT_NEAR(largestDrop, 0.05, 0.01);
    // The drop has to last: a single dark frame would satisfy the check above but not this one.
    EXPECT_LT(means.back(), 0.1 * means.front());
}

// With timing statistics on, frames go in with their own running tags.
TEST(ReplayInputs, TimingStatisticsNumberTheFramesFromOne) {
    const test::SampleRecordingSummary summary = replayRecording(RecordingKind::pngStereo);
    std::unique_ptr<Replay> replay =
        Replay::builder(summary.folder, Vio::builder().setConfigurationYAML("printTimingStatistics: true")).build();
    std::vector<int> tags;
    replay->setOutputCallback([&](std::shared_ptr<const VioOutput> output) { tags.push_back(output->tag); });
    replay->setPlaybackSpeed(-1);
    replay->runReplay();
    ASSERT_FALSE(tags.empty());
    // Recorded frame numbers start at 0; the running tags at 1.
    EXPECT_EQ(tags.back(), summary.frameCount);
}

} // namespace inputs_test
} // namespace kelvaro
