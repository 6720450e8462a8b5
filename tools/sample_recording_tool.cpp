// kelvaro_sample_recording: writes a sample recording folder (data.jsonl,
// video or PNG frames, calibration.json, groundtruth.tum) of a synthetic
// session with exact ground truth.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include "support/sample_recording.hpp"

namespace {

// Command-line options are parsed into one options struct before anything touches the disk. The
// output path then passes three stages: recordings set aside by killed runs are settled, the
// folder is checked as one that may be replaced, and the recording is generated in a sibling
// folder and renamed into place. Settling comes first because it can put an earlier recording back
// at the very path the check then looks at. Runs know each other's sibling folders by the process
// id in the name.
const char *const USAGE =
    "Usage: kelvaro_sample_recording --output DIR [options]\n"
    "  DIR is a new or empty folder, or a sample recording of an earlier run, which is replaced\n"
    "  once the new one is complete\n"
    "  --cameras mono|stereo|rgbd          camera setup (stereo)\n"
    "  --depth aligned|unaligned|features|features-unaligned\n"
    "                                      RGB-D: depth registered to the colour camera, from the depth\n"
    "                                      sensor's own camera, or with pre-tracked features (aligned)\n"
    "  --lens pinhole|radtan|fisheye       lens model (pinhole)\n"
    "  --duration S                        seconds of frames (10)\n"
    "  --motion walk|fast-rotation|fast|still-start|room-loop   motion (walk)\n"
    "  --scene room|furnished              the bare room, or the room with sharp textures and\n"
    "                                      furniture that hides itself and the walls (room)\n"
    "  --pace X                            the motion's speed: the same path X times faster (1)\n"
    "  --moving-start                      in full motion from the first sample on (walk,\n"
    "                                      fast-rotation, fast, room-loop); otherwise motion eases in from rest\n"
    "  --imu-rate HZ                       IMU sample rate (200)\n"
    "  --gyro-noise D                      gyroscope white noise density, rad/s/sqrt(Hz) (1.7e-4)\n"
    "  --acc-noise D                       accelerometer white noise density, m/s^2/sqrt(Hz) (2e-3)\n"
    "  --gyro-walk D                       gyroscope bias random walk, rad/s/sqrt(s) (2e-5)\n"
    "  --acc-walk D                        accelerometer bias random walk, m/s^2/sqrt(s) (3e-4)\n"
    "  --gyro-bias B                       initial gyroscope bias: each axis drawn from the seed,\n"
    "                                      uniform in +-B rad/s (0.006)\n"
    "  --acc-bias B                        initial accelerometer bias, the same in m/s^2 (0.06)\n"
    "  --imu-noise X                       multiplies the four noise densities; 0 = noise-free (1)\n"
    "                                      The recording's vio_config.yaml gives the filter the\n"
    "                                      densities and, as bias prior deviations, the bias sizes.\n"
    "  --image-noise X                     grey-level standard deviation of pixel noise (1)\n"
    "  --seed N                            noise seed (7)\n"
    "  --format video|png                  frames as video files or PNG folders (video)\n"
    "  --lossless                          lossless video encoding\n"
    "  --keyframe-interval N               lossy video: frames from one keyframe to the next\n"
    "                                      (the encoder's default)\n"
    "  --size WxH                          frame size (640x400)\n"
    "  --fps F                             frame rate (30)\n"
    "  --supersampling N                   render samples per pixel along each axis (2)\n"
    "  --target none|aprilgrid|checkerboard   calibration scene: the rig sweeps in front of this\n"
    "                                      target (none); its definition goes to target.json\n"
    "  --target-grid CxR                   tag columns x rows (6x6) or inner corners per row x rows (7x10)\n"
    "  --target-size M                     tag side (0.05) or square side (0.03), metres\n"
    "  --target-turned                     the target printed turned a half turn on its board\n"
    "  --target-wander R                   radians the sweep's aim wanders off the target, taking it\n"
    "                                      into the image's edges and corners (0)\n"
    "  --camera-time-offset S              seconds the camera clock runs ahead of the IMU's (0)\n"
    "  --camera-misalignment X,Y,Z         rotation vector (radians, camera frame) turning the cameras\n"
    "                                      off the exact axis permutation from the IMU (0,0,0)\n"
    "  --help                              this text\n";

// Thrown for a bad command line. It does not derive from std::exception, so main needs a handler
// of its own for it, which prints the usage text and returns 2.
struct UsageError {
    std::string message;
};

// Accepts the text only if strtod uses all of it: an empty text leaves end at the start, and "10s"
// leaves end at the 's'. Sign and range are left to the caller, as with the check above 0 for
// --target-size.
double number(const std::string &option, const char *text) {
    char *end = nullptr;
    // strtod sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would reject a good number.
    errno = 0;
    const double value = std::strtod(text, &end);
    // strtod also reads "inf" and "nan" as numbers; isfinite keeps them out of the options.
    if (errno != 0 || end == text || *end != '\0' || !std::isfinite(value)) {
        throw UsageError{option + " expects a number, got `" + text + "`"};
    }
    return value;
}

// Both bounds are included. Base 10 is fixed, so "010" is ten and "0x10" stops at the 'x' and is
// rejected. Text too large for a long sets errno and is rejected even when the clamped value would
// lie within the bounds.
long integer(const std::string &option, const char *text, long low, long high) {
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high) {
        throw UsageError{option + " expects a whole number from " + std::to_string(low) + " to "
            + std::to_string(high) + ", got `" + text + "`"};
    }
    return value;
}

