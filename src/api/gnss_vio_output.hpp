#ifndef KELVARO_API_GNSS_VIO_OUTPUT_HPP
#define KELVARO_API_GNSS_VIO_OUTPUT_HPP

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "kelvaro/gnss_vio_output.hpp"

namespace kelvaro {
namespace util {
class GnssConverter;
}
namespace api {

class InternalOutput;

class GnssVioOutputImpl : public GnssVioOutput {
public:
    double getVelocityHeading() const override;
    double getHeading() const override;
    double getPitch() const override;
    double getRoll() const override;
    CameraPose getEnuCameraPose(int cameraIndex, const WgsCoordinates &origin) const override;

    // Rewrites every field from a finished VIO output. The cameras and their
    // transforms are copied, not referenced: the pooled VIO output may be
    // reused for another result while this object is still held.
    void fill(const InternalOutput &output, const util::GnssConverter &converter, GnssVioOutputStatus status,
        const Eigen::Vector4d &odometryOrientation, const Eigen::Vector3d &imuForward);

private:
    // Forward direction in ENU; false without a forward direction.
    bool forwardInEnu(Eigen::Vector3d &forward) const;

    Eigen::Vector4d odometryOrientation = Eigen::Vector4d::Zero(); // (w, x, y, z), world-to-IMU
    Eigen::Vector3d imuForward = Eigen::Vector3d::Zero();           // IMU coordinates
    double time = 0.0;
    std::vector<Matrix4x4> cameraToOutput;
    std::vector<std::shared_ptr<const Camera>> cameras;
};

} // namespace api
} // namespace kelvaro

#endif
