// Every residual kernel, in float and double, against central differences of
// the double kernel. Orientation columns are compared along the tangent
// directions q (x) Exp(2 delta), the only directions the solver uses.

#include <algorithm>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "aft/rotation_helpers.hpp"
#include "residual_fixtures.hpp"

namespace kelvaro {
namespace {

using aft_test::RB;

// Absolute tolerance relative to the block's largest entry.
constexpr double kDoubleTolerance = 1e-6;
// Looser than for double because the float kernel's Jacobian, with about seven digits, is held
// against differences taken in double.
constexpr double kFloatTolerance = 2e-3;
constexpr double kStep = 1e-6;

// One kernel with its record type hidden behind two callables, so that the tests can loop over
// kernels of different types. `sizes` and `values` run in parallel, one entry for each parameter
// block, and `rows` is the residual length.
struct KernelCase {
    std::string name;
    int rows;
    std::vector<int> sizes;
    std::vector<std::vector<double>> values;
    std::function<void(const double *const *, double *, double *const *)> evalDouble;
    // The parameters stay double here too; float affects only the residual and the Jacobians.
    std::function<void(const double *const *, float *, float *const *)> evalFloat;
    // Blocks whose Jacobian deliberately leaves out a first-order term (the
    // camera blocks under rolling-shutter motion); checked elsewhere.
    std::vector<size_t> skipped = {};
};

// The record is copied into shared ownership that both lambdas hold, so a case stays usable after
// makeCases returns, and changing the original afterwards, as makeCases does to add motion, leaves
// earlier cases alone.
template <typename Record> KernelCase plainCase(const std::string &name, const Record &record, std::vector<int> sizes,
    std::vector<std::vector<double>> values) {
    auto shared = std::make_shared<Record>(record);
    return {name, Record::kRows, sizes, values,
        [shared](const double *const *v, double *r, double *const *j) { shared->template computeResidual<double>(v, r, j); },
        [shared](const double *const *v, float *r, float *const *j) { shared->template computeResidual<float>(v, r, j); }};
}

std::vector<double> quaternionValues(const std::array<double, 4> &q) { return {q[0], q[1], q[2], q[3]}; }

std::vector<KernelCase> makeCases() {
    // A fixed seed gives each call the same cases. The draws come from this one engine in
    // sequence, so a case inserted in the middle changes the numbers of those after it.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1, 1);
    auto vec = [&](int n, double scale, double offset = 0) {
        std::vector<double> v(n);
        for (auto &x : v) x = offset + scale * u(rng);
        return v;
    };
    auto rot = [&](double angle) { return quaternionValues(aft_test::randomRotation(rng, angle)); };
    // Static because the record keeps only its address, and the cases are evaluated after this
    // function has returned.
    static slam::KeyFrameMotion motion;
    motion.angularVelocity[0] = 0.3;
    motion.angularVelocity[1] = -0.2;
    motion.angularVelocity[2] = 0.5;
    motion.velocity[0] = 0.1;
    motion.velocity[1] = 0.2;
    motion.velocity[2] = -0.3;
    // Static, so the IMU lambdas can use it without capturing it and still find it alive later.
    static const slam::NoiseParameters noise = aft_test::exampleNoise();

    std::vector<KernelCase> cases;
    RB::ReprojectionError reprojection;
    reprojection.observation[0] = 0.1f;
    reprojection.observation[1] = -0.05f;
    aft_test::fillWeight(reprojection.weight, 2, rng, 1.0f);
    std::vector<double> point = vec(3, 0.5);
    // Moves the depth into 3.5 to 4.5, in front of the camera and far from a division by zero even
    // with the small pose offsets applied.
    point[2] += 4;
    const std::vector<std::vector<double>> reprojectionValues = {
        vec(3, 0.2), rot(0.2), point, vec(3, 0.1), rot(0.1)};
    cases.push_back(plainCase("ReprojectionError", reprojection, {3, 4, 3, 3, 4}, reprojectionValues));
    reprojection.rollingShutterMotion = &motion;
    reprojection.rollingShutterTime = 0.02f;
    cases.push_back(plainCase("ReprojectionErrorWithMotion", reprojection, {3, 4, 3, 3, 4}, reprojectionValues));
    // Blocks 3 and 4 are the camera position and orientation; body pose and point are still
    // compared.
    cases.back().skipped = {3, 4};

    RB::ReprojectionErrorWithDepth depth;
    const Eigen::Matrix3f bearing =
        Eigen::AngleAxisf(0.1f, Eigen::Vector3f(1, -1, 0).normalized()).toRotationMatrix();
    for (int i = 0; i < 9; ++i) depth.bearingRotation[i] = bearing.data()[i];
    depth.inverseDepth = 0.3f;
    aft_test::fillWeight(depth.weight, 3, rng, 1.0f);
    depth.cameraTranslation[0] = 0.05;
    const auto qc = aft_test::randomRotation(rng, 0.1);
    for (int i = 0; i < 4; ++i) depth.cameraOrientation[i] = qc[i];
    cases.push_back(plainCase("ReprojectionErrorWithDepth", depth, {3, 4, 3}, {vec(3, 0.2), rot(0.2), point}));

    RB::PoseGraphConstraint poseGraph;
    for (int i = 0; i < 3; ++i) poseGraph.relativePosition[i] = u(rng);
    const auto qm = aft_test::randomRotation(rng, 0.5);
    for (int i = 0; i < 4; ++i) poseGraph.relativeOrientation[i] = qm[i];
    aft_test::fillWeight(poseGraph.weight, 6, rng, 2.0f);
    const std::vector<std::vector<double>> twoPoses = {vec(3, 2), rot(1.0), vec(3, 2), rot(1.0)};
    cases.push_back(plainCase("PoseGraphConstraint", poseGraph, {3, 4, 3, 4}, twoPoses));

    RB::RobustPoseGraphConstraint robust;
    std::copy(std::begin(poseGraph.relativePosition), std::end(poseGraph.relativePosition), robust.relativePosition);
    std::copy(std::begin(poseGraph.relativeOrientation), std::end(poseGraph.relativeOrientation), robust.relativeOrientation);
    std::copy(std::begin(poseGraph.weight), std::end(poseGraph.weight), robust.weight);
    robust.switchWeight = 2.0f;
    auto robustValues = twoPoses;
    // The switch value is a block of its own with one entry, matching the trailing 1 in the sizes.
    robustValues.push_back({0.7});
    cases.push_back(plainCase("RobustPoseGraphConstraint", robust, {3, 4, 3, 4, 1}, robustValues));

    RB::PosePrior posePrior;
    for (int i = 0; i < 3; ++i) posePrior.position[i] = u(rng);
    const auto q0 = aft_test::randomRotation(rng, 0.7);
    for (int i = 0; i < 4; ++i) posePrior.orientation[i] = q0[i];
    aft_test::fillWeight(posePrior.weight, 6, rng, 1.5f);
    cases.push_back(plainCase("PosePrior", posePrior, {3, 4}, {vec(3, 2), rot(1.0)}));

    RB::AbsolutePositionPrior absolute;
    for (int i = 0; i < 3; ++i) {
        absolute.position[i] = u(rng);
        absolute.offset[i] = float(u(rng));
    }
    aft_test::fillWeight(absolute.weight, 3, rng, 1.5f);
    cases.push_back(plainCase("AbsolutePositionPrior", absolute, {3, 4}, {vec(3, 2), rot(1.0)}));

    RB::GravityPrior gravity;
    const float basis[6] = {1, 0, 0.1f, 0, 1, -0.2f};
    std::copy(basis, basis + 6, gravity.basis);
    gravity.direction[0] = 0.1f;
    gravity.direction[2] = 1.0f;
    aft_test::fillWeight(gravity.weight, 2, rng, 1.0f);
    cases.push_back(plainCase("GravityPrior", gravity, {4}, {rot(1.0)}));

    // Two inertial states 0.1 s apart with a sizeable relative rotation (away
    // from the near-identity branch of the logarithm).
    const auto qa = aft_test::randomRotation(rng, 1.0);
    const auto qStep = aft_test::axisAngleQuaternion(0.3, Eigen::Vector3d(0.2, -0.5, 1.0));
    // Eigen's constructor takes w first while the arrays hold it last. Since qb is qa times the
    // step, the rotation between the two states is the 0.3 rad step itself, whatever qa is.
    const Eigen::Quaterniond qbEigen = Eigen::Quaterniond(qa[3], qa[0], qa[1], qa[2]) *
                                       Eigen::Quaterniond(qStep[3], qStep[0], qStep[1], qStep[2]);
    const std::vector<double> qb = {qbEigen.x(), qbEigen.y(), qbEigen.z(), qbEigen.w()};
    // Each state is three blocks: position, orientation and nine values for velocity and biases.
    const std::vector<std::vector<double>> states = {vec(3, 1), quaternionValues(qa), vec(9, 0.5), vec(3, 1), qb, vec(9, 0.5)};

    RB::ImuFactor imu;
    imu.dt = 0.1f;
    imu.angularVelocity[0] = 0.2f;
    imu.angularVelocity[2] = -0.4f;
    imu.acceleration[0] = 0.3f;
    imu.acceleration[2] = 9.7f;
    {
        // This kernel takes the noise as an extra first argument, so plainCase cannot wrap it.
        auto shared = std::make_shared<RB::ImuFactor>(imu);
        cases.push_back({"ImuFactor", 15, {3, 4, 9, 3, 4, 9}, states,
            [shared](const double *const *v, double *r, double *const *j) { shared->computeResidual<double>(noise, v, r, j); },
            [shared](const double *const *v, float *r, float *const *j) { shared->computeResidual<float>(noise, v, r, j); }});
    }

    slam::RecoveredImuFactorRecord recovered;
    recovered.factor.dt = 0.1f;
    const auto lin = aft_test::randomRotation(rng, 0.3);
    std::copy(lin.begin(), lin.end(), recovered.factor.linRelativeOrientation.begin());
    recovered.factor.gravityProjection = {1, 0, 0, 0, 1, 0};
    for (auto &m : recovered.factor.jacobian) m = 0.5 * u(rng);
    for (auto &c : recovered.factor.offset) c = u(rng);
    {
        auto shared = std::make_shared<slam::RecoveredImuFactorRecord>(recovered);
        cases.push_back({"NonLinearRecoveredImuFactor", 15, {3, 4, 9, 3, 4, 9}, states,
            [shared](const double *const *v, double *r, double *const *j) {
                // The cast only drops const from the pointer array to fit the parameter type; the
                // buffers it points to are writable anyway.
                shared->factor.evaluateDouble(v, r, const_cast<double **>(j));
            },
            [shared](const double *const *v, float *r, float *const *j) {
                shared->factor.evaluateFloat(v, r, const_cast<float **>(j));
            }});
    }

    auto vio = std::make_shared<RB::VioFactor>();
    const auto qmVio = aft_test::randomRotation(rng, 0.3);
    std::copy(qmVio.begin(), qmVio.end(), vio->relativeOrientation);
    const Eigen::Vector3d m1 = Eigen::Vector3d(1, 0.2, 0.1).normalized();
    // A cross product with m1 is perpendicular to it, so after normalising the two basis vectors
    // are orthonormal; m1 leans mostly along x, so the product is not near zero.
    const Eigen::Vector3d m2 = m1.cross(Eigen::Vector3d::UnitZ()).normalized();
    for (int i = 0; i < 3; ++i) {
        vio->basis[0][i] = m1[i];
        vio->basis[1][i] = m2[i];
    }
    for (auto &w : vio->weight) w = 0.3 * u(rng);
    // Index i * 26 + i is the diagonal. The random entries lie within 0.3 of zero, so the diagonal
    // ends up between 1.7 and 2.3.
    for (int i = 0; i < 26; ++i) vio->weight[i * 26 + i] += 2.0;
    for (auto &o : vio->residualOffset) o = u(rng);
    cases.push_back(plainCase("VioFactor", *vio, {3, 4, 9, 3, 4, 9}, states));
    return cases;
}

// Residual of the double kernel with block b moved by h along coordinate k
// (a tangent direction for orientation blocks).
std::vector<double> movedResidual(const KernelCase &c, size_t b, int k, double h) {
    std::vector<std::vector<double>> values = c.values;
    // Among these cases a block of four values is an orientation. Its k runs over three tangent
    // directions only, as checkCase has reduced the columns by then.
    if (c.sizes[b] == 4) {
        Eigen::Vector3d delta = Eigen::Vector3d::Zero();
        delta[k] = h;
        const Eigen::Vector4d q(values[b][0], values[b][1], values[b][2], values[b][3]);
        const Eigen::Vector4d moved = aft::quaternionPlusWithJacobian(q, delta, nullptr);
        for (int i = 0; i < 4; ++i) values[b][i] = moved[i];
    } else {
        values[b][k] += h;
    }
    std::vector<const double *> pointers;
    for (auto &v : values) pointers.push_back(v.data());
    std::vector<double> r(c.rows);
    c.evalDouble(pointers.data(), r.data(), nullptr);
    return r;
}

template <typename T>
void checkCase(const KernelCase &c, double tolerance) {
    std::vector<const double *> pointers;
    for (auto &v : c.values) pointers.push_back(v.data());
    std::vector<std::vector<T>> storage;
    std::vector<T *> jacobians;
    for (int size : c.sizes) storage.emplace_back(c.rows * size, T(0));
    for (auto &s : storage) jacobians.push_back(s.data());
    std::vector<T> residual(c.rows);
    if constexpr (std::is_same_v<T, double>)
        c.evalDouble(pointers.data(), residual.data(), jacobians.data());
    else
        c.evalFloat(pointers.data(), residual.data(), jacobians.data());
    for (size_t b = 0; b < c.sizes.size(); ++b) {
        if (std::find(c.skipped.begin(), c.skipped.end(), b) != c.skipped.end()) continue;
        const int size = c.sizes[b];
        Eigen::MatrixXd analytic(c.rows, size);
        // Kernels write each block row by row, so entry (r, k) sits at r * size + k; float values
        // are widened for the comparison.
        for (int r = 0; r < c.rows; ++r)
            for (int k = 0; k < size; ++k) analytic(r, k) = double(storage[b][r * size + k]);
        if (size == 4) {
            const Eigen::Vector4d q(c.values[b][0], c.values[b][1], c.values[b][2], c.values[b][3]);
            // Turns the four ambient columns into three tangent ones, the same directions
            // movedResidual steps along, so the column counts and meanings agree.
            analytic = Eigen::MatrixXd(analytic * aft::quaternionLeftProductJacobian<double>(q));
        }
        // Taken after the tangent projection. With a largest entry of 9 the scale is 10, so double
        // may differ by 1e-5 and float by 2e-2.
        const double scale = 1.0 + analytic.cwiseAbs().maxCoeff();
        for (int k = 0; k < analytic.cols(); ++k) {
            // The reference comes from the double kernel for float cases too: float resolves only
            // about 1e-7 near one, so over a total step of 2e-6 its rounding would swamp the
            // tolerance.
            const std::vector<double> plus = movedResidual(c, b, k, kStep);
            const std::vector<double> minus = movedResidual(c, b, k, -kStep);
            for (int r = 0; r < c.rows; ++r) {
                const double numeric = (plus[r] - minus[r]) / (2 * kStep);
                EXPECT_NEAR(analytic(r, k), numeric, tolerance * scale)
                    << c.name << (std::is_same_v<T, float> ? " float" : " double") << " block " << b << " row " << r
                    << " column " << k;
            }
        }
    }
}

TEST(KernelJacobians, MatchCentralDifferencesInBothPrecisions) {
    for (const KernelCase &c : makeCases()) {
        checkCase<double>(c, kDoubleTolerance);
        checkCase<float>(c, kFloatTolerance);
    }
}

TEST(KernelJacobians, FloatResidualsMatchDouble) {
    for (const KernelCase &c : makeCases()) {
        std::vector<const double *> pointers;
        for (auto &v : c.values) pointers.push_back(v.data());
        std::vector<double> rd(c.rows);
        std::vector<float> rf(c.rows);
        c.evalDouble(pointers.data(), rd.data(), nullptr);
        c.evalFloat(pointers.data(), rf.data(), nullptr);
        // Part absolute, part relative: a residual of 50 may differ by 1e-4 * 51 = 5.1e-3, one
        // near zero by 1e-4.
        for (int r = 0; r < c.rows; ++r) EXPECT_NEAR(rf[r], rd[r], 1e-4 * (1 + std::abs(rd[r]))) << c.name << " row " << r;
    }
}

// A null entry leaves that buffer untouched; the others are still written.
TEST(KernelJacobians, NullEntriesAreLeftUntouched) {
    for (const KernelCase &c : makeCases()) {
        std::vector<const double *> pointers;
        for (auto &v : c.values) pointers.push_back(v.data());
        std::vector<std::vector<double>> storage;
        // A marker value that a kernel is not expected to produce, so a write shows.
        for (int size : c.sizes) storage.emplace_back(c.rows * size, 12345.0);
        std::vector<double *> jacobians;
        const size_t last = storage.size() - 1;
        // Only the last block goes without a buffer; the first keeps one and shows below that the
        // rest was still computed.
        for (size_t b = 0; b < storage.size(); ++b) jacobians.push_back(b == last ? nullptr : storage[b].data());
        std::vector<double> r(c.rows);
        c.evalDouble(pointers.data(), r.data(), jacobians.data());
        for (double v : storage[last]) EXPECT_EQ(v, 12345.0) << c.name;
        // GravityPrior has a single block, which is then the null one, and leaves nothing else to
        // inspect.
        if (last == 0) continue;
        bool written = false;
        // One changed entry is enough; a zero counts too, since it differs from the marker.
        for (double v : storage[0]) written |= v != 12345.0;
        EXPECT_TRUE(written) << c.name;
    }
}

} // namespace
} // namespace kelvaro
