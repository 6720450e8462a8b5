"""kelvaro.depthai.Pipeline: the device graph it builds inside a real DepthAI
2.x pipeline (read back from the pipeline's serialised form, no device), its
usage errors, the sensor resolution tables and the Python surface."""

import gc
import weakref

import pytest

dai = pytest.importorskip("depthai")

import kelvaro  # noqa: E402

Pipeline = kelvaro.depthai.Pipeline
Configuration = kelvaro.depthai.Configuration

SOCKETS = {int(dai.CameraBoardSocket.CAM_A): "CAM_A", int(dai.CameraBoardSocket.CAM_B): "CAM_B",
           int(dai.CameraBoardSocket.CAM_C): "CAM_C"}


class Graph:
    """A DepthAI pipeline's serialised graph in readable form: every node has
    a label (XLink nodes by stream, cameras by socket, scripts and encoders by
    the stream they feed), links are "label.output -> label.input"."""

    def __init__(self, pipeline):
        serialised = pipeline.serializeToJson()
        self.json = serialised
        nodes = dict((node_id, node) for node_id, node in serialised["pipeline"]["nodes"])
        connections = serialised["pipeline"]["connections"]
        self.streams = []
        labels = {}
        for node_id, node in nodes.items():
            name, properties = node["name"], node["properties"]
            if name in ("XLinkOut", "XLinkIn"):
                stream = properties["streamName"]
                assert stream.startswith("kelvaro_"), stream
                self.streams.append(stream[len("kelvaro_"):])
                labels[node_id] = f"{name}:{stream[len('kelvaro_'):]}"
            elif name in ("MonoCamera", "ColorCamera"):
                labels[node_id] = f"{name}:{SOCKETS.get(properties['boardSocket'], properties['boardSocket'])}"
            else:
                labels[node_id] = name
        for node_id, node in nodes.items():
            if node["name"] in ("Script", "VideoEncoder"):
                fed = [labels[c["node2Id"]] for c in connections if c["node1Id"] == node_id]
                assert len(fed) == 1, fed
                labels[node_id] = node["name"] + ":" + fed[0].split(":")[1]
        self.nodes = {labels[i]: nodes[i] for i in nodes}
        assert len(self.nodes) == len(nodes), "two nodes with one label"
        self.links = {f"{labels[c['node1Id']]}.{c['node1Output']} -> {labels[c['node2Id']]}.{c['node2Input']}"
                      for c in connections}
        self.labels = labels

    def properties(self, label):
        return self.nodes[label]["properties"]

    def script_text(self, label):
        node_id = next(i for i, name in self.labels.items() if name == label)
        asset = self.json["assets"]["map"][f"/node/{node_id}/__script"]
        return bytes(self.json["assetStorage"][asset["offset"]:asset["offset"] + asset["size"]]).decode()


def build(**kwargs):
    pipeline = dai.Pipeline()
    plugin = Pipeline(pipeline, **kwargs)
    return plugin, Graph(pipeline)


IMU_LINK = "IMU.out -> XLinkOut:imu.in"
STEREO_INPUTS = {"MonoCamera:CAM_B.out -> StereoDepth.left", "MonoCamera:CAM_C.out -> StereoDepth.right"}
TRACKER_OUT = "FeatureTracker.outputFeatures -> XLinkOut:trackedFeatures.in"
SCRIPTS_OUT = {"Script:primaryScript.out -> XLinkOut:primaryScript.in",
               "Script:secondaryScript.out -> XLinkOut:secondaryScript.in"}
DEPTH_OUT = "StereoDepth.depth -> XLinkOut:depth.in"

