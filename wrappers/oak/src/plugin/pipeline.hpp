#ifndef KELVARO_OAK_PLUGIN_PIPELINE_HPP
#define KELVARO_OAK_PLUGIN_PIPELINE_HPP

// Builds, inside a user's DepthAI pipeline, the on-device graph the
// estimator needs (IMU, cameras, stereo depth, feature tracker, keyframe
// scripts, encoders, XLink streams) and keeps what a session started on it
// needs: the configuration, its parameter text, the hooks and the mapper
// callback.
//
// Every operation here makes Python calls or changes Python reference
// counts: the caller holds the interpreter lock (constructing, copying,
// moving and destroying included).

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <pybind11/pybind11.h>

#include "kelvaro/vio.hpp"
#include "plugin/configuration.hpp"
#include "plugin/hooks.hpp"

namespace kelvaro {
namespace daiPlugin {

// Every XLink stream the plug-in names is this prefix and a suffix: "imu",
// "primary", "secondary", "trackedFeatures", "primaryScript",
// "secondaryScript", "depth" and "control" (the one input stream).
extern const char *const STREAM_PREFIX;

// A node the pipeline made, with the endpoints it uses, each fetched once
// right after the node was made. A null object is absent. Copies share the
// Python objects.
struct NodeHandles {
    pybind11::object node;
    bool present() const { return static_cast<bool>(node); }
};

// XLinkOut (`input`), XLinkIn or IMU (`out`).
struct XLinkNodeHandles : NodeHandles {
    pybind11::object endpoint;
};

struct MonoCameraNodeHandles : NodeHandles {
    pybind11::object out, inputControl;
};

struct ColorCameraNodeHandles : NodeHandles {
    pybind11::object initialControl, isp, video, preview, inputControl;
};

struct ImageManipNodeHandles : NodeHandles {
    pybind11::object initialConfig, inputImage, out;
};

struct StereoDepthNodeHandles : NodeHandles {
    pybind11::object initialConfig, left, right, syncedLeft, syncedRight, depth, rectifiedLeft, rectifiedRight;
};

struct FeatureTrackerNodeHandles : NodeHandles {
    pybind11::object inputImage, passthroughInputImage, outputFeatures;
};

// A Script node's `inputs` or `outputs`: endpoints by name, each looked up
// once.
class ScriptIoGroup {
public:
    ScriptIoGroup() = default;
    explicit ScriptIoGroup(pybind11::object group) : group(std::move(group)) {}
    pybind11::object operator[](const std::string &name);

private:
    pybind11::object group;
    std::map<std::string, pybind11::object> endpoints;
};

struct ScriptNodeHandles : NodeHandles {
    ScriptIoGroup inputs, outputs;
};

struct VideoEncoderNodeHandles : NodeHandles {
    pybind11::object input, bitstream;
};

class Session;

// Deletes a session; on the session's own worker thread (a hook dropping the
// last reference) the worker deletes it once the hook has returned.
struct SessionDeleter {
    void operator()(Session *session) const;
};
using SessionPointer = std::unique_ptr<Session, SessionDeleter>;

using MapperCallback = std::function<void(std::shared_ptr<const mapping::MapperOutput>)>;

struct Pipeline {
    // Build with a default configuration, or with a copy of `configuration`.
    // A mapper callback or an AprilTag path turns SLAM on in the copy.
    // Usage errors use the wrapper error report; a DepthAI call that raises
    // fails with its Python exception. Nodes already added to `pipeline` stay
    // there. `pipeline` (a depthai.Pipeline) is not kept.
    explicit Pipeline(pybind11::object pipeline);
    Pipeline(pybind11::object pipeline, const Configuration &configuration);
    Pipeline(pybind11::object pipeline, const Configuration &configuration, MapperCallback mapperCallback);
    // The configuration is copied (imuToGnss stays shared); the rest is moved.
    Pipeline(Pipeline &&other);

    Configuration configuration;

    XLinkNodeHandles imu;
    MonoCameraNodeHandles monoLeft, monoRight, monoPrimary, monoSecondary;
    ColorCameraNodeHandles colorLeft, colorRight, colorPrimary, colorSecondary;
    ColorCameraNodeHandles color; // the separate colour camera on CAM_A
    ImageManipNodeHandles imageManip;
    StereoDepthNodeHandles stereo;
    FeatureTrackerNodeHandles featureTracker;
    ScriptNodeHandles primaryScript, secondaryScript;
    VideoEncoderNodeHandles videoEncoderLeft, videoEncoderRight;
    XLinkNodeHandles xinControl;
    // xoutLeft and xoutRight share the nodes of xoutPrimary and xoutSecondary.
    XLinkNodeHandles xoutImu, xoutLeft, xoutRight, xoutPrimaryScript, xoutSecondaryScript, xoutPrimary,
        xoutSecondary, xoutFeatures, xoutDepth;

    // Set only by the user; when element [3][3] is non-zero a session uses it
    // in place of the board's IMU-to-left-camera transform.
    std::array<std::array<double, 4>, 4> imuToCameraLeft{};
    // The parameter text made from `configuration`; read when a session starts.
    std::string kelvaroConfigurationYAML;
    Hooks hooks;
    MapperCallback mapperCallback;

    // A session on `device`, an opened depthai.Device running the graph:
    // reads the device calibration, opens the queues, checks the USB speed,
    // builds the Vio and starts the worker. On failure nothing of it remains.
    SessionPointer startSession(pybind11::object device);

private:
    void build(const pybind11::object &pipeline);
};

} // namespace daiPlugin
} // namespace kelvaro

#endif
