// The calibration driver: argument checks, pattern definitions and the run.

#include "kelvaro/calibration/calibration.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "camcalib/calibration/cam_imu_calib_state.hpp"
#include "camcalib/calibration/calibration_checks.hpp"
#include "camcalib/camera/camera_types.hpp"
#include "camcalib/utils/assert.hpp"
#include "kelvaro/calibration/jsonl_reader.hpp"
#include "kelvaro/calibration/report.hpp"
#include "kelvaro/calibration/result_file.hpp"
#include "util/file_util.hpp"

namespace kelvaro {
namespace calibration {

namespace {

// A grid size: digits only, 1 to 10000. Anything else (signs, exponents,
// quotes, JSON text) would be copied into the definition unchecked.
bool isGridCount(const std::string &word) {
    if (word.empty() || word.size() > 5) return false;
    for (char c : word) {
        if (c < '0' || c > '9') return false;
    }
    const long value = std::stol(word);
    return value >= 1 && value <= 10000;
}

// Pattern sizes beyond this are no printed target's (and beyond 3.4e38 a
// float is infinite and the pattern definition no longer JSON).
constexpr float MAX_TAG_SIZE_METRES = 10.0f;
// Below a tenth of a millimetre the pattern poses come out closer to the
// camera than the run takes for a pose at all: it would fail naming the
// initialisation instead of the size.
constexpr float MIN_TAG_SIZE_METRES = 1e-4f;

// Seconds a frame time may be shifted (about 30 years).
constexpr double MAX_FRAME_TIME_SHIFT_SECONDS = 1e9;

// The camera models whose results the engine's calibration reader takes.
bool engineReadsModel(const std::string &model) {
    return model == "pinhole" || model == "pinhole-radtan8" || model == "kb4" || model == "kb18";
}

// Checks every name of `cam_model` (before anything long runs) and warns for
// each model whose result the engine cannot read.
std::vector<std::string> unreadableModels(const std::string &camModel) {
    std::vector<std::string> unreadable;
    for (const std::string &type : camcalib::parseCameraTypes(camModel, 0)) {
        const std::string model = camcalib::GenericCamera::getName(camcalib::parseCameraType(type));
        if (!engineReadsModel(model) && std::find(unreadable.begin(), unreadable.end(), model) == unreadable.end()) {
            unreadable.push_back(model);
        }
    }
    return unreadable;
}

void warnUnreadableModels(const std::vector<std::string> &models, const char *when) {
    for (const std::string &model : models) {
        std::fprintf(stderr,
            "Kelvaro WARN: %s a calibration with the `%s` camera model, which the engine cannot read: it reads pinhole, "
            "pinhole-radtan8 (brown-conrady), kb4 (kannala-brandt4) and kb18 (kannala-brandt18).\n",
            when, model.c_str());
    }
}

// The images of the camera phase with enough corners for an initial pose,
// before any pose is estimated.
std::vector<camcalib::CornerFrameData> detectedViews(const camcalib::CornerMap &corners, uint64_t minCorners) {
    std::vector<camcalib::CornerFrameData> views;
    for (const auto &entry : corners) {
        if (entry.second.corners.size() < minCorners) continue;
        camcalib::CornerFrameData frame;
        frame.timestamp_ns = entry.first.timestamp_ns;
        frame.cam_id = int32_t(entry.first.camera_index);
        frame.corners = entry.second.corners;
        frame.corner_ids = entry.second.corner_ids;
        views.push_back(std::move(frame));
    }
    return views;
}

// A folder that takes no new file (read-only, not ours) is found before the
// run, not when its file is written after minutes of work. `file` is a name
// in that folder, `path` the option's value as given.
void checkTakesNewFile(const std::string &file, const std::string &folder, const std::string &path, const char *option) {
    const std::string probe = util::freshStagingName(file);
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        const std::string reason = std::strerror(errno);
        camcalib::throwCalibrationMessage(std::string(option) + " `" + path + "`: the folder `" + folder
            + "` takes no new file (" + reason + "): give a folder you may write in.");
    }
    ::close(fd);
    std::remove(probe.c_str());
}

// A result path whose file cannot be written is refused before the run:
// found after it, the run's minutes are lost, or (for the report) the
// calibration is written yet the run fails.
// A FIFO with a reader is held open for writing from the check to the end
// of the run (returned): the check's own open and close would otherwise end
// the reader's input before the result comes.
std::unique_ptr<util::FifoWriteGuard> checkOutputPath(const std::string &path, const char *option) {
    if (path.empty()) return nullptr;
    const std::filesystem::path file(path);
    std::error_code error;
    if (std::filesystem::is_directory(file, error)) {
        camcalib::throwCalibrationError("%s `%s` is a folder: give the path of the file to write.", option, path.c_str());
    }
    const std::filesystem::path folder = file.parent_path();
    if (!folder.empty() && !std::filesystem::is_directory(folder, error)) {
        camcalib::throwCalibrationError("%s `%s`: the folder `%s` does not exist.", option, path.c_str(),
            folder.string().c_str());
    }
    if (util::pathKind(path) == util::PathKind::other) {
        struct stat info;
        if (::stat(path.c_str(), &info) == 0 && S_ISCHR(info.st_mode)) return nullptr; // /dev/null, a terminal
        if (!S_ISFIFO(info.st_mode)) {
            camcalib::throwCalibrationMessage(std::string(option) + " `" + path + "` is a "
                + util::specialFileKindName(path) + ": give the path of a file to write.");
        }
        auto fifo = std::make_unique<util::FifoWriteGuard>(path);
        if (fifo->noReader()) {
            camcalib::throwCalibrationMessage(std::string(option) + " `" + path
                + "` is a FIFO that no process reads: start its reader before the run, or give the path of a file.");
        }
        return fifo;
    }
    // The result goes in under a new name beside the file.
    checkTakesNewFile(util::writtenFile(path), folder.empty() ? std::string(".") : folder.string(), path, option);
    return nullptr;
}

// Two result paths naming one file (the same text, another spelling, a
// link): the report written last would replace the calibration.
std::filesystem::path resolvedPath(const std::string &path) {
    std::error_code error;
    std::filesystem::path p = std::filesystem::absolute(path, error);
    // A link to a file not yet written is followed too: writing it makes that file.
    for (int hops = 0; hops < 40 && std::filesystem::is_symlink(p, error); ++hops) {
        const std::filesystem::path target = std::filesystem::read_symlink(p, error);
        if (error) break;
        p = target.is_absolute() ? target : p.parent_path() / target;
    }
    return std::filesystem::weakly_canonical(p, error);
}

void checkDistinctOutputs(const std::string &output, const std::string &report) {
    if (output.empty() || report.empty()) return;
    std::error_code error;
    bool same = resolvedPath(output) == resolvedPath(report);
    if (!same && std::filesystem::exists(output, error) && std::filesystem::exists(report, error)) {
        same = std::filesystem::equivalent(output, report, error);
    }
    if (same) {
        camcalib::throwCalibrationError("--output `%s` and --report_path `%s` are the same file: the report would "
                                        "replace the calibration. Give two paths.",
            output.c_str(), report.c_str());
    }
}

// The files of the recording the run reads: a result path naming one (a
// slip of the hand) would replace the recording's data or video with JSON.
// The calibration may replace the recording's calibration.json, the report
// may not.
std::vector<std::string> recordingFiles(const std::string &dataset, bool withCalibration) {
    if (isVideoFile(dataset)) return {dataset};
    std::vector<std::string> files = {joinPath(dataset, "data.jsonl")};
    if (withCalibration) files.push_back(joinPath(dataset, "calibration.json"));
    for (int camera = 0; camera < 8; ++camera) {
        const std::string base = joinPath(dataset, camera == 0 ? "data" : "data" + std::to_string(camera + 1));
        for (const char *extension : {"ts", "mov", "avi", "mp4", "mkv"}) files.push_back(base + "." + extension);
    }
    return files;
}

void checkNotRecordingFile(const std::string &path, const char *option, const std::string &dataset, bool withCalibration) {
    if (path.empty()) return;
    const std::filesystem::path target = resolvedPath(path);
    for (const std::string &file : recordingFiles(dataset, withCalibration)) {
        std::error_code error;
        bool same = resolvedPath(file) == target;
        if (!same && std::filesystem::exists(file, error) && std::filesystem::exists(path, error)) {
            same = std::filesystem::equivalent(file, path, error);
        }
        if (same) {
            camcalib::throwCalibrationMessage(std::string(option) + " `" + path + "` is the recording's file `" + file
                + "`: the result would replace it. Give another path.");
        }
    }
}

void ensureFolder(const std::string &path) {
    // Both throw std::filesystem::filesystem_error naming the operation and the path.
    if (!std::filesystem::exists(path)) std::filesystem::create_directory(path);
}

// The camera time offset the solution would take were it free: the
// optimisation run on a copy of its start with the offset among its
// unknowns (continued from the solution fitted without it, it stays near
// that solution's bent trajectory).
double fittedClockOffset(const camcalib::SplineOptimization<5, double> &start, const camcalib::CamImuOptArgs &options,
    std::size_t iterations, const std::function<void()> &checkInterrupt) {
    camcalib::SplineOptimization<5, double> probe = start;
    probe.calib = std::make_shared<camcalib::Calibration<double>>(*start.calib);
    probe.mocap_calibration = std::make_shared<camcalib::MocapCalibration<double>>(*start.mocap_calibration);
    probe.init(); // the copy's own data, not the original's
    double error = 0, reprojection = 0;
    int points = 0;
    for (std::size_t i = 0; i < iterations; ++i) {
        checkInterrupt();
        if (probe.optimize(options.optimize_intrinsics, options.pose_term, options.corner_term, true,
                options.optimize_imu_scale, options.mocap_term, options.huber_threshold, options.stop_threshold, error,
                points, reprojection)) {
            break;
        }
    }
    return double(probe.calib->cam_time_offset_ns) * 1e-9;
}

// A camera phase started from a base calibration that fails its check most
// likely started from wrong intrinsics: the failure names the file and what
// it holds against what the pattern views show. Null without a base.
std::function<std::string(std::size_t)> baseCalibrationAdvice(const Args &args, const camcalib::CamCalibState &state) {
    const camcalib::Calibration<double> *base = state.dataset->baseCalibration();
    if (base == nullptr) return nullptr;
    return [&args, base, &state](std::size_t camera) {
        std::string text = "The run started from the base calibration `" + args.base_calibration_path + "`";
        if (camera < base->intrinsics.size()) {
            const Eigen::VectorXd p = camcalib::GenericCamera::intrinsicsVector(base->intrinsics[camera]);
            char figures[160];
            std::snprintf(figures, sizeof(figures), ", whose camera #%zu focal length is %.4g x %.4g px", camera, p[0],
                p[1]);
            text += figures;
            const double seen = camera < state.pattern_focal_lengths.size() ? state.pattern_focal_lengths[camera] : 0;
            if (seen > 0) {
                std::snprintf(figures, sizeof(figures), " where the pattern views show about %.4g px (%.2g times)",
                    seen, 0.5 * (p[0] + p[1]) / seen);
                text += figures;
            }
        }
        return text + ": correct the base calibration or calibrate without --use_base_calibration.";
    };
}

// What of the camera phase's estimate is not finite, empty when all is.
std::string nonFiniteEstimate(const camcalib::PosesOptimization &opt, std::size_t &camera) {
    camera = 0;
    if (!std::isfinite(opt.previous_mean_error)) {
        return "its mean reprojection error is not a number (no pattern corner projects into an image any more)";
    }
    if (opt.calibration) {
        const camcalib::Calibration<double> &calibration = *opt.calibration;
        for (std::size_t c = 0; c < calibration.intrinsics.size(); ++c) {
            if (!camcalib::GenericCamera::intrinsicsVector(calibration.intrinsics[c]).allFinite()) {
                camera = c;
                return "the intrinsics of camera #" + std::to_string(c) + " are not finite";
            }
        }
        for (std::size_t c = 0; c < calibration.T_i_c.size(); ++c) {
            if (!calibration.T_i_c[c].matrix().allFinite()) {
                camera = c;
                return "the transform of camera #" + std::to_string(c) + " is not finite";
            }
        }
    }
    for (const auto &pose : opt.poses) {
        if (!pose.second.matrix().allFinite()) {
            char text[96];
            std::snprintf(text, sizeof(text), "the pattern pose of the image at %.3f s is not finite",
                double(pose.first) * 1e-9);
            return text;
        }
    }
    return "";
}

// What of the camera-IMU phase's estimate is not finite, empty when all is.
// The parameters come first: one that is not finite makes the error so too.
std::string nonFiniteEstimate(const camcalib::CamImuCalibState &state, bool mocap) {
    const camcalib::SplineOptimization<5, double> &opt = *state.calib_opt;
    const camcalib::Calibration<double> &calibration = *opt.calib;
    for (std::size_t c = 0; c < calibration.intrinsics.size(); ++c) {
        if (!camcalib::GenericCamera::intrinsicsVector(calibration.intrinsics[c]).allFinite()) {
            return "the intrinsics of camera #" + std::to_string(c) + " are not finite";
        }
    }
    for (std::size_t c = 0; c < calibration.T_i_c.size(); ++c) {
        if (!calibration.T_i_c[c].matrix().allFinite()) {
            return "the IMU-to-camera transform of camera #" + std::to_string(c) + " is not finite";
        }
    }
    if (!calibration.calib_accel_bias.param.allFinite()) return "the accelerometer bias is not finite";
    if (!calibration.calib_gyro_bias.param.allFinite()) return "the gyroscope bias is not finite";
    if (!opt.gravity.allFinite()) return "gravity is not finite";
    for (std::size_t k = 0; k < opt.spline.numKnots(); ++k) {
        if (!opt.spline.posKnot(k).allFinite() || !opt.spline.so3Knot(k).unit_quaternion().coeffs().allFinite()) {
            char text[96];
            std::snprintf(text, sizeof(text), "the IMU trajectory at %.3f s is not finite",
                double(opt.spline.minTimeNs() + int64_t(k) * opt.spline.getDtNs()) * 1e-9);
            return text;
        }
    }
    if (mocap && (!opt.mocap_calibration->world_to_mocap.matrix().allFinite() ||
                     !opt.mocap_calibration->marker_to_imu.matrix().allFinite())) {
        return "the motion-capture alignment is not finite";
    }
    if (!std::isfinite(state.last_step.error)) {
        return "its error is not a finite number (a measurement or noise figure of the phase is not usable)";
    }
    if (!(state.last_step.points > 0)) {
        return "its mean reprojection error is not a number (no pattern corner projects into an image any more)";
    }
    return "";
}

// The camera-IMU phase on the state the camera phase left.
void runImuPhase(const Args &args, camcalib::CamImuCalibState &state,
    const std::vector<camcalib::ReprojectionFigures> &cameraPhase, const std::function<void()> &checkInterrupt) {
    std::printf("\n--- IMU-camera extrinsics calibration phase\n");
    if (args.shift_frame_timestamps_seconds == 0.0 && !args.opt_cam_time_offset) {
        std::printf("No --shift_frame_timestamps_seconds or --opt_cam_time_offset. Assuming the camera and IMU "
                    "sensors are time-synchronized.\n");
    }
    std::fflush(stdout);
    state.setupSplineOptimization(*state.calibration());
    state.initCamPoses(*state.calib_opt->calib);
    state.initCamImuExtrinsics(false);
    // An optimisation without knots is undefined: the run ends here.
    if (!state.initSplineTimeRange()) camcalib::throwCalibrationError("No corners found, cannot initialize.");
    if (args.opt_mocap) state.initMocap();
    camcalib::CamImuOptArgs options;
    options.optimize_intrinsics = false;
    options.pose_term = false;
    options.corner_term = true;
    options.optimize_time_offset = args.opt_cam_time_offset;
    options.optimize_imu_scale = args.opt_imu_scale;
    options.mocap_term = args.opt_mocap;
    options.huber_threshold = args.huber_threshold;
    options.stop_threshold = args.stop_threshold;
    // Without a fitted offset the clocks are taken as synchronised: whether
    // they are is checked on the data, from the same start.
    std::unique_ptr<camcalib::SplineOptimization<5, double>> start;
    if (!args.opt_cam_time_offset) start = std::make_unique<camcalib::SplineOptimization<5, double>>(*state.calib_opt);
    runImuSteps(args, state, options, checkInterrupt);
    const camcalib::CornerFrameQueue &queue = state.calib_opt->corner_queue;
    const std::vector<camcalib::CornerFrameData> views(queue.begin(), queue.end());
    // The intrinsics are those the camera phase checked: reprojections far
    // worse than its own are the IMU data's, named as such before the
    // general check would send the user to the pattern.
    camcalib::checkImuAgreement(
        cameraPhase, *state.calib_opt->calib, views, state.reprojected_corners, args.opt_cam_time_offset);
    camcalib::checkSolution("camera-IMU", *state.calib_opt->calib, views, state.reprojected_corners);
    // A wrong scale misleads the offset's fit: judged first.
    camcalib::checkImuScale(*state.calib_opt);
    if (start) {
        camcalib::checkClockOffset(fittedClockOffset(*start, options, args.num_imu_iterations, checkInterrupt), false);
    }
    camcalib::checkImuSolution(*state.calib_opt->calib);
}

} // namespace

void runCameraSteps(const Args &args, camcalib::CamCalibState &state, const std::function<void()> &checkInterrupt) {
    camcalib::CamOptArgs options;
    options.optimize_intrinsics = true;
    options.optimize_full_extrinsics = true;
    options.huber_threshold = args.huber_threshold;
    options.stop_threshold = args.stop_threshold;
    for (std::size_t i = 1; i <= args.num_cam_iterations; ++i) {
        if (checkInterrupt) checkInterrupt();
        const std::string prefix = formatString("Iteration %zu/%zu. ", i, args.num_cam_iterations);
        const bool converged = state.optimizePosesStep(options, args.verbose, prefix);
        // Once nothing measures the estimate, every further step leaves it as
        // it is: the remaining steps would only print "nan".
        std::size_t camera = 0;
        const std::string lost = state.poses_opt ? nonFiniteEstimate(*state.poses_opt, camera) : std::string();
        if (!lost.empty()) {
            std::printf("\n");
            std::fflush(stdout);
            // Started from a base calibration, that is the likely cause.
            const auto advice = baseCalibrationAdvice(args, state);
            camcalib::throwCalibrationMessage(formatString("The camera calibration phase failed at iteration %zu/%zu: ",
                i, args.num_cam_iterations) + lost + ". " + (advice ? advice(camera) : "Check the pattern type and size.")
                + " The result is not written.");
        }
        if (converged) break;
    }
    std::printf("\n");
}

void runImuSteps(const Args &args, camcalib::CamImuCalibState &state, const camcalib::CamImuOptArgs &options,
    const std::function<void()> &checkInterrupt) {
    for (std::size_t i = 1; i <= args.num_imu_iterations; ++i) {
        if (checkInterrupt) checkInterrupt();
        const std::string prefix = formatString("Iteration %zu/%zu. ", i, args.num_imu_iterations);
        const bool converged = state.optimizeStep(options, args.verbose, prefix);
        // A step that cannot be taken leaves the estimate where it started
        // and counts as converged: the start would be written as the result.
        const std::string lost = state.calib_opt ? nonFiniteEstimate(state, options.mocap_term) : std::string();
        if (!lost.empty()) {
            std::printf("\n");
            std::fflush(stdout);
            camcalib::throwCalibrationMessage(
                formatString("The camera-IMU calibration phase failed at iteration %zu/%zu: ", i,
                    args.num_imu_iterations)
                + lost + ". Check the IMU data of the recording. The result is not written.");
        }
        if (converged) break;
    }
    std::printf("\n");
}

std::string formatString(const char *format, std::size_t a, std::size_t b) {
    const int length = std::snprintf(nullptr, 0, format, a, b);
    CAMCALIB_ASSERT(length >= 0);
    std::string text(std::size_t(length) + 1, '\0');
    std::snprintf(&text[0], text.size(), format, a, b);
    text.resize(std::size_t(length));
    return text;
}

bool readTextFile(const std::string &path, std::string &text) {
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) return false;
    std::ostringstream content;
    content << file.rdbuf();
    text = content.str();
    return true;
}

