/*
 * Turns compass headings into filter updates and decides how much weight each one gets. A sample
 * is compared with the direction the given orientation says the device faces. If they agree, it
 * passes with a variance scaled by the time since the last accepted sample; if not, it is dropped
 * until a run of disagreements forces a new orientation. The run counter and the last accepted
 * time persist between calls, so one object should see one sensor's samples in time order.
 */
#include "odometry/sensors/heading_state.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "odometry/math/quaternion.hpp"
#include "parameters/parameters.hpp"

namespace kelvaro {
namespace odometry {

EkfUpdateUncertainty::~EkfUpdateUncertainty() = default;
HeadingState::~HeadingState() = default;

namespace {

class EkfUpdateUncertaintyImpl : public EkfUpdateUncertainty {
public:
    EkfUpdateUncertaintyImpl(double interval, double baseVariance) : interval(interval), baseVariance(baseVariance) {}

    double variance(double t) override {
        const double dt = t - lastTime;
        lastTime = t;
        if (dt >= interval) return baseVariance;
        // With interval 1 and base variance 4, a call 0.1 s after the previous one returns 4 * 1 /
        // 0.1 = 40.
        return baseVariance * interval / std::max(1e-5, dt);
    }

private:
    double interval;
    double baseVariance;
    // Makes the first dt infinite, so the first call takes the base variance branch without a
    // separate flag.
    double lastTime = -std::numeric_limits<double>::infinity();
};

Eigen::Matrix3d rotationAboutZ(double angle) {
    Eigen::Matrix3d r;
    r << std::cos(angle), -std::sin(angle), 0, std::sin(angle), std::cos(angle), 0, 0, 0, 1;
    return r;
}

// Consecutive disagreements beyond 75 degrees after which the orientation is
// reset to the heading instead of being pulled towards it.
constexpr std::uint64_t MISMATCHES_BEFORE_RESET = 10;
constexpr double MISMATCH_ANGLE = 1.3089969389957472;

class HeadingStateImpl : public HeadingState {
public:
    explicit HeadingStateImpl(const Parameters &parameters)
        : parameters(parameters), uncertainty(createEkfUpdateUncertainty(1.0, parameters.odometry.headingVariance)) {}

    Result process(const HeadingSample &sample, const Eigen::Vector4d &orientation) override {
        Result result;
        // A heading or orientation that is not a number passes the angle
        // test below (acos of a clamped NaN); it must not reach the filter.
        if (!std::isfinite(sample.time) || !std::isfinite(sample.heading) || !orientation.allFinite()) return result;
        const Eigen::Matrix3d R = quaternionToRotationMatrix(orientation);
        const Eigen::Vector3d forward = R.transpose() * parameters.imuForward;
        const double c = forward.x();
        const double e = forward.y();
        const double horizontal = std::hypot(c, e);
        // An almost vertical forward axis has no dependable horizontal direction. The sample is
        // dropped and the mismatch count stays as it was.
        if (!(horizontal >= 0.01)) return result;

        const double a = headingToMathAngle(sample.heading);
        const double cosine =
            std::max(-1.0, std::min(1.0, (std::cos(a) * c + std::sin(a) * e) / horizontal));
        if (std::acos(cosine) > MISMATCH_ANGLE) {
            ++mismatchCount;
            // The first nine consecutive mismatches return an invalid result; the tenth goes on to
            // the reset.
            if (mismatchCount < MISMATCHES_BEFORE_RESET) return result;
            const double b = std::atan2(e, c);
            result.resetOrientation = true;
            // This turns the forward direction by a - b about the world z axis and so keeps the
            // tilt: with b = 100 and a = 10 degrees it turns by -90, onto the heading.
            result.orientation = rotationMatrixToQuaternion(R * rotationAboutZ(b - a));
        }
        mismatchCount = 0;
        result.valid = true;
        result.time = sample.time;
        result.heading = sample.heading;
        // Asked only for accepted samples, so dropped ones do not shorten dt and inflate the next
        // variance.
        result.variance = uncertainty->variance(sample.time);
        return result;
    }

private:
    const Parameters &parameters;
    std::unique_ptr<EkfUpdateUncertainty> uncertainty;
    std::uint64_t mismatchCount = 0;
};

} // namespace

std::unique_ptr<EkfUpdateUncertainty> createEkfUpdateUncertainty(double interval, double baseVariance) {
    return std::make_unique<EkfUpdateUncertaintyImpl>(interval, baseVariance);
}

std::unique_ptr<HeadingState> createHeadingState(const Parameters &parameters) {
    return std::make_unique<HeadingStateImpl>(parameters);
}

} // namespace odometry
} // namespace kelvaro
