// Absolute pose samples to keyframes, and the one-time alignment of the VIO
// map with the absolute frame.

#include "odometry/factor_graph/absolute_pose_aligner.hpp"

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "util/geometry.hpp"

namespace kelvaro {
namespace aft {
namespace {

// Spherical interpolation from a to b; linear weights when nearly parallel.
Eigen::Quaterniond interpolate(const Eigen::Quaterniond &a, Eigen::Quaterniond b, double lambda) {
    double dot = a.coeffs().dot(b.coeffs());
    // q and -q are the same rotation; flipping b takes the shorter of the two arcs.
    if (dot < 0) {
        b.coeffs() = -b.coeffs();
        dot = -dot;
    }
    double wa = 1.0 - lambda, wb = lambda;
    // At a dot of 1, theta and its sine are 0 and the division would give NaN, and rounding can
    // lift the dot above 1, outside the range of acos; the linear weights cover both. With dot 0
    // and lambda 0.5, both weights are sin(45°) / 1 = 0.707.
    if (dot < 0.9999999999999998) {
        const double theta = std::acos(dot);
        const double s = std::sin(theta);
        wa = std::sin((1.0 - lambda) * theta) / s;
        wb = std::sin(lambda * theta) / s;
    }
    Eigen::Quaterniond out;
    out.coeffs() = wa * a.coeffs() + wb * b.coeffs();
    return out;
}

// The complex ratio b / a by scaled division; NaN for a zero or non-finite a.
std::complex<double> scaledRatio(const std::complex<double> &b, const std::complex<double> &a) {
    const double scale = std::max(std::abs(a.real()), std::abs(a.imag()));
    if (!(scale > 0) || !std::isfinite(scale)) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return {nan, nan};
    }
    // Dividing by the larger component keeps norm(as) between 1 and 2, so squaring neither
    // overflows nor underflows. For a = 3+4i and b = -4+3i the result is i, a quarter turn from a
    // to b.
    const std::complex<double> as = a / scale, bs = b / scale;
    return bs * std::conj(as) / std::norm(as);
}

// The state goes from Nothing, possibly through NotEnoughSpread, to Aligned and stays there with
// `result` frozen, so transform() has meaning once update() has returned Aligned. If enabled,
// orientation is tried first; positions take over after a prior lacks one.
class AbsolutePoseAlignerImpl : public AbsolutePoseAligner {
public:
    explicit AbsolutePoseAlignerImpl(const odometry::Parameters &parameters) : parameters(parameters) {}

    State update(const slam::Map &map) override {
        if (state == State::Aligned) return state;
        if (tryOrientation && parameters.slam.absolutePosePriorOrientation) return alignOrientation(map);
        return alignPositions(map);
    }

    util::SE3 transform() const override { return result; }

private:
    State alignOrientation(const slam::Map &map) {
        for (const auto &entry : map.keyFrames()) {
            for (const slam::KeyFramePrior &prior : map.priors(entry.first)) {
                if (prior.kind != slam::KeyFramePrior::Kind::AbsolutePose) continue;
                // The first absolute prior met decides: without an orientation the flag drops for
                // good, and the position method starts at the next update(), not in this call.
                if (!prior.hasOrientation) {
                    tryOrientation = false;
                    return State::Nothing;
                }
                // The keyframe pose goes from its own frame to the map, so prior * pose^-1 goes
                // from the map to the absolute frame.
                util::SE3 t = util::SE3(prior.position, prior.orientation) * entry.second.pose.inverse();
                // Reduces the rotation to its turn about the vertical, so a roll or pitch
                // difference between prior and keyframe does not tilt the map.
                const Eigen::Matrix3d yaw = util::extractYawRotation(t.rotationMatrix());
                t.quaternion() = Eigen::Quaterniond(yaw);
                result = t;
                state = State::Aligned;
                return state;
            }
        }
        return State::Nothing;
    }

