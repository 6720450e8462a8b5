#ifndef KELVARO_ODOMETRY_VISUAL_AFT_VIO_ADAPTER_HPP
#define KELVARO_ODOMETRY_VISUAL_AFT_VIO_ADAPTER_HPP

// The factor-graph back end's view for the tracker and the sensor handlers:
// the pose and pose trail of its last output (trail index 0 is the output's
// own pose, then the output's trail, newest first), or, while optical-flow
// prediction is on, the pose the back end predicted for the current frame.
// It predicts no track points.
//
// One thread: the odometry processing thread.

#include <memory>

#include "odometry/sync/output.hpp"
#include "odometry/visual/ekf_vio_adapter.hpp"

namespace kelvaro {
namespace odometry {

class AftVioAdapter : public VioAdapter {
public:
    // Active while the last output handed here had status 2 (tracking).
    virtual void setOutput(const Output &output) = 0;
    // The current pose (odometry convention) until the next output.
    virtual void setPose(double time, const Eigen::Vector3d &position, const Eigen::Vector4d &orientation) = 0;
};

std::unique_ptr<AftVioAdapter> createAftVioAdapter();

} // namespace odometry
} // namespace kelvaro

#endif