# The main modes: configuration, streams, links (nodes follow from links,
# checked too so that an unlinked node shows).
MODES = [
    ("default", {}, ["imu", "trackedFeatures", "primaryScript", "secondaryScript", "depth"],
     {IMU_LINK, *STEREO_INPUTS, "StereoDepth.rectifiedLeft -> FeatureTracker.inputImage", TRACKER_OUT,
      "StereoDepth.rectifiedLeft -> Script:primaryScript.in", "StereoDepth.rectifiedRight -> Script:secondaryScript.in",
      *SCRIPTS_OUT, DEPTH_OUT}),
    ("stereo tracker no slam", {"useSlam": False}, ["imu", "trackedFeatures", "depth"],
     {IMU_LINK, *STEREO_INPUTS, "StereoDepth.rectifiedLeft -> FeatureTracker.inputImage", TRACKER_OUT, DEPTH_OUT}),
    ("stereo images", {"useFeatureTracker": False}, ["imu", "primary", "secondary"],
     {IMU_LINK, *STEREO_INPUTS, "StereoDepth.rectifiedLeft -> XLinkOut:primary.in",
      "StereoDepth.rectifiedRight -> XLinkOut:secondary.in"}),
    ("stereo unrectified images", {"useFeatureTracker": False, "forceUnrectified": True},
     ["imu", "primary", "secondary"],
     {IMU_LINK, "MonoCamera:CAM_B.out -> XLinkOut:primary.in", "MonoCamera:CAM_C.out -> XLinkOut:secondary.in"}),
    ("mono tracker", {"useStereo": False}, ["imu", "primary", "trackedFeatures", "primaryScript"],
     {IMU_LINK, "MonoCamera:CAM_C.out -> FeatureTracker.inputImage",
      "FeatureTracker.passthroughInputImage -> XLinkOut:primary.in", TRACKER_OUT,
      "MonoCamera:CAM_C.out -> Script:primaryScript.in", "Script:primaryScript.out -> XLinkOut:primaryScript.in"}),
    ("mono images", {"useStereo": False, "useFeatureTracker": False}, ["imu", "primary"],
     {IMU_LINK, "MonoCamera:CAM_C.out -> XLinkOut:primary.in"}),
    ("gray and depth", {"useGrayDepth": True, "useFeatureTracker": False}, ["imu", "primary", "depth"],
     {IMU_LINK, *STEREO_INPUTS, "StereoDepth.rectifiedLeft -> XLinkOut:primary.in", DEPTH_OUT}),
    ("colour with depth", {"useColor": True}, ["imu", "trackedFeatures", "primaryScript", "depth"],
     {IMU_LINK, "ColorCamera:CAM_A.preview -> ImageManip.inputImage", "ImageManip.out -> FeatureTracker.inputImage",
      TRACKER_OUT, *STEREO_INPUTS, "ColorCamera:CAM_A.preview -> Script:primaryScript.in",
      "Script:primaryScript.out -> XLinkOut:primaryScript.in", DEPTH_OUT}),
    ("encoded video", {"useEncodedVideo": True}, ["imu", "primary", "secondary"],
     {IMU_LINK, "MonoCamera:CAM_B.out -> VideoEncoder:primary.in",
      "VideoEncoder:primary.bitstream -> XLinkOut:primary.in", "MonoCamera:CAM_C.out -> VideoEncoder:secondary.in",
      "VideoEncoder:secondary.bitstream -> XLinkOut:secondary.in"}),
    ("cameras disabled", {"disableCameras": True}, ["imu"], {IMU_LINK}),
    # Mono with forced rectification: both cameras through StereoDepth, the
    # right (primary) rectified image tracked.
    ("mono rectified", {"useStereo": False, "forceRectified": True},
     ["imu", "primary", "trackedFeatures", "primaryScript", "secondaryScript"],
     {IMU_LINK, *STEREO_INPUTS, "StereoDepth.rectifiedRight -> FeatureTracker.inputImage",
      "FeatureTracker.passthroughInputImage -> XLinkOut:primary.in", TRACKER_OUT,
      "StereoDepth.rectifiedRight -> Script:primaryScript.in", "StereoDepth.rectifiedLeft -> Script:secondaryScript.in",
      *SCRIPTS_OUT}),
    ("auto exposure", {"useVioAutoExposure": True},
     ["imu", "trackedFeatures", "primaryScript", "secondaryScript", "depth", "control"],
     {IMU_LINK, *STEREO_INPUTS, "StereoDepth.rectifiedLeft -> FeatureTracker.inputImage", TRACKER_OUT,
      "StereoDepth.rectifiedLeft -> Script:primaryScript.in", "StereoDepth.rectifiedRight -> Script:secondaryScript.in",
      *SCRIPTS_OUT, DEPTH_OUT, "XLinkIn:control.out -> MonoCamera:CAM_B.inputControl",
      "XLinkIn:control.out -> MonoCamera:CAM_C.inputControl"}),
]