namespace fs = std::filesystem;

// Thrown when the output folder is refused or the recording cannot be made or moved. main prints
// the message without the usage text and returns 1.
struct OutputError {
    std::string message;
};

// Whether a folder entry is one a sample recording consists of.
bool sampleEntry(const fs::directory_entry &entry) {
    const std::string name = entry.path().filename().string();
    std::error_code error;
    // A folder counts only under these three names, so a folder called data.jsonl is foreign. The
    // error overload returns false on failure, which sends an entry that cannot be examined on to
    // the file names.
    if (entry.is_directory(error)) return name == "frames1" || name == "frames2" || name == "frames3";
    for (const char *file : {"data.jsonl", "calibration.json", "vio_config.yaml", "configuration.json",
             "groundtruth.tum", "target.json", "imu_biases.json"}) {
        if (name == file) return true;
    }
    for (const char *stream : {"data", "data2", "data3"}) {
        // The stream names and extensions combine to names such as data.mov or data2.bin.json. An
        // extension the generator newly writes has to be added here, or the next run refuses to
        // replace its own output.
        for (const char *extension : {"ts", "mov", "avi", "mp4", "mkv", "bin", "h264", "bin.json"}) {
            if (name == std::string(stream) + "." + extension) return true;
        }
    }
    // Hidden files end here too, so one stray entry is enough to keep a folder from being
    // replaced.
    return false;
}

