#include "support/room_walk.hpp"

#include <cmath>

namespace kelvaro {
namespace test {

SmoothTrajectory roomLoopWalk(const Eigen::Vector3d &centre, double period) {
    SmoothTrajectory t;
    t.centre = centre;
    const double f = 1.0 / period;
    // x = a cos(wτ), y = b sin(wτ), wandering off the oval at 0.037 Hz.
    t.axis[0] = {{1.5, f, M_PI / 2}, {0.12, 0.037, 0.4}};
    t.axis[1] = {{1.2, f, 0.0}, {0.1, 0.043, 1.9}};
    // A step bob and a slower rise and fall of the hand.
    t.axis[2] = {{0.03, 1.7, 0.0}, {0.08, 0.07, 1.1}};
    // The heading of a circle is wτ + π/2; π/4 turns the view halfway out.
    t.yawRate = 2 * M_PI * f;
    t.yaw = {{M_PI / 4, 0.0, M_PI / 2}, {0.45, 0.11, 0.3}, {0.1, 0.31, 2.0}};
    t.pitch = {{0.12, 0.09, 0.7}, {0.03, 0.53, 0.1}};
    t.roll = {{0.06, 0.13, 0.2}, {0.02, 0.71, 1.1}};
    return t;
}

} // namespace test
} // namespace kelvaro
