// calibration.json of a calibration run.

#include "kelvaro/calibration/result_file.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "camcalib/utils/assert.hpp"
#include "util/file_util.hpp"

namespace camcalib {

namespace {

// calibration.json model names and the parameters written as distortion
// coefficients (first, count), by the calibration's model name.
struct ModelConversion {
    // Compared with GenericCamera::getName and must match it exactly.
    const char *name;
    const char *model;
    // An index into the vector from GenericCamera::intrinsicsVector. The first four parameters are
    // written separately as focal lengths and principal point, so each row starts at 4.
    int first;
    int count;
};

const ModelConversion MODEL_CONVERSIONS[] = {
    {"kb4", "kannala-brandt4", 4, 4},
    {"kb18", "kannala-brandt18", 4, 18},
    {"ds", "doublesphere", 4, 2},
    {"pinhole", "pinhole", 4, 0},
    {"pinhole-radtan8", "brown-conrady", 4, 8},
};

// Takes the first three parameters and ignores the rest; the vector must hold at least three.
nlohmann::json additiveBias(const Eigen::VectorXd &parameters) {
    return nlohmann::json::array({parameters[0], parameters[1], parameters[2]});
}

// Throws when the file cannot be written, so the success line is printed only after a completed
// write.
void writeResult(const std::string &path, const nlohmann::json &result) {
    std::string reason;
    if (!writeFileAtomically(path, result.dump(4) + "\n", &reason)) {
        throwCalibrationMessage("Could not write calibration result: " + path + (reason.empty() ? "" : ": " + reason));
    }
    std::printf("\nCalibration written to: %s\n", path.c_str());
}

} // namespace

// Writes the text to a staging path and commits it to `path` only once it is complete. `reason` is
// filled in the FIFO case alone; the other failures return false and leave it as it was, so
// callers must cope with an empty one.
bool writeFileAtomically(const std::string &path, const std::string &text, std::string *reason) {
    const std::string staging = kelvaro::util::stagingPath(path);
    // Declared at function level so that the guard lasts through both the writing and the commit.
    const kelvaro::util::FifoWriteGuard fifo(staging);
    if (fifo.noReader()) {
        if (reason != nullptr) *reason = "it is a FIFO that no process reads";
        return false;
    }
    {
        std::ofstream file(staging, std::ios::binary | std::ios::trunc);
        if (!file.is_open()) return false;
        file << text;
        // Closing explicitly flushes the buffer, so that a late failure such as a full disk shows
        // in the stream state tested next. The destructor would close the file without reporting
        // it.
        file.close();
        if (!file) {
            kelvaro::util::discardStagedFile(staging, path);
            return false;
        }
    }
    if (!kelvaro::util::commitStagedFile(staging, path)) {
        kelvaro::util::discardStagedFile(staging, path);
        return false;
    }
    return true;
}

// Gives a 4 x 4 matrix as an array of rows, with the translation in the last column. The rotation
// formula holds only for a unit quaternion. A quarter turn about z has w = z = 0.7071, which makes
// the first row about 0, -1, 0.
nlohmann::json transformToJson(const SE3d &transform) {
    const Eigen::Quaterniond &q = transform.unit_quaternion();
    const double w = q.w(), x = q.x(), y = q.y(), z = q.z();
    const Eigen::Vector3d &t = transform.translation();
    return nlohmann::json::array({
        {1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y), t.x()},
        {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x), t.y()},
        {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y), t.z()},
        {0.0, 0.0, 0.0, 1.0},
    });
}

