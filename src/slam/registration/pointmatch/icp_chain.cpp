// The registration loop.

#include "slam/registration/pointmatch/icp_chain.hpp"

#include <chrono>

#include "slam/registration/pointmatch/registry.hpp"

namespace kelvaro {
namespace pointmatch {

// Runs iterative registration: both clouds are filtered and shifted to the reference's mean, then
// each round moves the reading by the current estimate, matches, weights and minimises it, and
// multiplies the correction into the estimate. The matcher is initialised once, since the
// reference stays still during the loop. The checkers own the stop decision through a shared flag.
// With the default modules the reference must arrive with normals, because no filter computes them
// and the point-to-plane step throws without them.
void IcpChain::setDefault() {
    readingDataPointsFilters.clear();
    referenceDataPointsFilters.clear();
    matcher = createMatcher("KDTreeMatcher");
    outlierFilters = {createOutlierFilter("TrimmedDistOutlierFilter", {{"ratio", "0.85"}})};
    errorMinimizer = createErrorMinimizer("PointToPlaneWithCovErrorMinimizer");
    transformationCheckers = {createTransformationChecker("CounterTransformationChecker"),
        createTransformationChecker("DifferentialTransformationChecker")};
    inspector = createInspector("NullInspector");
    transformations = {createTransformation("RigidTransformation")};
}

Eigen::VectorXf weightMatches(const std::vector<std::shared_ptr<OutlierFilter>> &filters, const DataPoints &reading,
    const DataPoints &reference, const Matches &matches) {
    // Matched points start at 1 and unmatched ones at 0. Every filter sees the full match set, not
    // what earlier filters left, so a trimming ratio refers to all matches.
    Eigen::VectorXf weights = (matches.ids.array() >= 0).cast<float>().matrix();
    for (const auto &filter : filters) weights = weights.cwiseProduct(filter->compute(reading, reference, matches));
    return weights;
}

namespace {
// The cloud is taken by value, so the caller's stays unchanged. Order matters, as each filter
// works on the previous one's output.
DataPoints applyFilters(const std::vector<std::shared_ptr<DataPointsFilter>> &filters, DataPoints cloud) {
    for (const auto &filter : filters) filter->inPlaceFilter(cloud);
    return cloud;
}

DataPoints applyTransformations(const std::vector<std::shared_ptr<Transformation>> &transformations,
    const DataPoints &cloud, const Transform &transform) {
    DataPoints moved = cloud;
    for (const auto &transformation : transformations) moved = transformation->compute(moved, transform);
    return moved;
}

Transform translation(const Eigen::Vector3f &offset) {
    Transform t = Transform::Identity();
    t.topRightCorner<3, 1>() = offset;
    return t;
}
} // namespace

Transform IcpChain::operator()(const DataPoints &readingIn, const DataPoints &referenceIn, const Transform &initial) {
    const auto start = std::chrono::steady_clock::now();
    const DataPoints readingFiltered = applyFilters(readingDataPointsFilters, readingIn);
    DataPoints reference = applyFilters(referenceDataPointsFilters, referenceIn);
    // Tested after filtering, since filters may drop points, and before the mean, which needs at
    // least one.
    if (reference.size() < 3 || readingFiltered.size() < 3) {
        throw DegenerateInput("a cloud of fewer than three points cannot be registered");
    }
    // Work about the reference's mean: the rotation steps linearise about
    // the origin, and float positions keep their precision near it.
    const Eigen::Vector3f mean = reference.positions().rowwise().mean();
    const Transform toCentre = translation(-mean);
    const Transform fromCentre = translation(mean);
    reference = applyTransformations(transformations, reference, toCentre);
    const DataPoints reading = applyTransformations(transformations, readingFiltered, toCentre);
    matcher->init(reference);

    // Expresses the initial guess in centred coordinates: undo the shift, apply initial, shift
    // again. The return value reverses this.
    Transform t = toCentre * initial * fromCentre;
    bool iterate = true;
    for (const auto &checker : transformationCheckers) checker->init(t, iterate);
    // Only a checker clearing the flag or an exception ends the loop, so the chain needs a checker
    // that eventually stops it.
    while (iterate) {
        const DataPoints stepReading = applyTransformations(transformations, reading, t);
        const Matches matches = matcher->findClosests(stepReading);
        const Eigen::VectorXf weights = weightMatches(outlierFilters, stepReading, reference, matches);
        if (!(weights.array() > 0).any()) throw DegenerateInput("no match is left after the outlier filters");
        // The correction was computed on the already moved reading, so it goes on the left of the
        // estimate.
        t = errorMinimizer->compute(stepReading, reference, matches, weights) * t;
        inspector->addIteration();
        for (const auto &checker : transformationCheckers) checker->check(t, iterate);
    }
    inspector->finishRegistration(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return fromCentre * t * toCentre;
}

} // namespace pointmatch
} // namespace kelvaro