@pytest.mark.parametrize("name,configuration,streams,links", MODES, ids=[m[0] for m in MODES])
def test_mode_graph(name, configuration, streams, links):
    plugin, graph = build(**configuration)
    assert sorted(graph.streams) == sorted(streams)
    assert graph.links == links
    linked = {side.split(".")[0] for link in links for side in link.split(" -> ")}
    assert set(graph.nodes) == linked
    # The Python properties show the nodes of this mode and None for the rest.
    assert (plugin.stereo is not None) == ("StereoDepth" in graph.nodes)
    assert (plugin.featureTracker is not None) == ("FeatureTracker" in graph.nodes)
    assert (plugin.monoLeft is not None) == ("MonoCamera:CAM_B" in graph.nodes)
    assert (plugin.monoRight is not None) == ("MonoCamera:CAM_C" in graph.nodes)
    assert (plugin.color is not None) == ("ColorCamera:CAM_A" in graph.nodes)
    assert (plugin.xoutDepth is not None) == ("depth" in streams)
    assert plugin.imu is not None and plugin.xoutImu is not None


def test_default_pipeline_text_imu_and_script():
    plugin, graph = build()
    assert plugin.kelvaroConfigurationYAML == (
        "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\nalreadyRectified: True\n"
        "stationarityTestWindow: 100\nparameterSets: [wrapper-base,oak-d,live]\n")
    imu = graph.properties("IMU")
    assert [(s["sensorId"], s["reportRate"]) for s in imu["imuSensors"]] == [
        (int(dai.IMUSensor.ACCELEROMETER_RAW), 500), (int(dai.IMUSensor.GYROSCOPE_RAW), 400)]
    assert (imu["batchReportThreshold"], imu["maxBatchReports"]) == (8, 15)
    script = ("counter = 0\n"
              "while True:\n"
              "    frame = node.io['in'].get()\n"
              "    if counter % 6 == 0: node.io['out'].send(frame)\n"
              "    counter = counter + 1\n")
    assert graph.script_text("Script:primaryScript") == script
    assert graph.script_text("Script:secondaryScript") == script
    # Depth mode, aligned to the primary (left) camera.
    stereo = graph.properties("StereoDepth")["initialConfig"]["algorithmControl"]
    assert stereo["enableLeftRightCheck"] and stereo["enableSubpixel"] and not stereo["enableExtended"]
    assert stereo["depthAlign"] == int(dai.RawStereoDepthConfig.AlgorithmControl.DepthAlign.RECTIFIED_LEFT)
    assert graph.properties("FeatureTracker")["numShaves"] == 2
    assert graph.properties("FeatureTracker")["numMemorySlices"] == 2
    for socket in ("CAM_B", "CAM_C"):
        assert graph.properties("MonoCamera:" + socket)["resolution"] == int(
            dai.MonoCameraProperties.SensorResolution.THE_400_P)


def test_settings_that_change_node_properties():
    _, graph = build(useFeatureTracker=False)  # rectification only
    config = graph.properties("StereoDepth")["initialConfig"]
    assert config["costMatching"]["confidenceThreshold"] == 200
    assert config["postProcessing"]["median"] == int(dai.StereoDepthProperties.MedianFilter.MEDIAN_OFF)
    assert not config["algorithmControl"]["enableLeftRightCheck"]
    assert not config["algorithmControl"]["enableSubpixel"]

    _, graph = build(extendedDisparity=True)
    control = graph.properties("StereoDepth")["initialConfig"]["algorithmControl"]
    assert control["enableExtended"] and not control["enableSubpixel"]

    _, graph = build(useStereo=False, forceRectified=True)
    control = graph.properties("StereoDepth")["initialConfig"]["algorithmControl"]
    assert control["enableLeftRightCheck"] is False  # rectification mode: no depth in mono

    for flags in ({"lowLatency": True}, {"fastImu": True}):
        _, graph = build(**flags)
        imu = graph.properties("IMU")
        assert (imu["batchReportThreshold"], imu["maxBatchReports"]) == (0, 0), flags

    _, graph = build(accFrequencyHz=250, gyroFrequencyHz=200)
    assert [s["reportRate"] for s in graph.properties("IMU")["imuSensors"]] == [250, 200]

    _, graph = build(keyframeCandidateEveryNthFrame=1)
    assert "    if counter % 1 == 0: node.io['out'].send(frame)\n" in graph.script_text("Script:primaryScript")

    _, graph = build(useEncodedVideo=True)
    encoder = graph.properties("VideoEncoder:primary")
    assert encoder["profile"] == int(dai.VideoEncoderProperties.Profile.H264_MAIN)
    assert encoder["frameRate"] == 30.0

    _, graph = build(useStereo=False)
    assert graph.properties("XLinkOut:primary")["metadataOnly"] is True

    _, graph = build(useColor=True)
    color = graph.properties("ColorCamera:CAM_A")
    assert color["resolution"] == int(dai.ColorCameraProperties.SensorResolution.THE_1080_P)
    assert color["colorOrder"] == int(dai.ColorCameraProperties.ColorOrder.RGB)
    assert (color["previewWidth"], color["previewHeight"]) == (640, 360)


