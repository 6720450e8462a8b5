#ifndef KELVARO_POSE_HPP
#define KELVARO_POSE_HPP

#include "kelvaro/types.hpp"

namespace kelvaro {

// A timed rigid pose: maps local coordinates to world coordinates.
struct Pose {
    double time = 0.0; // seconds
    Vector3d position;
    Quaternion orientation; // local-to-world

    // [R p; 0 0 0 1] with R the rotation matrix of `orientation` (not
    // normalised first).
    Matrix4x4 asMatrix() const;
    // Position from the last column, orientation from the upper-left 3x3
    // block (w >= 0 when the trace is positive). The last row is ignored.
    static Pose fromMatrix(double time, const Matrix4x4 &localToWorld);
};

} // namespace kelvaro

#endif
