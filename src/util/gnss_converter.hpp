#ifndef KELVARO_UTIL_GNSS_CONVERTER_HPP
#define KELVARO_UTIL_GNSS_CONVERTER_HPP

// WGS-84 geodetic coordinates <-> a local east-north-up (ENU) frame fixed at an
// origin, through Earth-centred, Earth-fixed (ECEF) coordinates.

#include <Eigen/Core>

#include "kelvaro/types.hpp"

namespace kelvaro {
namespace util {

struct Ellipsoid {
    double semiMajorAxis;           // a, metres
    double semiMinorAxis;           // b, metres
    double eccentricitySquared;     // e², the published value, not recomputed from a and b
};

extern const Ellipsoid WGS84_ELLIPSOID;

Eigen::Vector3d wgsToEcef(const WgsCoordinates &wgs, const Ellipsoid &ellipsoid = WGS84_ELLIPSOID);
WgsCoordinates ecefToWgs(const Eigen::Vector3d &ecef, const Ellipsoid &ellipsoid = WGS84_ELLIPSOID);
// Rows: east, north, up at the given latitude and longitude (degrees).
Eigen::Matrix3d enuRotation(double latitude, double longitude);
// ENU coordinates of `point` in the frame fixed at `origin`.
kelvaro::Vector3d wgsToEnuBetween(const WgsCoordinates &point, const WgsCoordinates &origin);

class GnssConverter {
public:
    // All zero: a placeholder until a real origin is known.
    GnssConverter();
    explicit GnssConverter(const WgsCoordinates &origin);
    // Latitude and longitude in degrees, altitude 0.
    explicit GnssConverter(const Eigen::Vector2d &latLon);

    Eigen::Vector3d wgsToEnu(const WgsCoordinates &wgs) const;
    WgsCoordinates enuToWgs(const Eigen::Vector3d &enu) const;
    WgsCoordinates enuToWgsApi(const kelvaro::Vector3d &enu) const;

private:
    Eigen::Vector3d originEcef;
    Eigen::Matrix3d ecefToEnu;
    Eigen::Matrix3d enuToEcef;
};

} // namespace util
} // namespace kelvaro

#endif