// The folder the recording goes to, as an absolute path without a trailing
// separator. It must be absent, empty or a sample recording of an earlier
// run (with its groundtruth.tum and nothing a sample does not write): a
// folder of other data, a recording of a device among it, is not replaced.
fs::path checkOutputFolder(const std::string &output) {
    std::error_code error;
    fs::path path = fs::absolute(fs::path(output), error).lexically_normal();
    if (error) throw OutputError{"cannot resolve " + output + ": " + error.message()};
    // "/tmp/rec/" has an empty last component; its parent path is "/tmp/rec". Without this step,
    // appending ".partial.42" would name a folder inside the recording instead of beside it.
    if (!path.has_filename()) path = path.parent_path();
    // The link itself is examined, not its target, so a dangling link does not count as absent. It
    // goes on to canonical, which fails and gives the error below.
    if (!fs::exists(fs::symlink_status(path, error))) return path;
    // Links are resolved so that the later renames move the real folder and its siblings lie on
    // the same file system, rather than beside the link.
    path = fs::canonical(path, error);
    if (error) throw OutputError{"cannot resolve " + output + ": " + error.message()};
    if (!fs::is_directory(path, error)) throw OutputError{output + " exists and is not a folder"};
    // A folder its owner made read-only is one to keep, whoever runs the tool
    // (and one the tool could not remove once it was set aside).
    const fs::perms permissions = fs::status(path, error).permissions();
    if (!error && (permissions & fs::perms::owner_write) == fs::perms::none) {
        throw OutputError{output + " is read-only: refusing to replace it (make it writable or choose another folder)"};
    }
    // Replacing the working folder, or one holding it, would move it away
    // under the caller (and remove it).
    const fs::path here = fs::canonical(fs::current_path(error), error);
    // Compares component by component; running out of path's components means it equals the
    // working folder or is above it. With path /w/rec, a working folder /w/rec/sub is refused,
    // while /w/rec2 passes, which a plain string prefix test would confuse. Both ends are given
    // because the lengths differ.
    if (!error && std::mismatch(path.begin(), path.end(), here.begin(), here.end()).first == path.end()) {
        throw OutputError{output + " is the working folder or holds it: refusing to replace it (choose another "
            "folder)"};
    }
    bool empty = true;
    for (const fs::directory_entry &entry : fs::directory_iterator(path, error)) {
        empty = false;
        if (!sampleEntry(entry)) {
            throw OutputError{output + " holds " + entry.path().filename().string() +
                ", which is not part of a sample recording: refusing to replace the folder (choose a new or empty one)"};
        }
    }
    // A folder that cannot be opened gives an end iterator, so the loop sees no entry and empty
    // stays true. Without this check such a folder would pass as an empty one.
    if (error) throw OutputError{"cannot list " + output + ": " + error.message()};
    if (!empty && !fs::exists(path / "groundtruth.tum", error)) {
        throw OutputError{output + " is not a sample recording (it has no groundtruth.tum): refusing to replace it "
            "(choose a new or empty one)"};
    }
    return path;
}

// A path that is shorter than the prefix or does not start with it comes back unchanged, and so
// does an empty one. With from "/t/rec.partial.42" and to "out/rec",
// "/t/rec.partial.42/data.jsonl" becomes "out/rec/data.jsonl".
std::string replacePrefix(const std::string &path, const std::string &from, const std::string &to) {
    return path.compare(0, from.size(), from) == 0 ? to + path.substr(from.size()) : path;
}

// The folders "<name>.<kind>.<pid>" beside `folder` that runs which are gone
// left behind (not a file of that name, nor a folder of a run still going).
std::vector<fs::path> leftoversOfEndedRuns(const fs::path &folder, const std::string &kind) {
    const std::string prefix = folder.filename().string() + "." + kind + ".";
    std::vector<fs::path> found;
    std::error_code error;
    // A parent folder that is absent or cannot be opened gives no entries, hence an empty result
    // and no error.
    for (const fs::directory_entry &entry : fs::directory_iterator(folder.parent_path(), error)) {
        const std::string name = entry.path().filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string digits = name.substr(prefix.size());
        // Nine digits at most keep the number within a 32-bit pid_t: 999999999 is below
        // 2147483647.
        if (digits.empty() || digits.size() > 9) continue;
        // strtol alone would also take a leading sign or space, or stop at the first letter, and
        // so match names this tool does not make.
        if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
        const long pid = std::strtol(digits.c_str(), nullptr, 10);
        // Process id 0 would make kill address the caller's own process group. This run's own id
        // is skipped because its folders are in use or are handled by generateInPlaceOf.
        if (pid <= 0 || pid == ::getpid()) continue;
        // Signal 0 sends nothing and only tests whether the process exists. Success means it runs,
        // and EPERM means it runs under another user; only ESRCH shows that it is gone. If the id
        // has since been given to another process, the folder is kept until that one ends too.
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        std::error_code status;
        // The entry's own type is tested, so a link to a folder is not listed for renaming or
        // removal.
        if (!fs::is_directory(entry.symlink_status(status)) || status) continue;
        found.push_back(entry.path());
    }
    // Directory order is unspecified. Sorting fixes which set-aside recording is tried first; the
    // order is that of text, so "rec.old.10" comes before "rec.old.9".
    std::sort(found.begin(), found.end());
    return found;
}

