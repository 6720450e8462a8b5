#ifndef KELVARO_API_VIO_BUILDER_HPP
#define KELVARO_API_VIO_BUILDER_HPP

// The state behind `Vio::Builder`. The replay fills the parsed parameters
// and the per-camera lists directly.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kelvaro/vio.hpp"
#include "slam/step/async_slam.hpp"

namespace kelvaro {
struct CommandLineParameters;
namespace api {

struct BuilderData : public Vio::Builder::Data {
    std::string configurationYaml;
    std::string configurationJson;
    std::string calibrationJson;
    std::string recordingFolder;
    std::unique_ptr<Frontend> frontend;
    // When set, the configuration texts are not parsed again.
    std::shared_ptr<CommandLineParameters> parsedParameters;
    int scaledWidth = -1;
    std::vector<double> scaleFactors; // per camera; negative = not given
    std::vector<int> imageWidths;     // per camera target widths
    bool recordingOnly = false;
    std::function<void(std::shared_ptr<const mapping::MapperOutput>)> mapperCallback;
    std::function<void(const AutoExposureOutput &)> autoExposureCallback;
    // Tests only: see InternalAPI::DebugParameters::syncSlamFactory.
    slam::AsyncSlamOptions::SyncSlamFactory syncSlamFactory;
};

} // namespace api
} // namespace kelvaro

#endif
