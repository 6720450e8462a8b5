// The camera phase of the calibration: corners, initial intrinsics, poses
// and extrinsics, and the pose optimisation.

#include "camcalib/calibration/cam_calib_state.hpp"

#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <unordered_set>

#include "camcalib/calibration/calibration_cache.hpp"
#include "camcalib/calibration/calibration_checks.hpp"
#include "camcalib/calibration/corner_detection.hpp"
#include "camcalib/calibration/initial_intrinsics.hpp"
#include "camcalib/calibration/initial_poses.hpp"
#include "camcalib/camera/camera_types.hpp"
#include "camcalib/utils/assert.hpp"

namespace camcalib {

namespace {

// Sums corners, not views: views holding 40, 0 and 12 corners give 52. Entries with empty corner
// lists add nothing, so detectCorners can read a total of 0 as a failed detection.
uint64_t cornerTotal(const CornerMap &corners) {
    uint64_t total = 0;
    for (const auto &entry : corners) total += entry.second.corners.size();
    return total;
}

} // namespace

// The camera types stay as text here. They can only be parsed once a dataset gives the number of
// cameras, which initCamIntrinsics does.
CamCalibState::CamCalibState(bool verbose, uint32_t minInliers, const std::string &cachePrefix,
    std::shared_ptr<CalibrationPattern> pattern, const std::string &camTypes)
    : verbose(verbose), min_inliers(minInliers), cache_prefix(cachePrefix), pattern(std::move(pattern)),
      cam_types_text(camTypes) {
    // The check must go through `this->`: the constructor parameter of the same name has been
    // moved from by now and is null even when a valid pattern was passed.
    CAMCALIB_ASSERT(this->pattern != nullptr);
}

// An existing optimiser is kept and one is created only when there is none. The reprojections are
// dropped because they are keyed by the frame times of the dataset being replaced.
void CamCalibState::setDataset(std::shared_ptr<VioDataset> newDataset) {
    dataset = std::move(newDataset);
    if (!poses_opt) poses_opt = std::make_shared<PosesOptimization>();
    reprojected_corners.clear();
}

// Fills `corners` and `rejected_corners`, from the cache if it loads and from the images
// otherwise, and returns the number of corners. The later steps of the camera phase read
// `corners`, so this runs before them.
uint64_t CamCalibState::detectCorners() {
    CAMCALIB_ASSERT(dataset != nullptr);
    // An empty prefix turns off both reading and writing of the cache. The prefix is joined to the
    // file name as it stands: "out/" gives "out/detected_corners.cereal", while "out" gives
    // "outdetected_corners.cereal".
    if (!cache_prefix.empty()) {
        const std::string path = cache_prefix + "detected_corners.cereal";
        if (loadCornerCache(path, *pattern, dataset->cameraCount(), corners, rejected_corners)) {
            std::cout << "Loaded detected corners from: " << path << std::endl;
            return cornerTotal(corners);
        }
    }
    detectDatasetCorners(*dataset, *pattern, corners, rejected_corners, check_interrupt);
    const uint64_t total = cornerTotal(corners);
    // Returning before the save keeps an empty detection out of the cache, so it cannot be loaded
    // as a result by a later run.
    if (total == 0) {
        std::cout << "Failed to detect any corners.\n";
        return 0;
    }
    if (!cache_prefix.empty()) {
        const std::string path = cache_prefix + "detected_corners.cereal";
        saveCornerCache(path, corners, rejected_corners);
        std::cout << "Saved detected corners to: " << path << std::endl;
    }
    return total;
}

// Tries the views of one camera in the order of the frame times and stops at the first that yields
// an estimate. `result` therefore comes from a single view, not from an average, and callers use
// it only when this returns true.
bool CamCalibState::estimateFromLines(std::size_t camera, int width, int height, Eigen::Vector4d &result) const {
    const std::vector<int64_t> &times = dataset->frameTimestamps();
    // Up to 100 frames are tried one by one, longer recordings at every third frame: 101 frames
    // give the indices 0, 3, ..., 99, which is 34 tries at most.
    const std::size_t step = times.size() <= 100 ? 1 : 3;
    for (std::size_t k = 0; k < times.size(); k += step) {
        const auto it = corners.find({times[k], camera});
        if (it == corners.end()) continue;
        if (estimateFocalFromLines(it->second.corners, it->second.corner_ids, *pattern, width, height, result,
                min_pose_corners)) {
            return true;
        }
    }
    return false;
}

// Works in one of two ways: it copies the base calibration and fits it to the requested models, or
// it estimates the pinhole values from the detected corners. In the second case a camera without a
// usable view throws, so no camera goes on without starting values.
void CamCalibState::initCamIntrinsics() {
    CAMCALIB_ASSERT(dataset != nullptr);
    if (verbose) std::cout << "\nStarted camera intrinsics initialization" << std::endl;
    if (!poses_opt) poses_opt = std::make_shared<PosesOptimization>();
    int width = 0, height = 0;
    dataset->resolution(width, height);
    // Principal points, homographies and field-of-view figures all divide by
    // the image size: a dataset without one cannot be calibrated.
    if (width < 1 || height < 1) throwCalibrationError("Image size %dx%d is not positive.", width, height);
    const std::size_t cameraCount = dataset->cameraCount();
    const std::vector<std::string> types = parseCameraTypes(cam_types_text, cameraCount);

    if (const Calibration<double> *base = dataset->baseCalibration()) {
        // A copy, because the steps below and the optimiser change the calibration while the
        // dataset's own base must stay as it was loaded. initCamPoses and the camera-IMU phase
        // still ask the dataset for it.
        poses_opt->calibration = std::make_shared<Calibration<double>>(*base);
        Calibration<double> &calibration = *poses_opt->calibration;
        // The transforms are what has to match the data. A differing number of intrinsics is
        // accepted and evened out by the resize below.
        if (calibration.T_i_c.size() != types.size()) {
            throwCalibrationError("Base calibration camera count %zu does not match data camera count %zu.",
                calibration.T_i_c.size(), types.size());
        }
        // A base file may describe fewer cameras than transforms; every
        // camera needs a model.
        calibration.intrinsics.resize(types.size(), parseCameraType(types.front()));
        for (std::size_t i = 0; i < types.size(); ++i) {
            GenericCamera requested = parseCameraType(types[i]);
            GenericCamera &current = calibration.intrinsics[i];
            const bool otherModel = GenericCamera::getName(current) != GenericCamera::getName(requested);
            // A requested count of zero or less means no particular count was asked for, so any
            // parameter count of the same model then passes and the base intrinsics are kept.
            const bool otherCount = requested.opt_param_count > 0 &&
                requested.opt_param_count != GenericCamera::paramCount(current);
            if (otherModel || otherCount) {
                std::printf("Camera #%zu: Base camera calibration model `%s` does not match `--cam_model %s`, "
                            "replacing intrinsics.\n",
                    i, GenericCamera::getName(current).c_str(), types[i].c_str());
                // Must be read before the assignment: `current` refers into the calibration, and
                // replacing it discards the old values. Only these first four values are carried
                // over to the new model.
                const Eigen::Vector4d pinhole = GenericCamera::intrinsicsVector(current).head<4>();
                current = requested;
                GenericCamera::setPinholeIntrinsics(current, pinhole);
            } else {
                std::printf("Camera #%zu: Copied base camera calibration.\n", i);
            }
        }
        checkBaseIntrinsics(calibration, width, height);
        // What the pattern views show, for a failure to compare the base with.
        pattern_focal_lengths.assign(cameraCount, 0.0);
        for (std::size_t i = 0; i < cameraCount; ++i) {
            Eigen::Vector4d result;
            // The mean of the first two values stands for the camera: 500 and 504 give 502. These
            // figures are only kept for comparison and do not alter the copied intrinsics.
            if (estimateFromLines(i, width, height, result)) pattern_focal_lengths[i] = 0.5 * (result[0] + result[1]);
        }
    } else {
        // Has to come before the reference is taken and before the loops below, which write their
        // estimates into the calibration set up here.
        poses_opt->resetCalib(cameraCount, types);
        Calibration<double> &calibration = *poses_opt->calibration;
        const std::vector<int64_t> &times = dataset->frameTimestamps();
        const std::size_t step = times.size() <= 100 ? 1 : 3;
        // Records which cameras the line-based estimate could serve. The second loop handles the
        // others with homographies over several views.
        std::vector<bool> initialised(cameraCount, false);
        for (std::size_t i = 0; i < cameraCount; ++i) {
            Eigen::Vector4d result;
            if (estimateFromLines(i, width, height, result)) {
                GenericCamera::setPinholeIntrinsics(calibration.intrinsics[i], result);
                initialised[i] = true;
            }
        }
        for (std::size_t i = 0; i < cameraCount; ++i) {
            if (initialised[i]) continue;
            // Holds references into `corners` instead of copies, so that map must not change while
            // the list is in use.
            std::vector<std::reference_wrapper<const DetectedCorners>> views;
            for (std::size_t k = 0; k < times.size(); k += step) {
                const auto it = corners.find({times[k], i});
                // At least nine corners are required: a view with exactly eight is left out.
                if (it != corners.end() && it->second.corners.size() > 8) views.emplace_back(it->second);
            }
            // One camera without such a view stops the whole initialisation, even if the other
            // cameras already have their values.
            if (views.empty()) throwCalibrationError("No corners detected in camera #%zu, cannot initialize.", i);
            Eigen::Vector4d result;
            if (!initPinholeFromHomographies(views, *pattern, width, height, result)) {
                throwCalibrationError("Failed to initialize pinhole model");
            }
            std::cout << "Initialized camera " << i << " with pinhole model. You should set pinhole model for this camera!"
                      << std::endl;
            GenericCamera::setPinholeIntrinsics(calibration.intrinsics[i], result);
        }
    }

    Calibration<double> &calibration = *poses_opt->calibration;
    for (GenericCamera &camera : calibration.intrinsics) {
        const int count = GenericCamera::paramCount(camera);
        // Applies to copied and estimated cameras alike. With a model of 8 parameters, a count of
        // 5 enters the branch; a count of 8 or a negative one leaves the camera untouched.
        if (camera.opt_param_count >= 0 && camera.opt_param_count < count) {
            // The parameters behind the optimised ones hold the model's defaults.
            const Eigen::Vector4d pinhole = GenericCamera::intrinsicsVector(camera).head<4>();
            GenericCamera::setPinholeIntrinsics(camera, pinhole);
        }
    }
    if (verbose) {
        std::cout << "Done camera intrinsics initialization:" << std::endl;
        for (std::size_t i = 0; i < calibration.intrinsics.size(); ++i) {
            std::cout << "Cam " << i << ": " << GenericCamera::intrinsicsVector(calibration.intrinsics[i]).transpose()
                      << std::endl;
        }
    }
    // The dataset reports a single image size, so each camera is given the same one.
    calibration.resolution.assign(cameraCount, {width, height});
}

// Computes a pose of the camera relative to the pattern for the views in `corners`. When the cache
// loads, neither `calibration` nor `corners` is used for the poses, so the cached ones stand as
// they were saved.
void CamCalibState::initCamPoses(const Calibration<double> &calibration) {
    CAMCALIB_ASSERT(dataset != nullptr);
    if (!cache_prefix.empty()) {
        const std::string path = cache_prefix + "init_poses.cereal";
        if (loadInitialPoseCache(path, *pattern, dataset->cameraCount(), initial_poses)) {
            // The filter also runs on loaded poses, so both ways out of this method leave
            // `initial_poses` without the entries that later steps would mistake for real camera
            // positions.
            removeInvalidPoses(initial_poses);
            std::cout << "Loaded initial poses from:    " << path << std::endl;
            return;
        }
    }
    if (verbose) std::cout << "\nStarted initial camera pose computation " << std::endl;
    computeInitialPoses(calibration, *pattern, corners, initial_poses, min_pose_corners);
    // Filtering before the save keeps the dropped poses out of the cache as well.
    removeInvalidPoses(initial_poses);
    if (!cache_prefix.empty()) {
        const std::string path = cache_prefix + "init_poses.cereal";
        saveInitialPoseCache(path, initial_poses);
        std::cout << "Saved initial camera poses to: " << path << std::endl;
    }
}

// Drops poses that put the camera practically at the pattern origin, as an identity pose does. The
// test is written as the condition for keeping, so a translation with NaN fails it and is erased
// too.
void removeInvalidPoses(InitialPoseMap &poses) {
    const std::size_t before = poses.size();
    for (auto it = poses.begin(); it != poses.end();) {
        if (it->second.pattern_from_camera.translation().norm() > 0.001) {
            ++it;
        } else {
            // erase returns the iterator after the removed entry. Advancing the old iterator
            // instead would use one that is no longer valid.
            it = poses.erase(it);
        }
    }
    const std::size_t removed = before - poses.size();
    if (removed > 0) std::cout << "Removed " << removed << "/" << before << " invalid poses." << std::endl;
}

// Builds a chain of cameras starting at camera 0: each round adds the unplaced camera that shares
// the best image with the one placed last, and derives its transform from the two pattern poses in
// that image. It needs the calibration from initCamIntrinsics and the poses from initCamPoses.
void CamCalibState::initCamExtrinsics() {
    CAMCALIB_ASSERT(dataset != nullptr && poses_opt && poses_opt->calibration);
    std::cout << std::endl;
    // Nothing is left to do here, since initCamIntrinsics copied the base transforms together with
    // the rest of that calibration.
    if (dataset->baseCalibration()) {
        std::cout << "Using initial extrinsics from base calibration." << std::endl;
        return;
    }
    std::cout << "Estimating initial extrinsics." << std::endl;
    Calibration<double> &calibration = *poses_opt->calibration;
    const std::size_t cameraCount = dataset->cameraCount();
    CAMCALIB_ASSERT(calibration.T_i_c.size() == cameraCount);

    // Per camera pair (j < k): the image whose weaker camera has the most
    // inliers, and that count.
    struct PairChoice {
        // Zero means the pair shares no usable image. The strict comparison in the placing loop
        // relies on this to pass over such pairs.
        uint64_t count = 0;
        int64_t time = 0;
    };
    std::vector<std::vector<PairChoice>> pairs(cameraCount, std::vector<PairChoice>(cameraCount));
    for (int64_t t : dataset->frameTimestamps()) {
        for (std::size_t j = 0; j < cameraCount; ++j) {
            const auto a = initial_poses.find({t, j});
            if (a == initial_poses.end() || a->second.inlier_count < min_inliers) continue;
            for (std::size_t k = j + 1; k < cameraCount; ++k) {
                const auto b = initial_poses.find({t, k});
                if (b == initial_poses.end() || b->second.inlier_count < min_inliers) continue;
                // The weaker view limits how good the relative pose can be. An image with 40 and
                // 12 inliers counts as 12 and loses to one with 25 and 20, which counts as 20.
                const uint64_t m = std::min(a->second.inlier_count, b->second.inlier_count);
                // On a tie the image visited first stays, because only a strictly higher count
                // replaces it.
                if (m > pairs[j][k].count) pairs[j][k] = {m, t};
            }
        }
    }

    // Camera 0 defines the common frame at this stage; the other transforms are expressed relative
    // to it until the camera-IMU phase turns them into the IMU frame.
    calibration.T_i_c[0] = SE3d();
    std::vector<bool> placed(cameraCount, false);
    placed[0] = true;
    std::size_t current = 0;
    for (std::size_t round = 1; round < cameraCount; ++round) {
        std::size_t best = cameraCount;
        uint64_t bestCount = 0;
        for (std::size_t j = 0; j < cameraCount; ++j) {
            if (placed[j]) continue;
            // Only entries with the smaller camera index first were filled above, so both indices
            // are put in that order before the lookup.
            const PairChoice &pair = pairs[std::min(j, current)][std::max(j, current)];
            if (pair.count > bestCount) {
                bestCount = pair.count;
                best = j;
            }
        }
        // `current` does not change here, so the remaining rounds search from the same camera and
        // place nothing more. The cameras left over are reported after the loop.
        if (best == cameraCount) continue;
        const PairChoice &pair = pairs[std::min(best, current)][std::max(best, current)];
        // Both lookups succeed: a pair gets a count above zero only after the poses of both
        // cameras were found at that time.
        const SE3d &pCurrent = initial_poses.at({pair.time, current}).pattern_from_camera;
        const SE3d &pBest = initial_poses.at({pair.time, best}).pattern_from_camera;
        // The pattern cancels out: pBest goes from the new camera to the pattern, the inverse of
        // pCurrent from there to the current camera, and its transform on to camera 0. Without
        // rotation, x values of 0.1 for the current transform, 1.0 for pCurrent and 1.2 for pBest
        // give 0.1 - 1.0 + 1.2 = 0.3.
        calibration.T_i_c[best] = calibration.T_i_c[current] * pCurrent.inverse() * pBest;
        placed[best] = true;
        current = best;
    }
    for (std::size_t l = 1; l < cameraCount; ++l) {
        // Its transform stays the identity: a result that looks estimated
        // but is not, unless the user is told.
        if (!placed[l]) {
            std::fprintf(stderr,
                "Kelvaro WARN: Camera #%zu shares no image with the camera placed before it: its transform is not "
                "estimated.\n",
                l);
        }
    }
    if (verbose) {
        std::cout << "Done camera extrinsics initialization:" << std::endl;
        for (std::size_t l = 0; l < cameraCount; ++l) {
            std::cout << "T_c0_c" << l << ":\n" << calibration.T_i_c[l].matrix() << std::endl;
        }
    }
}

// Gives each frame one rig pose, taken from the camera with the most inliers, and hands the
// corners of the accepted frames to the optimiser as measurements. It relies on the transforms
// between cameras, so the extrinsics have to be set first.
void CamCalibState::initPosesOptimization() {
    CAMCALIB_ASSERT(dataset != nullptr && poses_opt && poses_opt->calibration);
    PosesOptimization &opt = *poses_opt;
    const Calibration<double> &calibration = *opt.calibration;
    opt.corner_positions = pattern->corner_pos_3d;
    const std::size_t cameraCount = calibration.T_i_c.size();

    std::unordered_set<FrameCameraKey, FrameCameraKeyHash> invalid;
    for (int64_t t : dataset->frameTimestamps()) {
        // Starts below zero so that even a pose with no inliers is chosen over none. A frame
        // without any pose keeps -1 and fails the test below even if `min_inliers` is 0.
        int64_t best = -1;
        std::size_t bestCamera = 0;
        for (std::size_t c = 0; c < cameraCount; ++c) {
            const auto it = initial_poses.find({t, c});
            if (it == initial_poses.end()) continue;
            const int64_t count = int64_t(it->second.inlier_count);
            if (count > best) {
                best = count;
                bestCamera = c;
            }
        }
        // Compared as signed values: against an unsigned threshold, -1 would turn into a huge
        // number and pass.
        if (best >= int64_t(min_inliers)) {
            // The camera pose times the inverse of the camera's transform gives the pose of the
            // rig in the pattern frame. Without rotation, a camera at x = 1.2 that sits at 0.3 on
            // the rig puts the rig at 0.9.
            opt.poses[t] = initial_poses.at({t, bestCamera}).pattern_from_camera * calibration.T_i_c[bestCamera].inverse();
        } else {
            // Marks the frame for all cameras, because without a rig pose none of its corners can
            // be used, whichever camera saw them.
            for (std::size_t c = 0; c < cameraCount; ++c) invalid.insert({t, c});
        }
    }
    if (invalid.size() >= corners.size()) throwCalibrationError("Initializing optimization failed: Only invalid frames.");

    // Keys in time and camera order, so that runs on one dataset build the
    // same system.
    std::map<FrameCameraKey, const DetectedCorners *> ordered;
    for (const auto &entry : corners) {
        // Stores pointers to the entries of `corners` rather than copies; the corners themselves
        // are copied once, into the measurements below.
        if (!invalid.count(entry.first) && opt.poses.count(entry.first.timestamp_ns)) ordered.emplace(entry.first, &entry.second);
    }
    for (const auto &entry : ordered) {
        CornerFrameData frame;
        frame.timestamp_ns = entry.first.timestamp_ns;
        frame.cam_id = int32_t(entry.first.camera_index);
        frame.corners = entry.second->corners;
        frame.corner_ids = entry.second->corner_ids;
        opt.measurements.push_back(std::move(frame));
    }
    opt.previous_mean_error = 0;
    opt.rejected_steps = 0;
    opt.computeOffsets();
    opt.linkCommonData();
    // Reads the poses, the calibration and the corner positions set above, so the starting values
    // can be shown before the first step.
    computePoseProjections();
    std::cout << "\nInitialized optimization." << std::endl;
}

// Runs one Levenberg-Marquardt step, reports it and returns whether it converged. Without an
// optimiser it returns true, so a caller that loops until convergence stops at once.
bool CamCalibState::optimizePosesStep(const CamOptArgs &options, bool print, const std::string &prefix) {
    if (!poses_opt) return true;
    // A steady clock, so that an adjustment of the system time during the step cannot distort the
    // measured duration.
    const auto t0 = std::chrono::steady_clock::now();
    StepTotals totals;
    const bool converged = poses_opt->levenbergMarquardtStep(options.optimize_intrinsics,
        options.optimize_full_extrinsics, options.huber_threshold, options.stop_threshold, totals.error, totals.points,
        totals.reprojection, print);
    const auto t1 = std::chrono::steady_clock::now();
    // Integer division cuts off to whole milliseconds: 2,999,999 ns is reported as 2.
    totals.milliseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count() / 1000000;
    if (print) {
        std::cout << "==================================" << std::endl;
        printStepCameras(*poses_opt->calibration, dataset->cameraCount());
        printStepTotals(totals, converged);
    } else {
        printStepProgress(prefix, totals);
    }
    // The step has changed the poses and possibly the calibration, so the stored projections are
    // out of date and are rebuilt.
    computePoseProjections();
    return converged;
}

// `cameras` must not exceed the intrinsics or transforms in the calibration: `at` throws instead
// of reading past the end. Both calibration phases print through this function.
void printStepCameras(const Calibration<double> &calibration, std::size_t cameras) {
    for (std::size_t i = 0; i < cameras; ++i) {
        std::cout << "Intrinsics camera" << i << ": "
                  << GenericCamera::intrinsicsVector(calibration.intrinsics.at(i)).transpose() << std::endl;
        std::cout << "IMU-to-camera" << i << ":\n" << calibration.T_i_c.at(i).matrix() << std::endl;
    }
}

void printStepTotals(const StepTotals &totals, bool converged) {
    std::cout << "Current error: " << totals.error << " num points " << totals.points << " mean error "
              << totals.error / totals.points << " reprojection error " << totals.reprojection
              << " mean reprojection " << totals.reprojection / totals.points << " opt time " << totals.milliseconds
              << "ms." << std::endl;
    if (converged) {
        std::cout << "\n==================================" << std::endl;
        std::cout << "Optimization Converged !!" << std::endl;
    }
    std::cout << "==================================" << std::endl << std::endl;
}

void printStepProgress(const std::string &prefix, const StepTotals &totals) {
    // The carriage return without a newline makes each step overwrite the previous one on a
    // terminal.
    std::printf("\r%sMean reprojection error: %.8f", prefix.c_str(), totals.reprojection / totals.points);
    // Needed because the text has no newline, and buffered output could otherwise stay invisible
    // until much later.
    std::fflush(stdout);
}

// Projects the pattern into each camera for each frame. A frame without a pose still gets an
// entry, with empty lists, so a key in the result does not prove that something was projected.
// Clearing first means that the early return leaves no old projections behind.
void CamCalibState::computePoseProjections() {
    reprojected_corners.clear();
    if (!poses_opt || !poses_opt->calibration || !dataset) return;
    const PosesOptimization &opt = *poses_opt;
    const Calibration<double> &calibration = *opt.calibration;
    for (int64_t t : dataset->frameTimestamps()) {
        const auto pose = opt.poses.find(t);
        for (std::size_t k = 0; k < calibration.intrinsics.size(); ++k) {
            ProjectedCorners projected;
            if (pose != opt.poses.end()) {
                // The product maps camera coordinates to the pattern, so its inverse brings the
                // pattern corners in front of the camera, as the projection needs.
                const Eigen::Matrix4d toCamera = (pose->second * calibration.T_i_c.at(k)).inverse().matrix();
                GenericCamera::projectPoints(calibration.intrinsics[k], toCamera, opt.corner_positions,
                    projected.points, projected.valid);
            }
            reprojected_corners.emplace(FrameCameraKey{t, k}, std::move(projected));
        }
    }
}

} // namespace camcalib
