#include "support/april_tag_print.hpp"

#include <cstdlib>
#include <functional>
#include <map>
#include <stdexcept>

#include <apriltag/apriltag.h>
#include <apriltag/tag16h5.h>
#include <apriltag/tag25h9.h>
#include <apriltag/tag36h11.h>
#include <apriltag/tagCircle21h7.h>
#include <apriltag/tagCircle49h12.h>
#include <apriltag/tagCustom48h12.h>
#include <apriltag/tagStandard41h12.h>
#include <apriltag/tagStandard52h13.h>

namespace kelvaro {
namespace test {

cv::Mat aprilTagCells(const std::string &family, int id, int &borderCells) {
    using Factory = std::pair<std::function<apriltag_family_t *()>, std::function<void(apriltag_family_t *)>>;
    static const std::map<std::string, Factory> families{
        {"tag36h11", {tag36h11_create, tag36h11_destroy}},
        {"tag25h9", {tag25h9_create, tag25h9_destroy}},
        {"tag16h5", {tag16h5_create, tag16h5_destroy}},
        {"tagCircle21h7", {tagCircle21h7_create, tagCircle21h7_destroy}},
        {"tagCircle49h12", {tagCircle49h12_create, tagCircle49h12_destroy}},
        {"tagStandard41h12", {tagStandard41h12_create, tagStandard41h12_destroy}},
        {"tagStandard52h13", {tagStandard52h13_create, tagStandard52h13_destroy}},
        {"tagCustom48h12", {tagCustom48h12_create, tagCustom48h12_destroy}},
    };
    const auto found = families.find(family);
    if (found == families.end()) throw std::runtime_error("no AprilTag family " + family);
    apriltag_family_t *codes = found->second.first();
    if (id < 0 || id >= static_cast<int>(codes->ncodes)) {
        found->second.second(codes);
        throw std::runtime_error("no AprilTag " + std::to_string(id) + " in " + family);
    }
    image_u8_t *code = apriltag_to_image(codes, static_cast<uint32_t>(id));
    borderCells = codes->width_at_border;
    cv::Mat cells(code->height + 2, code->width + 2, CV_8UC1, cv::Scalar(255));
    for (int y = 0; y < code->height; ++y) {
        for (int x = 0; x < code->width; ++x) cells.at<unsigned char>(y + 1, x + 1) = code->buf[y * code->stride + x];
    }
    // image_u8_destroy is not exported by the library; the image is two
    // plain allocations.
    free(code->buf);
    free(code);
    found->second.second(codes);
    return cells;
}

TexturedQuad aprilTagQuad(const std::string &family, int id, double size, const Eigen::Matrix3d &tagToWorld,
    const Eigen::Vector3d &centre) {
    int borderCells = 0;
    TexturedQuad quad;
    quad.image = aprilTagCells(family, id, borderCells);
    quad.toWorld = tagToWorld;
    quad.centre = centre;
    quad.width = size * quad.image.cols / borderCells;
    quad.height = size * quad.image.rows / borderCells;
    return quad;
}

} // namespace test
} // namespace kelvaro