// Whether a folder is a whole sample recording: its ground truth and
// nothing a sample does not write.
bool isSampleRecording(const fs::path &path) {
    std::error_code error;
    if (!fs::is_regular_file(path / "groundtruth.tum", error)) return false;
    for (const fs::directory_entry &entry : fs::directory_iterator(path, error)) {
        if (!sampleEntry(entry)) return false;
    }
    // A folder that could not be opened ran through no entries above, and must not count as whole.
    return !error;
}

// A run killed between setting the earlier recording aside ("<name>.old.<pid>")
// and putting the new one in place left the earlier one as the only copy:
// it goes back in place when nothing took its place, and is removed when a
// finished recording did. Folders that are not sample recordings stay.
void settleSetAsideRecordings(const std::string &output) {
    std::error_code error;
    fs::path folder = fs::absolute(fs::path(output), error).lexically_normal();
    // Quiet, because checkOutputFolder resolves the same path next and reports the failure.
    if (error) return;
    if (!folder.has_filename()) folder = folder.parent_path();
    for (const fs::path &old : leftoversOfEndedRuns(folder, "old")) {
        if (!isSampleRecording(old)) continue;
        std::error_code ignored;
        // Three cases follow: nothing at the path, so the old recording goes back; an entry of
        // known type, so the old one is removed; a status that cannot be read, so the old one is
        // left alone.
        const fs::file_type present = fs::symlink_status(folder, ignored).type();
        if (present != fs::file_type::not_found) {
            if (present != fs::file_type::none && present != fs::file_type::unknown) fs::remove_all(old, ignored);
            continue;
        }
        // From here on the path is taken, so later leftovers in the list are removed: of
        // rec.old.12 and rec.old.34, the first goes back and the second is deleted.
        fs::rename(old, folder, error);
        if (error) return;
        std::fprintf(stderr, "kelvaro_sample_recording: put the earlier recording %s back in place of %s (a run "
            "that was killed had set it aside)\n", old.string().c_str(), folder.string().c_str());
    }
}

// Removes the half-made "<name>.partial.<pid>" folders of killed runs.
void removeLeftovers(const fs::path &folder) {
    // Unlike a set-aside recording, a partial folder is removed whatever it holds, since it was
    // not finished. A failed removal does not stop the run.
    for (const fs::path &partial : leftoversOfEndedRuns(folder, "partial")) {
        std::error_code ignored;
        fs::remove_all(partial, ignored);
    }
}

// Generates into a sibling folder and puts it in place of `folder` only
// once it is complete, so that a failed or interrupted run leaves an
// earlier recording there whole.
kelvaro::test::SampleRecordingSummary generateInPlaceOf(const fs::path &folder, const std::string &output,
    const kelvaro::test::SampleRecordingOptions &options) {
    // The process id keeps runs going at the same time apart, and is what leftoversOfEndedRuns
    // reads back. Changing the name pattern here means changing it there.
    const std::string suffix = "." + std::to_string(::getpid());
    const fs::path staging = folder.string() + ".partial" + suffix;
    const fs::path old = folder.string() + ".old" + suffix;
    std::error_code ignored;
    // An ended process may have had this same id and left a folder behind. leftoversOfEndedRuns
    // skips the own id, so it has to be cleared here.
    fs::remove_all(staging, ignored);
    removeLeftovers(folder);
    kelvaro::test::SampleRecordingSummary summary;
    try {
        summary = kelvaro::test::generateSampleRecording(staging.string(), options);
    } catch (const std::exception &e) {
        fs::remove_all(staging, ignored);
        // The message names the folder asked for, not the one it is made in.
        std::string message = e.what();
        // The search resumes after the inserted name, so replaced text is not scanned again.
        for (std::size_t at = message.find(staging.string()); at != std::string::npos;
             at = message.find(staging.string(), at + folder.string().size())) {
            message.replace(at, staging.string().size(), folder.string());
        }
        throw OutputError{message};
    } catch (...) {
        // Whatever is not a std::exception is passed on unchanged, after the same cleanup.
        fs::remove_all(staging, ignored);
        throw;
    }
    std::error_code error;
    // If this query fails, error stays set, both renames are skipped and the failure branch below
    // cleans up.
    const bool replacing = fs::exists(folder, error);
    // A folder cannot be renamed onto one that has entries, so the earlier recording has to move
    // away first. Between the two renames nothing is at the target path; a run killed there is
    // what settleSetAsideRecordings repairs.
    if (replacing) fs::rename(folder, old, error);
    if (!error) fs::rename(staging, folder, error);
    if (error) {
        // Undoes the first rename when the second one failed. When the first one failed, the
        // earlier recording never moved.
        if (replacing) fs::rename(old, folder, ignored);
        fs::remove_all(staging, ignored);
        throw OutputError{"cannot move the new recording to " + output + ": " + error.message()};
    }
    // Comes last, so the earlier recording exists until the new one is in place. A run killed
    // before this line leaves it to the next run to remove.
    if (replacing) fs::remove_all(old, ignored);
    std::string shown = output;
    while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
    // The summary shows the folder as the user typed it, not the absolute path: "out//" becomes
    // "out", while "/" stays as it is.
    summary.folder = shown;
    // These members still hold staging paths, which stopped existing with the rename.
    for (std::string *path : {&summary.dataPath, &summary.calibrationPath, &summary.groundTruthPath,
             &summary.targetPath, &summary.imuBiasPath}) {
        *path = replacePrefix(*path, staging.string(), shown);
    }
    for (std::string &path : summary.framePaths) path = replacePrefix(path, staging.string(), shown);
    return summary;
}

} // namespace

