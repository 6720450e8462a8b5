/*
 * Converts positions between geodetic coordinates in degrees and metres, Earth-centred Cartesian
 * coordinates (ECEF) and a local east-north-up frame (ENU). ECEF is the hub: wgsToEnu goes through
 * it before subtracting the origin and rotating, and enuToWgs undoes these steps in reverse. A
 * GnssConverter computes its origin and rotations once at construction, and its conversions only
 * read them.
 */
#include "util/gnss_converter.hpp"

#include <cmath>

namespace kelvaro {
namespace util {
namespace {

constexpr double PI = 3.141592653589793;
constexpr double DEG_TO_RAD = PI / 180.0;
constexpr double RAD_TO_DEG = 180.0 / PI;

constexpr int MAX_ITERATIONS = 1000;
constexpr double LATITUDE_TOLERANCE = 1e-10; // radians
constexpr double HEIGHT_TOLERANCE = 1e-6;    // metres

} // namespace

// The third value equals 1 - (b/a)² for the two axes before it, so the three must change together.
const Ellipsoid WGS84_ELLIPSOID = {6378137.0, 6356752.31424518, 0.006694379990141061};

Eigen::Vector3d wgsToEcef(const WgsCoordinates &wgs, const Ellipsoid &ellipsoid) {
    const double phi = wgs.latitude * DEG_TO_RAD;
    const double lambda = wgs.longitude * DEG_TO_RAD;
    const double h = wgs.altitude;
    const double e2 = ellipsoid.eccentricitySquared;
    const double sinPhi = std::sin(phi);
    // Prime vertical radius of curvature N = a / sqrt(1 - e² sin²φ).
    const double n = ellipsoid.semiMajorAxis / std::sqrt(1.0 - e2 * sinPhi * sinPhi);
    // The factor 1 - e² flattens the z axis: at latitude 90 and height 0, z comes to a sqrt(1 -
    // e²), the semi-minor axis.
    return Eigen::Vector3d(
        (n + h) * std::cos(phi) * std::cos(lambda),
        (n + h) * std::cos(phi) * std::sin(lambda),
        (n * (1.0 - e2) + h) * sinPhi);
}

WgsCoordinates ecefToWgs(const Eigen::Vector3d &ecef, const Ellipsoid &ellipsoid) {
    const double a = ellipsoid.semiMajorAxis;
    const double e2 = ellipsoid.eccentricitySquared;
    const double x = ecef.x(), y = ecef.y(), z = ecef.z();
    const double p = std::sqrt(x * x + y * y);
    const double lambda = std::atan2(y, x);
    // This start is exact for a point on the ellipsoid, where z / p = (1 - e²) tan φ; a height
    // other than zero is what makes the iteration necessary.
    double phi = std::atan2(z, (1.0 - e2) * p);
    // Far from ordinary heights, so that the first pass does not meet the height tolerance by
    // chance.
    double previousHeight = -1000000.0;
    double nextPhi = phi;
    double h = 0.0;
    // Fixed-point iteration on the latitude:
    //   N = a / sqrt(1 - e² sin²φ), h = p / cos φ - N, φ' = atan2(z, (1 - e² N / (N + h)) p).
    for (int iteration = 1; iteration <= MAX_ITERATIONS; ++iteration) {
        const double sinPhi = std::sin(phi);
        const double cosPhi = std::cos(phi);
        const double n = a / std::sqrt(1.0 - e2 * sinPhi * sinPhi);
        // Switching at 45° keeps the divisor at about 0.707 or more in size.
        if (std::abs(cosPhi) >= std::abs(sinPhi)) {
            h = p / cosPhi - n;
        } else {
            // Near the polar axis p / cos φ is a ratio of two vanishing numbers
            // (and a plain -N on the axis itself); the same height along the
            // normal is z / sin φ - N (1 - e²) there.
            h = z / sinPhi - n * (1.0 - e2);
        }
        nextPhi = std::atan2(z, (1.0 - e2 * n / (n + h)) * p);
        // Latitude and height must both settle. If the iteration cap is reached first, the last
        // estimate is returned as it stands.
        if (std::abs(nextPhi - phi) < LATITUDE_TOLERANCE && std::abs(h - previousHeight) < HEIGHT_TOLERANCE) break;
        phi = nextPhi;
        previousHeight = h;
    }
    WgsCoordinates wgs;
    wgs.latitude = nextPhi * RAD_TO_DEG;
    wgs.longitude = lambda * RAD_TO_DEG;
    wgs.altitude = h;
    return wgs;
}

// The rows are the east, north and up unit vectors in ECEF, so the transpose is the inverse. At
// latitude 0 and longitude 0, ECEF x becomes up and y becomes east.
Eigen::Matrix3d enuRotation(double latitude, double longitude) {
    const double phi = latitude * DEG_TO_RAD;
    const double lambda = longitude * DEG_TO_RAD;
    const double sinPhi = std::sin(phi), cosPhi = std::cos(phi);
    const double sinLambda = std::sin(lambda), cosLambda = std::cos(lambda);
    Eigen::Matrix3d r;
    r << -sinLambda, cosLambda, 0.0,
        -sinPhi * cosLambda, -sinPhi * sinLambda, cosPhi,
        cosPhi * cosLambda, cosPhi * sinLambda, sinPhi;
    return r;
}

kelvaro::Vector3d wgsToEnuBetween(const WgsCoordinates &point, const WgsCoordinates &origin) {
    const Eigen::Vector3d enu =
        enuRotation(origin.latitude, origin.longitude) * (wgsToEcef(point) - wgsToEcef(origin));
    return kelvaro::Vector3d{enu.x(), enu.y(), enu.z()};
}

GnssConverter::GnssConverter()
    : originEcef(Eigen::Vector3d::Zero()), ecefToEnu(Eigen::Matrix3d::Zero()), enuToEcef(Eigen::Matrix3d::Zero()) {}

// enuToEcef is built from ecefToEnu, and members initialise in declaration order, so ecefToEnu has
// to be declared first.
GnssConverter::GnssConverter(const WgsCoordinates &origin)
    : originEcef(wgsToEcef(origin)),
      ecefToEnu(enuRotation(origin.latitude, origin.longitude)),
      enuToEcef(ecefToEnu.transpose()) {}

GnssConverter::GnssConverter(const Eigen::Vector2d &latLon)
    : GnssConverter(WgsCoordinates{latLon.x(), latLon.y(), 0.0}) {}

Eigen::Vector3d GnssConverter::wgsToEnu(const WgsCoordinates &wgs) const {
    return ecefToEnu * (wgsToEcef(wgs) - originEcef);
}

WgsCoordinates GnssConverter::enuToWgs(const Eigen::Vector3d &enu) const {
    return ecefToWgs(enuToEcef * enu + originEcef);
}

WgsCoordinates GnssConverter::enuToWgsApi(const kelvaro::Vector3d &enu) const {
    return enuToWgs(Eigen::Vector3d(enu.x, enu.y, enu.z));
}

} // namespace util
} // namespace kelvaro
