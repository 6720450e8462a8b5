#include "odometry/sensors/external_pose_state.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <optional>
#include <stdexcept>

#include <Eigen/Geometry>

#include "odometry/math/quaternion.hpp"
#include "odometry/sensors/heading_state.hpp"
#include "odometry/sync/output.hpp"
#include "odometry/visual/ekf_vio_adapter.hpp"
#include "parameters/parameters.hpp"
#include "tracker/frame.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace odometry {

namespace {

constexpr std::size_t MAX_BUFFERED_SAMPLES = 30;
constexpr double UPDATE_UNCERTAINTY_PERIOD = 1.0;
constexpr double RECENT_UPDATE_SECONDS = 5.0;
constexpr int KIND_COUNT = 2;
// Standard deviation behind the altitude updates of unaligned position
// inputs, scaled by each sample's own vertical variance.
constexpr double ALTITUDE_NOISE = 0.001;
// An aligned input is used only while it lies this close to the estimate:
// so many of its own and the last agreeing input's stated deviations, plus
// a margin, plus what the estimate may drift per second since that input.
// One farther off (a bad fix, a first fix elsewhere the estimate started
// from) would pull the estimate across the distance while it still claims
// to track.
constexpr double DISAGREEMENT_SIGMAS = 10.0;
constexpr double DISAGREEMENT_MARGIN = 2.0;      // metres
constexpr double DISAGREEMENT_DRIFT_SPEED = 1.0; // metres per second
// Inputs refused in a row that agree with each other: the estimate is the
// one that is off.
constexpr int DISAGREEING_INPUTS_LOST = 3;
// Orientations shorter than this carry no usable direction.
constexpr double MIN_QUATERNION_NORM = 1e-6;

// Non-finite values, a negative variance whose square root would be NaN, or
// an orientation too short to give a rotation.
bool isUsableSample(const slam::PoseSample &s) {
    return std::isfinite(s.time) && s.position.allFinite() && s.positionCovariance.allFinite()
        && s.orientation.allFinite() && std::isfinite(s.orientationVariance)
        && (s.positionCovariance.diagonal().array() >= 0.0).all()
        && (slam::poseSampleHasNoOrientation(s) || s.orientation.norm() > MIN_QUATERNION_NORM);
}

class ExternalPoseStateImplementation : public ExternalPoseState {
public:
    ExternalPoseStateImplementation(const Parameters &parameters, bool startAligned)
        : parameters(parameters), initialised(startAligned), aligned(startAligned) {
        for (int kind = 0; kind < KIND_COUNT; ++kind) {
            const double o = parameters.globalOrientationUncertaintyScale(kind);
            const double p = parameters.globalPositionUncertaintyScale(kind);
            orientationUncertainty.push_back(createEkfUpdateUncertainty(UPDATE_UNCERTAINTY_PERIOD, o * o));
            positionUncertainty.push_back(createEkfUpdateUncertainty(UPDATE_UNCERTAINTY_PERIOD, p * p));
        }
        altitudeUncertainty =
            createEkfUpdateUncertainty(UPDATE_UNCERTAINTY_PERIOD, ALTITUDE_NOISE * ALTITUDE_NOISE);
    }

    Result addPositionSample(const slam::PoseSample &sample, const VioAdapter &adapter) override {
        const ParametersMain &p = parameters.odometry;
        Result r;
        r.time = sample.time;
        if (!acceptFinite(sample)) return r;
        if (!p.externalPoseUpdates) return r;
        if (!placeOnTrail(sample, adapter)) return r;

        const bool horizontalOnly = p.gnssHorizontalOnly;
        if (!initialised) {
            requestPositionReset(r, sample, horizontalOnly);
            initialised = true;
            noteAgreement(sample);
        }

        if (p.headingAlignmentByMotion && !headingAligned) {
            const Eigen::Vector2d estimator = adapter.currentPoseMatrix().block<2, 1>(0, 3);
            const Eigen::Vector2d input = sample.position.head<2>();
            if (!hasHeadingReference) {
                hasHeadingReference = true;
                referenceInput = input;
                referenceEstimator = estimator;
            } else if ((input - referenceInput).norm() >= p.headingAlignmentDistance) {
                const Eigen::Vector2d de = estimator - referenceEstimator;
                const Eigen::Vector2d di = input - referenceInput;
                // Not wrapped: the rotation of the whole trajectory is what matters.
                const double angle = std::atan2(de.y(), de.x()) - std::atan2(di.y(), di.x());
                requestPositionReset(r, sample, horizontalOnly);
                noteAgreement(sample);
                r.rotateHeading = true;
                r.headingAngle = angle;
                aligned = true;
                headingAligned = true;
                hasHeadingReference = false;
            }
        }

        if (!horizontalOnly && !aligned) {
            r.updateAltitude = true;
            r.altitude = sample.position.z();
            r.altitudeStandardDeviation =
                std::sqrt(altitudeUncertainty->variance(sample.time) * sample.positionCovariance(2, 2));
        }

        if (initialised && aligned && agreesWithEstimate(r, sample, adapter)) {
            r.updatePosition = true;
            r.updatePositionValue = sample.position;
            r.updatePositionCovariance = positionVariance(sample.kind, sample.time) * sample.positionCovariance;
            r.horizontalUpdate = true;
            markUpdated(sample.time);
        }
        buffer(sample);
        return r;
    }