// Returns 0 on success or help, 2 for a bad command line and 1 when the recording could not be
// made. When an option that takes a value is given twice, the later one wins.
int main(int argc, char **argv) {
    using namespace kelvaro::test;
    SampleRecordingOptions options;
    // Matches the default in the usage text; set before parsing so that --duration can replace it.
    options.duration = 10.0;
    std::string output;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string option = argv[i];
            if (option == "--help" || option == "-h") {
                std::fputs(USAGE, stdout);
                return 0;
            }
            // The options without a value must be tested before the next argument is taken as a
            // value below.
            if (option == "--lossless") {
                options.lossless = true;
                continue;
            }
            if (option == "--moving-start") {
                options.movingStart = true;
                continue;
            }
            if (option == "--target-turned") {
                options.targetTurned = true;
                continue;
            }
            // An unknown option in last place also ends here, before its name is looked at, so the
            // message names both causes.
            if (i + 1 >= argc) throw UsageError{"unknown option or missing value: " + option};
            // Taken whatever it looks like: a negative number works as a value, but "--output
            // --lossless" names a folder "--lossless".
            const char *value = argv[++i];
            if (option == "--output") output = value;
            else if (option == "--cameras") options.cameras = parseSampleCameras(value);
            else if (option == "--lens") options.lens = parseSampleLens(value);
            else if (option == "--depth") options.depth = parseSampleDepth(value);
            else if (option == "--duration") options.duration = number(option, value);
            else if (option == "--motion") options.motion = parseSampleMotion(value);
            else if (option == "--scene") options.scene = parseSampleScene(value);
            else if (option == "--pace") options.pace = number(option, value);
            else if (option == "--imu-noise") options.imuNoiseScale = number(option, value);
            else if (option == "--imu-rate") options.imuRate = number(option, value);
            else if (option == "--gyro-noise") options.gyroscopeNoise = number(option, value);
            else if (option == "--acc-noise") options.accelerometerNoise = number(option, value);
            else if (option == "--gyro-walk") options.gyroscopeBiasRandomWalk = number(option, value);
            else if (option == "--acc-walk") options.accelerometerBiasRandomWalk = number(option, value);
            else if (option == "--gyro-bias") options.gyroscopeBiasSize = number(option, value);
            else if (option == "--acc-bias") options.accelerometerBiasSize = number(option, value);
            else if (option == "--image-noise") options.imageNoise = number(option, value);
            else if (option == "--seed") options.seed = static_cast<unsigned>(integer(option, value, 0, 4294967295L));
            else if (option == "--format") options.format = parseSampleFrameFormat(value);
            else if (option == "--fps") options.frameRate = number(option, value);
            else if (option == "--keyframe-interval") {
                options.keyframeInterval = static_cast<int>(integer(option, value, 1, 100000));
            }
            else if (option == "--supersampling") options.supersampling = static_cast<int>(integer(option, value, 1, 4));
            else if (option == "--target") options.target = parseSampleTarget(value);
            else if (option == "--target-size") {
                // 0 stands for the kind's default inside; asked for, it is no size.
                options.targetSize = number(option, value);
                if (!(options.targetSize > 0)) throw UsageError{"--target-size expects a length above 0 metres, got `" +
                    std::string(value) + "`"};
            }
            else if (option == "--target-wander") options.targetWander = number(option, value);
            else if (option == "--camera-time-offset") options.cameraTimeOffset = number(option, value);
            else if (option == "--camera-misalignment") {
                const std::string text = value;
                // Without a first comma the second search starts at npos and finds nothing, so
                // both stay npos.
                const std::size_t a = text.find(','), b = text.find(',', a == std::string::npos ? a : a + 1);
                if (a == std::string::npos || b == std::string::npos) {
                    throw UsageError{"--camera-misalignment expects X,Y,Z, got `" + text + "`"};
                }
                // "0,0.1,0" has commas at 1 and 5 and gives "0", "0.1" and "0". A fourth part
                // stays in the last piece, as "3,4", and number rejects it, as it does an empty
                // piece.
                options.cameraMisalignment = Eigen::Vector3d(number(option, text.substr(0, a).c_str()),
                    number(option, text.substr(a + 1, b - a - 1).c_str()), number(option, text.substr(b + 1).c_str()));
            } else if (option == "--target-grid") {
                const std::string grid = value;
                const std::size_t x = grid.find('x');
                if (x == std::string::npos) throw UsageError{"--target-grid expects CxR, got `" + grid + "`"};
                // Splitting at the first 'x' turns "6x8" into 6 columns and 8 rows; "6x8x2" leaves
                // "8x2", which integer rejects.
                options.targetCols = static_cast<int>(integer(option, grid.substr(0, x).c_str(), 2, 100));
                options.targetRows = static_cast<int>(integer(option, grid.substr(x + 1).c_str(), 2, 100));
            } else if (option == "--size") {
                const std::string size = value;
                const std::size_t x = size.find('x');
                if (x == std::string::npos) throw UsageError{"--size expects WxH, got `" + size + "`"};
                // Each side is bounded before the cast, so the narrowing to int loses nothing.
                options.width = static_cast<int>(integer(option, size.substr(0, x).c_str(), 16, 4096));
                options.height = static_cast<int>(integer(option, size.substr(x + 1).c_str(), 16, 4096));
            } else {
                throw UsageError{"unknown option: " + option};
            }
        }
        // Checked after the loop because options come in any order; an empty value counts as
        // missing.
        if (output.empty()) throw UsageError{"--output DIR is required"};
    } catch (const UsageError &e) {
        std::fprintf(stderr, "kelvaro_sample_recording: %s\n%s", e.message.c_str(), USAGE);
        return 2;
    } catch (const std::exception &e) {
        // Standard exceptions raised while reading option values count as usage errors too.
        std::fprintf(stderr, "kelvaro_sample_recording: %s\n%s", e.what(), USAGE);
        return 2;
    }
    try {
        settleSetAsideRecordings(output);
        // The folder check is an argument, so it finishes before generation starts: a refused
        // folder costs no rendering and leaves no staging folder.
        const SampleRecordingSummary summary = generateInPlaceOf(checkOutputFolder(output), output, options);
        std::printf("%s\n", describeSampleRecording(summary).c_str());
    } catch (const OutputError &e) {
        std::fprintf(stderr, "kelvaro_sample_recording: %s\n", e.message.c_str());
        return 1;
    } catch (const std::exception &e) {
        // Catches, among others, a filesystem error thrown while stepping through a folder, since
        // the loops' increments do not use the error code.
        std::fprintf(stderr, "kelvaro_sample_recording: %s\n", e.what());
        return 1;
    }
    return 0;
}