def test_slam_forced_by_mapper_callback_or_april_tags():
    for make in (lambda p: Pipeline(p, Configuration(useSlam=False), lambda output: None),
                 lambda p: Pipeline(p, useSlam=False, aprilTagPath="tags.json")):
        pipeline = dai.Pipeline()
        plugin = make(pipeline)
        assert "useSlam: True\n" in plugin.kelvaroConfigurationYAML
        assert "primaryScript" in Graph(pipeline).streams


def _stderr_lines(capfd):
    return capfd.readouterr().err.splitlines()


def test_warnings_do_not_stop_construction(capfd):
    _, plain = build()
    capfd.readouterr()
    _, graph = build(imuFrequencyHz=100)
    lines = _stderr_lines(capfd)
    warning = ("Kelvaro WARN: ignored deprecated configuration.imuFrequencyHz. "
               "Use accFrequencyHz and gyroFrequencyHz instead")
    assert lines.count(warning) == 1
    assert graph.links == plain.links and graph.properties("IMU") == plain.properties("IMU")

    _, graph = build(useVioAutoExposure=True, useSlam=False)
    assert "Kelvaro WARN: useVioAutoExposure doesn't work with useFeatureTracker && useSlam=False" in \
        _stderr_lines(capfd)
    assert "control" in graph.streams


# Usage errors: configuration, exact RuntimeError text, and the stderr line.
USAGE_ERRORS = [
    ({"forceUnrectified": True},
     "this combination of useStereo, useFeatureTracker, useColor and force(Un)Rectified is not supported"),
    ({"useColor": True, "useFeatureTracker": False}, "RGBD is currently not supported without feature tracker"),
    ({"useColor": True, "useEncodedVideo": True}, "useColor requires useDepth or !useStereo"),
    ({"inputResolution": "1080p"}, "invalid or unsupported mono input resolution 1080p"),
    ({"keyframeCandidateEveryNthFrame": 0}, "keyframeCandidateEveryNthFrame must be > 0 when useSlam is true."),
    ({"keyframeCandidateEveryNthFrame": -3, "useFeatureTracker": False},
     "keyframeCandidateEveryNthFrame must be > 0 when useSlam is true."),
    ({"useColorStereoCameras": True, "inputResolution": "4k"}, "invalid or unsupported color input resolution 4k"),
    # A device queue of 0 messages drops every message; an IMU rate of 0 sends nothing.
    ({"monoQueueSize": 0}, "monoQueueSize is 0: a device queue holds 1 to 2147483647 messages (0 drops every message)"),
    ({"depthQueueSize": 0}, "depthQueueSize is 0: a device queue holds 1 to 2147483647 messages (0 drops every message)"),
    ({"imuQueueSize": 2 ** 31},
     "imuQueueSize is 2147483648: a device queue holds 1 to 2147483647 messages (0 drops every message)"),
    ({"accFrequencyHz": 0}, "accFrequencyHz is 0: the accelerometer would send no reports"),
    ({"gyroFrequencyHz": 0, "useSlam": False}, "gyroFrequencyHz is 0: the gyroscope would send no reports"),
    # A rate no IMU reports at (a slip of the keyboard).
    ({"gyroFrequencyHz": 40000000}, "gyroFrequencyHz is 40000000: an IMU rate is at most 100000 Hz"),
    ({"accFrequencyHz": 2 ** 32 - 1}, "accFrequencyHz is 4294967295: an IMU rate is at most 100000 Hz"),
    # Colour stereo cameras at 720p give mono images 720 high: no colour preview matches.
    ({"useColorStereoCameras": True, "inputResolution": "720p", "useColor": True},
     "cannot find suitable color resolution"),
]