    Result addPoseSample(const slam::PoseSample &sample, const VioAdapter &adapter) override {
        const ParametersMain &p = parameters.odometry;
        Result r;
        r.time = sample.time;
        if (!acceptFinite(sample)) return r;
        const std::optional<int> index = placeOnTrail(sample, adapter);
        if (!index) return r;
        buffer(sample);
        if (!p.externalPoseUpdates) return r;

        // Inputs need not be exactly unit length; the filter's must be.
        const Eigen::Vector4d q = quaternionConjugate(sample.orientation.normalized());
        if (initialised && aligned && !p.externalPoseReanchor) {
            if (!agreesWithEstimate(r, sample, adapter)) return r;
            r.updatePosition = true;
            r.updatePositionValue = sample.position;
            r.updatePositionCovariance = positionVariance(sample.kind, sample.time) * sample.positionCovariance;
            r.horizontalUpdate = false;
            markUpdated(sample.time);
            if (p.useExternalPoseOrientation) {
                double variance = orientationUncertainty.at(checkedKind(sample.kind))->variance(sample.time);
                if (sample.orientationVariance > 0) variance *= sample.orientationVariance;
                r.updateOrientation = true;
                r.updateOrientationValue = q;
                r.orientationVariance = variance;
            }
        } else {
            r.resetOrientation = true;
            r.orientation = removeRelativeYaw(q, adapter.orientation(*index));
            requestPositionReset(r, sample, false);
            if (p.gnssHorizontalOnly) {
                r.resetHorizontalPosition = true;
                r.horizontalPosition = sample.position.head<2>();
            }
            initialised = true;
            aligned = true;
            noteAgreement(sample);
        }
        return r;
    }

    bool isAligned() const override { return initialised && aligned; }
    bool isConfirmedByInputs() const override { return isAligned() && confirmed; }

    void setAligned() override {
        initialised = true;
        aligned = true;
        confirmed = true;
    }

    void reset() override {
        initialised = false;
        aligned = false;
        headingAligned = false;
        hasHeadingReference = false;
        samples.clear();
        updated = false;
        agreed.reset();
        disagreeing = 0;
        confirmed = false;
    }

    std::optional<slam::PoseSample> popSamplesUntil(double t) override {
        std::optional<slam::PoseSample> last;
        // Compared in single precision so that a sample stamped with the
        // keyframe's own time is taken despite rounding on the way.
        while (!samples.empty() && !(static_cast<float>(t - samples.front().time) < 0.0f)) {
            last = samples.front();
            samples.pop_front();
        }
        return last;
    }

    bool isRecentlyUpdated(double t) const override {
        return updated && t - lastUpdateTime < RECENT_UPDATE_SECONDS;
    }

    std::uint64_t staleSampleCount() const override { return staleSamples; }
    std::uint64_t nonFiniteSampleCount() const override { return nonFiniteSamples; }

private:
    // Unusable inputs are refused here so that nothing derived from them
    // reaches the filter; one warning for each run of them.
    bool acceptFinite(const slam::PoseSample &sample) {
        if (isUsableSample(sample)) {
            inNonFiniteRun = false;
            return true;
        }
        ++nonFiniteSamples;
        if (!inNonFiniteRun) {
            inNonFiniteRun = true;
            util::warnf("Ignoring %s input with non-finite values or negative variances",
                sample.kind == 1 ? "external pose" : "GNSS");
        }
        return false;
    }

