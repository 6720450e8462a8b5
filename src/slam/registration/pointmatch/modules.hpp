#ifndef KELVARO_SLAM_POINTMATCH_MODULES_HPP
#define KELVARO_SLAM_POINTMATCH_MODULES_HPP

// The kinds of module a registration chain is assembled from, the errors
// they raise, and the text parameters they are created with. Modules are
// created by name through the registry (registry.hpp); each reads its
// parameters once, refusing unknown names and unparsable values.

#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <Eigen/Core>

#include "slam/registration/pointmatch/data_points.hpp"

namespace kelvaro {
namespace pointmatch {

using Parameters = std::map<std::string, std::string>;
using Transform = Eigen::Matrix4f;

// The chain stopped without a trustworthy result (a bound exceeded).
struct ConvergenceError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A transform that is not rigid or not finite.
struct TransformationError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Unknown module or parameter name, or a value that does not parse.
struct InvalidElement : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Nothing to register: too few points, or no match survived the filters.
struct DegenerateInput : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads a module's parameters, each at most once, with defaults.
class ParameterReader {
public:
    ParameterReader(std::string module, Parameters parameters);
    float real(const std::string &name, float defaultValue);
    int integer(const std::string &name, int defaultValue);
    // Throws InvalidElement naming the first parameter nobody read.
    void finish() const;

private:
    std::string module;
    Parameters remaining;
};

struct DataPointsFilter {
    virtual ~DataPointsFilter() = default;
    virtual DataPoints filter(const DataPoints &cloud) {
        DataPoints copy = cloud;
        inPlaceFilter(copy);
        return copy;
    }
    virtual void inPlaceFilter(DataPoints &cloud) = 0;
};

// Nearest reference point of each reading point: ids -1 and distance
// +infinity where none lies within the matcher's distance.
struct Matches {
    Eigen::VectorXf squaredDistances;
    Eigen::VectorXi ids;
};

struct Matcher {
    virtual ~Matcher() = default;
    virtual void init(const DataPoints &reference) = 0;
    virtual Matches findClosests(const DataPoints &reading) const = 0;
};

// Weight per reading point (0 drops its match).
struct OutlierFilter {
    virtual ~OutlierFilter() = default;
    virtual Eigen::VectorXf compute(const DataPoints &reading, const DataPoints &reference, const Matches &matches) = 0;
};

struct ErrorMinimizer {
    virtual ~ErrorMinimizer() = default;
    // Correction that moves the reading (already placed) onto the reference.
    virtual Transform compute(const DataPoints &reading, const DataPoints &reference, const Matches &matches,
        const Eigen::VectorXf &weights) = 0;
    // Covariance of the last solution, rows (rotation, translation).
    virtual Eigen::Matrix<double, 6, 6> getCovariance() const = 0;
};

struct TransformationChecker {
    virtual ~TransformationChecker() = default;
    virtual void init(const Transform &transform, bool &iterate) = 0;
    // Clears iterate to stop; throws ConvergenceError to fail.
    virtual void check(const Transform &transform, bool &iterate) = 0;
};

struct Inspector {
    virtual ~Inspector() = default;
    virtual void addIteration() {}
    virtual void finishRegistration(double seconds) { (void)seconds; }
};

struct Transformation {
    virtual ~Transformation() = default;
    // Throws TransformationError for a non-rigid or non-finite transform.
    virtual DataPoints compute(const DataPoints &cloud, const Transform &transform) const = 0;
    virtual bool checkParameters(const Transform &transform) const = 0;
    virtual Transform correctParameters(const Transform &transform) const = 0;
};

} // namespace pointmatch
} // namespace kelvaro

#endif
