#ifndef KELVARO_SLAM_POINTMATCH_REGISTRY_HPP
#define KELVARO_SLAM_POINTMATCH_REGISTRY_HPP

// Creates registration modules by name with text parameters. An unknown
// name, an unknown parameter or an unparsable value raises InvalidElement.

#include <memory>
#include <string>

#include "slam/registration/pointmatch/modules.hpp"

namespace kelvaro {
namespace pointmatch {

std::shared_ptr<DataPointsFilter> createDataPointsFilter(const std::string &name, const Parameters &parameters = {});
std::shared_ptr<Matcher> createMatcher(const std::string &name, const Parameters &parameters = {});
std::shared_ptr<OutlierFilter> createOutlierFilter(const std::string &name, const Parameters &parameters = {});
std::shared_ptr<ErrorMinimizer> createErrorMinimizer(const std::string &name, const Parameters &parameters = {});
std::shared_ptr<TransformationChecker> createTransformationChecker(
    const std::string &name, const Parameters &parameters = {});
std::shared_ptr<Inspector> createInspector(const std::string &name, const Parameters &parameters = {});
std::shared_ptr<Transformation> createTransformation(const std::string &name, const Parameters &parameters = {});

} // namespace pointmatch
} // namespace kelvaro

#endif
