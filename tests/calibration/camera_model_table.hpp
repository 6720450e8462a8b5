#ifndef KELVARO_TESTS_CALIBRATION_CAMERA_MODEL_TABLE_HPP
#define KELVARO_TESTS_CALIBRATION_CAMERA_MODEL_TABLE_HPP

// One realistic camera of every calibration model, in alternative order,
// and a spread of camera-frame points all of them image validly.

#include <vector>

#include "camcalib/camera/generic_camera.hpp"

namespace calib_test_table {

inline std::vector<camcalib::GenericCamera> allModelCameras() {
    using namespace camcalib;
    std::vector<GenericCamera> cameras(7);
    Eigen::Matrix<double, 6, 1> eucm;
    eucm << 460, 459, 370, 250, 0.6, 1.1;
    cameras[0].model = ExtendedUnifiedCamera<double>(eucm);
    Eigen::Matrix<double, 6, 1> ds;
    ds << 350, 349, 370, 250, -0.2, 0.6;
    cameras[1].model = DoubleSphereCamera<double>(ds);
    Eigen::Matrix<double, 8, 1> kb4;
    kb4 << 380, 379, 370, 250, 0.01, -0.005, 0.002, -0.001;
    cameras[2].model = KannalaBrandtCamera4<double>(kb4);
    Eigen::Matrix<double, 22, 1> kb18;
    kb18 << 380, 379, 370, 250, 0.01, -0.005, 0.002, -0.001, 0.01, 0.002, 0.001,
        0.005, 0.001, 0.0005, 0.3, 0.2, 0.1, 0.05, 0.2, 0.1, 0.05, 0.02;
    cameras[3].model = KannalaBrandtCamera18<double>(kb18);
    Eigen::Matrix<double, 5, 1> ucm;
    ucm << 400, 399, 370, 250, 0.6;
    cameras[4].model = UnifiedCamera<double>(ucm);
    cameras[5].model = PinholeCamera<double>(Eigen::Vector4d(400, 399, 370, 250));
    Eigen::Matrix<double, 12, 1> radtan;
    radtan << 400, 399, 370, 250, -0.2, 0.05, 0.001, -0.0005, 0.01, 0.1, 0.01, 0.001;
    cameras[6].model = PinholeRadtan8Camera<double>(radtan);
    return cameras;
}

// Within 45 degrees of the axis and at 0.5 to 3 m, off both image axes.
inline std::vector<Eigen::Vector4d> testPoints() {
    return {
        Eigen::Vector4d(0.1, -0.2, 1.0, 1.0),  Eigen::Vector4d(-0.4, 0.3, 1.5, 1.0),
        Eigen::Vector4d(0.6, 0.5, 1.2, 1.0),   Eigen::Vector4d(-0.05, 0.02, 0.5, 1.0),
        Eigen::Vector4d(1.2, -0.9, 2.0, 1.0),  Eigen::Vector4d(0.3, 0.8, 3.0, 1.0),
    };
}

} // namespace calib_test_table

#endif
