/*
 * Sets up the filter's mean and covariance from the parameters and answers questions about them.
 * The constructor takes the block layout from the state index, fills in the initial mean and
 * variances, tabulates how entries move when the pose trail shifts, and then creates the inertial
 * part from the finished covariance. The getters read blocks of that same mean and covariance
 * through the layout's offsets. A negative offset marks an optional block that the state does not
 * have, so code touching one tests the offset first and falls back to a fixed value.
 */
#include "odometry/ekf/ekf_implementation.hpp"

#include <cmath>
#include <stdexcept>

#include "util/error.hpp"

namespace kelvaro {
namespace odometry {
namespace {

// A vector of any other length, the empty one included, counts as not configured, so the value
// already in the state stays.
bool hasThreeValues(const std::vector<double> &values) { return values.size() == 3; }

Eigen::Vector3d threeValues(const std::vector<double> &values) {
    return Eigen::Vector3d(values[0], values[1], values[2]);
}

} // namespace

EKF::~EKF() = default;

std::unique_ptr<EKF> EKF::build(const Parameters &parameters) {
    return std::unique_ptr<EKF>(new EKFImplementation(parameters));
}

EKFImplementation::EKFImplementation(const Parameters &parameters)
    : settings(EkfSettings::fromParameters(parameters)),
      index(parameters),
      covarianceScale(settings.noiseScale * settings.noiseScale),
      camPoseCount(0),
      featureBlockSize(0),
      stateDim(0) {
    // Both counts are bounded before they are narrowed to int and used as sizes. At the limits the
    // trail takes 700000 entries and the points 300000, which an int still holds.
    if (index.camPoseCount < 0 || index.camPoseCount > 100000) {
        util::throwErrorf("Invalid camera trail length %lld.", static_cast<long long>(index.camPoseCount));
    }
    if (index.featurePointCount < 0 || index.featurePointCount > 100000) {
        util::throwErrorf("Invalid state feature point count %lld.",
            static_cast<long long>(index.featurePointCount));
    }
    camPoseCount = static_cast<int>(index.camPoseCount);
    featureBlockSize = static_cast<int>(3 * index.featurePointCount);
    stateDim = static_cast<int>(index.dimension());
    const int n = stateDim;
    const int inertialSize = index.cam;
    const double c = covarianceScale;

    mean = Eigen::VectorXd::Zero(n);
    covariance = Eigen::MatrixXd::Zero(n, n);
    for (Eigen::MatrixXd *work : {&jacobianWork, &noiseWork, &hpWork, &gainWork, &gateWork, &covarianceWork,
             &innovationWork}) {
        *work = Eigen::MatrixXd::Zero(n, n);
    }
    measurementWork = Eigen::VectorXd::Zero(n);
    innovationVector = Eigen::VectorXd::Zero(n);
    stateWork = Eigen::VectorXd::Zero(n);
    trailTimeStamps.reserve(camPoseCount + 1);

    // Initial mean; later steps overwrite earlier ones.
    mean.segment<4>(index.ori) << 1, 0, 0, 0;
    // An all-zero quaternion is no rotation, so even slots that hold no pose yet start at the
    // identity.
    for (int j = 0; j < camPoseCount; ++j) mean.segment<4>(orientationOffset(j)) << 1, 0, 0, 0;
    if (hasThreeValues(settings.initialPosition)) mean.segment<3>(index.pos) = threeValues(settings.initialPosition);
    if (hasThreeValues(settings.initialVelocity)) mean.segment<3>(index.vel) = threeValues(settings.initialVelocity);
    // The calibration's biases go in first and remain only where no initial bias is configured
    // below.
    mean.segment<3>(index.baa) = settings.calibrationAccelerometerBias;
    mean.segment<3>(index.bga) = settings.calibrationGyroscopeBias;
    if (hasThreeValues(settings.initialGyroscopeBias)) {
        mean.segment<3>(index.bga) = threeValues(settings.initialGyroscopeBias);
    }
    if (hasThreeValues(settings.initialAccelerometerBias)) {
        mean.segment<3>(index.baa) = threeValues(settings.initialAccelerometerBias);
    }
    // Kept outside the mean as well, because magnetometerBias() returns this copy when the state
    // has no such block.
    if (hasThreeValues(settings.initialMagnetometerBias)) {
        defaultMagnetometerBias = threeValues(settings.initialMagnetometerBias);
        if (index.bma >= 0) mean.segment<3>(index.bma) = defaultMagnetometerBias;
    }
    if (index.bat >= 0) {
        mean.segment<3>(index.bat) = hasThreeValues(settings.initialAccelerometerTransform)
            ? threeValues(settings.initialAccelerometerTransform)
            : Eigen::Vector3d::Ones();
    }

    // Initial covariance: sigma^2 I per block, then everything times c.
    const auto setBlock = [&](int offset, int size, double sigma) {
        // Only the diagonal is written, so all blocks start out uncorrelated.
        covariance.block(offset, offset, size, size).diagonal().setConstant(sigma * sigma);
    };
    if (index.bat >= 0) setBlock(index.bat, 3, settings.initialAccelerometerTransformStd);
    if (index.sft >= 0) setBlock(index.sft, 1, settings.initialTimeShiftStd);
    setBlock(index.pos, 3, settings.initialPositionStd);
    setBlock(index.vel, 3, settings.initialVelocityStd);
    setBlock(index.ori, 4, 1.0);
    setBlock(index.bga, 3, settings.initialGyroscopeBiasStd);
    setBlock(index.baa, 3, settings.initialAccelerometerBiasStd);
    if (index.bma >= 0) setBlock(index.bma, 3, settings.initialMagnetometerBiasStd);
    for (int j = 0; j < camPoseCount; ++j) {
        setBlock(positionOffset(j), 3, settings.trailPositionStd);
        setBlock(orientationOffset(j), 4, settings.trailOrientationStd);
    }
    // Must follow the last setBlock and precede createEkfInertial, which is handed the covariance.
    // With a noise scale of 10, c is 100 and a sigma of 0.1 is stored as 0.01 * 100 = 1.
    covariance *= c;

    // Augmentation with slot j dropped: the inertial part stays, the current
    // pose becomes slot 0, slots 0..j-1 move to 1..j, later slots and the
    // feature points stay.
    augmentationSources.resize(camPoseCount);
    // source[i] is the old index whose value the new entry i takes. One table is built per
    // droppable slot.
    for (int j = 0; j < camPoseCount; ++j) {
        std::vector<int> &source = augmentationSources[j];
        source.resize(n);
        for (int i = 0; i < n; ++i) source[i] = i;
        for (int k = 0; k < 3; ++k) source[index.cam + k] = index.pos + k;
        for (int k = 0; k < 4; ++k) source[index.cam + 3 + k] = index.ori + k;
        // Each pose fills 7 entries, so a shift by one slot reads 7 entries back. For j = 1, slot
        // 1 takes the old slot 0 and the old slot 1 is lost; for j = 0 the loop is empty, as the
        // current pose simply replaces slot 0.
        for (int i = index.cam + 7; i < index.cam + 7 * (j + 1); ++i) source[i] = i - 7;
    }
    // Removal of slot 0: slot k takes slot k + 1; the oldest slot is emptied.
    trailShiftSources.resize(n);
    // The feature points are the last entries of the state, so the trail ends where they begin.
    const int featureStart = n - featureBlockSize;
    for (int i = 0; i < n; ++i) {
        if (i < inertialSize || i >= featureStart) {
            trailShiftSources[i] = i;
        } else {
            // -1 means that no old entry supplies this one. With three slots, slots 0 and 1 read
            // from slots 1 and 2, while for slot 2 the index i + 7 would reach the feature points,
            // so it gets -1.
            trailShiftSources[i] = i + 7 < featureStart ? i + 7 : -1;
        }
    }

    inertial = createEkfInertial(inertialSize, settings, covariance);
}

EKFImplementation::~EKFImplementation() = default;

// Any negative slot selects the current pose and no upper bound is tested, so callers with an
// unverified slot go through checkSlot first. Slot 2 begins at index.cam + 14, and its orientation
// follows the three position entries at index.cam + 17.
int EKFImplementation::positionOffset(int slot) const {
    return slot < 0 ? index.pos : index.cam + 7 * slot;
}

int EKFImplementation::orientationOffset(int slot) const {
    return slot < 0 ? index.ori : index.cam + 7 * slot + 3;
}

void EKFImplementation::checkSlot(int slot) const {
    KELVARO_ASSERT(slot >= -1 && slot < camPoseCount, INVALID_TRAIL_SLOT);
}

Eigen::Vector3d EKFImplementation::position() const { return mean.segment<3>(index.pos); }
Eigen::Vector3d EKFImplementation::velocity() const { return mean.segment<3>(index.vel); }
Eigen::Vector4d EKFImplementation::orientation() const { return mean.segment<4>(index.ori); }
Eigen::Vector3d EKFImplementation::gyroscopeBias() const { return mean.segment<3>(index.bga); }
Eigen::Vector3d EKFImplementation::accelerometerBias() const { return mean.segment<3>(index.baa); }

Eigen::Vector3d EKFImplementation::magnetometerBias() const {
    return index.bma >= 0 ? Eigen::Vector3d(mean.segment<3>(index.bma)) : defaultMagnetometerBias;
}

Eigen::Vector3d EKFImplementation::accelerometerTransform() const {
    return index.bat >= 0 ? Eigen::Vector3d(mean.segment<3>(index.bat)) : Eigen::Vector3d::Ones();
}

Eigen::Vector3d EKFImplementation::gyroscopeBiasVariance() const {
    return covariance.block<3, 3>(index.bga, index.bga).diagonal();
}

Eigen::Vector3d EKFImplementation::accelerometerBiasVariance() const {
    return covariance.block<3, 3>(index.baa, index.baa).diagonal();
}

// Zero here means that the bias is a constant rather than an estimate, matching the fixed value
// magnetometerBias() returns in that case.
Eigen::Vector3d EKFImplementation::magnetometerBiasVariance() const {
    if (index.bma < 0) return Eigen::Vector3d::Zero();
    return covariance.block<3, 3>(index.bma, index.bma).diagonal();
}

Eigen::Vector3d EKFImplementation::accelerometerTransformVariance() const {
    if (index.bat < 0) return Eigen::Vector3d::Zero();
    return covariance.block<3, 3>(index.bat, index.bat).diagonal();
}

Eigen::Matrix3d EKFImplementation::positionCovariance() const {
    return covariance.block<3, 3>(index.pos, index.pos);
}

Eigen::Matrix3d EKFImplementation::velocityCovariance() const {
    return covariance.block<3, 3>(index.vel, index.vel);
}

int EKFImplementation::poseTrailSize() const { return camPoseCount; }

Eigen::Vector3d EKFImplementation::trailPosition(int slot) const {
    if (slot == -1) return position();
    checkSlot(slot);
    return mean.segment<3>(positionOffset(slot));
}

Eigen::Vector4d EKFImplementation::trailOrientation(int slot) const {
    if (slot == -1) return orientation();
    checkSlot(slot);
    return mean.segment<4>(orientationOffset(slot));
}

// The limit is the number of stored times, not the trail length. With 20 slots and 3 stored times,
// slot 3 throws here although trailPosition(3) still returns a value.
double EKFImplementation::trailTimestamp(int slot) const {
    if (slot == -1) {
        double t;
        if (!currentTime(t)) KELVARO_FAIL(TRAIL_TIME_BEFORE_START);
        return t;
    }
    if (slot < 0 || static_cast<std::size_t>(slot) >= trailTimeStamps.size()) {
        throw std::out_of_range("invalid vector subscript");
    }
    return trailTimeStamps[slot];
}

double EKFImplementation::speed() const { return mean.segment<3>(index.vel).norm(); }

double EKFImplementation::horizontalSpeed() const { return mean.segment<2>(index.vel).norm(); }

// The correlations with the trail and the feature points are left out, and the covariance keeps
// its scale factor c.
void EKFImplementation::inertialState(Eigen::VectorXd &meanOut, Eigen::MatrixXd &covarianceOut) const {
    meanOut = mean.head(index.cam);
    covarianceOut = covariance.topLeftCorner(index.cam, index.cam);
}

double EKFImplementation::timeShift() const { return index.sft >= 0 ? mean(index.sft) : 0.0; }

bool EKFImplementation::currentTime(double &time) const {
    time = startTime + elapsedTime;
    return !timeUnset;
}

// The extra one stands for the current pose, which has no entry in the list.
int EKFImplementation::timestampCount() const { return static_cast<int>(trailTimeStamps.size()) + 1; }

// Refers to the live state, so the values seen through it change with the filter; a caller that
// needs a snapshot must copy.
const Eigen::VectorXd &EKFImplementation::meanRef() const { return mean; }

Eigen::MatrixXd EKFImplementation::covarianceCopy() const { return covariance; }

const Eigen::MatrixXd &EKFImplementation::covarianceRef() const { return covariance; }

// Expands the table for dropping the oldest slot, whichever slot an augmentation really dropped.
// Row i has its single 1 in column source[i], so the row at index.cam picks the entry at
// index.pos. Without a trail there is no table and the result is all zeros.
Eigen::MatrixXd EKFImplementation::lastAugmentationMatrix() const {
    Eigen::MatrixXd a = Eigen::MatrixXd::Zero(stateDim, stateDim);
    if (augmentationSources.empty()) return a;
    const std::vector<int> &source = augmentationSources.back();
    for (int i = 0; i < stateDim; ++i) {
        if (source[i] >= 0) a(i, source[i]) = 1;
    }
    return a;
}

Eigen::MatrixXd EKFImplementation::lastTransitionMatrix() const { return inertial->lastTransitionMatrix(); }

int EKFImplementation::stateDimension() const { return stateDim; }

void EKFImplementation::setStationary(bool value) { stationary = value; }

bool EKFImplementation::isStationary() const { return stationary; }

const EKFStateIndex &EKFImplementation::stateIndex() const { return index; }

} // namespace odometry
} // namespace kelvaro