std::string makePatternDefinition(const std::string &patternType, float size) {
    if (patternType.empty()) return "";
    const std::size_t dash = patternType.find('-');
    const std::string kind = patternType.substr(0, dash);
    if (dash == std::string::npos) return "";
    std::istringstream rest(patternType.substr(dash + 1));
    std::string word;
    if (!(rest >> word)) return "";
    for (char &c : word) {
        if (c == 'x') c = ' ';
    }
    std::istringstream sizes(word);
    std::string n, m, extra;
    if (!(sizes >> n >> m) || (sizes >> extra) || !isGridCount(n) || !isGridCount(m)) return "";
    std::ostringstream s;
    s << size;
    const std::string S = s.str();

    std::vector<std::pair<std::string, std::string>> members;
    if (kind == "aprilgrid") {
        members = {{"kind", "\"aprilgrid\""}, {"tagCols", n}, {"tagRows", m}, {"tagSize", S}, {"tagSpacing", "0.3"}};
    } else if (kind == "circlegrid") {
        members = {{"kind", "\"circlegrid\""}, {"cols", n}, {"rows", m}, {"pointDistanceMeters", S}};
    } else if (kind == "checkerboard") {
        members = {{"kind", "\"checkerboard\""}, {"targetCols", n}, {"targetRows", m}, {"rowSpacingMeters", S},
            {"colSpacingMeters", S}};
    } else {
        return "";
    }
    std::string text = "{\n";
    for (std::size_t i = 0; i < members.size(); ++i) {
        text += "  \"" + members[i].first + "\": " + members[i].second + (i + 1 < members.size() ? ",\n" : "\n");
    }
    return text + "}";
}

