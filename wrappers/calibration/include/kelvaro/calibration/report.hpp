#ifndef KELVARO_CALIBRATION_REPORT_HPP
#define KELVARO_CALIBRATION_REPORT_HPP

// The calibration report: for every image and camera with corners, the
// detected corners, their reprojections with the final calibration and the
// pixel errors, with the run's inputs and each camera's fields of view.

#include <cstdint>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>
#include <nlohmann/json.hpp>

#include "camcalib/calibration/calibration.hpp"
#include "camcalib/calibration/detected_corners.hpp"
#include "camcalib/io/dataset_io.hpp"
#include "kelvaro/calibration/calibration.hpp"

namespace kelvaro {
namespace calibration {

struct ReportEntry {
    std::vector<int32_t> corner_ids;
    std::vector<double> corner_radii;
    std::vector<Eigen::Vector2d> corners;
    // Every pattern corner reprojected, index = corner id, with whether the
    // projection succeeded (an empty flag list: all did).
    std::vector<Eigen::Vector2d> reprojected_cam;
    std::vector<bool> reprojected_cam_valid;
    std::vector<Eigen::Vector2d> reprojected_cam_imu; // empty unless the camera-IMU phase ran
    std::vector<bool> reprojected_cam_imu_valid;
};

using ReportData = std::unordered_map<camcalib::FrameCameraKey, ReportEntry, camcalib::FrameCameraKeyHash>;

// Builds the report and, when `report_path` is set, writes it there (indent
// 4); a file that cannot be written fails under the calibration convention.
// Error values leave out corners whose reprojection failed.
nlohmann::json buildReport(const Args &args, const camcalib::VioDataset &dataset,
    const camcalib::Calibration<double> &calibration, const ReportData &data);

// Degrees between the rays of two pixels; 0 when either does not unproject.
double fieldOfViewDegrees(const camcalib::GenericCamera &camera, const Eigen::Vector2d &a, const Eigen::Vector2d &b);

// "hfov_degrees", "vfov_degrees", "dfov_degrees" of camera `index`.
nlohmann::json cameraFieldsOfView(const camcalib::Calibration<double> &calibration, std::size_t index);

} // namespace calibration
} // namespace kelvaro

#endif