    // The trail pose the sample's requests act on. A sample older than the
    // whole trail has none: it is dropped and counted, so that it is never
    // applied to another (newer) pose. Reported at the 1st, 10th, 100th...
    // drop, so that a late source is noticed without flooding the log.
    std::optional<int> placeOnTrail(const slam::PoseSample &sample, const VioAdapter &adapter) {
        const std::optional<int> index = adapter.findTrailPose(sample.time, 0);
        if (!index) {
            ++staleSamples;
            if (staleSamples == nextStaleWarning) {
                nextStaleWarning *= 10;
                util::warnf("Dropped %llu %s input(s) older than the pose trail",
                    static_cast<unsigned long long>(staleSamples), sample.kind == 1 ? "external pose" : "GNSS");
            }
        }
        return index;
    }

    // Whether an input of the aligned state may update the estimate: it must
    // lie near the estimate at its time. Inputs refused in a row that agree
    // with each other set `estimateDisagrees` at the third.
    bool agreesWithEstimate(Result &r, const slam::PoseSample &sample, const VioAdapter &adapter) {
        // Placed on the input by this same result: it agrees.
        if (r.resetPosition || r.resetHorizontalPosition) return true;
        const std::optional<int> index = adapter.findTrailPose(sample.time, 0);
        if (!index) return false;
        const Eigen::Vector3d offset = sample.position - adapter.position(*index);
        const Agreement reference = agreed ? *agreed : Agreement{sample.time, sample.positionCovariance};
        if (!offset.allFinite() || offset.norm() <= allowance(sample, reference)) {
            noteAgreement(sample);
            return true;
        }
        const bool withPrevious = disagreeing > 0
            && (offset - disagreeingOffset).norm() <= allowance(sample, disagreeingInput);
        disagreeing = withPrevious ? disagreeing + 1 : 1;
        disagreeingOffset = offset;
        disagreeingInput = Agreement{sample.time, sample.positionCovariance};
        if (disagreeing >= DISAGREEING_INPUTS_LOST) {
            r.estimateDisagrees = true;
            disagreeing = 0;
        }
        return false;
    }

    struct Agreement {
        double time = 0;
        Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
    };

    static double allowance(const slam::PoseSample &sample, const Agreement &reference) {
        const double sigma = std::sqrt(std::max(0.0, sample.positionCovariance.trace() + reference.covariance.trace()));
        const double seconds = std::max(0.0, std::abs(sample.time - reference.time));
        return DISAGREEMENT_SIGMAS * sigma + DISAGREEMENT_MARGIN + DISAGREEMENT_DRIFT_SPEED * seconds;
    }

    void noteAgreement(const slam::PoseSample &sample) {
        agreed = Agreement{sample.time, sample.positionCovariance};
        disagreeing = 0;
        confirmed = true;
    }

    static void requestPositionReset(Result &r, const slam::PoseSample &sample, bool horizontal) {
        if (horizontal) {
            r.resetHorizontalPosition = true;
            r.horizontalPosition = sample.position.head<2>();
        } else {
            r.resetPosition = true;
            r.position = sample.position;
        }
    }

    static std::size_t checkedKind(std::int32_t kind) {
        if (kind < 0 || kind >= KIND_COUNT) throw std::out_of_range("invalid vector subscript");
        return static_cast<std::size_t>(kind);
    }

    double positionVariance(std::int32_t kind, double time) {
        return positionUncertainty.at(checkedKind(kind))->variance(time);
    }

    void markUpdated(double time) {
        updated = true;
        lastUpdateTime = time;
    }

    void buffer(const slam::PoseSample &sample) {
        samples.push_back(sample);
        while (samples.size() > MAX_BUFFERED_SAMPLES) samples.pop_front();
    }

    const Parameters &parameters;
    std::deque<slam::PoseSample, Eigen::aligned_allocator<slam::PoseSample>> samples;
    bool initialised;
    bool aligned;
    bool headingAligned = false;
    // An input aligned the state or agreed with the estimate since it became
    // aligned.
    bool confirmed = false;
    bool updated = false;
    double lastUpdateTime = 0.0;
    std::vector<std::unique_ptr<EkfUpdateUncertainty>> orientationUncertainty;
    std::vector<std::unique_ptr<EkfUpdateUncertainty>> positionUncertainty;
    std::unique_ptr<EkfUpdateUncertainty> altitudeUncertainty;
    bool hasHeadingReference = false;
    Eigen::Vector2d referenceInput = Eigen::Vector2d::Zero();
    Eigen::Vector2d referenceEstimator = Eigen::Vector2d::Zero();
    // The last input the estimate was placed on or agreed with.
    std::optional<Agreement> agreed;
    // Inputs refused in a row, each agreeing with the one before; the last
    // one's offset from the estimate.
    int disagreeing = 0;
    Eigen::Vector3d disagreeingOffset = Eigen::Vector3d::Zero();
    Agreement disagreeingInput;
    bool inNonFiniteRun = false;
    std::uint64_t staleSamples = 0;
    std::uint64_t nextStaleWarning = 1;
    std::uint64_t nonFiniteSamples = 0;
};

Eigen::Quaterniond toEigen(const Eigen::Vector4d &wxyz) {
    return Eigen::Quaterniond(wxyz(0), wxyz(1), wxyz(2), wxyz(3));
}

} // namespace