bool checkDatasetArguments(Args &args) {
    if (!std::filesystem::exists(args.dataset_path)) {
        std::cerr << "No such folder: " << args.dataset_path << std::endl;
        return false;
    }
    // Added to every frame time: beyond this no time stays a time (and the
    // failure would name a line of data.jsonl instead of the option).
    if (!(std::abs(args.shift_frame_timestamps_seconds) <= MAX_FRAME_TIME_SHIFT_SECONDS)) {
        camcalib::throwCalibrationError("--shift_frame_timestamps_seconds %g is not a plausible clock difference: give "
                                        "seconds, at most %g either way.",
            args.shift_frame_timestamps_seconds, MAX_FRAME_TIME_SHIFT_SECONDS);
    }
    if (args.use_base_calibration && args.base_calibration_path.empty()) {
        if (isVideoFile(args.dataset_path)) {
            camcalib::throwCalibrationError("--use_base_calibration is not supported for video file input.");
        }
        args.base_calibration_path = joinPath(args.dataset_path, "calibration.json");
    }
    if (isVideoFile(args.dataset_path)) args.visual_only = true;
    if (!args.cache_path.empty()) {
        if (args.cache_path.back() != '/') args.cache_path += "/";
        ensureFolder(args.cache_path);
    }
    return true;
}

