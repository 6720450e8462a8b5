// The calibration driver's argument checks and pattern definitions, and the
// report's fields of view and error values.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "blank_dataset.hpp"
#include "synthetic_rig.hpp"
#include "camcalib/calibration/cam_calib_state.hpp"
#include "camcalib/camera/camera_types.hpp"
#include "error_text.hpp"
#include "kelvaro/calibration/calibration.hpp"
#include "kelvaro/calibration/report.hpp"
#include "support/sample_recording.hpp"
#include "util/temp_dir.hpp"

namespace calibration_driver_test {

using kelvaro::calibration::Args;
using kelvaro::test::errorText;

// The whole text is compared, so key order, indentation and number format are all pinned. The name
// gives columns first: "7x10" becomes 7 columns and 10 rows. Sizes must print in their short float
// form, since 0.03f widened to a double and written with full precision would not read 0.03.
TEST(CalibrationDriver, PatternDefinitions) {
    EXPECT_EQ(kelvaro::calibration::makePatternDefinition("checkerboard-7x10", 0.03f),
        "{\n  \"kind\": \"checkerboard\",\n  \"targetCols\": 7,\n  \"targetRows\": 10,\n"
        "  \"rowSpacingMeters\": 0.03,\n  \"colSpacingMeters\": 0.03\n}");
    // The name and the size argument supply the tag counts and the tag size only. The spacing of
    // 0.3 is given by neither, so it is a constant of this pattern kind.
    EXPECT_EQ(kelvaro::calibration::makePatternDefinition("aprilgrid-6x6", 0.05f),
        "{\n  \"kind\": \"aprilgrid\",\n  \"tagCols\": 6,\n  \"tagRows\": 6,\n  \"tagSize\": 0.05,\n"
        "  \"tagSpacing\": 0.3\n}");
    EXPECT_EQ(kelvaro::calibration::makePatternDefinition("circlegrid-4x11", 0.02f),
        "{\n  \"kind\": \"circlegrid\",\n  \"cols\": 4,\n  \"rows\": 11,\n  \"pointDistanceMeters\": 0.02\n}");
    // Sizes are positive integers: anything else would be copied into the
    // definition's JSON text.
    for (const char *bad : {"", "aprilgrid", "aprilgrid-6", "aprilgrid-6x", "aprilgrid-0x6", "aprilgrid--6x6",
             "aprilgrid-6.5x6", "aprilgrid-6x6x6", "aprilgrid-6,\"tagSpacing\":9x6", "aprilgrid-1e3x6",
             "hexgrid-6x6", "Checkerboard-7x10", "checkerboard-7X10", "checkerboard-99999x2"}) {
        // An empty string is the only sign of refusal here, as this function does not throw.
        // checkPatternArguments turns it into the "Invalid pattern definition" error, which the
        // "bad type" case of the next test covers.
        EXPECT_EQ(kelvaro::calibration::makePatternDefinition(bad, 0.05f), "") << bad;
    }
}

TEST(CalibrationDriver, PatternArguments) {
    struct Case {
        const char *name;
        float tagSize;
        // The name "missing" is a relative path, so the rows that use it rely on the working
        // directory having no file of that name.
        const char *patternPath; // "" none, "missing" a file that does not exist
        const char *patternType;
        // This one goes into the arguments before the call and may be changed by it, while the
        // next two are passed as facts about the recording.
        bool visualOnly;
        bool singleCamera;
        bool supportsImu;
        const char *error; // "" : accepted
        // Read for accepted rows only. In rows with an error the loop moves on before it looks at
        // this value and the next, so their 0 and false are fillers.
        float expectedSize;
        bool expectedVisualOnly;
    };
    // The accepted rows show when a size of 0 or below is replaced by 0.05: there is one camera,
    // and the run is visual-only or the input has no IMU. In "mono without IMU defaults" the size
    // 0 becomes 0.05 and visual-only is switched on as well. Two cameras, or one camera with its
    // IMU in use, must be given a size. NaN does not count as a size left out, so it gets the
    // plausibility error.
    const Case cases[] = {
        {"size given", 0.1f, "", "aprilgrid-6x6", false, false, true, "", 0.1f, false},
        {"video defaults", -1.0f, "", "aprilgrid-6x6", true, true, false, "", 0.05f, true},
        {"mono without IMU defaults", 0.0f, "", "aprilgrid-6x6", false, true, false, "", 0.05f, true},
        {"mono visual-only defaults", -1.0f, "", "aprilgrid-6x6", true, true, true, "", 0.05f, true},
        {"mono with IMU", -1.0f, "", "aprilgrid-6x6", false, true, true,
            "No calibration pattern provided. Please provide --tag_size.", 0, false},
        {"stereo", -1.0f, "", "aprilgrid-6x6", true, false, false,
            "No calibration pattern provided. Please provide --tag_size.", 0, false},
        {"size and file", 0.05f, "missing", "aprilgrid-6x6", true, true, false,
            "Both --tag_size and --calib_pattern_path provided. Please provide only one.", 0, false},
        {"unreadable file", -1.0f, "missing", "aprilgrid-6x6", true, true, false,
            "Could not read calibration pattern file: missing", 0, false},
        {"bad type", 0.05f, "", "aprilgrid-6", true, true, false, "Invalid pattern definition: aprilgrid-6, 0.050000",
            0, false},
        // 1e39 from the command line is infinity as a float, and "inf" is no JSON number.
        {"huge size", std::numeric_limits<float>::infinity(), "", "aprilgrid-6x6", true, true, false,
            "Pattern size --tag_size inf is not a plausible size: give the tag or square side in metres (at most 10).",
            0, false},
        // Poses of a pattern this small are closer to the camera than any pose the run takes.
        {"tiny size", 1e-6f, "", "aprilgrid-6x6", true, true, false,
            "Pattern size --tag_size 1e-06 is not a plausible size: give the tag or square side in metres (at least "
            "0.0001).",
            0, false},
        {"tenth of a millimetre", 1e-4f, "", "aprilgrid-6x6", false, false, true, "", 1e-4f, false},
        {"size not a number", std::nanf(""), "", "aprilgrid-6x6", true, true, false,
            "Pattern size --tag_size nan is not a plausible size: give the tag or square side in metres (at most 10).",
            0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Args args;
        args.tag_size = c.tagSize;
        args.calib_pattern_path = c.patternPath;
        args.pattern_type = c.patternType;
        args.visual_only = c.visualOnly;
        // Both streams are captured around the call and released before the branch below.
        // GoogleTest allows one capture per stream at a time, so a `continue` that left one open
        // would abort the next case.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const std::string error = errorText<std::runtime_error>(
            [&] { kelvaro::calibration::checkPatternArguments(args, c.singleCamera, c.supportsImu); });
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        if (*c.error) {
            // The exception and the console line share one body and differ in their prefix. The
            // comparison of standard error is exact, so a refusal may print nothing else there.
            EXPECT_EQ(error, std::string("Kelvaro ") + c.error);
            EXPECT_EQ(err, std::string("Kelvaro ERROR: ") + c.error + "\n");
            continue;
        }
        EXPECT_EQ(error, "<no exception>");
        // Compared exactly, because a size that was given must come through unchanged: 1e-4f sits
        // on the lower limit and is neither refused nor rounded.
        EXPECT_EQ(args.tag_size, c.expectedSize);
        EXPECT_EQ(args.visual_only, c.expectedVisualOnly);
        // The message has to appear whenever the mode ends up on, also when the caller had already
        // asked for it, and must be absent otherwise.
        EXPECT_EQ(out.find("Enabling visual-only calibration mode.\n") != std::string::npos, c.expectedVisualOnly);
        // The definition is an output of the check, built from the pattern type and the final
        // size. The accepted rows all use aprilgrid-6x6, so one search text serves them.
        EXPECT_NE(args.pattern_definition.find("\"tagCols\": 6"), std::string::npos);
    }
}

TEST(CalibrationDriver, DatasetArguments) {
    kelvaro_test::TempDir dir;
    Args args;
    args.dataset_path = dir.path() + "/nothing";
    testing::internal::CaptureStderr();
    // A missing folder is reported by an empty result and a line on standard error, not by an
    // exception, so callers of run have to test for the empty string too.
    EXPECT_EQ(kelvaro::calibration::run(args), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "No such folder: " + args.dataset_path + "\n");

    // A folder: its calibration.json is the base; the cache folder gets its
    // trailing "/" once and is made.
    args.dataset_path = dir.path() + "/";
    // With this flag the check fills in the base calibration path itself. The folder above already
    // ends in "/", and the expected path shows that no second slash is added.
    args.use_base_calibration = true;
    args.cache_path = dir.path() + "/cache";
    EXPECT_TRUE(kelvaro::calibration::checkDatasetArguments(args));
    EXPECT_EQ(args.base_calibration_path, dir.path() + "/calibration.json");
    EXPECT_EQ(args.cache_path, dir.path() + "/cache/");
    EXPECT_TRUE(std::filesystem::is_directory(args.cache_path));
    // The second call runs on arguments the first has already changed. It must accept a cache
    // folder that now exists and must not append another "/".
    EXPECT_TRUE(kelvaro::calibration::checkDatasetArguments(args));
    EXPECT_EQ(args.cache_path, dir.path() + "/cache/");
    EXPECT_FALSE(args.visual_only);

    // A video file is visual-only and has no base calibration.
    const std::string video = dir.path() + "/board.mp4";
    // One letter is no video, so the check has to accept the file without decoding it.
    std::ofstream(video) << "x";
    // Fresh arguments are needed: the base calibration flag set above would make the first check
    // of the video fail.
    Args videoArgs;
    videoArgs.dataset_path = video;
    EXPECT_TRUE(kelvaro::calibration::checkDatasetArguments(videoArgs));
    EXPECT_TRUE(videoArgs.visual_only);
    videoArgs.use_base_calibration = true;
    testing::internal::CaptureStderr();
    EXPECT_EQ(errorText<std::runtime_error>([&] { kelvaro::calibration::checkDatasetArguments(videoArgs); }),
        "Kelvaro --use_base_calibration is not supported for video file input.");
    testing::internal::GetCapturedStderr();
}

// A result or cache path that nothing can be written to (a FIFO nobody
// reads, a socket, a read-only folder) was found only when written, after minutes of
// work and, for the report, after the calibration was written. It is
// refused before the recording is read, naming the option and the path.
TEST(CalibrationDriver, ResultPathsThatTakeNoFileAreRefusedBeforeTheRun) {
    kelvaro_test::TempDir dir;
    // Opening a FIFO for writing blocks until some process opens it for reading. Without the early
    // refusal, a plain open at the end of the run could therefore wait forever.
    ASSERT_EQ(0, ::mkfifo((dir.path() + "/result.fifo").c_str(), 0600));
    const int socketFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(socketFd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = dir.path() + "/result.sock";
    // The socket address holds its path in a small fixed array. The strict comparison leaves room
    // for the terminating zero that strcpy writes, so a long temporary folder name fails here and
    // does not overflow the array.
    ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
    std::strcpy(address.sun_path, socketPath.c_str());
    // Binding is what creates the socket's entry in the file system. Nothing has to listen on it
    // for the path to exist as a socket.
    ASSERT_EQ(0, ::bind(socketFd, reinterpret_cast<sockaddr *>(&address), sizeof(address)));
    struct Case {
        const char *option;
        std::string path;
        std::string error;
    };
    const std::string fifo = dir.path() + "/result.fifo";
    // The last row passes "/sys" and expects "/sys/" in the message, so the cache path gets its
    // trailing slash before the folder is tested.
    const Case cases[] = {
        {"--output", fifo,
            "Kelvaro --output `" + fifo + "` is a FIFO that no process reads: start its reader before the run, or "
            "give the path of a file."},
        {"--report_path", fifo,
            "Kelvaro --report_path `" + fifo + "` is a FIFO that no process reads: start its reader before the run, "
            "or give the path of a file."},
        {"--report_path", socketPath,
            "Kelvaro --report_path `" + socketPath + "` is a socket: give the path of a file to write."},
        // sysfs takes no new file, also from root.
        {"--output", "/sys/calibration.json",
            "Kelvaro --output `/sys/calibration.json`: the folder `/sys` takes no new file (Permission denied): give a "
            "folder you may write in."},
        // The corner cache is written after the detection.
        {"--cache_path", "/sys",
            "Kelvaro --cache_path `/sys/`: the folder `/sys` takes no new file (Permission denied): give a folder you "
            "may write in."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + c.path);
        Args args;
        args.dataset_path = dir.path(); // no recording: reading it would fail differently
        // The rows for the report and the cache keep this writable output, which gives the check
        // at the end of the loop a place where a calibration would have appeared.
        args.output = dir.path() + "/calibration.json";
        // The three members have one type, so the conditional below yields the chosen member
        // itself and the assignment writes into it. Whatever is not one of the two named options
        // lands in the cache path, so a row for a further option needs its own branch.
        const std::string option = c.option;
        (option == "--output" ? args.output : option == "--report_path" ? args.report_path : args.cache_path) = c.path;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.error, errorText<std::runtime_error>([&] { kelvaro::calibration::run(args); }));
        testing::internal::GetCapturedStdout();
        // The expected text starts with "Kelvaro ", which is 8 characters. Cutting them off leaves
        // the body that follows "Kelvaro ERROR: " on the console.
        EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Kelvaro ERROR: " + c.error.substr(8)));
        EXPECT_FALSE(std::filesystem::exists(dir.path() + "/calibration.json"));
    }
    ::close(socketFd);
    // The FIFO and the socket entry still lie in this folder, so the empty list also shows that
    // they are not counted as staging files.
    EXPECT_EQ(std::vector<std::string>(), dir.stagingFiles());
}

// A frame time shift that no frame time survives is refused naming the
// option, not the first frame line it spoils.
TEST(CalibrationDriver, FrameTimeShifts) {
    kelvaro_test::TempDir dir;
    // Negative shifts are valid, and the limit itself is included: 1e9 passes while 1e12 is
    // refused. The texts are searched for within the error, so a row may stop in the middle of the
    // message.
    const struct {
        double shift;
        const char *error; // "" : accepted
    } cases[] = {
        {-2.5, ""},
        {1e9, ""},
        {std::nan(""), "--shift_frame_timestamps_seconds nan is not a plausible clock difference"},
        {-std::numeric_limits<double>::infinity(), "--shift_frame_timestamps_seconds -inf is not a plausible"},
        {1e12, "--shift_frame_timestamps_seconds 1e+12 is not a plausible clock difference: give seconds, at most 1e+09"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shift);
        Args args;
        args.dataset_path = dir.path();
        args.shift_frame_timestamps_seconds = c.shift;
        testing::internal::CaptureStderr();
        const std::string error =
            errorText<std::runtime_error>([&] { kelvaro::calibration::checkDatasetArguments(args); });
        testing::internal::GetCapturedStderr();
        if (*c.error) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        } else {
            EXPECT_EQ(error, "<no exception>");
        }
    }
}

