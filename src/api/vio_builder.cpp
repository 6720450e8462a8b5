/*
 * Gathers the settings of a Vio and turns them into a running one. The setters only store values
 * in a BuilderData that a builder shares with its copies; parsing and most checks wait until
 * build(). There the configuration text is parsed, the calibration is read, a scale factor is
 * worked out for each camera, the configuration is copied to the recording folder if one is set,
 * and everything goes to createInternalAPI(). Errors in the texts therefore surface in build(),
 * not in the setter that took them.
 */
#include "api/vio_builder.hpp"

#include <sstream>

#include "api/internal_api.hpp"
#include "parameters/calibration_reader.hpp"
#include "parameters/command_line_parameters.hpp"
#include "recorder/recorder.hpp"
#include "util/error.hpp"

namespace kelvaro {

namespace {

// Reaches the BuilderData behind the opaque public Data. The checked cast catches a Data of
// another type as well as a missing one.
api::BuilderData &state(const std::shared_ptr<Vio::Builder::Data> &data) {
    KELVARO_ASSERT(data != nullptr, 81011);
    auto *builderData = dynamic_cast<api::BuilderData *>(data.get());
    KELVARO_ASSERT(builderData != nullptr, 81012);
    return *builderData;
}

} // namespace

Vio::Builder::Data::~Data() = default;

Vio::Builder::Builder(std::shared_ptr<Data> data) : data(std::move(data)) {}

Vio::Builder Vio::builder() { return Builder(std::make_shared<api::BuilderData>()); }

// Like the other setters, returns a builder by value that points to the same Data, so a chain of
// calls on temporaries keeps adding to one state.
Vio::Builder Vio::Builder::setConfigurationYAML(const std::string &yaml) {
    state(data).configurationYaml = yaml;
    return *this;
}

Vio::Builder Vio::Builder::setConfigurationJSON(const std::string &json) {
    state(data).configurationJson = json;
    return *this;
}

Vio::Builder Vio::Builder::setCalibrationJSON(const std::string &json) {
    state(data).calibrationJson = json;
    return *this;
}

Vio::Builder Vio::Builder::setCalibrationJSONScaled(const std::string &json, int width, int height) {
    api::BuilderData &d = state(data);
    d.calibrationJson = json;
    // A width below 1 leaves the common scale off in build().
    d.scaledWidth = width;
    return *this;
}

Vio::Builder Vio::Builder::setRecordingFolder(const std::string &folder) {
    state(data).recordingFolder = folder;
    return *this;
}

Vio::Builder Vio::Builder::setRecordingOnly(bool recordingOnly) {
    state(data).recordingOnly = recordingOnly;
    return *this;
}

Vio::Builder Vio::Builder::setFrontend(std::unique_ptr<Frontend> frontend) {
    state(data).frontend = std::move(frontend);
    return *this;
}

Vio::Builder Vio::Builder::setMapperCallback(
    const std::function<void(std::shared_ptr<const mapping::MapperOutput>)> &callback) {
    state(data).mapperCallback = callback;
    return *this;
}

Vio::Builder Vio::Builder::setAutoExposureCallback(const std::function<void(const AutoExposureOutput &)> &callback) {
    state(data).autoExposureCallback = callback;
    return *this;
}

std::unique_ptr<Vio> Vio::Builder::build() {
    api::BuilderData &d = state(data);
    // Moved out of the shared state: a frontend serves one build, and a later build() has none
    // unless setFrontend() is called again.
    std::unique_ptr<Frontend> frontend = std::move(d.frontend);
    const std::string yaml = d.configurationYaml;
    const std::string json = d.configurationJson;

    std::shared_ptr<CommandLineParameters> parsed = d.parsedParameters;
    if (!parsed) {
        parsed = std::make_shared<CommandLineParameters>(0, nullptr, true);
        if (!yaml.empty()) {
            std::istringstream stream(yaml);
            parsed->parameters.setFromYaml(stream);
            if (!json.empty()) util::throwError("set either a configuration YAML or a configuration JSON, not both");
        } else if (!json.empty()) {
            std::istringstream stream(json);
            parsed->parameters.setFromJson(stream);
        }
    } else {
        // The replay's record is reused by later builds; read the calibration
        // into a copy.
        parsed = std::make_shared<CommandLineParameters>(*parsed);
    }
    // The frontend gets the YAML text itself, not the parsed parameters, so JSON is refused here.
    // With neither text set, configure() is not called.
    if (frontend) {
        if (!yaml.empty()) {
            frontend->configure(yaml);
        } else if (!json.empty()) {
            util::throwError("must use YAML config with frontend");
        }
    }
    const std::string calibrationJson = d.calibrationJson;
    if (calibrationJson.empty()) util::throwError("no calibration JSON data");
    {
        std::istringstream stream(calibrationJson);
        readCalibrationJson(*parsed, stream);
        parsed->parameters.calibrationJson = calibrationJson;
    }

    api::InternalAPI::DebugParameters record;
    // Copied after the calibration text is stored, so the copy carries it. Later changes to
    // record.parameters do not reach parsed.
    record.parameters = parsed->parameters;
    // Refers into parsed, which must stay alive until the camera list is copied at the end.
    const auto &cameras = parsed->cameras;
    if (cameras.empty()) util::throwError("No cameras defined in calibration file.");

    // Negative means that no common scale was asked for.
    double globalScale = -1;
    if (d.scaledWidth >= 1) {
        const int firstWidth = cameras[0].imageWidth;
        if (firstWidth < 1) {
            util::throwError("setCalibrationJSONScaled() requires image dimensions to be specified in the "
                             "calibration JSON.\n  In all camera objects, use syntax like: \"imageHeight\": 1080, "
                             "\"imageWidth\": 1920");
        }
        // A requested width of 960 against a first camera of 1920 gives 0.5, which can then apply
        // to the other cameras too, whatever their own width.
        globalScale = static_cast<double>(d.scaledWidth) / firstWidth;
    }
    record.scaleFactors.assign(cameras.size(), 1.0);
    // The first source that applies wins: the camera's target width, its own factor, the common
    // scale, and else 1.0. A target of 640 on a calibrated 1280 gives 0.5; a target equal to the
    // calibrated width keeps 1.0 and does not fall through to the other sources.
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        const int target = i < d.imageWidths.size() ? d.imageWidths[i] : -1;
        const int calibrated = cameras[i].imageWidth;
        if (target >= 1 && calibrated >= 1) {
            if (target != calibrated) record.scaleFactors[i] = static_cast<double>(target) / calibrated;
        } else if (i < d.scaleFactors.size() && d.scaleFactors[i] >= 0) {
            record.scaleFactors[i] = d.scaleFactors[i];
        } else if (globalScale >= 0) {
            record.scaleFactors[i] = globalScale;
        }
    }

