#ifndef CAMCALIB_OPTIMIZATION_CORNER_FRAME_DATA_HPP
#define CAMCALIB_OPTIMIZATION_CORNER_FRAME_DATA_HPP

#include <cstdint>
#include <vector>

#include <Eigen/Core>

namespace camcalib {

// The corner measurements of one image of one camera.
struct CornerFrameData {
    int64_t timestamp_ns = 0;
    int32_t cam_id = 0;
    std::vector<Eigen::Vector2d> corners;  // detected pixels
    std::vector<int32_t> corner_ids;       // parallel to `corners`
};

} // namespace camcalib

#endif