@pytest.mark.parametrize("configuration,message", USAGE_ERRORS, ids=[e[1][:40] for e in USAGE_ERRORS])
def test_usage_errors(configuration, message, capfd):
    with pytest.raises(RuntimeError) as error:
        build(**configuration)
    assert str(error.value) == "Kelvaro " + message
    assert "Kelvaro ERROR: " + message in _stderr_lines(capfd)
    # The module goes on working.
    assert build()[0].kelvaroConfigurationYAML.endswith("parameterSets: [wrapper-base,oak-d,live]\n")


def test_unsuitable_mono_height_warns_with_the_height(capfd):
    with pytest.raises(RuntimeError):
        build(useColorStereoCameras=True, inputResolution="720p", useColor=True)
    assert "Kelvaro WARN: unsuitable mono height 720" in _stderr_lines(capfd)


MONO = dai.MonoCameraProperties.SensorResolution
COLOR = dai.ColorCameraProperties.SensorResolution

# Sensor resolutions: requested name, the sensor value given to the cameras,
# and the image size (mono: with a colour camera, its preview; colour stereo
# cameras: their video size in stereo mode and in plain mono mode).
MONO_RESOLUTIONS = [("400p", MONO.THE_400_P, (640, 360)), ("800p", MONO.THE_800_P, (1280, 720)),
                    ("1200p", MONO.THE_1200_P, (1920, 1200))]
COLOR_RESOLUTIONS = [("4K", COLOR.THE_4_K, (1280, 800), (3840, 2160)),
                     ("1080p", COLOR.THE_1080_P, (1280, 800), (1920, 1080)),
                     ("1200p", COLOR.THE_1200_P, (1280, 800), (1920, 1200)),
                     ("720p", COLOR.THE_720_P, (1280, 720), (1280, 720)),
                     ("800p", COLOR.THE_800_P, (1280, 800), (1280, 800))]
# The error repeats the name whole and never as a format.
REFUSED = [("mono", name) for name in ("1080p", "4K", "720p", "400P", "400p ", "", "400p\n", "%s%n%d",
                                      "p" * 400)] + \
          [("color", name) for name in ("4k", "400p", "1080P", " 720p")]


def test_resolution_tables(capfd):
    for name, value, preview in MONO_RESOLUTIONS:
        _, graph = build(inputResolution=name, useColor=True)
        for socket in ("CAM_B", "CAM_C"):
            assert graph.properties("MonoCamera:" + socket)["resolution"] == int(value), name
        color = graph.properties("ColorCamera:CAM_A")
        assert (color["previewWidth"], color["previewHeight"]) == preview, name
    for name, value, stereo_size, mono_size in COLOR_RESOLUTIONS:
        _, graph = build(inputResolution=name, useColorStereoCameras=True)
        for socket in ("CAM_B", "CAM_C"):
            camera = graph.properties("ColorCamera:" + socket)
            assert camera["resolution"] == int(value), name
            assert (camera["videoWidth"], camera["videoHeight"]) == stereo_size, name
        _, graph = build(inputResolution=name, useColorStereoCameras=True, useStereo=False,
                         useFeatureTracker=False)
        camera = graph.properties("ColorCamera:CAM_C")
        assert (camera["videoWidth"], camera["videoHeight"]) == mono_size, name
    capfd.readouterr()
    for kind, name in REFUSED:
        with pytest.raises(RuntimeError) as error:
            build(inputResolution=name, useColorStereoCameras=(kind == "color"))
        assert str(error.value) == f"Kelvaro invalid or unsupported {kind} input resolution {name}"