std::unique_ptr<ExternalPoseState> createExternalPoseState(const Parameters &parameters, bool startAligned) {
    return std::make_unique<ExternalPoseStateImplementation>(parameters, startAligned);
}

bool interpolateTrailPose(const VioAdapter &adapter, double x, double &referenceTime, util::SE3 *relativePose) {
    referenceTime = adapter.time(-1);
    const int n = adapter.trailSize();
    if (n <= 0) return false;
    if (x > referenceTime) return false;
    int found = -1;
    for (int i = 0; i < n; ++i) {
        if (adapter.time(i) < x) {
            found = i;
            break;
        }
    }
    if (found < 0) return false;
    if (!relativePose) return true;

    // Blend between trail pose i and its newer neighbour (the newest state
    // for i = 0); the relative pose is taken against the newest state in
    // both cases, so the prior always describes the pose at referenceTime.
    const int newer = found - 1;
    const double t0 = adapter.time(found);
    const double t1 = newer < 0 ? referenceTime : adapter.time(newer);
    const double f = t1 > t0 ? (x - t0) / (t1 - t0) : 0.0;
    const Eigen::Vector3d p0 = adapter.position(found);
    const Eigen::Vector3d p1 = adapter.position(newer);
    const Eigen::Vector3d p = p0 + f * (p1 - p0);
    const Eigen::Vector4d q = quaternionSlerp(adapter.orientation(found), adapter.orientation(newer), f);
    const Eigen::Matrix4d newest = poseToMatrix(adapter.position(-1), adapter.orientation(-1));
    const Eigen::Matrix4d atX = poseToMatrix(p, q.normalized());
    *relativePose = util::SE3::fromMatrix(newest.inverse() * atX);
    return true;
}

ExternalPosePrior computeExternalPosePrior(const ExternalPosePriorInput &input) {
    ExternalPosePrior prior;
    const Parameters &parameters = *input.parameters;
    const slam::PoseSample &sample = input.sample;
    const bool hasOrientation =
        !slam::poseSampleHasNoOrientation(sample) && parameters.slam.absolutePosePriorOrientation;
    double t = 0.0;
    util::SE3 relative;
    if (!interpolateTrailPose(*input.adapter, sample.time, t, hasOrientation ? &relative : nullptr)) return prior;

    prior.present = true;
    prior.time = t;
    prior.hasOrientation = hasOrientation;
    const double positionScale = parameters.globalPositionUncertaintyScale(sample.kind);
    prior.positionCovariance = positionScale * positionScale * sample.positionCovariance;

    const tracker::FrameImpl *first = input.trackerFrames.at(0);
    if (!first) throw std::out_of_range("invalid vector subscript");
    const util::SE3 cameraToImu = util::SE3::fromMatrix(first->getImuToCamera().inverse());

    double b = std::numeric_limits<double>::infinity();
    if (hasOrientation) {
        const util::SE3 s(sample.position, toEigen(sample.orientation));
        const util::SE3 y = s * relative.inverse() * cameraToImu;
        prior.position = y.translation();
        prior.orientation = y.quaternion().coeffs(); // (x, y, z, w)
        const double orientationScale = parameters.globalOrientationUncertaintyScale(sample.kind);
        // A variance not above 0 was not given: the configured uncertainty
        // alone, as in the filter's orientation updates, never a negative one.
        const double given = sample.orientationVariance > 0 ? sample.orientationVariance : 1.0;
        b = orientationScale * orientationScale * given;
    } else {
        prior.position = sample.position;
        prior.orientation = Eigen::Vector4d(0, 0, 0, 1);
    }
    // Diagonal only: an infinite variance must not turn the zeros into NaN.
    prior.orientationCovariance.setZero();
    prior.orientationCovariance.diagonal().setConstant(b);
    return prior;
}

} // namespace odometry
} // namespace kelvaro