// The lines of a recording's data.jsonl, changed by `edit` and written back.
void editRecording(const std::string &folder, const std::function<void(std::vector<std::string> &)> &edit) {
    const std::string path = folder + "/data.jsonl";
    std::vector<std::string> lines;
    {
        // The inner scope closes the reader before the same file is opened again and truncated. By
        // then the lines are held in memory, so `edit` may drop, reorder or rewrite them freely.
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    edit(lines);
    std::ofstream out(path, std::ios::trunc);
    for (const std::string &line : lines) out << line << "\n";
}

bool isImuLine(const std::string &line) {
    // This matches text and parses nothing. The quotes belong to the search, so a longer word that
    // merely contains one of the names does not count.
    return line.find("\"gyroscope\"") != std::string::npos || line.find("\"accelerometer\"") != std::string::npos;
}

// Replaces the first value of the n-th line of a sensor kind.
void spoilSample(std::vector<std::string> &lines, const char *kind, int n, const std::string &value) {
    for (std::string &line : lines) {
        // The count goes down on lines of the wanted kind only, because the first condition skips
        // the others before `n--` is evaluated. It starts at zero: with n = 1 the first match is
        // passed over and the second is changed. If there are too few matches, nothing is changed.
        if (line.find(kind) == std::string::npos || n-- > 0) continue;
        // The 10 is the length of the searched text, so `open` is the first character of the first
        // number. Replacement runs to the next comma, which needs compact JSON without a space
        // before the bracket and at least two values in the list.
        const std::size_t open = line.find("\"values\":[") + 10;
        line.replace(open, line.find(',', open) - open, value);
        return;
    }
}

// Bad IMU input and too few detections in a recording asked to calibrate
// the IMU: a clear refusal naming the cause, or the bad samples skipped with
// a warning and a finite result, never a crash or a result from undefined
// values.
TEST(CalibrationDriver, CameraImuRunsRefuseOrSkipHostileInputs) {
    kelvaro_test::TempDir dir;
    kelvaro::test::SampleRecordingOptions o;
    o.cameras = kelvaro::test::SampleCameras::mono;
    o.target = kelvaro::test::SampleTarget::checkerboard;
    o.duration = 4.0;
    o.frameRate = 10;
    o.lossless = true;
    o.targetWander = 0.35;
    const std::string source = dir.path() + "/source";
    kelvaro::test::generateSampleRecording(source, o);

    struct Case {
        const char *name;
        std::function<void(std::vector<std::string> &)> edit;
        // Most rows use 4. The last uses 1000, far above the 70 corners of a 7x10 board, so no
        // image can qualify however well it is detected.
        int minFrameCorners;
        const char *error;   // "" : the run finishes
        const char *warning; // a line on standard error, or ""
        // Also compared for runs that finish. It pins when a cause is found: an absent IMU is
        // refused before the camera phase, while too few usable gyroscope pairs show only after
        // it.
        bool cameraPhase;    // the camera phase ran before the refusal
    };
    const Case cases[] = {
        {"no IMU data",
            [](std::vector<std::string> &lines) { lines.erase(std::remove_if(lines.begin(), lines.end(), isImuLine), lines.end()); },
            4, "Kelvaro No IMU data found. Use `--visual_only`.", "", false},
        // JSON has no NaN and the reader refuses numbers beyond a double;
        // what does fit is refused by sensor range.
        {"IMU values beyond any sensor's range",
            [](std::vector<std::string> &lines) {
                // 1e300 fits a double, so it passes the JSON reader and is left to the range
                // check. The expected warning covers this gyroscope sample; the two accelerometer
                // samples are tested through the finite result.
                spoilSample(lines, "\"gyroscope\"", 50, "1e300");
                spoilSample(lines, "\"accelerometer\"", 60, "-2e4");
                spoilSample(lines, "\"accelerometer\"", 61, "-2e4");
            },
            4, "", "Kelvaro WARN: 1 gyroscope samples with a value beyond 1000 or a time that is not finite; skipped",
            true},
        {"IMU times out of order",
            [](std::vector<std::string> &lines) {
                // Line numbers of gyroscope samples are collected first so that the swap leaves
                // the other lines in place. After it, sample 101 comes before sample 100. Sample
                // 100 is then too early and skipped, while sample 102 is later than 101 and kept,
                // which gives the count of 1 in the warning.
                std::vector<std::size_t> gyro;
                for (std::size_t i = 0; i < lines.size(); ++i) {
                    if (lines[i].find("\"gyroscope\"") != std::string::npos) gyro.push_back(i);
                }
                std::swap(lines[gyro[100]], lines[gyro[101]]);
            },
            4, "", "Kelvaro WARN: 1 gyroscope samples not after the previous sample in time; skipped", true},
        {"IMU only before the first frame",
            [](std::vector<std::string> &lines) {
                // Times are matched as text: 0.045 begins with 0.0 and stays, 0.1 goes. Some IMU
                // data is left on purpose, since with none the run would stop at the "No IMU data
                // found" refusal and not reach the count of pairs.
                std::vector<std::string> kept;
                for (const std::string &line : lines) {
                    if (!isImuLine(line) || line.find("\"time\":0.0") != std::string::npos ||
                        line.find("\"time\":0.005") != std::string::npos) {
                        kept.push_back(line);
                    }
                }
                lines = kept;
            },
            4,
            "Kelvaro Too little camera-IMU data: 0 pairs of consecutive images of camera #0 with the pattern have a "
            "gyroscope sample within 50 ms, at least 3 are needed.",
            "", true},
        {"too few corners in every image", [](std::vector<std::string> &) {}, 1000,
            "Kelvaro No image with at least 1000 detected corners, cannot initialize.", "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = dir.path() + "/case";
        // The folder is reused, and a result.json left by the previous case would break the check
        // that a refused run writes none. Copying onto files that already exist would also throw.
        std::filesystem::remove_all(folder);
        std::filesystem::copy(source, folder);
        editRecording(folder, c.edit);
        // The visual-only flag stays at its default of false, so the run is asked to calibrate the
        // IMU as well.
        Args args;
        args.dataset_path = folder;
        args.pattern_type = "checkerboard-7x10";
        args.tag_size = 0.03f;
        args.cam_model = "pinhole";
        args.min_frame_corners = c.minFrameCorners;
        args.output = folder + "/result.json";
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        std::string text;
        const std::string error = kelvaro::test::errorText<std::runtime_error>([&] { text = kelvaro::calibration::run(args); });
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out.find("Camera calibration phase") != std::string::npos, c.cameraPhase);
        if (c.warning[0] != '\0') EXPECT_NE(err.find(c.warning), std::string::npos) << err;
        if (c.error[0] != '\0') {
            EXPECT_EQ(error, c.error);
            EXPECT_FALSE(std::filesystem::exists(args.output));
            continue;
        }
        EXPECT_EQ(error, "<no exception>");
        // Parsing an empty text would throw and end the test before the remaining cases have run.
        if (text.empty()) continue;
        const nlohmann::json result = nlohmann::json::parse(text)["calibration"];
        for (const char *sensor : {"accelerometer", "gyroscope"}) {
            // A null in place of a number fails as well, because get<double> throws on it.
            for (const nlohmann::json &v : result[sensor]["additiveBias"]) EXPECT_TRUE(std::isfinite(v.get<double>()));
        }
        for (const nlohmann::json &row : result["cameras"][0]["imuToCamera"]) {
            for (const nlohmann::json &v : row) EXPECT_TRUE(std::isfinite(v.get<double>()));
        }
        EXPECT_TRUE(std::filesystem::exists(args.output));
    }

    // The pattern is checked before the IMU data.
    Args args;
    args.dataset_path = source;
    // The row count is missing. The recording used here is the untouched source, so the pattern is
    // the only thing wrong. The error prints the size with six decimals, 0.030000, unlike the
    // short form in a definition.
    args.pattern_type = "checkerboard-7";
    args.tag_size = 0.03f;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(errorText<std::runtime_error>([&] { kelvaro::calibration::run(args); }),
        "Kelvaro Invalid pattern definition: checkerboard-7, 0.030000");
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
}

// Once nothing measured the camera phase's estimate (every corner behind the
// cameras) or a parameter was not a number, all 70 steps still ran, printing
// "nan", before a check named the wrong cause. The phase stops at the step
// that lost the estimate, naming the phase, the step and what was lost.
TEST(CalibrationDriver, CameraPhaseStopsAtTheFirstStepWithoutAFiniteEstimate) {
    using camcalib::PosesOptimization;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char *name;
        std::function<void(PosesOptimization &)> spoil;
        const char *lost;
    };
    const Case cases[] = {
        {"pattern behind the cameras",
            [](PosesOptimization &opt) {
                // Without rotation, and with the camera half a metre along +z from the pattern
                // plane, the camera looks away from the pattern. Its corners get a depth of -0.5
                // and none projects.
                for (auto &pose : opt.poses) pose.second = camcalib::SE3d(camcalib::SO3d(), Eigen::Vector3d(0, 0, 0.5));
            },
            "its mean reprojection error is not a number (no pattern corner projects into an image any more)"},
        {"focal length not a number",
            [nan](PosesOptimization &opt) {
                // One bad value of four is enough, and it is put in the second camera so that the
                // message has to name the right index and not just the first.
                Eigen::Vector4d k(nan, 500, 319.5, 239.5);
                camcalib::GenericCamera::setPinholeIntrinsics(opt.calibration->intrinsics[1], k);
            },
            "the intrinsics of camera #1 are not finite"},
        {"pose not finite",
            [](PosesOptimization &opt) {
                // The poses are a map keyed by image time, so 3 is a key and not a position. As a
                // time in nanoseconds it prints as 0.000 s, which is the text expected below.
                opt.poses[3].translation().x() = std::numeric_limits<double>::infinity();
            },
            "the pattern pose of the image at 0.000 s is not finite"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The rig, state and optimizer are built anew for each case, because `spoil` changes the
        // optimizer in place and the damage would carry over.
        const calibration_test::SyntheticRig rig(2);
        camcalib::CamCalibState state(false, 5, "",
            std::make_shared<camcalib::CalibrationPattern>(R"({"kind": "checkerboard", "targetCols": 7, "targetRows": )"
                                                           R"(10, "rowSpacingMeters": 0.03, "colSpacingMeters": 0.03})"),
            "pinhole");
        state.setDataset(std::make_shared<calibration_test::BlankDataset>(8, 2, -1, 640, 480));
        // The state receives an optimizer that is already loaded, so the steps start from a usable
        // estimate. `spoil` has to come after this and before the steps, otherwise it would have
        // nothing to damage.
        state.poses_opt = std::make_shared<PosesOptimization>(calibration_test::loadedOptimizer(rig));
        c.spoil(*state.poses_opt);
        Args args;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const std::string error =
            errorText<std::runtime_error>([&] { kelvaro::calibration::runCameraSteps(args, state, nullptr); });
        const std::string out = testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ("Kelvaro The camera calibration phase failed at iteration 1/70: " + std::string(c.lost)
                + ". Check the pattern type and size. The result is not written.",
            error);
        // Steps are counted from 1, so the absence of a second one on standard output shows that
        // the loop ended at the failure.
        EXPECT_EQ(std::string::npos, out.find("Iteration 2/70")) << out;
    }
}

TEST(CalibrationDriver, FormatString) {
    EXPECT_EQ(kelvaro::calibration::formatString("Iteration %zu/%zu. ", 3, 70), "Iteration 3/70. ");
}

// Builds a calibration of one camera with its centre in the middle of the image, so the view is
// symmetric and has a simple closed form. Intrinsics, pose and resolution are parallel lists
// indexed by camera, so each must receive one entry.
camcalib::Calibration<double> pinholeRecord(double focal, int width, int height) {
    camcalib::Calibration<double> record;
    record.intrinsics.push_back(camcalib::parseCameraType("pinhole"));
    camcalib::GenericCamera::setPinholeIntrinsics(
        record.intrinsics[0], Eigen::Vector4d(focal, focal, 0.5 * width, 0.5 * height));
    record.T_i_c.emplace_back();
    record.resolution.emplace_back(width, height);
    return record;
}

TEST(CalibrationReport, FieldsOfView) {
    const camcalib::Calibration<double> record = pinholeRecord(500, 640, 480);
    const nlohmann::json fov = kelvaro::calibration::cameraFieldsOfView(record, 0);
    const double degrees = 180 / M_PI;
    // Half the width over the focal length is 320/500, which gives about 65.2 degrees; half the
    // height gives about 51.3. The half diagonal is the root of 320² + 240², exactly 400, for
    // about 77.3.
    EXPECT_NEAR(fov["hfov_degrees"].get<double>(), 2 * std::atan(320.0 / 500) * degrees, 1e-9);
    EXPECT_NEAR(fov["vfov_degrees"].get<double>(), 2 * std::atan(240.0 / 500) * degrees, 1e-9);
    EXPECT_NEAR(fov["dfov_degrees"].get<double>(), 2 * std::atan(400.0 / 500) * degrees, 1e-9);
    // Two equal rays: the dot product may round above 1, the angle is 0, not NaN.
    const Eigen::Vector2d pixel(123.456789, 98.7654321);
    EXPECT_EQ(kelvaro::calibration::fieldOfViewDegrees(record.intrinsics[0], pixel, pixel), 0.0);
    // A pixel that does not unproject gives 0.
    camcalib::GenericCamera ucm = camcalib::parseCameraType("ucm");
    Eigen::VectorXd p(5);
    // These are two focal lengths, the centre and alpha. With alpha at 0.9 this model can be
    // inverted only up to a squared normalised radius of 1 / (2 · 0.9 - 1) = 1.25. Pixel (0, 0)
    // lies at 3.2² + 2.4² = 16, well outside, while (320, 240) is the centre and unprojects.
    p << 100, 100, 320, 240, 0.9;
    camcalib::GenericCamera::addIncrement(ucm, p);
    EXPECT_EQ(kelvaro::calibration::fieldOfViewDegrees(ucm, {0, 0}, {320, 240}), 0.0);
}

TEST(CalibrationReport, DataElements) {
    kelvaro_test::TempDir dir;
    calibration_test::BlankDataset dataset(3, 1, -1, 640, 480);
    const camcalib::Calibration<double> record = pinholeRecord(500, 640, 480);
    kelvaro::calibration::ReportData data;
    const std::vector<int64_t> &times = dataset.frameTimestamps();
    // Frame 0: corners 0 and 2, the projection of corner 2 failed.
    kelvaro::calibration::ReportEntry &first = data[{times[0], 0}];
    // The ids are out of order on purpose. Detected corners run parallel to this list, while
    // reprojections are indexed by the corner id itself. Corner 0 is thus detected at (0, 0) and
    // reprojected to (3, 4). Reprojection 1 is valid but has no detection, so it must not show up.
    first.corner_ids = {2, 0};
    first.corners = {{10, 10}, {0, 0}};
    first.corner_radii = {2, 2};
    first.reprojected_cam = {{3, 4}, {5, 5}, {-1e300, 1e300}};
    first.reprojected_cam_valid = {true, true, false};
    // Frame 2: corners but no reprojection: left out.
    kelvaro::calibration::ReportEntry &third = data[{times[2], 0}];
    third.corner_ids = {0};
    third.corners = {{1, 1}};

    Args args;
    // The byte 0xff cannot occur in UTF-8, and nlohmann's dump throws on it by default. The
    // written report must hold the replacement character, the three bytes ef bf bd, in its place.
    args.dataset_path = "recording\xff";
    args.cam_model = "pinhole";
    args.report_path = dir.path() + "/report.json";
    const nlohmann::json report = kelvaro::calibration::buildReport(args, dataset, record, data);
    // A fatal check, because reading element 0 of an empty constant array below would be
    // undefined.
    ASSERT_EQ(report["data"].size(), 1u);
    const nlohmann::json &element = report["data"][0];
    EXPECT_EQ(element["frame_ind"], 0);
    EXPECT_EQ(element["camera_ind"], 0);
    EXPECT_EQ(element["corner_ids"], nlohmann::json::array({2, 0}));
    // The list holds x coordinates in the order of corner_ids, and the failed projection of corner
    // 2 keeps its place. The error list beneath drops it and holds only the distance of corner 0,
    // the root of 3² + 4² = 5, so the two lists cannot be paired by position.
    EXPECT_EQ(element["reprojected_cam_px"], nlohmann::json::array({-1e300, 3.0}));
    EXPECT_EQ(element["error_cam"], nlohmann::json::array({5.0}));
    EXPECT_FALSE(element.contains("error_cam_imu"));
    EXPECT_FALSE(element.contains("reprojected_cam_imu_px"));
    EXPECT_EQ(report["cam_model"], "pinhole");
    EXPECT_EQ(report["cameras"].size(), 1u);
    // Parts without data are left out as keys, not written as empty values, so readers of a report
    // have to test for their presence.
    EXPECT_FALSE(report.contains("base_calibration"));
    std::ifstream file(args.report_path);
    const nlohmann::json written = nlohmann::json::parse(file);
    // buildReport both returns the report and writes it. Comparing the two also shows that extreme
    // numbers such as -1e300 survive the way through text.
    EXPECT_EQ(written["data"], report["data"]);
    // A path that is not UTF-8 does not stop the report.
    EXPECT_EQ(written["dataset_path"], "recording\xef\xbf\xbd");

    // A report that cannot be written is an error.
    args.report_path = dir.path() + "/missing/report.json";
    testing::internal::CaptureStderr();
    EXPECT_EQ(errorText<std::runtime_error>([&] { kelvaro::calibration::buildReport(args, dataset, record, data); }),
        "Kelvaro Could not write calibration report: " + args.report_path);
    testing::internal::GetCapturedStderr();
}

} // namespace calibration_driver_test