    record.recordingOnly = d.recordingOnly;
    record.recordingFolder = d.recordingFolder;
    if (!record.recordingFolder.empty()) {
        // Copies of the configuration go to the folder first; the session's
        // own recorder starts "data.jsonl" afresh.
        std::unique_ptr<recorder::Recorder> copies =
            recorder::Recorder::build(record.recordingFolder, record.parameters, "data.jsonl");
        // This recorder lives only in this block, so it is gone before createInternalAPI() below.
        copies->recordCalibrationJson(calibrationJson);
        if (!yaml.empty()) copies->recordConfigurationYaml(yaml);
        if (!json.empty()) copies->recordConfigurationJson(json);
    }
    record.mapperCallback = d.mapperCallback;
    // A mapper callback needs SLAM output, so these settings override the configuration. They are
    // set after the copies above were made.
    if (record.mapperCallback) {
        record.parameters.slam.useSlam = true;
        record.parameters.slam.colorFrames = true;
        record.parameters.odometry.resetOnFailure = false;
    }
    record.autoExposureCallback = d.autoExposureCallback;
    record.syncSlamFactory = d.syncSlamFactory;
    return api::createInternalAPI(record, std::move(frontend), api::CameraCalibrationList(cameras.begin(), cameras.end()));
}

} // namespace kelvaro