void checkPatternArguments(Args &args, bool singleCamera, bool supportsImu) {
    const bool mayDefault = singleCamera && (!supportsImu || args.visual_only);
    const bool sizeGiven = args.tag_size > 0;
    if (sizeGiven && !args.calib_pattern_path.empty()) {
        camcalib::throwCalibrationError("Both --tag_size and --calib_pattern_path provided. Please provide only one.");
    }
    if (!(args.tag_size <= MAX_TAG_SIZE_METRES)) {
        camcalib::throwCalibrationError("Pattern size --tag_size %g is not a plausible size: give the tag or square "
                                        "side in metres (at most %g).",
            double(args.tag_size), double(MAX_TAG_SIZE_METRES));
    }
    if (sizeGiven && args.tag_size < MIN_TAG_SIZE_METRES) {
        camcalib::throwCalibrationError("Pattern size --tag_size %g is not a plausible size: give the tag or square "
                                        "side in metres (at least %g).",
            double(args.tag_size), double(MIN_TAG_SIZE_METRES));
    }
    if (!sizeGiven && args.calib_pattern_path.empty()) {
        if (!mayDefault) camcalib::throwCalibrationError("No calibration pattern provided. Please provide --tag_size.");
        args.tag_size = 0.05f;
        args.visual_only = true;
    }
    if (args.visual_only) std::printf("Enabling visual-only calibration mode.\n");
    if (!args.calib_pattern_path.empty()) {
        if (!camcalib::inputFileExists(args.calib_pattern_path, "Calibration pattern file") ||
            !readTextFile(args.calib_pattern_path, args.pattern_definition)) {
            camcalib::throwCalibrationError("Could not read calibration pattern file: %s", args.calib_pattern_path.c_str());
        }
    } else {
        args.pattern_definition = makePatternDefinition(args.pattern_type, args.tag_size);
        if (args.pattern_definition.empty()) {
            camcalib::throwCalibrationError(
                "Invalid pattern definition: %s, %f", args.pattern_type.c_str(), double(args.tag_size));
        }
    }
}

