#ifndef KELVARO_TESTS_SUPPORT_APRIL_TAG_PRINT_HPP
#define KELVARO_TESTS_SUPPORT_APRIL_TAG_PRINT_HPP

// A printed AprilTag as a textured quad for the room renderer: the tag's
// cells taken from the AprilTag library's family data, with a white margin
// of one cell, placed in the world by its tag frame (centred on the tag, x to
// the right, y down the print, z into the print, the frame of the marker
// file).

#include <string>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "support/room_scene.hpp"

namespace kelvaro {
namespace test {

// The tag's cells (8-bit, one pixel per cell, 0 black, 255 white) with the
// white margin; `borderCells` is the side of the border square the detector
// reports the corners of (what a tag's size measures), in cells. Throws
// std::runtime_error for an unknown family or an id beyond it.
cv::Mat aprilTagCells(const std::string &family, int id, int &borderCells);

// The quad of the tag whose border square measures `size` metres.
TexturedQuad aprilTagQuad(const std::string &family, int id, double size, const Eigen::Matrix3d &tagToWorld,
    const Eigen::Vector3d &centre);

} // namespace test
} // namespace kelvaro

#endif
