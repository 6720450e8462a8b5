#ifndef KELVARO_TYPES_HPP
#define KELVARO_TYPES_HPP

// Plain value types of the public interface.

#include <array>

namespace kelvaro {

struct Vector3d {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

struct Vector3f {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

// A rotation, Hamilton convention, stored (x, y, z, w). The default is the
// identity.
struct Quaternion {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    double w = 1.0;
};

// A sub-pixel image position: x the column, y the row.
struct PixelCoordinates {
    float x = 0.0f;
    float y = 0.0f;
};

// Row-major matrices of the public interface: the first inner array is the
// first row.
using Matrix3x3 = std::array<std::array<double, 3>, 3>;
using Matrix4x4 = std::array<std::array<double, 4>, 4>;

// A point on or above the WGS-84 ellipsoid.
struct WgsCoordinates {
    double latitude = 0.0;  // degrees
    double longitude = 0.0; // degrees
    double altitude = 0.0;  // metres above the ellipsoid
};

} // namespace kelvaro

#endif
