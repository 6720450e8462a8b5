/*
 * Renders one AprilTag as a grey cell image and wraps it in a quad with a pose and metric size.
 * The quad step needs the border's side in cells, which the cell step returns through its
 * reference argument.
 */
#include "support/april_tag_print.hpp"

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <apriltag/apriltag.h>

#include "slam/markers/april_tag.hpp"

namespace kelvaro {
namespace test {

cv::Mat aprilTagCells(const std::string &family, int id, int &borderCells) {
    const std::shared_ptr<apriltag_family_t> codes = slam::createAprilTagFamily(family);
    if (!codes) throw std::runtime_error("no AprilTag family " + family);
    if (id < 0 || id >= static_cast<int>(codes->ncodes)) {
        throw std::runtime_error("no AprilTag " + std::to_string(id) + " in " + family);
    }
    image_u8_t *code = apriltag_to_image(codes.get(), static_cast<uint32_t>(id));
    borderCells = codes->width_at_border;
    // Everything starts white, and copying with an offset of one leaves the margin ring: a 10 x 10
    // code gives a 12 x 12 image.
    cv::Mat cells(code->height + 2, code->width + 2, CV_8UC1, cv::Scalar(255));
    for (int y = 0; y < code->height; ++y) {
        for (int x = 0; x < code->width; ++x) cells.at<unsigned char>(y + 1, x + 1) = code->buf[y * code->stride + x];
    }
    // image_u8_destroy is not exported by the library; the image is two
    // plain allocations.
    free(code->buf);
    free(code);
    return cells;
}

TexturedQuad aprilTagQuad(const std::string &family, int id, double size, const Eigen::Matrix3d &tagToWorld,
    const Eigen::Vector3d &centre) {
    int borderCells = 0;
    TexturedQuad quad;
    quad.image = aprilTagCells(family, id, borderCells);
    quad.toWorld = tagToWorld;
    quad.centre = centre;
    // Dividing by the border's cells, not the image's, keeps `size` on the black square: 0.16 m
    // over 8 cells makes a 12-cell image 0.24 m wide.
    quad.width = size * quad.image.cols / borderCells;
    quad.height = size * quad.image.rows / borderCells;
    return quad;
}

} // namespace test
} // namespace kelvaro
