#ifndef KELVARO_GNSS_VIO_OUTPUT_HPP
#define KELVARO_GNSS_VIO_OUTPUT_HPP

#include <cstdint>

#include "kelvaro/camera_pose.hpp"
#include "kelvaro/types.hpp"

namespace kelvaro {

enum class GnssVioOutputStatus : std::int32_t {
    VIO = 0,
    GNSS = 1,
    VPS = 2,
};

// The output pose expressed globally: WGS-84 position and East-North-Up
// (ENU) orientation and velocities.
class GnssVioOutput {
public:
    WgsCoordinates coordinates;  // of the output frame
    Quaternion orientation;      // output frame, local-to-ENU
    Vector3d velocity;           // ENU, m/s
    Vector3d angularVelocity;    // ENU, rad/s
    Matrix3x3 enuPositionCovariance{};
    Matrix3x3 velocityCovariance{};
    GnssVioOutputStatus status = GnssVioOutputStatus::VIO;

    // Compass bearing of the horizontal velocity, degrees in [0, 360), 0 north,
    // 90 east; 0 when standing still.
    virtual double getVelocityHeading() const = 0;
    // Compass bearing of the device's forward direction; 0 when it points
    // straight up or down; -1 without a forward direction in the calibration.
    virtual double getHeading() const = 0;
    // Elevation of the forward direction, degrees; -1 without one.
    virtual double getPitch() const = 0;
    // Roll of the output frame about its x axis, degrees; 0 when level.
    virtual double getRoll() const = 0;
    // Camera pose in the ENU frame fixed at `origin`.
    virtual CameraPose getEnuCameraPose(int cameraIndex, const WgsCoordinates &origin) const = 0;
    virtual ~GnssVioOutput();
};

} // namespace kelvaro

#endif
