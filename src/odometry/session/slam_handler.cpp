#include "odometry/session/slam_handler.hpp"

#include "util/error.hpp"

namespace kelvaro {
namespace odometry {

std::unique_ptr<SlamHandler> createSlamHandler(SessionCore *, CoordinateTransformer *, PointCloudHandler *) {
    util::throwError("useSlam is not available in this version");
}

} // namespace odometry
} // namespace kelvaro
