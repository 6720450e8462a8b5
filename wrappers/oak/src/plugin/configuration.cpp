#include "plugin/configuration.hpp"

#include <sstream>

#include "util/yaml_text.hpp"
#include "wrapper_error.hpp"

namespace kelvaro {
namespace daiPlugin {
namespace {

bool flagParameter(const Configuration &configuration, const char *key) {
    const auto it = configuration.internalParameters.find(key);
    return it != configuration.internalParameters.end() && (it->second == "true" || it->second == "True");
}

bool readByPlugin(const std::string &key) { return key == "isRae" || key == "useRaeBackCameras"; }

// A path as its own line's value: plain when it reads back as the same text
// (so ordinary paths stay as they are), else double-quoted, so that no path
// can end its line early and add a key.
std::string pathValue(const std::string &path) {
    return util::yamlNeedsQuotes(path, false) ? util::yamlDoubleQuoted(path) : path;
}

// Internal parameters go in as they are (a flow list "[1, 2]" stays a list),
// so only what could add or change another key is refused.
void checkInternalParameter(const std::string &key, const std::string &value) {
    if (!util::isIdentifier(key)) {
        wrapperError("internalParameters key " + util::yamlDoubleQuoted(key) +
                     " is not a parameter name (letters, digits and _)");
    }
    if (util::hasYamlLineBreak(value)) {
        wrapperError("internalParameters[\"" + key + "\"]: the value " + util::yamlDoubleQuoted(value) +
                     " contains a line break");
    }
}

// Preset names are words; one that would need quoting inside the flow list
// could close the list and start a key.
void checkPresetName(const std::string &name) {
    if (util::yamlNeedsQuotes(name, true)) {
        wrapperError("parameterSets entry " + util::yamlDoubleQuoted(name) + " is not a preset name");
    }
}

} // namespace

bool Configuration::isRae() const { return flagParameter(*this, "isRae"); }

bool Configuration::useRaeBackCameras() const { return flagParameter(*this, "useRaeBackCameras"); }

std::string configurationToYaml(const Configuration &c) {
    std::ostringstream yaml;
    std::vector<std::string> presets = c.parameterSets;
    if (c.fastVio) presets.push_back("fast-vio");
    if (!c.useStereo) yaml << "useStereo: False\n";
    if (c.useFeatureTracker) yaml << "depthErrorScale: 0.1\n";
    if (c.useSlam) {
        yaml << "useSlam: True\n";
        if (c.keyframeCandidateEveryNthFrame < 1) {
            wrapperError("keyframeCandidateEveryNthFrame must be > 0 when useSlam is true.");
        }
        // With the tracker the device itself sends every N-th image.
        yaml << "keyframeCandidateInterval: " << (c.useFeatureTracker ? 0 : c.keyframeCandidateEveryNthFrame)
             << "\n";
        if (!c.mapLoadPath.empty()) {
            yaml << "mapLoadPath: " << pathValue(c.mapLoadPath) << "\n";
            presets.push_back("relocalization");
        } else if (!c.aprilTagPath.empty()) {
            yaml << "aprilTagPath: " << pathValue(c.aprilTagPath) << "\n";
            presets.push_back("april-tags");
        }
        if (!c.mapSavePath.empty()) {
            yaml << "mapSavePath: " << pathValue(c.mapSavePath) << "\n";
            yaml << "computeStereoPointCloud: True\n";
            yaml << "stereoPointCloudMaxDepth: 3.0\n";
            if (c.inputResolution == "800p") yaml << "stereoPointCloudStride: 10\n";
        }
    }
    if (c.lowLatency) presets.push_back("low-latency");
    // The pipeline takes its images rectified from the device on the same condition.
    if ((c.useStereo || c.forceRectified) && !c.forceUnrectified && !c.useEncodedVideo) {
        yaml << "alreadyRectified: True\n";
    }
    if (c.useVioAutoExposure) yaml << "aeEnabled: True\n";
    for (const auto &entry : c.internalParameters) {
        if (readByPlugin(entry.first)) continue;
        checkInternalParameter(entry.first, entry.second);
        yaml << entry.first << ": " << entry.second << "\n";
    }
    yaml << "parameterSets: [";
    for (std::size_t i = 0; i < presets.size(); ++i) {
        checkPresetName(presets[i]);
        yaml << (i > 0 ? "," : "") << presets[i];
    }
    yaml << "]\n";
    return yaml.str();
}

bool rectifiedImages(const Configuration &c) {
    return (c.useStereo || c.forceRectified) && !c.forceUnrectified && !c.useEncodedVideo;
}

} // namespace daiPlugin
} // namespace kelvaro