def test_constructor_forms_build_the_same_pipeline():
    def built(make):
        pipeline = dai.Pipeline()
        plugin = make(pipeline)
        return plugin.kelvaroConfigurationYAML, Graph(pipeline).links

    default = built(lambda p: Pipeline(p))
    assert built(lambda p: Pipeline(p, Configuration())) == default
    assert built(lambda p: Pipeline(p, Configuration(), None)) == default
    mono = built(lambda p: Pipeline(p, Configuration(useStereo=False)))
    assert built(lambda p: Pipeline(p, useStereo=False)) == mono
    assert mono != default
    # The configuration is copied: a later change does not reach the pipeline.
    configuration = Configuration()
    plugin = Pipeline(dai.Pipeline(), configuration)
    configuration.useStereo = False
    assert plugin.kelvaroConfigurationYAML == default[0]


def test_bad_constructor_arguments():
    pipeline = dai.Pipeline()
    with pytest.raises(TypeError):
        Pipeline(pipeline, Configuration(), 5)  # neither callable nor None
    with pytest.raises(TypeError):
        Pipeline(pipeline, {"useStereo": False})
    with pytest.raises(TypeError):
        Pipeline(pipeline, Configuration(), useStereo=False)
    with pytest.raises(TypeError):
        Pipeline()
    # An unknown keyword fails before any DepthAI call.
    with pytest.raises(AttributeError):
        Pipeline(pipeline, nosuch=1)
    with pytest.raises(AttributeError):
        Pipeline(pipeline, configuration=Configuration())
    with pytest.raises(TypeError):
        Pipeline(pipeline, useStereo="yes")
    assert pipeline.getAllNodes() == []
    # Something that is not a DepthAI pipeline fails with the Python error of
    # the first call made on it.
    with pytest.raises(AttributeError):
        Pipeline(object())


def test_node_properties_hooks_and_matrix():
    plugin, _ = build(useStereo=False, useFeatureTracker=False)
    assert plugin.stereo is None and plugin.monoLeft is None and plugin.xoutFeatures is None
    assert plugin.monoPrimary is plugin.monoRight  # the primary camera in mono mode
    assert plugin.xoutLeft is None and plugin.xoutRight is not None
    marker = object()
    plugin.stereo = marker
    assert plugin.stereo is marker
    plugin.imu = None
    assert plugin.imu is None

    assert plugin.imuToCameraLeft == [[0.0] * 4] * 4
    read = plugin.imuToCameraLeft
    read[0][0] = 5.0
    assert plugin.imuToCameraLeft[0][0] == 0.0
    matrix = [[1.0, 0, 0, 0.1], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]
    plugin.imuToCameraLeft = matrix
    assert plugin.imuToCameraLeft == matrix
    for bad in ([[0.0] * 4] * 3, [[0.0] * 3] * 4, [[0.0] * 4] * 3 + [["x"] * 4], None, "abcd"):
        with pytest.raises(TypeError):
            plugin.imuToCameraLeft = bad
        assert plugin.imuToCameraLeft == matrix

    plugin.kelvaroConfigurationYAML = "useSlam: False\n"
    assert plugin.kelvaroConfigurationYAML == "useSlam: False\n"

    hooks = plugin.hooks
    assert isinstance(hooks, kelvaro.depthai.Hooks)
    names = ("imu", "monoPrimary", "monoSecondary", "depth", "color", "trackedFeatures")
    assert all(getattr(hooks, name) is None for name in names)
    callback = lambda message: None  # noqa: E731
    hooks.depth = callback
    assert plugin.hooks.depth is callback
    with pytest.raises(AttributeError):
        plugin.hooks = hooks
    # A hook that cannot be called is refused when assigned, naming the hook,
    # not when the session first calls it; None removes one.
    for bad in (5, "print", [callback]):
        with pytest.raises(TypeError, match=r"^Hooks\.imu must be a callable taking one DepthAI message"):
            hooks.imu = bad
        assert hooks.imu is None
    hooks.depth = None
    assert hooks.depth is None
    hooks.depth = callback
    with pytest.raises(TypeError):
        kelvaro.depthai.Hooks()
    with pytest.raises(AttributeError):
        plugin.nosuch = 1
    # The hooks keep their pipeline alive.
    alive = weakref.ref(plugin)
    del plugin
    gc.collect()
    assert alive() is not None and hooks.depth is callback
    del hooks
    gc.collect()
    assert alive() is None
