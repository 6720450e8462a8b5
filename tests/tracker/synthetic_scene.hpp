#ifndef KELVARO_TESTS_TRACKER_SYNTHETIC_SCENE_HPP
#define KELVARO_TESTS_TRACKER_SYNTHETIC_SCENE_HPP

// Synthetic textured views with exactly known motion, for tracker tests and
// benchmarks: a random texture lies on a plane; each view is the texture
// warped by a known homography (texture pixels -> image pixels).

#include <cmath>
#include <random>

#include <Eigen/Dense>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace kelvaro {
namespace testing {

// Smooth random grey texture with many corners: coarse uniform noise scaled
// up with cubic interpolation.
inline cv::Mat makeTexture(int width, int height, unsigned seed, int cell = 6) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> value(0, 255);
    cv::Mat coarse(height / cell + 2, width / cell + 2, CV_8UC1);
    for (int r = 0; r < coarse.rows; ++r) {
        for (int c = 0; c < coarse.cols; ++c) coarse.at<unsigned char>(r, c) = static_cast<unsigned char>(value(rng));
    }
    cv::Mat fine;
    cv::resize(coarse, fine, cv::Size(coarse.cols * cell, coarse.rows * cell), 0, 0, cv::INTER_CUBIC);
    return fine(cv::Rect(cell, cell, width, height)).clone();
}

inline cv::Mat toCv(const Eigen::Matrix3d &h) {
    cv::Mat m(3, 3, CV_64F);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) m.at<double>(r, c) = h(r, c);
    }
    return m;
}

// The view of the texture through `textureToImage`, rendered at twice the
// resolution and averaged down so that interpolation errors stay well below
// the accuracy the tests ask of the tracker. An output pixel x averages the
// fine pixels 2x and 2x + 1, whose centre is at 2x + 0.5.
inline cv::Mat renderView(const cv::Mat &texture, const Eigen::Matrix3d &textureToImage, int width, int height) {
    Eigen::Matrix3d imageToFine;
    imageToFine << 2, 0, 0.5, 0, 2, 0.5, 0, 0, 1;
    cv::Mat fine, out;
    cv::warpPerspective(texture, fine, toCv(imageToFine * textureToImage), cv::Size(2 * width, 2 * height),
        cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
    cv::resize(fine, out, cv::Size(width, height), 0, 0, cv::INTER_AREA);
    return out;
}

inline Eigen::Matrix3d translation(double dx, double dy) {
    Eigen::Matrix3d h = Eigen::Matrix3d::Identity();
    h(0, 2) = dx;
    h(1, 2) = dy;
    return h;
}

inline Eigen::Vector2d transfer(const Eigen::Matrix3d &h, const Eigen::Vector2d &p) {
    const Eigen::Vector3d q = h * p.homogeneous();
    return q.hnormalized();
}

// A textured plane z = depth (world frame) seen by pinhole cameras. Texture
// pixel (u, v) lies at world ((u - cu) * scale, (v - cv) * scale, depth).
struct TexturedPlane {
    double scale = 0.005; // metres per texture pixel
    double depth = 3.0;
    double cu = 0;
    double cv = 0;

    // Homography texture -> image of a camera with intrinsics K whose pose
    // maps world points to camera points as x_c = R x_w + t.
    Eigen::Matrix3d homography(const Eigen::Matrix3d &K, const Eigen::Matrix3d &R, const Eigen::Vector3d &t) const {
        Eigen::Matrix3d plane;
        plane << scale, 0, -scale * cu, 0, scale, -scale * cv, 0, 0, depth;
        Eigen::Matrix3d e3 = Eigen::Matrix3d::Zero();
        e3.col(2) = t;
        return K * (R * plane + e3);
    }
};

} // namespace testing
} // namespace kelvaro

#endif