    State alignPositions(const slam::Map &map) {
        // Rebuilt from the map on each call, so the lists follow its present keyframes and poses;
        // equal indexes belong to the same prior.
        absolutePositions.clear();
        vioPositions.clear();
        for (const auto &entry : map.keyFrames()) {
            for (const slam::KeyFramePrior &prior : map.priors(entry.first)) {
                if (prior.kind != slam::KeyFramePrior::Kind::AbsolutePose) continue;
                absolutePositions.push_back(prior.position);
                vioPositions.push_back(entry.second.pose.translation());
            }
        }
        if (!absolutePositions.empty()) state = State::NotEnoughSpread;
        const float spread = static_cast<float>(parameters.slam.absolutePoseAlignmentDistance);
        bool spreadEnough = false;
        // Spread is measured from the first sample, not between pairs. With a distance of 10,
        // samples at 0, -6 and 6 on a line do not pass (36 against 100), while 0 and 12 do (144).
        for (std::size_t i = 1; i < absolutePositions.size(); ++i) {
            const float squared = static_cast<float>((absolutePositions[i] - absolutePositions[0]).squaredNorm());
            if (squared > spread * spread) spreadEnough = true;
        }
        if (!spreadEnough) return state;
        // Taking offsets from the two centroids removes the unknown shift, which leaves the
        // rotation to be estimated alone.
        Eigen::Vector3d meanAbsolute = Eigen::Vector3d::Zero(), meanVio = Eigen::Vector3d::Zero();
        for (std::size_t i = 0; i < absolutePositions.size(); ++i) {
            meanAbsolute += absolutePositions[i];
            meanVio += vioPositions[i];
        }
        meanAbsolute /= static_cast<double>(absolutePositions.size());
        meanVio /= static_cast<double>(vioPositions.size());
        double sumCos = 0, sumSin = 0;
        int counted = 0;
        for (std::size_t i = 0; i < absolutePositions.size(); ++i) {
            const Eigen::Vector3d a = absolutePositions[i] - meanAbsolute, v = vioPositions[i] - meanVio;
            // With x and y as a complex number, a / v has the angle that turns the VIO offset onto
            // the absolute one; height plays no part.
            std::complex<double> ratio = scaledRatio({a.x(), a.y()}, {v.x(), v.y()});
            // Unit length gives samples equal weight whatever their distance from the mean. A
            // sample on the mean in either frame has no direction, becomes NaN here and is
            // skipped.
            ratio /= std::abs(ratio);
            if (!std::isfinite(ratio.real()) || !std::isfinite(ratio.imag())) continue;
            sumCos += ratio.real();
            sumSin += ratio.imag();
            ++counted;
        }
        if (counted == 0) return state;
        // Averaging unit vectors instead of angles survives the wrap: for 179° and -179° the sines
        // cancel and the cosines stay near -1, giving 180° and not 0°.
        const double yaw = std::atan2(sumSin / counted, sumCos / counted);
        const Eigen::Quaterniond rotation(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()));
        // Read right to left: shift the VIO centroid to the origin, turn, then shift to the
        // absolute centroid. No scale is estimated.
        result = util::SE3(meanAbsolute, Eigen::Quaterniond::Identity()) * util::SE3(Eigen::Vector3d::Zero(), rotation)
            * util::SE3(-meanVio, Eigen::Quaterniond::Identity());
        state = State::Aligned;
        return state;
    }

    // Held by reference, so the parameters must outlive the aligner.
    const odometry::Parameters &parameters;
    State state = State::Nothing;
    bool tryOrientation = true;
    util::SE3 result;
    std::vector<Eigen::Vector3d> absolutePositions;
    std::vector<Eigen::Vector3d> vioPositions;
};

} // namespace

std::unique_ptr<AbsolutePoseAligner> makeAbsolutePoseAligner(const odometry::Parameters &parameters) {
    return std::make_unique<AbsolutePoseAlignerImpl>(parameters);
}