std::string run(Args &args) { return run(args, nullptr); }

std::string run(Args &args, const std::function<bool()> &interrupted) {
    const std::function<void()> checkInterrupt = [&interrupted] {
        if (interrupted && interrupted()) throw Interrupted();
    };
    const std::vector<std::string> unreadable = unreadableModels(args.cam_model);
    if (!checkDatasetArguments(args)) return "";
    const auto heldOutput = checkOutputPath(args.output, "--output");
    const auto heldReport = checkOutputPath(args.report_path, "--report_path");
    checkDistinctOutputs(args.output, args.report_path);
    checkNotRecordingFile(args.output, "--output", args.dataset_path, false);
    checkNotRecordingFile(args.report_path, "--report_path", args.dataset_path, true);
    warnUnreadableModels(unreadable, "This run writes");
    if (!args.cache_path.empty()) {
        ensureFolder(args.cache_path);
        // The corner cache is written after the detection, minutes in.
        checkTakesNewFile(args.cache_path + "corners", args.cache_path.substr(0, args.cache_path.size() - 1),
            args.cache_path, "--cache_path");
    }

    camcalib::LoadDatasetArgs load;
    load.datasetPath = args.dataset_path;
    load.preload = args.preload;
    load.frameTimeShiftSeconds = args.shift_frame_timestamps_seconds;
    load.duplicateImageThreshold = args.duplicate_image_threshold;
    load.baseCalibrationPath = args.base_calibration_path;
    load.poseName = args.pose_name;
    load.videoFilter = args.video_filter;
    load.checkInterrupt = checkInterrupt;
    const std::shared_ptr<camcalib::VioDataset> dataset = camcalib::loadDataset(load);

    checkPatternArguments(args, dataset->cameraCount() == 1, dataset->supportsImu());
    // Refused before the long camera phase rather than after it.
    if (!args.visual_only && dataset->gyroSamples().size() < 2) {
        camcalib::throwCalibrationError("No IMU data found. Use `--visual_only`.");
    }

    camcalib::CamImuCalibState state(args.verbose, uint32_t(std::max<int32_t>(0, args.min_pose_inliers)),
        args.cache_path, std::make_shared<camcalib::CalibrationPattern>(args.pattern_definition), args.cam_model,
        args.min_frame_corners, std::vector<double>(args.imu_noise_std.begin(), args.imu_noise_std.end()),
        args.imu_extrinsics_from_first_camera);
    state.setDataset(dataset);
    state.check_interrupt = checkInterrupt;

    std::printf("\n--- Camera calibration phase\n");
    std::fflush(stdout);
    if (state.detectCorners() == 0) {
        std::printf("Aborting.\n");
        return "";
    }
    {
        std::vector<camcalib::GenericCamera> cameras;
        for (const std::string &type : camcalib::parseCameraTypes(args.cam_model, dataset->cameraCount())) {
            cameras.push_back(camcalib::parseCameraType(type));
        }
        camcalib::checkViewCounts(cameras, detectedViews(state.corners, state.min_pose_corners));
    }
    state.initCamIntrinsics();
    state.initCamPoses(*state.calibration());
    state.initCamExtrinsics();
    state.initPosesOptimization();
    {
        const std::vector<camcalib::CornerFrameData> &views = state.poses_opt->measurements;
        camcalib::checkViewCounts(state.calibration()->intrinsics, views);
        camcalib::checkViewVariety(state.calibration()->intrinsics, views, state.initial_poses);
        int width = 0, height = 0;
        dataset->resolution(width, height);
        camcalib::warnUncoveredImage(views, dataset->cameraCount(), width, height);
    }
    runCameraSteps(args, state, checkInterrupt);
    camcalib::checkSolution("camera", *state.calibration(), state.poses_opt->measurements, state.reprojected_corners,
        baseCalibrationAdvice(args, state));

    ReportData report;
    for (const auto &entry : state.corners) {
        ReportEntry &e = report[entry.first];
        e.corner_ids = entry.second.corner_ids;
        e.corner_radii = entry.second.corner_radii;
        e.corners = entry.second.corners;
        const camcalib::ProjectedCorners &projected = state.reprojected_corners.at(entry.first);
        e.reprojected_cam = projected.points;
        e.reprojected_cam_valid = projected.valid;
    }

    nlohmann::json result = nlohmann::json::object();
    if (args.visual_only) {
        std::printf("Skipping IMU-camera extrinsics calibration.\n");
        const camcalib::Calibration<double> &calibration = *state.calibration();
        result["calibration"] = camcalib::writeCalibrationResult(args, calibration, &calibration, nullptr);
        result["report"] = buildReport(args, *dataset, calibration, report);
    } else {
        std::vector<camcalib::ReprojectionFigures> cameraPhase;
        for (std::size_t c = 0; c < dataset->cameraCount(); ++c) {
            cameraPhase.push_back(
                camcalib::reprojectionFigures(state.poses_opt->measurements, state.reprojected_corners, c));
        }
        runImuPhase(args, state, cameraPhase, checkInterrupt);
        for (auto &entry : report) {
            const auto projected = state.reprojected_corners.find(entry.first);
            if (projected == state.reprojected_corners.end()) continue;
            entry.second.reprojected_cam_imu = projected->second.points;
            entry.second.reprojected_cam_imu_valid = projected->second.valid;
        }
        const camcalib::Calibration<double> &calibration = *state.calib_opt->calib;
        result["calibration"] =
            camcalib::writeCalibrationResult(args, calibration, state.reference_calib.get(), &calibration);
        result["report"] = buildReport(args, *dataset, calibration, report);
    }
    std::fflush(stdout);
    warnUnreadableModels(unreadable, "Wrote");
    // A dataset path that is not UTF-8 must not fail the finished run.
    return result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace calibration
} // namespace kelvaro
