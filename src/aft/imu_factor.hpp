#ifndef KELVARO_AFT_IMU_FACTOR_HPP
#define KELVARO_AFT_IMU_FACTOR_HPP

// The three forms of the IMU factor between two states of the factor-graph
// back end. Each is a whitened 15-row linear form r = offset + jacobian * c,
// where c are coordinates computed from the two states; the forms differ only
// in those coordinates:
// - LinearImuFactor: full state coordinates of both states (30);
// - RelativeLinearImuFactor: orientations and biases of both states, position
//   and velocity differences (24), unchanged by a common translation;
// - NonLinearRecoveredImuFactor: gravity direction seen from state 1, relative
//   rotation, body-frame position and velocity differences, biases (23),
//   unchanged by a common translation and a common rotation about the vertical.
//
// Residual rows (all forms) are the rows of `jacobian`; the pre-integrator
// builds them in the order position, rotation, velocity, gyroscope bias,
// accelerometer bias. A state is three blocks of doubles: position (3),
// orientation (4: x, y, z, w, body-to-world) and velocity-and-biases (9:
// velocity, gyroscope bias, accelerometer bias). Every kernel takes the six
// blocks of the two states in that order, earlier state first; the orientation
// coordinate is aft::relativeRotationVector against the linearisation point.
//
// Kernel contract (shared with the optimisation problems and Ceres Solver):
// the 15 residuals are always written; for every non-null entry of a non-null
// `jacobians` array the 15 x n block (n = 3, 4, 9, 3, 4, 9) is written
// row-major, orientation blocks with respect to the four stored components.
// The kernels check nothing and always return true; they keep no state,
// allocate nothing and may run concurrently on different outputs.
//
// Records are plain values (no pointers) that the map copies bytewise.

#include <array>

namespace kelvaro {
namespace aft {

constexpr int kImuFactorRows = 15;
constexpr int kImuFactorBlockCount = 6;
// Sizes of the six parameter blocks, in block order.
constexpr int kImuFactorBlockSizes[kImuFactorBlockCount] = {3, 4, 9, 3, 4, 9};

// Pose of a state: world position and body-to-world orientation (x, y, z, w).
struct ImuPose {
    std::array<double, 3> position{};
    std::array<double, 4> orientation{0.0, 0.0, 0.0, 1.0};
};

// Velocity (world), gyroscope bias and accelerometer bias (body) of a state.
using VelocityBias = std::array<double, 9>;

struct LinearImuFactor {
    static constexpr int kCoordinates = 30;

    std::array<double, 4> linOrientation1{};
    std::array<double, 4> linOrientation2{};
    // 15 x 30, column-major. Coordinates: p1 (0..2), rr(q1) (3..5), v1, bg1,
    // ba1 (6..14), p2 (15..17), rr(q2) (18..20), v2, bg2, ba2 (21..29).
    std::array<double, kImuFactorRows * kCoordinates> jacobian{};
    std::array<double, kImuFactorRows> offset{};

    bool evaluate(const double *const *parameters, double *residuals, double **jacobians) const;
};

struct RelativeLinearImuFactor {
    static constexpr int kCoordinates = 24;

    std::array<double, 4> linOrientation1{};
    std::array<double, 4> linOrientation2{};
    // 15 x 24, column-major. Coordinates: rr(q1) (0..2), bg1, ba1 (3..8),
    // rr(q2) (9..11), bg2, ba2 (12..17), dp = p2 - p1 - dt v1 (18..20),
    // dv = v2 - v1 (21..23), world frame.
    std::array<double, kImuFactorRows * kCoordinates> jacobian{};
    std::array<double, kImuFactorRows> offset{};
    // Seconds between the two states.
    float dt = 0.0f;

    bool evaluate(const double *const *parameters, double *residuals, double **jacobians) const;
};

struct NonLinearRecoveredImuFactor {
    static constexpr int kCoordinates = 23;

    // Linearisation point of the relative rotation q1* (x) q2.
    std::array<double, 4> linRelativeOrientation{};
    // 2 x 3, row-major: two orthonormal directions orthogonal to the downward
    // direction seen from state 1 at linearisation.
    std::array<double, 6> gravityProjection{};
    // 15 x 23, column-major. Coordinates: M R1^T (0, 0, -1) (0..1),
    // rr(q1* (x) q2) (2..4), R1^T dp (5..7), R1^T dv (8..10), bg1, ba1, bg2,
    // ba2 (11..22).
    std::array<double, kImuFactorRows * kCoordinates> jacobian{};
    std::array<double, kImuFactorRows> offset{};
    float dt = 0.0f;

    bool evaluateDouble(const double *const *parameters, double *residuals, double **jacobians) const;
    // Single-precision twin for the float problem: the position difference
    // p2 - p1 is formed in double, everything after it in float.
    bool evaluateFloat(const double *const *parameters, float *residuals, float **jacobians) const;
};

} // namespace aft
} // namespace kelvaro

#endif