// `reference` and `imuCalibration` may each be null: without the second, the result has no
// gyroscope or accelerometer entry. Cameras are written in index order, one per resolution.
nlohmann::json calibrationToJson(const Calibration<double> &calibration, const Calibration<double> *reference,
    const Calibration<double> *imuCalibration, double shiftSeconds) {
    nlohmann::json result = nlohmann::json::object();
    if (imuCalibration) {
        result["gyroscope"] = {{"additiveBias", additiveBias(imuCalibration->calib_gyro_bias.param)}};
        result["accelerometer"] = {{"additiveBias", additiveBias(imuCalibration->calib_accel_bias.param)}};
    }
    const std::size_t count = calibration.resolution.size();
    // The loop indexes these vectors without bounds checks, so their sizes are checked against the
    // number of resolutions first.
    CAMCALIB_ASSERT(calibration.intrinsics.size() >= count && calibration.T_i_c.size() >= count);
    if (reference) CAMCALIB_ASSERT(reference->T_i_c.size() >= count);
    for (std::size_t i = 0; i < count; ++i) {
        const GenericCamera &camera = calibration.intrinsics[i];
        const Eigen::VectorXd p = GenericCamera::intrinsicsVector(camera);
        const std::string name = GenericCamera::getName(camera);
        nlohmann::json object = {
            {"focalLengthX", p[0]}, {"focalLengthY", p[1]}, {"principalPointX", p[2]}, {"principalPointY", p[3]}};
        const ModelConversion *conversion = nullptr;
        for (const ModelConversion &c : MODEL_CONVERSIONS) {
            if (name == c.name) conversion = &c;
        }
        if (conversion) {
            object["model"] = conversion->model;
            if (conversion->count > 0) {
                nlohmann::json coefficients = nlohmann::json::array();
                // For kb4, with first = 4 and count = 4, this copies p[4] to p[7].
                for (int k = 0; k < conversion->count; ++k) coefficients.push_back(p[conversion->first + k]);
                object["distortionCoefficients"] = coefficients;
            }
        } else {
            // An unknown model is no failure: the camera is still written, but without "model" and
            // "distortionCoefficients".
            std::fprintf(stderr, "Camera model conversion not supported: %s\n", name.c_str());
        }
        object["imageWidth"] = calibration.resolution[i].first;
        object["imageHeight"] = calibration.resolution[i].second;
        // A zero shift is expressed by leaving the key out. Negative zero, which negating a zero
        // sum yields, compares equal to 0 and is left out too.
        if (shiftSeconds != 0) object["imuToCameraShiftSeconds"] = shiftSeconds;
        // With a reference, only camera 0's pose comes from the new calibration, and the other
        // cameras keep the reference's placement relative to it. For i = 0 the two reference
        // factors cancel, leaving calibration.T_i_c[0].inverse().
        const SE3d imuToCamera = reference
            ? reference->T_i_c[i].inverse() * reference->T_i_c[0] * calibration.T_i_c[0].inverse()
            : calibration.T_i_c[i].inverse();
        object["imuToCamera"] = transformToJson(imuToCamera);
        result["cameras"].push_back(object);
    }
    // push_back turns the null member into an array, but with no cameras it never ran; this keeps
    // "cameras" an array in that case.
    if (!result.contains("cameras")) result["cameras"] = nlohmann::json::array();
    return result;
}

nlohmann::json writeCalibrationResult(const kelvaro::calibration::Args &args, const Calibration<double> &calibration,
    const Calibration<double> *reference, const Calibration<double> *imuCalibration) {
    // Both offsets are added in seconds and the sum is negated: 2000000 ns and 0.003 s give
    // -0.005.
    const double shift = -(double(calibration.cam_time_offset_ns) * 1e-9 + args.shift_frame_timestamps_seconds);
    const nlohmann::json result = calibrationToJson(calibration, reference, imuCalibration, shift);
    // An explicit output path wins over the cache folder; with neither, the result goes to
    // standard output.
    if (!args.output.empty()) {
        writeResult(args.output, result);
    } else if (!args.cache_path.empty()) {
        // Throws std::filesystem::filesystem_error naming "create_directory" and the path.
        std::filesystem::create_directory(args.cache_path + "/output");
        // create_directory makes just the last level, so the cache folder itself must exist
        // already. An "output" folder that is already there is no error.
        writeResult(args.cache_path + "/output/calibration.json", result);
    } else {
        std::printf("\nCalibration result:\n%s\n", result.dump(4).c_str());
    }
    return result;
}

} // namespace camcalib
