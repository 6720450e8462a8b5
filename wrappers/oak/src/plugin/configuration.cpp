#include "plugin/configuration.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "util/error.hpp"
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
// can end its line early and add a key. A NUL would cut the path short where
// the file is opened.
std::string pathValue(const char *field, const std::string &path) {
    if (path.find('\0') != std::string::npos) {
        wrapperError(std::string(field) + " " + util::yamlDoubleQuoted(path) + " contains a NUL character");
    }
    return util::yamlNeedsQuotes(path, false) ? util::yamlDoubleQuoted(path) : path;
}

// Keys of the text that a configuration field decides. The device graph
// follows the field, so an internal parameter of the same name would make
// the estimator disagree with the device: refused, naming the field.
struct FieldKey {
    const char *key;
    const char *field;
};
const FieldKey FIELD_KEYS[] = {{"useStereo", "useStereo"}, {"useSlam", "useSlam"},
    {"keyframeCandidateInterval", "keyframeCandidateEveryNthFrame"}, {"mapLoadPath", "mapLoadPath"},
    {"aprilTagPath", "aprilTagPath"}, {"mapSavePath", "mapSavePath"},
    {"alreadyRectified", "useStereo, forceRectified and forceUnrectified"}, {"aeEnabled", "useVioAutoExposure"},
    {"parameterSets", "parameterSets"}};

// Internal parameters go in as they are (a flow list "[1, 2]" stays a list),
// so only what could add or change another key, or hold bytes no value is
// made of, is refused.
void checkInternalParameter(const std::string &key, const std::string &value) {
    if (!util::isIdentifier(key)) {
        wrapperError("internalParameters key " + util::yamlDoubleQuoted(key) +
                     " is not a parameter name (letters, digits and _)");
    }
    for (const FieldKey &owned : FIELD_KEYS) {
        if (key == owned.key) {
            wrapperError("internalParameters key " + key + " repeats a key that the configuration sets: use " +
                         owned.field + " instead");
        }
    }
    if (util::hasYamlLineBreak(value)) {
        wrapperError("internalParameters[\"" + key + "\"]: the value " + util::yamlDoubleQuoted(value) +
                     " contains a line break");
    }
    if (util::hasControlCharacter(value)) {
        wrapperError("internalParameters[\"" + key + "\"]: the value " + util::yamlDoubleQuoted(value) +
                     " contains a control character");
    }
}

// A setting the plug-in chooses for the estimator; an internal parameter of
// the same key replaces it, with a warning naming the key.
void writeSetting(std::ostream &yaml, const Configuration &c, const std::string &key, const std::string &value) {
    const auto given = c.internalParameters.find(key);
    if (given == c.internalParameters.end()) {
        yaml << key << ": " << value << "\n";
        return;
    }
    util::warn("internalParameters sets " + key + ", which the plug-in writes as " + value + ": " +
               given->second + " is used");
}

// Preset names are words; one that would need quoting inside the flow list
// could close the list and start a key.
void checkPresetName(const std::string &name) {
    if (util::yamlNeedsQuotes(name, true)) {
        wrapperError("parameterSets entry " + util::yamlDoubleQuoted(name) + " is not a preset name");
    }
}

// Samples of the IMU stationarity test: a quarter of a second of gyroscope
// samples (with which the estimator pairs the accelerometer's), so that the
// test sees as much motion at the device's rate as it does at 200 Hz.
constexpr double STATIONARITY_WINDOW_SECONDS = 0.25;

long stationarityWindow(const Configuration &c) {
    return std::max(3L, std::lround(STATIONARITY_WINDOW_SECONDS * c.gyroFrequencyHz));
}

} // namespace

bool Configuration::isRae() const { return flagParameter(*this, "isRae"); }

bool Configuration::useRaeBackCameras() const { return flagParameter(*this, "useRaeBackCameras"); }

std::string configurationToYaml(const Configuration &c) {
    for (const auto &entry : c.internalParameters) {
        if (!readByPlugin(entry.first)) checkInternalParameter(entry.first, entry.second);
    }
    std::ostringstream yaml;
    std::vector<std::string> presets = c.parameterSets;
    if (c.fastVio) presets.push_back("fast-vio");
    if (!c.useStereo) yaml << "useStereo: False\n";
    if (c.useFeatureTracker) writeSetting(yaml, c, "depthErrorScale", "0.1");
    if (c.useSlam) {
        yaml << "useSlam: True\n";
        if (c.keyframeCandidateEveryNthFrame < 1) {
            wrapperError("keyframeCandidateEveryNthFrame must be > 0 when useSlam is true.");
        }
        // With the tracker the device itself sends every N-th image.
        yaml << "keyframeCandidateInterval: " << (c.useFeatureTracker ? 0 : c.keyframeCandidateEveryNthFrame)
             << "\n";
        if (!c.mapLoadPath.empty()) {
            yaml << "mapLoadPath: " << pathValue("mapLoadPath", c.mapLoadPath) << "\n";
            presets.push_back("relocalization");
        } else if (!c.aprilTagPath.empty()) {
            yaml << "aprilTagPath: " << pathValue("aprilTagPath", c.aprilTagPath) << "\n";
            presets.push_back("april-tags");
        }
        if (!c.mapSavePath.empty()) {
            yaml << "mapSavePath: " << pathValue("mapSavePath", c.mapSavePath) << "\n";
            writeSetting(yaml, c, "computeStereoPointCloud", "True");
            writeSetting(yaml, c, "stereoPointCloudMaxDepth", "3.0");
            if (c.inputResolution == "800p") writeSetting(yaml, c, "stereoPointCloudStride", "10");
        }
    }
    if (c.lowLatency) presets.push_back("low-latency");
    // The pipeline takes its images rectified from the device on the same condition.
    if ((c.useStereo || c.forceRectified) && !c.forceUnrectified && !c.useEncodedVideo) {
        yaml << "alreadyRectified: True\n";
    }
    if (c.useVioAutoExposure) yaml << "aeEnabled: True\n";
    // Unless the user sets it (then written with the internal parameters).
    if (!c.internalParameters.count("stationarityTestWindow")) {
        yaml << "stationarityTestWindow: " << stationarityWindow(c) << "\n";
    }
    for (const auto &entry : c.internalParameters) {
        if (readByPlugin(entry.first)) continue;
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
