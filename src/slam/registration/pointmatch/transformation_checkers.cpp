// Stopping rules of the registration loop.

#include "slam/registration/pointmatch/transformation_checkers.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <string>

#include <Eigen/LU>

namespace kelvaro {
namespace pointmatch {

// Decides when a registration loop ends and measures how far it has moved. init receives the
// starting transform and resets a checker, then check receives the current one after each step.
// The counter and differential checkers can clear iterate but do not set it, so a stop stands
// whatever checker runs next; the bound checker throws instead. Two of them reduce a relative
// transform to an angle and a length: a quarter turn has trace 1, so c is 0 and the angle π/2.
float rotationAngle(const Transform &transform) {
    // cos θ = (tr R − 1) / 2, clamped against rounding.
    const float c = (transform.topLeftCorner<3, 3>().trace() - 1) * 0.5f;
    return std::acos(std::max(-1.0f, std::min(1.0f, c)));
}

namespace {

class CounterChecker : public TransformationChecker {
public:
    explicit CounterChecker(ParameterReader &parameters) : maxIterations(parameters.integer("maxIterationCount", 40)) {
        if (maxIterations < 1) throw InvalidElement("CounterTransformationChecker: maxIterationCount must be at least 1");
    }
    void init(const Transform &, bool &) override { iterations = 0; }
    void check(const Transform &, bool &iterate) override {
        // The count rises before the test, so a limit of 3 stops the loop at the third check.
        if (++iterations >= maxIterations) iterate = false;
    }

private:
    int maxIterations;
    int iterations = 0;
};

class DifferentialChecker : public TransformationChecker {
public:
    explicit DifferentialChecker(ParameterReader &parameters)
        : minRotation(parameters.real("minDiffRotErr", 0.001f)),
          minTranslation(parameters.real("minDiffTransErr", 0.001f)),
          smoothLength(parameters.integer("smoothLength", 3)) {
        if (smoothLength < 1) throw InvalidElement("DifferentialTransformationChecker: smoothLength must be at least 1");
    }
    // Dropping the history keeps changes of an earlier registration out of the mean.
    void init(const Transform &transform, bool &) override {
        last = transform;
        changes.clear();
    }
    void check(const Transform &transform, bool &iterate) override {
        // transform is the accumulated one, not an increment; multiplying by the inverse of the
        // last leaves just this step.
        const Transform step = transform * last.inverse();
        changes.push_back({rotationAngle(step), step.topRightCorner<3, 1>().norm()});
        last = transform;
        if (static_cast<int>(changes.size()) > smoothLength) changes.pop_front();
        // No verdict until the window is full: with smoothLength 3 the first two checks return
        // here.
        if (static_cast<int>(changes.size()) < smoothLength) return;
        float rotation = 0, translation = 0;
        for (const auto &change : changes) {
            rotation += change.first;
            translation += change.second;
        }
        // Both means must be strictly below their limits. Translations of 0.002, 0.0005 and 0.0002
        // average 0.0009 and pass a limit of 0.001, though the first alone would not. A NaN fails
        // the comparison and the loop goes on.
        if (rotation / smoothLength < minRotation && translation / smoothLength < minTranslation) iterate = false;
    }

private:
    float minRotation, minTranslation;
    int smoothLength;
    Transform last = Transform::Identity();
    std::deque<std::pair<float, float>> changes;
};

class BoundChecker : public TransformationChecker {
public:
    explicit BoundChecker(ParameterReader &parameters)
        : maxRotation(parameters.real("maxRotationNorm", 1)), maxTranslation(parameters.real("maxTranslationNorm", 1)) {}
    void init(const Transform &transform, bool &) override { start = transform; }
    // Measures from the start, not per step: steps of 0.15 m in one direction pass a bound of 1 m
    // six times and throw at the seventh, with 1.05 m.
    void check(const Transform &transform, bool &) override {
        const Transform change = transform * start.inverse();
        const float rotation = rotationAngle(change);
        // This length depends on the origin too: turning by 0.1 rad in place, 10 m away from it,
        // counts as about 1 m.
        const float translation = change.topRightCorner<3, 1>().norm();
        // A NaN correction is out of every bound.
        if (!(rotation <= maxRotation) || !(translation <= maxTranslation)) {
            throw ConvergenceError("BoundTransformationChecker: correction of " + std::to_string(rotation) + " rad and "
                + std::to_string(translation) + " m exceeds the bounds");
        }
    }

private:
    float maxRotation, maxTranslation;
    Transform start = Transform::Identity();
};

} // namespace

std::shared_ptr<TransformationChecker> makeCounterTransformationChecker(ParameterReader &parameters) {
    return std::make_shared<CounterChecker>(parameters);
}
std::shared_ptr<TransformationChecker> makeDifferentialTransformationChecker(ParameterReader &parameters) {
    return std::make_shared<DifferentialChecker>(parameters);
}
std::shared_ptr<TransformationChecker> makeBoundTransformationChecker(ParameterReader &parameters) {
    return std::make_shared<BoundChecker>(parameters);
}

} // namespace pointmatch
} // namespace kelvaro