bool findKeyFrameAtTime(const slam::Map &map, double t, double &keyFrameTime, std::int32_t &keyFrameId,
    util::SE3 *relativePose) {
    const slam::KeyFrame *newer = nullptr;
    for (const auto &entry : map.keyFramesNewestFirst()) {
        const slam::KeyFrame &older = entry.second;
        // With keyframes at times 1, 2 and 3, t = 2 gives the keyframe at 2, while t = 1 and t =
        // 3.5 find none and leave the outputs untouched.
        if (newer != nullptr && older.time < t && t <= newer->time) {
            keyFrameId = static_cast<std::int32_t>(newer->id);
            keyFrameTime = newer->time;
            if (relativePose != nullptr) {
                // The weight of the newer pose: between 2.0 and 2.5, t = 2.1 gives 0.2.
                const double lambda = older.time < newer->time ? (t - older.time) / (newer->time - older.time) : 0.0;
                const util::SE3 at((1.0 - lambda) * older.pose.translation() + lambda * newer->pose.translation(),
                    interpolate(older.pose.quaternion(), newer->pose.quaternion(), lambda));
                *relativePose = newer->pose.inverse() * at;
            }
            return true;
        }
        newer = &older;
    }
    return false;
}

void collectAbsolutePoseSample(const slam::Map &map, bool hasAbsolutePose, const slam::PoseSample &pose,
    std::unordered_map<std::int32_t, slam::AbsolutePoseSample> &samples, const odometry::Parameters &parameters) {
    if (!hasAbsolutePose || !parameters.slam.useAbsolutePosePrior) return;
    const bool useOrientation = parameters.slam.absolutePosePriorOrientation && !slam::poseSampleHasNoOrientation(pose);
    double keyFrameTime = 0;
    std::int32_t keyFrameId = -1;
    util::SE3 relative;
    // The relative pose is requested just for samples with a usable orientation, as moving a pose
    // to the keyframe needs both.
    if (!findKeyFrameAtTime(map, pose.time, keyFrameTime, keyFrameId, useOrientation ? &relative : nullptr)) return;
    const bool external = pose.kind == 1;
    const double sp = external ? parameters.odometry.externalPosePositionUncertaintyScale
                               : parameters.odometry.gnssPositionUncertaintyScale;
    const double so = external ? parameters.odometry.externalPoseOrientationUncertaintyScale
                               : parameters.odometry.gnssOrientationUncertaintyScale;
    slam::AbsolutePoseSample sample;
    sample.time = keyFrameTime;
    // The scale applies to standard deviations, hence the square: a scale of 2 makes the
    // covariance 4 times larger.
    sample.positionCovariance = pose.positionCovariance * (sp * sp);
    sample.hasOrientation = useOrientation;
    if (useOrientation) {
        // The odometry's (w, x, y, z) orientation is world-to-IMU; keyframe poses are IMU-to-world.
        const Eigen::Quaterniond orientation =
            Eigen::Quaterniond(pose.orientation(0), pose.orientation(1), pose.orientation(2), pose.orientation(3))
                .normalized()
                .conjugate();
        // The pose at the sample's time is keyframe * relative, so multiplying by the inverse on
        // the right recovers the keyframe's own pose.
        const util::SE3 keyFramePose = util::SE3(pose.position, orientation) * relative.inverse();
        sample.position = keyFramePose.translation();
        sample.orientation = keyFramePose.quaternion();
        // A variance not above 0 was not given: the configured uncertainty
        // alone, never a negative covariance.
        const double given = pose.orientationVariance > 0 ? pose.orientationVariance : 1.0;
        // With a scale of 0.5, a given variance of 0.04 becomes 0.01, and a missing one 0.25.
        sample.orientationCovariance = Eigen::Matrix3d::Identity() * (so * so * given);
    } else {
        sample.position = pose.position;
        sample.orientation = Eigen::Quaterniond::Identity();
        sample.orientationCovariance.setZero();
        // Infinite variance marks the identity orientation above as carrying no information.
        sample.orientationCovariance.diagonal().setConstant(std::numeric_limits<double>::infinity());
    }
    samples[keyFrameId] = sample;
}

} // namespace aft
} // namespace kelvaro
