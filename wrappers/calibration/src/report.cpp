// The calibration report.

#include "kelvaro/calibration/report.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>

#include "camcalib/utils/assert.hpp"
#include "kelvaro/calibration/result_file.hpp"

namespace kelvaro {
namespace calibration {

namespace {

// The text is local time and carries no zone. localtime_r fills the caller's own struct instead of
// a static one shared between threads.
std::string localDate() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// An empty vector means that all projections are valid. Otherwise it is indexed by corner id, and
// `at` throws for an id beyond its end.
bool projectionValid(const std::vector<bool> &valid, std::size_t id) { return valid.empty() || valid.at(id); }

// x, y and errors of the reprojections at the entry's corner ids; corners
// whose reprojection failed carry no error value.
void addReprojections(nlohmann::json &element, const ReportEntry &entry, const std::vector<Eigen::Vector2d> &points,
    const std::vector<bool> &valid, const char *px, const char *py, const char *error) {
    // The arrays can differ in length: three corners with one failed reprojection give three x
    // values but two errors, so an error's position does not identify its corner.
    nlohmann::json xs = nlohmann::json::array(), ys = nlohmann::json::array(), errors = nlohmann::json::array();
    for (std::size_t n = 0; n < entry.corner_ids.size(); ++n) {
        // Two indexings meet here: `points` and `valid` go by corner id, `entry.corners` by
        // position in the entry. With ids {7, 9}, n = 1 compares points[9] with corners[1].
        const std::size_t id = std::size_t(entry.corner_ids[n]);
        const Eigen::Vector2d &point = points.at(id);
        xs.push_back(point.x());
        ys.push_back(point.y());
        if (projectionValid(valid, id)) errors.push_back((point - entry.corners.at(n)).norm());
    }
    element[px] = xs;
    element[py] = ys;
    element[error] = errors;
}

} // namespace

// Measures the angle between the viewing rays of two image points. It returns 0 when either point
// cannot be unprojected, so a caller cannot tell that from a true zero angle.
double fieldOfViewDegrees(const camcalib::GenericCamera &camera, const Eigen::Vector2d &a, const Eigen::Vector2d &b) {
    Eigen::Vector4d rayA, rayB;
    if (!camcalib::GenericCamera::unproject(camera, a, rayA) || !camcalib::GenericCamera::unproject(camera, b, rayB)) {
        return 0.0;
    }
    // Rounding can put the dot product of two unit rays just outside [-1, 1].
    const double dot = std::max(-1.0, std::min(1.0, rayA.head<3>().dot(rayB.head<3>())));
    // The factor is 180 / pi. acos yields 0 to pi, so the result lies between 0 and 180 degrees.
    return std::acos(dot) * 57.29577951308232;
}

nlohmann::json cameraFieldsOfView(const camcalib::Calibration<double> &calibration, std::size_t index) {
    const camcalib::GenericCamera &camera = calibration.intrinsics.at(index);
    // Held as doubles so that halving keeps the fraction: a height of 481 gives a middle row of
    // 240.5.
    const double w = calibration.resolution.at(index).first;
    const double h = calibration.resolution.at(index).second;
    nlohmann::json fov = nlohmann::json::object();
    // Horizontal and vertical views are taken through the image centre: for 640 x 480 this one
    // spans (0, 240) to (640, 240).
    fov["hfov_degrees"] = fieldOfViewDegrees(camera, {0, h / 2}, {w, h / 2});
    fov["vfov_degrees"] = fieldOfViewDegrees(camera, {w / 2, 0}, {w / 2, h});
    fov["dfov_degrees"] = fieldOfViewDegrees(camera, {0, 0}, {w, h});
    return fov;
}

// Returns the report whether or not a report path is set; the path only decides if it is also
// written to disk.
nlohmann::json buildReport(const Args &args, const camcalib::VioDataset &dataset,
    const camcalib::Calibration<double> &calibration, const ReportData &data) {
    const std::size_t cameraCount = dataset.cameraCount();
    nlohmann::json report = nlohmann::json::object();
    report["data"] = nlohmann::json::array();
    report["dataset_path"] = args.dataset_path;
    report["cam_model"] = args.cam_model;
    report["cameras"] = nlohmann::json::array();
    for (std::size_t i = 0; i < cameraCount; ++i) report["cameras"].push_back(cameraFieldsOfView(calibration, i));
    if (!args.base_calibration_path.empty()) {
        std::ifstream file(args.base_calibration_path);
        // The dataset had no base calibration when there is no file to read.
        if (file.is_open()) report["base_calibration"] = nlohmann::json::parse(file);
    }
    report["date"] = localDate();

    const std::vector<int64_t> &times = dataset.frameTimestamps();
    // Elements follow the order of the dataset's timestamps and then the camera index, not the
    // order of `data`.
    for (std::size_t frame = 0; frame < times.size(); ++frame) {
        for (std::size_t camera = 0; camera < cameraCount; ++camera) {
            const auto it = data.find({times[frame], camera});
            if (it == data.end()) continue;
            const ReportEntry &entry = it->second;
            // Such a frame and camera get no element at all, so readers must use frame_ind and
            // camera_ind, not the position in the list.
            if (entry.corner_ids.empty() || entry.reprojected_cam.empty()) continue;
            // Guards the unchecked entry.corners[n] in the loop below.
            CAMCALIB_ASSERT(entry.corners.size() >= entry.corner_ids.size());
            nlohmann::json element = nlohmann::json::object();
            // Nanoseconds to seconds: 1500000000 becomes 1.5.
            element["time"] = double(times[frame]) * 1e-9;
            element["frame_ind"] = frame;
            element["camera_ind"] = camera;
            element["corner_ids"] = entry.corner_ids;
            nlohmann::json px = nlohmann::json::array(), py = nlohmann::json::array();
            for (std::size_t n = 0; n < entry.corner_ids.size(); ++n) {
                px.push_back(entry.corners[n].x());
                py.push_back(entry.corners[n].y());
            }
            element["detected_px"] = px;
            element["detected_py"] = py;
            addReprojections(element, entry, entry.reprojected_cam, entry.reprojected_cam_valid, "reprojected_cam_px",
                "reprojected_cam_py", "error_cam");
            // The three camera-IMU keys are left out entirely when there are no such
            // reprojections.
            if (!entry.reprojected_cam_imu.empty()) {
                addReprojections(element, entry, entry.reprojected_cam_imu, entry.reprojected_cam_imu_valid,
                    "reprojected_cam_imu_px", "reprojected_cam_imu_py", "error_cam_imu");
            }
            report["data"].push_back(element);
        }
    }

    // A dataset path that is not UTF-8 is written with replacement characters.
    std::string reason;
    // `reason` can stay empty after a failed write, so the message adds its colon and text only
    // when there is some.
    if (!args.report_path.empty() &&
        !camcalib::writeFileAtomically(args.report_path,
            report.dump(4, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", &reason)) {
        camcalib::throwCalibrationMessage(
            "Could not write calibration report: " + args.report_path + (reason.empty() ? "" : ": " + reason));
    }
    return report;
}

} // namespace calibration
} // namespace kelvaro
