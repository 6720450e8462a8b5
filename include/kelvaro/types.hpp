#ifndef KELVARO_TYPES_HPP
#define KELVARO_TYPES_HPP

// Plain value types of the public interface.

namespace kelvaro {

struct Vector3d {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

// A point on or above the WGS-84 ellipsoid.
struct WgsCoordinates {
    double latitude = 0.0;  // degrees
    double longitude = 0.0; // degrees
    double altitude = 0.0;  // metres above the ellipsoid
};

} // namespace kelvaro

#endif
