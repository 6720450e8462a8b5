#ifndef KELVARO_SLAM_POINTMATCH_ICP_CHAIN_HPP
#define KELVARO_SLAM_POINTMATCH_ICP_CHAIN_HPP

// The iterative registration chain: filter both clouds, then repeatedly
// match the moved reading to the reference, weight the matches, minimise and
// check, until a checker stops it. Modules are public members so that the
// owner assembles the chain; setDefault gives a usable one.

#include <memory>
#include <vector>

#include "slam/registration/pointmatch/modules.hpp"

namespace kelvaro {
namespace pointmatch {

class IcpChain {
public:
    IcpChain() { setDefault(); }

    // No filters; KDTreeMatcher; TrimmedDistOutlierFilter {ratio 0.85};
    // PointToPlaneWithCovErrorMinimizer; Counter {40} and Differential
    // checkers; NullInspector; one RigidTransformation.
    void setDefault();

    // Correction that moves the reading (placed by initial) onto the
    // reference. Throws DegenerateInput for a reference or reading below
    // three points or when no match survives, ConvergenceError from the
    // checkers, TransformationError for a non-rigid step.
    Transform operator()(const DataPoints &reading, const DataPoints &reference,
        const Transform &initial = Transform::Identity());

    std::vector<std::shared_ptr<DataPointsFilter>> readingDataPointsFilters;
    std::vector<std::shared_ptr<DataPointsFilter>> referenceDataPointsFilters;
    std::shared_ptr<Matcher> matcher;
    std::vector<std::shared_ptr<OutlierFilter>> outlierFilters;
    std::shared_ptr<ErrorMinimizer> errorMinimizer;
    std::vector<std::shared_ptr<TransformationChecker>> transformationCheckers;
    std::shared_ptr<Inspector> inspector;
    std::vector<std::shared_ptr<Transformation>> transformations;
};

// Product of the outlier filters' weights.
Eigen::VectorXf weightMatches(const std::vector<std::shared_ptr<OutlierFilter>> &filters, const DataPoints &reading,
    const DataPoints &reference, const Matches &matches);

} // namespace pointmatch
} // namespace kelvaro

#endif
