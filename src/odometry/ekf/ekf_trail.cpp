/*
 * Changes the filter's state outside the measurement updates: it shifts the pose trail, moves the
 * trajectory to a given pose, and loads values directly. Trail shifts go through selectState,
 * which rearranges mean and covariance together, while its callers adjust trailTimeStamps
 * themselves, newest first.
 */
#include "odometry/ekf/ekf_implementation.hpp"

#include <stdexcept>

#include "odometry/math/quaternion.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace odometry {
namespace {

// Psi(d) q = q (x) d.
Eigen::Matrix4d rightProduct(const Eigen::Vector4d &d) {
    const double w = d(0), x = d(1), y = d(2), z = d(3);
    Eigen::Matrix4d m;
    m << w, -x, -y, -z,
        x, w, z, -y,
        y, -z, w, x,
        z, y, -x, w;
    return m;
}

// Transpose of the rotation matrix of d in its unit-norm form.
Eigen::Matrix3d unitRotationTranspose(const Eigen::Vector4d &d) {
    // Nothing is divided by the norm, so the result is a rotation only for unit d. For d = (√½, 0,
    // 0, √½), a quarter turn about z, the transpose takes x to -y.
    const double w = d(0), x = d(1), y = d(2), z = d(3);
    Eigen::Matrix3d r;
    r << 1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y),
        2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
        2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y);
    return r.transpose();
}

} // namespace

// Entry i of the new state is old entry source[i]; a negative source gives a zero mean, variance
// and correlation. An index may appear twice, which clones that entry with its correlations. The
// result is built in work buffers because writing in place would overwrite entries still to be
// read.
void EKFImplementation::selectState(const std::vector<int> &source) {
    const int n = stateDim;
    auto x = workRegion(stateWork, n);
    for (int i = 0; i < n; ++i) x(i) = source[i] >= 0 ? mean(source[i]) : 0.0;
    mean = x;
    auto p = workRegion(covarianceWork, n, n);
    for (int j = 0; j < n; ++j) {
        const int sj = source[j];
        for (int i = 0; i < n; ++i) {
            const int si = source[i];
            p(i, j) = si >= 0 && sj >= 0 ? covariance(si, sj) : 0.0;
        }
    }
    covariance = p;
}

void EKFImplementation::augmentPoseTrail(int slotToDrop) {
    // -1 drops the oldest pose. With an empty trail that gives j = -1, which the range check
    // rejects.
    int j = slotToDrop == -1 ? camPoseCount - 1 : slotToDrop;
    if (j < 0 || j >= static_cast<int>(augmentationSources.size())) {
        throw std::out_of_range("invalid vector subscript");
    }
    // The new slot needs a time stamp: check the clock before changing anything.
    double t;
    if (!currentTime(t)) KELVARO_FAIL(AUGMENT_BEFORE_START);

    // x := A_j x, P := A_j P A_j^T + noise on slot 0.
    selectState(augmentationSources[j]);
    // Cloned entries are fully correlated with their source, which makes the covariance singular;
    // this adds a true variance of 1e-12, scaled like the rest of the covariance.
    for (int i = index.cam; i < index.cam + 7; ++i) covariance(i, i) += 1e-12 * covarianceScale;

    // There can be fewer stamps than slots, for instance after setInertialState clears them; then
    // there is nothing to erase for slot j.
    if (static_cast<std::size_t>(j) < trailTimeStamps.size()) trailTimeStamps.erase(trailTimeStamps.begin() + j);
    trailTimeStamps.insert(trailTimeStamps.begin(), t);
}

void EKFImplementation::replaceNewestTrailPose() {
    selectState(trailShiftSources);
    if (!trailTimeStamps.empty()) trailTimeStamps.erase(trailTimeStamps.begin());
}

void EKFImplementation::setPose(const Eigen::Vector3d &newPosition, const Eigen::Vector4d &newOrientation, int slot) {
    checkSlot(slot);
    // Both are copied out now because the mean is rotated before the old position is used again.
    const Eigen::Vector4d qi = trailOrientation(slot);
    const Eigen::Vector3d pi = trailPosition(slot);
    // Every quaternion q_k becomes q_k (x) d and every world vector turns by M,
    // with d the rotation from pose `slot` to the new orientation.
    const Eigen::Vector4d d = quaternionMultiply(quaternionConjugate(qi), newOrientation);
    const Eigen::Matrix3d m = unitRotationTranspose(d);
    const Eigen::Matrix4d psi = rightProduct(d);

    const int n = stateDim;
    auto t = workRegion(covarianceWork, n, n);
    t.setIdentity();
    t.block<3, 3>(index.pos, index.pos) = m;
    t.block<3, 3>(index.vel, index.vel) = m;
    t.block<4, 4>(index.ori, index.ori) = psi;
    for (int k = 0; k < camPoseCount; ++k) {
        t.block<3, 3>(positionOffset(k), positionOffset(k)) = m;
        t.block<4, 4>(orientationOffset(k), orientationOffset(k)) = psi;
    }
    auto x = workRegion(stateWork, n);
    x.noalias() = t * mean;
    mean = x;
    auto tp = workRegion(innovationWork, n, n);
    tp.noalias() = t * covariance;
    covariance.noalias() = tp * t.transpose();

    // The slot now sits at m * pi, so the shift needed is newPosition - m * pi; position() is
    // added because translatePositions takes a target for the current position. With m = I, pi =
    // (1,0,0), newPosition = (3,0,0) and position() = (5,0,0), the target is (7,0,0) and
    // everything shifted moves by 2.
    translatePositions(newPosition - m * pi + position());
}

void EKFImplementation::translatePositions(const Eigen::Vector3d &target) {
    // Taken once before the mean changes, so the trail moves by the same amount as the current
    // position. A constant shift leaves the covariance as it is.
    const Eigen::Vector3d offset = target - position();
    mean.segment<3>(index.pos) += offset;
    for (int k = 0; k < camPoseCount; ++k) mean.segment<3>(positionOffset(k)) += offset;
}

void EKFImplementation::setInertialState(const Eigen::VectorXd &inertialMean, const Eigen::MatrixXd &inertialCovariance) {
    const int n = index.cam;
    // Larger inputs are accepted, but only their leading index.cam entries are read.
    KELVARO_ASSERT(inertialMean.size() >= n && inertialCovariance.rows() >= n && inertialCovariance.cols() >= n,
        INERTIAL_STATE_TOO_SHORT);
    mean.head(n) = inertialMean.head(n);
    covariance.topLeftCorner(n, n) = inertialCovariance.topLeftCorner(n, n);
    trailTimeStamps.clear();
}

void EKFImplementation::setTime(double time) {
    startTime = time;
    lastPredictTime = time;
    elapsedTime = 0;
    timeUnset = false;
}

void EKFImplementation::setMean(const Eigen::VectorXd &value) {
    KELVARO_ASSERT(value.size() == stateDim, MEAN_SIZE_MISMATCH);
    mean = value;
}

void EKFImplementation::setCovariance(const Eigen::MatrixXd &value) {
    // Only the size is checked. The value must be symmetric, since trackUpdate works on the lower
    // triangle and mirrors it over the upper one.
    KELVARO_ASSERT(value.rows() == stateDim && value.cols() == stateDim, COVARIANCE_SIZE_MISMATCH);
    covariance = value;
}

} // namespace odometry
} // namespace kelvaro
