/*
 * Builds the DepthAI device graph for one session from a Configuration by calling the Python
 * depthai API through pybind11. The public constructors funnel into one that copies the
 * configuration, adjusts it and runs build(), which creates the IMU path first and then cameras,
 * optional stereo depth, feature tracker, keyframe scripts and host streams. Node handles are kept
 * as members, and an empty handle means that the node was not created for this configuration.
 * Build first decides which nodes exist, then where the left, right and mono images should go, and
 * links sources to those targets near the end, so the order of its sections matters.
 */
#include "plugin/pipeline.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "plugin/depthai_operations.hpp"
#include "plugin/resolution.hpp"
#include "util/error.hpp"
#include "wrapper_error.hpp"

namespace py = pybind11;

namespace kelvaro {
namespace daiPlugin {

// Put in front of the stream names set here, for example "kelvaro_imu" or "kelvaro_control"; the
// host has to open its queues under the same full names.
const char *const STREAM_PREFIX = "kelvaro_";

namespace {

// Forwards every N-th input frame (frames 0, N, 2N, ...) and drops the rest.
std::string keyframeScript(int everyNthFrame) {
    // The frame is taken from the input before the test, so dropped frames still leave the queue
    // and do not hold up the sender. With N = 3 the counter lets frames 0, 3 and 6 through.
    return "counter = 0\n"
           "while True:\n"
           "    frame = node.io['in'].get()\n"
           "    if counter % " + std::to_string(everyNthFrame) + " == 0: node.io['out'].send(frame)\n"
           "    counter = counter + 1\n";
}

// Creates a device-to-host stream. The endpoint is the node's input, because on the device side
// this node consumes messages. The prefix is turned into a std::string first, since two C string
// pointers cannot be joined with +.
XLinkNodeHandles makeXLinkOut(const py::object &pipeline, const char *suffix) {
    XLinkNodeHandles xout;
    xout.node = pipeline.attr("createXLinkOut")();
    xout.endpoint = xout.node.attr("input");
    xout.node.attr("setStreamName")(std::string(STREAM_PREFIX) + suffix);
    return xout;
}

// Only fetches the handles; the caller sets socket and resolution, which differ per camera.
MonoCameraNodeHandles makeMonoCamera(const py::object &pipeline) {
    MonoCameraNodeHandles camera;
    camera.node = pipeline.attr("createMonoCamera")();
    camera.out = camera.node.attr("out");
    camera.inputControl = camera.node.attr("inputControl");
    return camera;
}

// Serves both the central colour camera, whose preview is used, and colour sensors standing in for
// the stereo pair, whose video output is used. Socket, resolution and image size are left to the
// caller.
ColorCameraNodeHandles makeColorCamera(const py::object &pipeline) {
    ColorCameraNodeHandles camera;
    camera.node = pipeline.attr("createColorCamera")();
    camera.initialControl = camera.node.attr("initialControl");
    camera.isp = camera.node.attr("isp");
    camera.video = camera.node.attr("video");
    camera.preview = camera.node.attr("preview");
    camera.inputControl = camera.node.attr("inputControl");
    return camera;
}

// The inputs and outputs are wrapped as groups, so that single endpoints are looked up by name
// when first asked for; the names "in" and "out" used by build() must match those in the script
// text.
ScriptNodeHandles makeScript(const py::object &pipeline, int everyNthFrame) {
    ScriptNodeHandles script;
    script.node = pipeline.attr("create")(depthaiValue("node.Script"));
    script.inputs = ScriptIoGroup(script.node.attr("inputs"));
    script.outputs = ScriptIoGroup(script.node.attr("outputs"));
    script.node.attr("setScript")(keyframeScript(everyNthFrame));
    return script;
}

// Sets up H.264 Main profile encoding for 30 frames per second. The caller links the camera to the
// input and the bitstream to a host stream.
VideoEncoderNodeHandles makeVideoEncoder(const py::object &pipeline) {
    VideoEncoderNodeHandles encoder;
    encoder.node = pipeline.attr("create")(depthaiValue("node.VideoEncoder"));
    encoder.input = encoder.node.attr("input");
    encoder.bitstream = encoder.node.attr("bitstream");
    encoder.node.attr("setDefaultProfilePreset")(30.0, depthaiValue("VideoEncoderProperties.Profile.H264_MAIN"));
    return encoder;
}

// The device queues and IMU rates the session asks for: a device queue of
// size 0 throws every message away and an IMU rate of 0 sends no reports, so
// the session would wait for data that never comes. The session hands the
// queue sizes to DepthAI as signed 32-bit numbers.
void checkDeviceSettings(const Configuration &c) {
    // Pairs each value with its field name, so that one loop can check the three queues and still
    // name the offending setting.
    const struct {
        const char *field;
        std::uint32_t value;
    } queues[] = {{"monoQueueSize", c.monoQueueSize}, {"depthQueueSize", c.depthQueueSize},
        {"imuQueueSize", c.imuQueueSize}};
    for (const auto &queue : queues) {
        // The limit is compared as unsigned: 2147483647 passes, while 2147483648 is refused
        // because it would no longer fit a signed 32-bit number.
        if (queue.value == 0 || queue.value > static_cast<std::uint32_t>(INT32_MAX)) {
            wrapperError(std::string(queue.field) + " is " + std::to_string(queue.value) +
                         ": a device queue holds 1 to 2147483647 messages (0 drops every message)");
        }
    }
    if (c.accFrequencyHz == 0) wrapperError("accFrequencyHz is 0: the accelerometer would send no reports");
    if (c.gyroFrequencyHz == 0) wrapperError("gyroFrequencyHz is 0: the gyroscope would send no reports");
    // IMU sensors report at most some thousand times a second; a rate far
    // beyond (a typing slip) would size the estimator's windows by it and
    // fail there, naming a parameter the user never set.
    constexpr std::uint32_t MAX_IMU_RATE_HZ = 100000;
    // Zero was handled above, so this loop looks at the upper end alone: 100000 passes and 100001
    // is refused.
    for (const auto &[field, rate] : {std::pair<const char *, std::uint32_t>{"accFrequencyHz", c.accFrequencyHz},
             {"gyroFrequencyHz", c.gyroFrequencyHz}}) {
        if (rate > MAX_IMU_RATE_HZ) {
            wrapperError(std::string(field) + " is " + std::to_string(rate) + ": an IMU rate is at most " +
                         std::to_string(MAX_IMU_RATE_HZ) + " Hz");
        }
    }
}

// Links when both ends exist.
void linkIfPresent(const py::object &output, const py::object &input) {
    // A default-constructed py::object holds a null pointer and tests false, which is how handles
    // of nodes that were not created are skipped. Python's None is a real object and would count
    // as present.
    if (output && input) link(output, input);
}

} // namespace

// Looks the endpoint up in Python on first use and keeps it, so later calls with the same name
// return the same endpoint object. If the Python lookup throws, nothing is stored.
py::object ScriptIoGroup::operator[](const std::string &name) {
    auto it = endpoints.find(name);
    if (it == endpoints.end()) it = endpoints.emplace(name, group.attr("__getitem__")(name)).first;
    return it->second;
}

// Uses a default Configuration and delegates, so the graph is still built by the three-argument
// constructor.
Pipeline::Pipeline(py::object pipeline) : Pipeline(std::move(pipeline), Configuration()) {}

// An empty callback leaves useSlam as the configuration has it, unless an AprilTag path is set.
Pipeline::Pipeline(py::object pipeline, const Configuration &configuration)
    : Pipeline(std::move(pipeline), configuration, MapperCallback()) {}

// Works on its own copy of the configuration, so the caller's object is not changed. The
// parameters hide the members of the same name, hence this-> in the body; the mapperCallback
// parameter has already been moved from there.
Pipeline::Pipeline(py::object pipeline, const Configuration &configuration, MapperCallback mapperCallback)
    : configuration(configuration), mapperCallback(std::move(mapperCallback)) {
    // Both need the map.
    if (this->mapperCallback || !this->configuration.aprilTagPath.empty()) this->configuration.useSlam = true;
    // Must come after the useSlam change, because build() reads it both for the YAML text and to
    // decide on the keyframe scripts.
    build(pipeline);
}

// Takes over the node handles without rebuilding the graph; configuration and imuToCameraLeft are
// copied. A member added to the class must be added to this list as well, or the moved-to object
// silently gets its default value.
Pipeline::Pipeline(Pipeline &&other)
    : configuration(other.configuration), imu(std::move(other.imu)), monoLeft(std::move(other.monoLeft)),
      monoRight(std::move(other.monoRight)), monoPrimary(std::move(other.monoPrimary)),
      monoSecondary(std::move(other.monoSecondary)), colorLeft(std::move(other.colorLeft)),
      colorRight(std::move(other.colorRight)), colorPrimary(std::move(other.colorPrimary)),
      colorSecondary(std::move(other.colorSecondary)), color(std::move(other.color)),
      imageManip(std::move(other.imageManip)), stereo(std::move(other.stereo)),
      featureTracker(std::move(other.featureTracker)), primaryScript(std::move(other.primaryScript)),
      secondaryScript(std::move(other.secondaryScript)), videoEncoderLeft(std::move(other.videoEncoderLeft)),
      videoEncoderRight(std::move(other.videoEncoderRight)), xinControl(std::move(other.xinControl)),
      xoutImu(std::move(other.xoutImu)), xoutLeft(std::move(other.xoutLeft)), xoutRight(std::move(other.xoutRight)),
      xoutPrimaryScript(std::move(other.xoutPrimaryScript)),
      xoutSecondaryScript(std::move(other.xoutSecondaryScript)), xoutPrimary(std::move(other.xoutPrimary)),
      xoutSecondary(std::move(other.xoutSecondary)), xoutFeatures(std::move(other.xoutFeatures)),
      xoutDepth(std::move(other.xoutDepth)), imuToCameraLeft(other.imuToCameraLeft),
      kelvaroConfigurationYAML(std::move(other.kelvaroConfigurationYAML)), hooks(std::move(other.hooks)),
      mapperCallback(std::move(other.mapperCallback)) {}

// Runs once from the constructor and fills the handle members as it goes. It returns early in two
// cases, IMU only and encoded video, so anything those modes need has to be created before the
// matching return.
void Pipeline::build(const py::object &pipeline) {
    const Configuration &c = configuration;
    const bool rectified = rectifiedImages(c);
    // Depth needs stereo plus a consumer for it: useStereo with useFeatureTracker turns it on,
    // useStereo alone does not, and useEncodedVideo turns it off in each case.
    const bool useDepth =
        c.useStereo && (c.useFeatureTracker || c.useColor || c.useGrayDepth) && !c.useEncodedVideo;
    // In stereo mode the primary camera is the left one (CAM_B), in mono
    // mode the right one (CAM_C).
    const bool primaryIsLeft = c.useStereo;

    checkDeviceSettings(c);
    if (useDepth && !rectified) {
        wrapperError("this combination of useStereo, useFeatureTracker, useColor and force(Un)Rectified is not "
                     "supported");
    }
    // Written from the adjusted configuration, so a callback or AprilTag path shows up here as
    // useSlam. It comes before the early returns, so the IMU-only and encoded modes have it too.
    kelvaroConfigurationYAML = configurationToYaml(c);

    // IMU.
    imu.node = pipeline.attr("createIMU")();
    imu.endpoint = imu.node.attr("out");
    xoutImu = makeXLinkOut(pipeline, "imu");
    if (c.imuFrequencyHz != 0) {
        util::warn("ignored deprecated configuration.imuFrequencyHz. Use accFrequencyHz and gyroFrequencyHz instead");
    }
    imu.node.attr("enableIMUSensor")(depthaiValue("IMUSensor.ACCELEROMETER_RAW"), c.accFrequencyHz);
    imu.node.attr("enableIMUSensor")(depthaiValue("IMUSensor.GYROSCOPE_RAW"), c.gyroFrequencyHz);
    // Batching saves USB transfers at the cost of latency.
    const bool batch = !(c.fastImu || c.lowLatency);
    // Either fastImu or lowLatency is enough to set both batch values to 0; otherwise the
    // threshold is 8 and the maximum 15.
    imu.node.attr("setBatchReportThreshold")(batch ? 8 : 0);
    imu.node.attr("setMaxBatchReports")(batch ? 15 : 0);
    link(imu.endpoint, xoutImu.endpoint);

    // IMU-only mode ends here: camera handles and image streams stay empty, and no exposure
    // control input is created.
    if (c.disableCameras) return;

    // Stereo depth: depth mode, or rectification only.
    if (rectified || useDepth) {
        stereo.node = pipeline.attr("createStereoDepth")();
        stereo.initialConfig = stereo.node.attr("initialConfig");
        stereo.left = stereo.node.attr("left");
        stereo.right = stereo.node.attr("right");
        stereo.syncedLeft = stereo.node.attr("syncedLeft");
        stereo.syncedRight = stereo.node.attr("syncedRight");
        stereo.depth = stereo.node.attr("depth");
        stereo.rectifiedLeft = stereo.node.attr("rectifiedLeft");
        stereo.rectifiedRight = stereo.node.attr("rectifiedRight");
        if (useDepth) {
            stereo.node.attr("setLeftRightCheck")(true);
            // Subpixel and extended disparity are used as alternatives: setting extendedDisparity
            // switches subpixel off here, and the shared call below switches the extended mode on.
            stereo.node.attr("setSubpixel")(!c.extendedDisparity);
            stereo.node.attr("setRectifyEdgeFillColor")(0);
            // Depth aligned to the primary camera.
            stereo.node.attr("setDepthAlign")(depthaiValue(primaryIsLeft
                    ? "RawStereoDepthConfig.AlgorithmControl.DepthAlign.RECTIFIED_LEFT"
                    : "RawStereoDepthConfig.AlgorithmControl.DepthAlign.RECTIFIED_RIGHT"));
        } else {
            // In this branch the depth output is never linked; the node serves for its image
            // outputs, so the median filter, left-right check and subpixel steps that refine
            // disparity are turned off.
            stereo.initialConfig.attr("setConfidenceThreshold")(200);
            stereo.initialConfig.attr("setMedianFilter")(depthaiValue("StereoDepthProperties.MedianFilter.MEDIAN_OFF"));
            stereo.node.attr("setRectifyEdgeFillColor")(0);
            stereo.node.attr("setLeftRightCheck")(false);
            stereo.node.attr("setSubpixel")(false);
        }
        stereo.node.attr("setExtendedDisparity")(c.extendedDisparity);
        stereo.node.attr("setRectification")(true);
    }

    // Sensor resolutions and the stereo image size.
    SensorResolutionChoice sensorResolution = c.useColorStereoCameras ? selectColorResolution(c.inputResolution)
                                                                      : selectMonoResolution(c.inputResolution);
    // Needed even without a stereo pair, since the colour camera's resolution is chosen from this
    // height.
    const ImageSize stereoSize = stereoImageSize(c);

    // Colour camera.
    if (c.useColor) {
        if (useDepth && !c.useFeatureTracker) wrapperError("RGBD is currently not supported without feature tracker");
        // Colour with stereo already implies useDepth unless video is encoded, so this case is
        // reached for useColor, useStereo and useEncodedVideo together.
        if (!useDepth && c.useStereo) wrapperError("useColor requires useDepth or !useStereo");
        const ColorResolutionChoice choice = selectColorResolutionForMono(stereoSize.height, "1080p");
        color = makeColorCamera(pipeline);
        color.node.attr("setBoardSocket")(depthaiValue("CameraBoardSocket.CAM_A"));
        color.node.attr("setResolution")(choice.sensor.resolution);
        color.node.attr("setColorOrder")(depthaiValue("ColorCameraProperties.ColorOrder.RGB"));
        color.node.attr("setPreviewSize")(choice.previewWidth, choice.previewHeight);
    }

    // The stereo pair: mono without a colour camera has only the right one,
    // and mono with the colour camera but without stereo depth has none.
    const bool hasLeft = c.useStereo || stereo.present() || (!color.present() && primaryIsLeft);
    // With useStereo false, no colour camera and no stereo node, hasLeft is false and hasRight is
    // true. If rectification created the stereo node, both are true even in mono mode, because
    // that node needs two input images.
    const bool hasRight = c.useStereo || stereo.present() || (!color.present() && !primaryIsLeft);
    if (c.useColorStereoCameras) {
        const auto makeStereoCamera = [&](const char *socket) {
            ColorCameraNodeHandles camera = makeColorCamera(pipeline);
            camera.node.attr("setBoardSocket")(depthaiValue(socket));
            camera.node.attr("setResolution")(sensorResolution.resolution);
            camera.node.attr("setVideoSize")(stereoSize.width, stereoSize.height);
            return camera;
        };
        if (hasLeft) colorLeft = makeStereoCamera("CameraBoardSocket.CAM_B");
        if (hasRight) colorRight = makeStereoCamera("CameraBoardSocket.CAM_C");
        // These are further references to the same Python nodes, not new cameras, so a setting
        // made through colorPrimary also affects colorLeft or colorRight. A camera that was not
        // created gives an empty handle here.
        colorPrimary = primaryIsLeft ? colorLeft : colorRight;
        colorSecondary = primaryIsLeft ? colorRight : colorLeft;
    } else {
        const auto makeStereoCamera = [&](const char *socket) {
            MonoCameraNodeHandles camera = makeMonoCamera(pipeline);
            camera.node.attr("setBoardSocket")(depthaiValue(socket));
            camera.node.attr("setResolution")(sensorResolution.resolution);
            return camera;
        };
        if (hasLeft) monoLeft = makeStereoCamera("CameraBoardSocket.CAM_B");
        if (hasRight) monoRight = makeStereoCamera("CameraBoardSocket.CAM_C");
        monoPrimary = primaryIsLeft ? monoLeft : monoRight;
        monoSecondary = primaryIsLeft ? monoRight : monoLeft;
    }
    // Null when the camera does not exist, so a link from these sources must either be guarded or
    // sit in a branch where that camera was created.
    const py::object leftSource = c.useColorStereoCameras ? colorLeft.video : monoLeft.out;
    const py::object rightSource = c.useColorStereoCameras ? colorRight.video : monoRight.out;

    // Image streams (not when tracked features and depth carry everything).
    if (!(c.useFeatureTracker && useDepth)) {
        xoutPrimary = makeXLinkOut(pipeline, "primary");
        // Gray depth sends the primary image and depth but no secondary image; mono mode has no
        // secondary stream either.
        if (c.useStereo && !c.useGrayDepth) xoutSecondary = makeXLinkOut(pipeline, "secondary");
    }
    if (!color.present()) {
        // Maps the primary and secondary streams to sides: in stereo mode left is primary, in mono
        // mode right is. With a colour camera both sides stay empty, so the stereo images are not
        // sent to the host as image streams.
        xoutLeft = primaryIsLeft ? xoutPrimary : xoutSecondary;
        xoutRight = primaryIsLeft ? xoutSecondary : xoutPrimary;
    }
    // Local copies that say where each side's image goes. The tracker section may redirect them
    // without touching xoutLeft and xoutRight.
    py::object leftTarget = xoutLeft.endpoint;
    py::object rightTarget = xoutRight.endpoint;

    // Encoded video instead of tracking: nothing else is built.
    if (c.useEncodedVideo) {
        // A missing stream means no encoder for that side: plain mono mode has a null left target
        // and encodes the right camera alone. The encoder takes the camera output directly, not
        // the stereo node's.
        if (leftTarget) {
            videoEncoderLeft = makeVideoEncoder(pipeline);
            link(videoEncoderLeft.bitstream, leftTarget);
            link(leftSource, videoEncoderLeft.input);
        }
        if (rightTarget) {
            videoEncoderRight = makeVideoEncoder(pipeline);
            link(videoEncoderRight.bitstream, rightTarget);
            link(rightSource, videoEncoderRight.input);
        }
        // Leaves before the tracker, scripts and exposure control are set up, and before the
        // general links below, which would otherwise send raw images into the streams that now
        // carry the bitstream.
        return;
    }

    // Feature tracker; the mono target is where the primary image goes.
    py::object monoTarget;
    // The tracker is placed between the image source and the host, so the primary image goes to
    // the tracker instead of the primary stream.
    if (c.useFeatureTracker) {
        featureTracker.node = pipeline.attr("createFeatureTracker")();
        featureTracker.inputImage = featureTracker.node.attr("inputImage");
        featureTracker.passthroughInputImage = featureTracker.node.attr("passthroughInputImage");
        featureTracker.outputFeatures = featureTracker.node.attr("outputFeatures");
        featureTracker.node.attr("setHardwareResources")(2, 2);
        xoutFeatures = makeXLinkOut(pipeline, "trackedFeatures");
        if (color.present()) {
            // The tracker takes gray images: convert the colour preview.
            imageManip.node = pipeline.attr("createImageManip")();
            imageManip.initialConfig = imageManip.node.attr("initialConfig");
            imageManip.inputImage = imageManip.node.attr("inputImage");
            imageManip.out = imageManip.node.attr("out");
            // This link already feeds the tracker, so monoTarget stays null in the colour case and
            // the mono branch below does not link the preview to it a second time.
            link(color.preview, imageManip.inputImage);
            imageManip.initialConfig.attr("setFrameType")(depthaiValue("ImgFrame.Type.GRAY8"));
            link(imageManip.out, featureTracker.inputImage);
        } else {
            // References, so the assignments below change leftTarget and rightTarget themselves.
            // In stereo mode the left image goes to the tracker and the right one to the secondary
            // stream; with depth that stream was not created, so the right target becomes null and
            // its link is skipped.
            py::object &trackedTarget = c.useStereo ? leftTarget : rightTarget;
            py::object &otherTarget = c.useStereo ? rightTarget : leftTarget;
            trackedTarget = featureTracker.inputImage;
            otherTarget = xoutSecondary.endpoint;
            monoTarget = featureTracker.inputImage;
        }
        if (xoutPrimary.present()) {
            // The primary stream then carries the tracked image's metadata only.
            link(featureTracker.passthroughInputImage, xoutPrimary.endpoint);
            // Keeps pixel data off this stream while the host still receives a message for the
            // tracked image.
            xoutPrimary.node.attr("setMetadataOnly")(true);
        }
        link(featureTracker.outputFeatures, xoutFeatures.endpoint);
    } else {
        // Without a tracker the mono image goes straight to the host with its pixels.
        monoTarget = xoutPrimary.endpoint;
    }

    // Keyframe-candidate scripts: every N-th image, with pixels, for SLAM.
    if (c.useSlam && c.useFeatureTracker) {
        primaryScript = makeScript(pipeline, c.keyframeCandidateEveryNthFrame);
        xoutPrimaryScript = makeXLinkOut(pipeline, "primaryScript");
        link(primaryScript.outputs["out"], xoutPrimaryScript.endpoint);
        // A second script needs a second gray image: stereo mode has one, and so does mono mode
        // when the stereo node rectifies both sides. With a colour camera the keyframes come from
        // the colour image alone.
        if ((c.useStereo || stereo.present()) && !color.present()) {
            secondaryScript = makeScript(pipeline, c.keyframeCandidateEveryNthFrame);
            xoutSecondaryScript = makeXLinkOut(pipeline, "secondaryScript");
            link(secondaryScript.outputs["out"], xoutSecondaryScript.endpoint);
        }
    }
    // A null input stands for a script that was not created, so the links below need no case
    // distinction of their own.
    const py::object primaryScriptInput = primaryScript.present() ? primaryScript.inputs["in"] : py::object();
    const py::object secondaryScriptInput = secondaryScript.present() ? secondaryScript.inputs["in"] : py::object();
    py::object leftScriptInput, rightScriptInput;
    // With a colour camera the side inputs stay null, and the colour preview is linked to the
    // primary script directly.
    if (!color.present()) {
        leftScriptInput = primaryIsLeft ? primaryScriptInput : secondaryScriptInput;
        rightScriptInput = primaryIsLeft ? secondaryScriptInput : primaryScriptInput;
    }

    // Links from the image sources.
    if (stereo.present()) {
        link(leftSource, stereo.left);
        link(rightSource, stereo.right);
        if (color.present()) linkIfPresent(color.preview, primaryScriptInput);
        // The stereo node passes on either rectified or merely synchronised images. For stereo
        // with tracker, depth and SLAM, the rectified left image feeds the tracker and the primary
        // script, while the rectified right image feeds just the secondary script.
        const py::object &leftOutput = rectified ? stereo.rectifiedLeft : stereo.syncedLeft;
        const py::object &rightOutput = rectified ? stereo.rectifiedRight : stereo.syncedRight;
        linkIfPresent(leftOutput, leftTarget);
        linkIfPresent(rightOutput, rightTarget);
        linkIfPresent(leftOutput, leftScriptInput);
        linkIfPresent(rightOutput, rightScriptInput);
        if (useDepth) {
            xoutDepth = makeXLinkOut(pipeline, "depth");
            link(stereo.depth, xoutDepth.endpoint);
        }
    } else if (c.useStereo) {
        // Stereo without a stereo node: the camera images go unrectified to the same targets.
        linkIfPresent(leftSource, leftTarget);
        linkIfPresent(rightSource, rightTarget);
        linkIfPresent(leftSource, leftScriptInput);
        linkIfPresent(rightSource, rightScriptInput);
    } else {
        // Mono mode without a stereo node has a single image source, the colour preview if there
        // is a colour camera and otherwise the right camera, for both the tracker or host stream
        // and the keyframe script.
        const py::object source = color.present()
                                      ? color.preview
                                      : (c.useColorStereoCameras ? colorPrimary.video : monoPrimary.out);
        linkIfPresent(source, monoTarget);
        linkIfPresent(source, primaryScriptInput);
    }

    // Exposure commands from the estimator.
    if (c.useVioAutoExposure) {
        // Only a warning: the control input is still created and linked.
        if (c.useFeatureTracker && !c.useSlam) {
            util::warn("useVioAutoExposure doesn't work with useFeatureTracker && useSlam=False");
        }
        // This stream runs from host to device, so the endpoint to link is the node's output, the
        // reverse of makeXLinkOut.
        xinControl.node = pipeline.attr("createXLinkIn")();
        xinControl.endpoint = xinControl.node.attr("out");
        xinControl.node.attr("setStreamName")(std::string(STREAM_PREFIX) + "control");
        // One control stream fans out to the cameras that exist, so they receive the same exposure
        // commands. Cameras that were not created have a null inputControl and are skipped.
        for (const py::object &control :
            {monoRight.inputControl, monoLeft.inputControl, colorRight.inputControl, colorLeft.inputControl,
                color.inputControl}) {
            linkIfPresent(xinControl.endpoint, control);
        }
    }
}

} // namespace daiPlugin
} // namespace kelvaro
