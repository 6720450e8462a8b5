"""kelvaro.depthai.Session through a device double (tests/python/
depthai_device_double.py): how device messages are grouped and handed to the
estimator (read back from the session's recording), the device calibration
it writes, the USB speed check, hostile device messages and the session's
lifecycle rules. No device and no USB."""

import ctypes
import json
import math
import mmap
import os
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

dai = pytest.importorskip("depthai")

import kelvaro  # noqa: E402
from depthai_device_double import (Calibration, Device, DevicePacer, Image, ImuMessage, TrackedFeatures,  # noqa: E402
                                   device_events, imu_message, imu_packets, restarted)

Pipeline = kelvaro.depthai.Pipeline
DEPTH = np.full((400, 640), 1500, np.uint16)
GRAY = np.zeros((400, 640), np.uint8)
BW = [[0, -1, 0, 0.052], [1, 0, 0, 0.013662], [0, 0, 1, 0.0025], [0, 0, 0, 1]]
STILL_IMU = [(9.99 + 0.0025 * i, (0.0, 0.0, 9.81), (0.0, 0.0, 0.0)) for i in range(16)]


def drain(session, device, limit=10.0):
    """Waits until the worker has taken every scripted message, then closes
    (which ends the recording)."""
    end = time.monotonic() + limit
    while any(not q.empty() for q in device.outputs.values()) and time.monotonic() < end:
        time.sleep(0.005)
    session.close()


def recording(folder):
    frames = []
    with open(os.path.join(folder, "data.jsonl")) as f:
        for line in f:
            entry = json.loads(line)
            if "frames" in entry:
                frames.append(entry)
    with open(os.path.join(folder, "calibration.json")) as f:
        calibration = json.load(f)
    return frames, calibration


def run(tmp_path, script, device=None, **config):
    """Starts a session on a device whose queues hold `script` (suffix ->
    messages), lets it drain them and returns the recorded frame inputs and
    calibration."""
    config.setdefault("useSlam", False)
    folder = str(tmp_path / "recording")
    plugin = Pipeline(dai.Pipeline(), recordingFolder=folder, **config)
    device = device or Device()
    for suffix, messages in script.items():
        for message in messages:
            device.queue(suffix).push(message)
    session = plugin.startSession(device)
    drain(session, device)
    return recording(folder)


def features(time_s, sequence=0):
    return TrackedFeatures(time_s, [(1, 100.0, 120.0), (2, 300.5, 200.25)], sequence)


# Depth and tracked features are grouped by device time within 10 ms (both
# limits included); the frame time is the depth's exposure middle.
GROUPING = [
    ("one group", [10.000], [10.010], [9.998]),
    ("features too late restart the group", [10.000], [10.0101], []),
    ("stale features dropped, next ones join", [10.000, 10.033], [9.98, 10.003, 10.036], [9.998, 10.031]),
    ("features first, depth within", [10.005], [10.000], [10.003]),
    # A timestamp glitch of the device holds no group for ever: once the other
    # stream has run on for over a second, it starts the groups again.
    ("one depth frame stamped 1000 s ahead", [10 + 0.035 * k + (1000 if k == 3 else 0) for k in range(50)],
     [10 + 0.035 * k for k in range(50)], [round(10 + 0.035 * k - 0.002, 6) for k in (0, 1, 2, *range(32, 50))]),
]


@pytest.mark.parametrize("name,depth_times,feature_times,expected", GROUPING, ids=[g[0] for g in GROUPING])
def test_messages_are_grouped_by_device_time(tmp_path, capfd, name, depth_times, feature_times, expected):
    frames, _ = run(tmp_path, {
        "imu": [imu_message(STILL_IMU)],
        "depth": [Image(t, DEPTH, exposure=0.004) for t in depth_times],
        "trackedFeatures": [features(t) for t in feature_times],
    })
    assert [round(f["time"], 6) for f in frames] == expected
    for frame in frames:
        (entry,) = frame["frames"]
        assert entry["type"] == "depth" and entry["colorFormat"] == "gray16"
        assert [(p["id"], p["point"]) for p in entry["features"]] == [(1, [100.0, 120.0]), (2, [300.5, 200.25])]
    glitches = [t for t in depth_times if t > 100]
    if glitches:
        assert f"Kelvaro WARN: Ignoring the depth message stamped {glitches[0]:.3f} s: for 1.0 s the other streams " \
               "sent messages at least 998" in capfd.readouterr().err


# Each mode's streams make one group that reaches the Vio input of the mode,
# seen in the recording as (type, colour format, width, height, features)
# per camera; stereo images are covered end to end elsewhere.
MODES = [
    ("mono tracker", {"useStereo": False}, [("depth", "none", 640, 400, 1)]),
    ("mono rectified", {"useStereo": False, "forceRectified": True}, [("depth", "none", 640, 400, 1)]),
    ("mono images", {"useStereo": False, "useFeatureTracker": False}, [(None, "gray", 640, 400, 0)]),
    ("gray and depth", {"useGrayDepth": True, "useFeatureTracker": False},
     [(None, "gray", 640, 400, 0), ("depth", "gray16", 640, 400, 0)]),
    # Depth at the mono size, features on the 640 x 360 colour preview.
    ("colour with depth", {"useColor": True}, [("depth", "gray16", 640, 360, 1)]),
]


@pytest.mark.parametrize("name,config,expected", MODES, ids=[m[0] for m in MODES])
def test_each_mode_feeds_its_frame_input(tmp_path, name, config, expected):
    folder = str(tmp_path / "recording")
    plugin = Pipeline(dai.Pipeline(), useSlam=False, recordingFolder=folder, **config)
    device = Device()
    session = plugin.startSession(device)
    for queue in list(device.outputs.values()):
        suffix = queue.name[len("kelvaro_"):]
        if suffix == "imu":
            queue.push(imu_message(STILL_IMU[:2]))
        elif suffix == "depth":
            queue.push(Image(10.0, DEPTH))
        elif suffix == "trackedFeatures":
            queue.push(TrackedFeatures(10.0, [(1, 10.0, 20.0)]))
        else:
            queue.push(Image(10.0, np.zeros((360, 640) if config.get("useColor") else (400, 640), np.uint8)))
    drain(session, device)
    frames, _ = recording(folder)
    assert [round(f["time"], 6) for f in frames] == [9.998]
    assert [(c.get("type"), c["colorFormat"], c["width"], c["height"], len(c.get("features", [])))
            for c in frames[0]["frames"]] == expected


def test_imu_packets_reach_the_estimator_and_the_hook(tmp_path):
    folder = str(tmp_path / "recording")
    plugin = Pipeline(dai.Pipeline(), recordingFolder=folder, useSlam=False)
    seen = []
    plugin.hooks.imu = lambda message: seen.append(len(message.packets))
    device = Device()
    device.queue("imu").push(imu_message([]))  # no packets: still a message for the hook
    device.queue("imu").push(imu_message(STILL_IMU[:3]))
    drain(plugin.startSession(device), device)
    assert seen == [0, 3]
    with open(os.path.join(folder, "data.jsonl")) as f:
        sensors = [json.loads(line)["sensor"] for line in f if '"sensor"' in line]
    assert [s["type"] for s in sensors] == ["accelerometer", "gyroscope"] * 3
    assert sensors[0]["values"] == pytest.approx([0.0, 0.0, 9.81], abs=1e-5)


def recorded_sensors(folder):
    with open(os.path.join(folder, "data.jsonl")) as f:
        return [(json.loads(line)["time"], json.loads(line)["sensor"]) for line in f if '"sensor"' in line]


def test_imu_reports_at_their_own_rates_pass_once_each(tmp_path):
    # Accelerometer at 500 Hz, gyroscope at 400 Hz: the packets repeat the
    # gyroscope's report while it has none newer; the estimator gets each once.
    acc = [(10.0 + 0.002 * i, (0.0, 0.0, 9.81)) for i in range(10)]
    gyro = [(10.0007 + 0.0025 * i, (0.01 * i, 0.0, 0.0)) for i in range(8)]
    packets = imu_packets(acc, gyro)
    assert len(packets) == 10 - 1  # the first accelerometer report comes before any gyroscope report
    folder = str(tmp_path / "recording")
    device = Device()
    device.queue("imu").push(ImuMessage(packets[:4]))
    device.queue("imu").push(ImuMessage(packets[4:]))
    drain(Pipeline(dai.Pipeline(), recordingFolder=folder, useSlam=False).startSession(device), device)
    sensors = recorded_sensors(folder)
    assert [t for t, s in sensors if s["type"] == "accelerometer"] == pytest.approx([t for t, _ in acc[1:]])
    assert [t for t, s in sensors if s["type"] == "gyroscope"] == pytest.approx([t for t, _ in gyro[:-1]])


def test_a_device_glitch_in_an_imu_report_is_dropped_and_the_session_goes_on(tmp_path, capfd):
    samples = [(9.99 + 0.0025 * i, (0.0, 0.0, 9.81), (0.0, 0.0, 0.0)) for i in range(20)]
    samples[3] = (samples[3][0], (math.nan, 0.0, 9.81), samples[3][2])
    samples[7] = (samples[7][0], samples[7][1], (0.0, math.inf, 0.0))
    samples[11] = (samples[11][0], (1e30, 0.0, 9.81), samples[11][2])
    samples[15] = (samples[15][0], (0.0, 0.0, 9.81), (0.0, 0.0, -math.inf))
    frames, _ = run(tmp_path, {
        "imu": [imu_message(samples[:10]), imu_message(samples[10:])],
        "depth": [Image(10.03, DEPTH)], "trackedFeatures": [features(10.03)],
    })
    # The session went on to the frame after the glitches.
    assert [round(f["time"], 6) for f in frames] == [10.028]
    sensors = recorded_sensors(str(tmp_path / "recording"))
    acc = [t for t, s in sensors if s["type"] == "accelerometer"]
    gyro = [t for t, s in sensors if s["type"] == "gyroscope"]
    assert acc == pytest.approx([t for i, (t, _, _) in enumerate(samples) if i not in (3, 11)])
    assert gyro == pytest.approx([t for i, (t, _, _) in enumerate(samples) if i not in (7, 15)])
    err = capfd.readouterr().err
    assert "Kelvaro WARN: Ignoring accelerometer report with a non-finite or huge value from the device (count 1)" in err
    assert "Ignoring gyroscope report with a non-finite or huge value from the device (count 1)" in err
    # Counted: the second drop of each is not written again.
    assert "(count 2)" not in err


# Tracked features from the device with a position the estimator refuses:
# each such feature is dropped with a counted warning; the others and the
# frame go on, and so does the session.
FEATURE_GLITCHES = [
    ("NaN x", [(1, math.nan, 120.0)]),
    ("infinite y", [(1, 100.0, -math.inf)]),
    ("huge", [(1, 1e30, 120.0)]),
    ("every kind", [(1, math.nan, math.nan), (3, math.inf, 5.0), (4, 5.0, -1e30)]),
]


@pytest.mark.parametrize("name,bad", FEATURE_GLITCHES, ids=[g[0] for g in FEATURE_GLITCHES])
def test_a_device_glitch_in_a_tracked_feature_is_dropped_and_the_session_goes_on(tmp_path, capfd, name, bad):
    good = [(2, 300.5, 200.25)]
    frames, _ = run(tmp_path, {
        "imu": [imu_message(STILL_IMU)],
        "depth": [Image(10.0, DEPTH), Image(10.033, DEPTH)],
        "trackedFeatures": [TrackedFeatures(10.0, bad + good), features(10.033)],
    })
    assert [round(f["time"], 6) for f in frames] == [9.998, 10.031]
    assert [[(p["id"], p["point"]) for p in f["frames"][0]["features"]] for f in frames] == [
        [(2, [300.5, 200.25])], [(1, [100.0, 120.0]), (2, [300.5, 200.25])]]
    err = capfd.readouterr().err
    assert "Kelvaro WARN: Ignoring tracked feature with a non-finite or huge position from the device (count 1)" in err


def test_tracked_feature_ids_past_two_to_the_31_stay_distinct(tmp_path):
    # The device numbers features with unsigned 32-bit ids that grow through
    # a session: a long one passes 2^31.
    ids = [7, 2 ** 31 - 1, 2 ** 31, 2 ** 31 + 7, 2 ** 32 - 1]
    frames, _ = run(tmp_path, {
        "imu": [imu_message(STILL_IMU)],
        "depth": [Image(10.0, DEPTH), Image(10.033, DEPTH)],
        "trackedFeatures": [TrackedFeatures(t, [(i, 10.0 + k, 20.0) for k, i in enumerate(ids)]) for t in (10.0, 10.033)],
    })
    assert [round(f["time"], 6) for f in frames] == [9.998, 10.031]
    for frame in frames:
        recorded = [p["id"] for p in frame["frames"][0]["features"]]
        assert len(set(recorded)) == len(ids)
        assert recorded == [i - 2 ** 32 if i >= 2 ** 31 else i for i in ids]


def guarded(pixels):
    """A copy of `pixels` in memory that ends where a protected page begins:
    reading one byte past it crashes the process."""
    pixels = np.ascontiguousarray(pixels)
    page = mmap.PAGESIZE
    size = -(-pixels.nbytes // page) * page
    memory = mmap.mmap(-1, size + page)
    address = ctypes.addressof(ctypes.c_char.from_buffer(memory))
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mprotect.argtypes = (ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int)
    assert libc.mprotect(address + size, page, 0) == 0  # PROT_NONE
    view = np.frombuffer(memory, np.uint8, count=pixels.nbytes, offset=size - pixels.nbytes)
    view[:] = pixels.reshape(-1).view(np.uint8)
    return view.view(pixels.dtype).reshape(pixels.shape)


class ClaimedSize(Image):
    """An image message whose width and height are not those of its bytes."""

    def __init__(self, time_s, pixels, width, height, type_name=None):
        super().__init__(time_s, pixels, type_name=type_name)
        self.width, self.height = width, height


TINY = np.zeros((8, 8), np.uint8)
# Keyframe images from the device scripts that do not fit the size the
# estimator is told (the depth size, 640 x 400): left out with a warning; the
# features and depth go on. Their buffers end at a protected page.
SCRIPT_IMAGES = [
    ("both 8 x 8", lambda: (Image(10.0, guarded(TINY)), Image(10.0, guarded(TINY))),
     "primary script image of 8x8 pixels: the estimator takes 640x400"),
    ("secondary 8 x 8", lambda: (Image(10.0, guarded(GRAY)), Image(10.0, guarded(TINY))),
     "secondary script image of 8x8 pixels"),
    ("size claimed, bytes missing", lambda: (ClaimedSize(10.0, guarded(TINY), 640, 400), Image(10.0, guarded(GRAY))),
     "primary script image of 64 bytes: 640x400 pixels need 256000"),
    ("secondary of another type", lambda: (Image(10.0, guarded(GRAY)), ClaimedSize(
        10.0, guarded(np.zeros((400, 640 * 3), np.uint8)), 640, 400, type_name="RGB888p")),
     "secondary script image: its pixel type differs"),
    ("primary of an unsupported type", lambda: (Image(10.0, guarded(GRAY), type_name="YUV420p"),
                                                Image(10.0, guarded(GRAY))),
     "primary script image of unsupported type YUV420p"),
]


@pytest.mark.parametrize("name,messages,warning", SCRIPT_IMAGES, ids=[c[0] for c in SCRIPT_IMAGES])
def test_script_images_must_fit_the_size_the_estimator_is_told(tmp_path, capfd, name, messages, warning):
    primary, secondary = messages()
    frames, _ = run(tmp_path, {
        "imu": [imu_message(STILL_IMU)],
        "depth": [Image(10.0, DEPTH), Image(10.033, DEPTH)],
        "trackedFeatures": [features(10.0), features(10.033)],
        "primaryScript": [primary, Image(10.033, GRAY)],
        "secondaryScript": [secondary, Image(10.033, GRAY)],
        # SLAM copies the images it gets, from the first frame on.
    }, useSlam=True, internalParameters={"skipFirstFrames": "0"})
    # The first frame without images, the next one with both.
    assert [len(f["frames"]) for f in frames] == [1, 3]
    assert all(f["frames"][0]["features"] for f in frames)
    assert f"Kelvaro WARN: Ignoring {warning}" in capfd.readouterr().err


# Keyframe images from the device scripts come only with some frames and on
# their own path, so they may be read before the previous frame's group is
# complete, or be stale: each joins the group of its own moment, and no
# group is lost for it. (frame times, script image times) -> (frame time,
# inputs) recorded; depth and features at every frame time.
SCRIPT_ARRIVALS = [
    ("with their own frame", [10.0, 10.033], [10.033], [(9.998, 1), (10.031, 3)]),
    ("ahead of the previous frame", [10.0, 10.033, 10.066], [10.033, 10.066], [(9.998, 1), (10.031, 3), (10.064, 3)]),
    ("stale", [10.0, 10.033], [9.9, 10.033], [(9.998, 1), (10.031, 3)]),
    ("for a frame that never came", [10.0, 10.066], [10.033, 10.066], [(9.998, 1), (10.064, 3)]),
]


@pytest.mark.parametrize("name,frame_times,script_times,expected", SCRIPT_ARRIVALS, ids=[a[0] for a in SCRIPT_ARRIVALS])
def test_keyframe_images_join_the_frame_of_their_moment(tmp_path, name, frame_times, script_times, expected):
    frames, _ = run(tmp_path, {
        "imu": [imu_message(STILL_IMU)],
        "depth": [Image(t, DEPTH) for t in frame_times],
        "trackedFeatures": [features(t) for t in frame_times],
        "primaryScript": [Image(t, GRAY) for t in script_times],
        "secondaryScript": [Image(t, GRAY) for t in script_times],
    }, useSlam=True, internalParameters={"skipFirstFrames": "0"})
    assert [(round(f["time"], 6), len(f["frames"])) for f in frames] == expected


class ColourImage(Image):
    """A colour camera image of DepthAI type `type_name`: (height, width, 3)
    pixels in the type's channel order, its planes one after another for
    the planar types."""

    def __init__(self, time_s, rgb, type_name):
        pixels = rgb[:, :, ::-1] if type_name.startswith("BGR") else rgb
        if type_name.endswith("p"):
            pixels = pixels.transpose(2, 0, 1).reshape(-1, rgb.shape[1])
        super().__init__(time_s, np.ascontiguousarray(pixels), type_name=type_name)
        self.height, self.width = rgb.shape[:2]


def first_recorded_frame(folder, width, height):
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", os.path.join(folder, "data.mkv"), "-frames:v", "1",
                          "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], check=True, capture_output=True).stdout
    return np.frombuffer(raw, np.uint8).reshape(height, width, 3)


# The colour camera's preview is interleaved by default; planar images have
# their planes interleaved on the way in. Either way the estimator gets (and
# records) the colours the camera saw.
COLOUR_TYPES = ["RGB888i", "BGR888i", "RGB888p", "BGR888p"]


@pytest.mark.parametrize("type_name", COLOUR_TYPES)
def test_colour_camera_images_reach_the_estimator_in_their_colours(tmp_path, type_name):
    rgb = np.zeros((360, 640, 3), np.uint8)
    rgb[:, :320] = (200, 60, 20)
    rgb[:, 320:] = (30, 90, 220)
    folder = str(tmp_path / "recording")
    plugin = Pipeline(dai.Pipeline(), useSlam=False, useColor=True, useStereo=False, useFeatureTracker=False,
                      recordingFolder=folder)
    device = Device()
    device.queue("imu").push(imu_message(STILL_IMU))
    device.queue("primary").push(ColourImage(10.0, rgb, type_name))
    session = plugin.startSession(device)
    drain(session, device)
    frames, _ = recording(folder)
    assert [(f["frames"][0]["colorFormat"], f["frames"][0]["width"]) for f in frames] == [("rgb", 640)]
    image = first_recorded_frame(folder, 640, 360).astype(float)
    # Away from the edge between the halves, which the video blurs.
    np.testing.assert_allclose(image[:, :300].mean(axis=(0, 1)), (200, 60, 20), atol=12)
    np.testing.assert_allclose(image[:, 340:].mean(axis=(0, 1)), (30, 90, 220), atol=12)


# --- device queues --------------------------------------------------------------------

def test_full_device_queues_drop_the_oldest_and_the_session_goes_on(tmp_path):
    folder = str(tmp_path / "recording")
    plugin = Pipeline(dai.Pipeline(), recordingFolder=folder, useSlam=False, imuQueueSize=5, depthQueueSize=3)
    device = Device()
    session = plugin.startSession(device)
    # Pushed at once, faster than any host drains them: 8 IMU messages into a
    # queue of 5 (the worker may already have taken some).
    for i in range(8):
        device.queue("imu").push(imu_message(STILL_IMU[2 * i:2 * i + 2]))
    imu = device.queue("imu")
    assert imu.max_size == 5 and imu.dropped + imu.taken + len(imu.messages) == 8
    assert len(imu.messages) <= 5
    device.queue("depth").push(Image(10.03, DEPTH))
    device.queue("trackedFeatures").push(features(10.03))
    drain(session, device)
    frames, _ = recording(folder)
    assert [round(f["time"], 6) for f in frames] == [10.028]
    # What was not dropped reached the estimator, in order.
    times = [t for t, s in recorded_sensors(folder) if s["type"] == "gyroscope"]
    assert times == sorted(times) and len(times) == 2 * (8 - imu.dropped)


# A host that does not read the device queues in time loses the messages the
# device drops from them: the session reads the gaps in the sequence numbers
# of each camera's frames and each IMU sensor's reports, and names the stream
# and how many were lost. The worker is held in a hook while the device sends
# 10 IMU messages of 4 packets and 10 stereo pairs. (imuQueueSize,
# monoQueueSize) -> IMU messages and stereo pairs dropped.
SLOW_HOST = [
    ("queues hold everything", 50, 20, 0, 0),
    ("queues overflow", 3, 4, 7, 6),
]


@pytest.mark.parametrize("name,imu_size,mono_size,imu_lost,frames_lost", SLOW_HOST, ids=[c[0] for c in SLOW_HOST])
def test_messages_the_device_dropped_are_named(tmp_path, capfd, name, imu_size, mono_size, imu_lost, frames_lost):
    folder = str(tmp_path / "recording")
    plugin = Pipeline(dai.Pipeline(), useSlam=False, useFeatureTracker=False, recordingFolder=folder,
                      imuQueueSize=imu_size, monoQueueSize=mono_size)
    entered, release = threading.Event(), threading.Event()

    def hold(message):
        entered.set()
        release.wait(10)

    plugin.hooks.monoPrimary = hold
    device = Device()
    session = plugin.startSession(device)
    imu = [(9.99 + 0.0025 * i, (0.0, 0.0, 9.81), (0.0, 0.0, 0.0)) for i in range(44)]

    def pair(k):
        return stereo_pair(10.0 + k / 30, sequence=k)

    device.queue("imu").push(imu_message(imu[:4]))
    end = time.monotonic() + 10
    while not device.queue("imu").empty() and time.monotonic() < end:
        time.sleep(0.005)
    for suffix, messages in pair(0).items():
        device.queue(suffix).push(messages[0])
    assert entered.wait(10)
    for k in range(1, 11):
        device.queue("imu").push(imu_message(imu[4 * k:4 * k + 4]))
        for suffix, messages in pair(k).items():
            device.queue(suffix).push(messages[0])
    assert (device.queue("imu").dropped, device.queue("primary").dropped) == (imu_lost, frames_lost)
    release.set()
    drain(session, device)
    err = capfd.readouterr().err
    for what, lost in (("primary messages", frames_lost), ("secondary messages", frames_lost)):
        if lost:
            assert (f"Kelvaro WARN: Lost {lost} {what} from the device (sequence numbers 1 to {lost}), "
                    f"dropped before the session read them ({lost} lost in all)") in err
    for sensor in ("accelerometer", "gyroscope"):
        if imu_lost:
            assert f"Kelvaro WARN: Lost {4 * imu_lost} {sensor} reports from the device (sequence numbers " in err
            assert f"dropped before the session read them ({4 * imu_lost} lost in all)" in err
    if not (imu_lost or frames_lost):
        assert "Lost" not in err
    frames, _ = recording(folder)
    assert len(frames) == 11 - frames_lost


# --- device calibration ------------------------------------------------------

def calibration_of(tmp_path, capfd, device, pipeline_setup=None, **config):
    config.setdefault("useSlam", False)
    folder = str(tmp_path / "recording")
    plugin = Pipeline(dai.Pipeline(), recordingFolder=folder, **config)
    if pipeline_setup:
        pipeline_setup(plugin)
    plugin.startSession(device).close()
    with open(os.path.join(folder, "calibration.json")) as f:
        return json.load(f), capfd.readouterr().err


def set_user_matrix(plugin):
    plugin.imuToCameraLeft = [[1, 0, 0, 0.1], [0, 1, 0, 0.2], [0, 0, 1, 0.3], [0, 0, 0, 1]]


CALIBRATIONS = [
    # name, device calibration, pipeline setup, expected imuToCamera of camera 0, stderr part (or None)
    ("unknown board warns, fallback", Calibration(board_name="XYZ"), None, BW,
     "Kelvaro WARN: unrecoginzed OAK board name 'XYZ'"),
    ("no board name", Calibration(board_name=None), None, BW, "unrecoginzed OAK board name ''"),
    ("DM9095 though it starts with DM", Calibration(board_name="DM9095"), None,
     [[1, 0, 0, 0], [0, -1, 0, 0], [0, 0, -1, 0], [0, 0, 0, 1]], None),
    ("OAK-D-S2 uses the DM row", Calibration(board_name="OAK-D-S2-POE"), None,
     [[0, 1, 0, 0.052], [1, 0, 0, 0.013662], [0, 0, -1, 0.0025], [0, 0, 0, 1]], None),
    ("contains OAK_D_SR", Calibration(board_name="X_OAK_D_SR_Y"), None,
     [[-1, 0, 0, 0], [0, -1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]], None),
    ("user matrix wins without warning", Calibration(board_name="XYZ"), set_user_matrix,
     [[1, 0, 0, 0.1], [0, 1, 0, 0.2], [0, 0, 1, 0.3], [0, 0, 0, 1]], None),
]


@pytest.mark.parametrize("name,calibration,setup,imu_to_camera,message", CALIBRATIONS,
                         ids=[c[0] for c in CALIBRATIONS])
def test_board_transform(tmp_path, capfd, name, calibration, setup, imu_to_camera, message):
    written, err = calibration_of(tmp_path, capfd, Device(calibration=calibration), setup)
    first, second = written["cameras"]
    np.testing.assert_allclose(first["imuToCamera"], imu_to_camera, atol=1e-6)
    # The right camera sits 7.5 cm along the left camera's -x.
    assert second["imuToCamera"][0][3] == pytest.approx(imu_to_camera[0][3] - 0.075, abs=1e-6)
    assert first["model"] == "pinhole" and first["imageWidth"] == 640 and first["imageHeight"] == 400
    if message:
        assert message in err
    else:
        assert "unrecoginzed" not in err


def test_colour_coefficients_padded_and_missing_colour_camera(tmp_path, capfd):
    written, err = calibration_of(tmp_path, capfd, Device(calibration=Calibration(color_coefficients=8)))
    assert "Kelvaro WARN: Expected 14 distortion coefficients, but got 8. Appending 0s..." in err
    (auxiliary,) = written["auxiliary"]
    assert len(auxiliary["distortionCoefficients"]) == 14
    assert (auxiliary["imageWidth"], auxiliary["imageHeight"]) == (1920, 1080)

    written, err = calibration_of(tmp_path, capfd, Device(calibration=Calibration(color_coefficients=20)))
    assert "but got 20. Tracking quality is impaired!" in err
    assert len(written["auxiliary"][0]["distortionCoefficients"]) == 14

    device = Device(cameras=(dai.CameraBoardSocket.CAM_B, dai.CameraBoardSocket.CAM_C))
    written, err = calibration_of(tmp_path, capfd, device)
    assert "Kelvaro WARN: Setting color->primary calibration to identity matrix!" in err
    assert written["auxiliary"][0]["rgbToPrimary"] == [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]


def test_colour_tracking_and_gnss_offset(tmp_path, capfd):
    written, _ = calibration_of(tmp_path, capfd, Device(), useColor=True, useFeatureTracker=False,
                                useStereo=False, imuToGnss=kelvaro.Vector3d(0.5, -0.25, 1.0))
    assert "auxiliary" not in written
    colour, mono = written["cameras"]
    assert (colour["imageWidth"], colour["imageHeight"]) == (640, 360)
    assert colour["model"] == "brown-conrady" and mono["model"] == "brown-conrady"
    assert written["imuToGnss"] == [0.5, -0.25, 1.0]


def hostile_calibration(**fields):
    calibration = Calibration()
    for name, value in fields.items():
        setattr(calibration, name, value)
    return calibration


class NanIntrinsics(Calibration):
    def getCameraIntrinsics(self, socket, width, height):
        return [[float("nan"), 0, 1], [0, 1, 1], [0, 0, 1]]


class BadShape(Calibration):
    def getStereoLeftRectificationRotation(self):
        return [[1, 0], [0, 1]]


class Focal(Calibration):
    """The intrinsic matrix of one camera with focal length `f`."""

    def __init__(self, socket, f):
        super().__init__()
        self.socket, self.f = socket, f

    def getCameraIntrinsics(self, socket, width, height):
        k = super().getCameraIntrinsics(socket, width, height)
        if int(socket) == int(self.socket):
            k[0][0] = k[1][1] = self.f
        return k


class PrincipalPoint(Calibration):
    def __init__(self, cx, cy):
        super().__init__()
        self.cx, self.cy = cx, cy

    def getCameraIntrinsics(self, socket, width, height):
        k = super().getCameraIntrinsics(socket, width, height)
        if int(socket) == int(dai.CameraBoardSocket.CAM_C):
            k[0][2], k[1][2] = self.cx, self.cy
        return k


class TextIntrinsics(Calibration):
    def getCameraIntrinsics(self, socket, width, height):
        return [["448", 0, 320], [0, 448, 200], [0, 0, 1]]


def extrinsics(source, target, m):
    calibration = Calibration()
    calibration.extrinsics[int(source), int(target)] = m
    return calibration


class NanDistortion(Calibration):
    def getDistortionCoefficients(self, socket):
        coefficients = super().getDistortionCoefficients(socket)
        coefficients[2] = float("nan")
        return coefficients


class ZeroRectification(Calibration):
    def getStereoRightRectificationRotation(self):
        return [[0, 0, 0], [0, 0, 0], [0, 0, 0]]


SCALED = [[3, 0, 0, 0], [0, 3, 0, 0], [0, 0, 3, 0], [0, 0, 0, 1]]
MIRRORED = [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, -1, 0], [0, 0, 0, 1]]
CAM_A, CAM_B, CAM_C = dai.CameraBoardSocket.CAM_A, dai.CameraBoardSocket.CAM_B, dai.CameraBoardSocket.CAM_C


def nan_user_matrix(plugin):
    plugin.imuToCameraLeft = [[1, 0, 0, float("nan")], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]


def user_matrix(m):
    def setup(plugin):
        plugin.imuToCameraLeft = m
    return setup


def nan_corner(plugin):
    plugin.imuToCameraLeft = [[0, 0, 0, 0], [0, 0, 0, 0], [0, 0, 0, 0], [0, 0, 0, float("nan")]]


# Refused before anything starts, naming what is wrong; no "nan" in any JSON.
HOSTILE_CALIBRATIONS = [
    ("non-finite user matrix", Calibration(), nan_user_matrix, "Kelvaro imuToCameraLeft holds a non-finite number"),
    ("NaN in the corner counts as set", Calibration(), nan_corner, "imuToCameraLeft holds a non-finite number"),
    ("user matrix without rotation", Calibration(), user_matrix([[0] * 4, [0] * 4, [0] * 4, [0, 0, 0, 1]]),
     r"^Kelvaro imuToCameraLeft holds no rotation matrix in its first three rows and columns \(determinant 0\)"),
    ("user matrix mirrored", Calibration(), user_matrix(MIRRORED), r"imuToCameraLeft holds no rotation matrix .*determinant -1"),
    ("NaN intrinsics", NanIntrinsics(), None,
     r"getCameraIntrinsics\(CAM_A, 1920x1080\) holds a non-finite number \(row 0, column 0: nan\)"),
    ("rotation of the wrong shape", BadShape(), None, "did not give a 3 x 3 matrix"),
    # A device never calibrated, or with a damaged calibration, gives finite
    # numbers that are no calibration: the call and the camera are named.
    ("colour focal length 0", Focal(CAM_A, 0.0), None,
     r"getCameraIntrinsics\(CAM_A, 1920x1080\) gives the focal length 0; it must be between"),
    ("negative focal length", Focal(CAM_C, -448.0), None, r"getCameraIntrinsics\(CAM_C, 640x400\) gives the focal length -448"),
    ("focal length 1e-30", Focal(CAM_C, 1e-30), None, r"getCameraIntrinsics\(CAM_C, 640x400\) gives the focal length 1e-30"),
    ("a text for a number", TextIntrinsics(), None,
     r"getCameraIntrinsics\(CAM_A, 1920x1080\) holds a value that is not a number"),
    ("principal point left of the image", PrincipalPoint(-300.0, 200.0), None,
     r"getCameraIntrinsics\(CAM_C, 640x400\) puts the principal point at \(-300, 200\), outside the 640x400 image"),
    ("principal point below the image", PrincipalPoint(320.0, 4000.0), None, r"principal point at \(320, 4000\), outside"),
    ("colour extrinsics all zero", extrinsics(CAM_A, CAM_B, [[0] * 4] * 4), None,
     r"getCameraExtrinsics\(CAM_A, CAM_B\) holds no rotation matrix \(determinant 0\)"),
    ("colour extrinsics scaled", extrinsics(CAM_A, CAM_B, SCALED), None,
     r"getCameraExtrinsics\(CAM_A, CAM_B\) holds no rotation matrix \(determinant 27\)"),
    ("stereo extrinsics mirrored", extrinsics(CAM_B, CAM_C, MIRRORED), None,
     r"getCameraExtrinsics\(CAM_B, CAM_C\) holds no rotation matrix \(determinant -1\)"),
    ("rectification all zero", ZeroRectification(), None, "getStereoRightRectificationRotation holds no rotation matrix"),
    ("stereo cameras in one place", Calibration(baseline_cm=0.0), None,
     r"getCameraExtrinsics\(CAM_B, CAM_C\) puts the stereo cameras 0 mm apart; a stereo session needs at least 1 mm"),
    # Values in other units, or damaged: every depth and every lever arm
    # computed with them would be wrong.
    ("stereo cameras 10 m apart", Calibration(baseline_cm=-1000.0), None,
     r"getCameraExtrinsics\(CAM_B, CAM_C\) puts the cameras 10000 mm apart; the cameras of one device are at most "
     r"1000 mm apart"),
    ("colour camera 10 m away", extrinsics(CAM_A, CAM_B, [[1, 0, 0, 1000], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]),
     None, r"getCameraExtrinsics\(CAM_A, CAM_B\) puts the cameras 10000 mm apart"),
    ("user matrix in centimetres", Calibration(),
     user_matrix([[1, 0, 0, 5.2], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]),
     r"^Kelvaro imuToCameraLeft puts the IMU 5.2 m from the left camera"),
    ("NaN distortion coefficient", NanDistortion(), None,
     r"getDistortionCoefficients\(CAM_A\) holds a non-finite number \(coefficient 2: nan\)"),
]


@pytest.mark.parametrize("name,calibration,setup,message", HOSTILE_CALIBRATIONS,
                         ids=[c[0] for c in HOSTILE_CALIBRATIONS])
def test_hostile_calibration_is_refused(tmp_path, name, calibration, setup, message):
    plugin = Pipeline(dai.Pipeline(), useSlam=False, recordingFolder=str(tmp_path / "r"))
    if setup:
        setup(plugin)
    with pytest.raises(RuntimeError, match=message):
        plugin.startSession(Device(calibration=calibration))
    assert not (tmp_path / "r" / "calibration.json").exists()


# Colour stereo cameras at a resolution whose height the session has no
# colour preview for: the session does not start, and the setting is named.
UNSUITABLE_STEREO_SIZES = [
    ("720p in stereo mode", {"inputResolution": "720p"}, "inputResolution 720p with useColorStereoCameras gives 1280x720"),
    ("1080p in mono mode", {"inputResolution": "1080p", "useStereo": False, "useFeatureTracker": False},
     "inputResolution 1080p with useColorStereoCameras gives 1920x1080"),
    ("4K in mono mode", {"inputResolution": "4K", "useStereo": False, "useFeatureTracker": False},
     "inputResolution 4K with useColorStereoCameras gives 3840x2160"),
]


@pytest.mark.parametrize("name,config,warning", UNSUITABLE_STEREO_SIZES, ids=[c[0] for c in UNSUITABLE_STEREO_SIZES])
def test_an_unsuitable_colour_stereo_resolution_is_named(capfd, name, config, warning):
    plugin = Pipeline(dai.Pipeline(), useSlam=False, useColorStereoCameras=True, **config)
    with pytest.raises(RuntimeError, match="cannot find suitable color resolution"):
        plugin.startSession(Device())
    assert f"Kelvaro WARN: {warning} stereo images" in capfd.readouterr().err


# --- USB speed ----------------------------------------------------------------

def test_usb_speed_check(capfd):
    low = "Your USB connection speed 'HIGH' is lower than required."
    with pytest.raises(RuntimeError) as failure:
        Pipeline(dai.Pipeline(), useSlam=False).startSession(Device(usb_speed=dai.UsbSpeed.HIGH))
    text = str(failure.value)
    assert text.startswith("Kelvaro LOW USB SPEED!") and low in text
    assert text.rstrip().endswith("#" * 76)  # whole, though longer than 255 characters
    capfd.readouterr()

    cases = [
        ({"ensureSufficientUsbSpeed": False}, dai.UsbSpeed.HIGH, "LOW USB SPEED!", 2),
        ({"ensureSufficientUsbSpeed": False, "silenceUsbWarnings": True}, dai.UsbSpeed.HIGH, "USB SPEED!", 0),
        ({}, dai.UsbSpeed.UNKNOWN, "Kelvaro WARN: UNKNOWN USB SPEED!", 2),
        ({"silenceUsbWarnings": True}, dai.UsbSpeed.UNKNOWN, "USB SPEED!", 0),
        ({}, dai.UsbSpeed.SUPER, "USB SPEED!", 0),
        ({}, dai.UsbSpeed.SUPER_PLUS, "USB SPEED!", 0),
    ]
    for config, speed, line, count in cases:
        Pipeline(dai.Pipeline(), useSlam=False, **config).startSession(Device(usb_speed=speed)).close()
        assert capfd.readouterr().err.count(line) == count, (config, speed)


class SlowingDevice(Device):
    """Fast at the first check, slow at the second (after the Vio is built)."""

    def getUsbSpeed(self):
        self.usb_speed_calls += 1
        return dai.UsbSpeed.SUPER if self.usb_speed_calls == 1 else dai.UsbSpeed.HIGH


def test_failing_second_usb_check_releases_the_built_estimator():
    device = SlowingDevice()
    with pytest.raises(RuntimeError, match="LOW USB SPEED"):
        Pipeline(dai.Pipeline(), useSlam=False).startSession(device)
    assert device.usb_speed_calls == 2
    # Nothing of the failed session is left running: a new one starts and closes.
    Pipeline(dai.Pipeline(), useSlam=False).startSession(Device()).close()


# --- hostile device messages ----------------------------------------------------

def stereo_session(device, **config):
    plugin = Pipeline(dai.Pipeline(), useSlam=False, useFeatureTracker=False, **config)
    return plugin, plugin.startSession(device)


def stereo_pair(t, left=GRAY, right=GRAY, **kwargs):
    return {"primary": [Image(t, left, **kwargs)], "secondary": [Image(t, right, **kwargs)]}


def raising_hook(message):
    raise ValueError("hook failed")


HOSTILE_MESSAGES = [
    ("unsupported image type", stereo_pair(10.0, type_name="YUV420p"), None,
     ["Kelvaro WARN: Unsupported image format YUV420p", "Kelvaro ERROR: Cannot convert image to Kelvaro format"],
     "Kelvaro Cannot convert image to Kelvaro format"),
    ("wrong image size", stereo_pair(10.0, left=np.zeros((200, 640), np.uint8)), None,
     ["Kelvaro ERROR: unexpected dimensions in primary stereo image"],
     "unexpected dimensions in primary stereo image: 640x200 pixels where the session expects 640x400"),
    # The cameras at 800p on a session built for 400p.
    ("cameras at another resolution", stereo_pair(10.0, left=np.zeros((800, 1280), np.uint8),
                                                  right=np.zeros((800, 1280), np.uint8)), None,
     ["Kelvaro ERROR: unexpected dimensions in primary stereo image"],
     "primary stereo image: 1280x800 pixels where the session expects 640x400"),
    ("fewer bytes than the size claims", stereo_pair(10.0, type_name="RGB888p"), None,
     ["Kelvaro ERROR: too few pixel bytes in primary stereo image"], "too few pixel bytes in primary stereo image"),
    ("raising hook", stereo_pair(10.0), raising_hook, ["ValueError: hook failed"], "hook failed"),
]


@pytest.mark.parametrize("name,script,hook,lines,error", HOSTILE_MESSAGES, ids=[h[0] for h in HOSTILE_MESSAGES])
def test_hostile_message_stops_the_worker_and_is_raised(capfd, name, script, hook, lines, error):
    device = Device()
    for suffix, messages in script.items():
        for message in messages:
            device.queue(suffix).push(message)
    plugin = Pipeline(dai.Pipeline(), useSlam=False, useFeatureTracker=False)
    plugin.hooks.monoPrimary = hook
    session = plugin.startSession(device)
    end = time.monotonic() + 10
    while time.monotonic() < end:
        try:
            session.hasOutput()
        except RuntimeError as failure:
            assert error in str(failure)
            break
        time.sleep(0.005)
    else:
        pytest.fail("the failure never reached the caller")
    # Every later operation says the same, and a waiting call does not hang.
    with pytest.raises(RuntimeError, match=error):
        session.waitForOutput()
    session.close()
    err = capfd.readouterr().err
    for line in lines:
        assert line in err
    assert math.isfinite(1.0)  # the interpreter lives on


# --- lifecycle ----------------------------------------------------------------------

def test_lifecycle_rules():
    plugin = Pipeline(dai.Pipeline(), useSlam=False)
    with plugin.startSession(Device()) as session:
        assert isinstance(session, kelvaro.depthai.Session)
        assert session.hasOutput() is False and session.getOutput() is None
        with pytest.raises(RuntimeError, match=r"^Kelvaro Session::work\(\) is DEPRECATED$"):
            session.work()
        session.close()
    session.close()  # a third time: still harmless
    pose = kelvaro.Pose(1.0, kelvaro.Vector3d(0, 0, 0), kelvaro.Quaternion(0, 0, 0, 1))
    covariance = [[1, 0, 0], [0, 1, 0], [0, 0, 1]]
    after_close = [
        session.hasOutput, session.getOutput, session.waitForOutput, lambda: session.addTrigger(1.0, 2),
        lambda: session.addAbsolutePose(pose, covariance, 0.1),
        lambda: session.addGnss(1.0, kelvaro.WgsCoordinates(), covariance),
    ]
    for call in after_close:
        with pytest.raises(RuntimeError, match="^Kelvaro the session is closed$"):
            call()
    with pytest.raises(TypeError):
        kelvaro.depthai.Session()


def test_polling_a_session_whose_outputs_are_not_polled_says_so(capfd):
    # A device session has no output callback: without pollVioOutputs its
    # outputs go nowhere, and polling would find nothing without a word.
    plugin = Pipeline(dai.Pipeline(), useSlam=False, internalParameters={"pollVioOutputs": "false"})
    with plugin.startSession(Device()) as session:
        for _ in range(3):
            assert session.hasOutput() is False and session.getOutput() is None
        with pytest.raises(RuntimeError, match="pollVioOutputs: true"):
            session.waitForOutput()
    err = capfd.readouterr().err
    assert err.count("Kelvaro WARN: hasOutput() and getOutput() never find an output without `pollVioOutputs: "
                     "true`") == 1, err


@pytest.mark.parametrize("setting", ["recordingOnly", "disableCameras", "useEncodedVideo"])
def test_a_session_that_neither_tracks_nor_records_warns(tmp_path, capfd, setting):
    Pipeline(dai.Pipeline(), useSlam=False, **{setting: True}).startSession(Device()).close()
    warning = f"Kelvaro WARN: {setting} without recordingFolder: the session neither tracks nor records anything"
    assert warning in capfd.readouterr().err
    Pipeline(dai.Pipeline(), useSlam=False, recordingFolder=str(tmp_path / "r"), **{setting: True}).startSession(
        Device()).close()
    assert "without recordingFolder" not in capfd.readouterr().err


def test_with_block_closes_and_lets_exceptions_through():
    plugin = Pipeline(dai.Pipeline(), useSlam=False)
    with pytest.raises(KeyError):
        with plugin.startSession(Device()) as session:
            raise KeyError("inside")
    with pytest.raises(RuntimeError, match="closed"):
        session.hasOutput()


def test_close_wakes_a_waiting_call_on_another_thread():
    session = Pipeline(dai.Pipeline(), useSlam=False).startSession(Device())
    result = {}
    started = threading.Event()

    def wait():
        started.set()
        try:
            result["output"] = session.waitForOutput()
        except RuntimeError as failure:
            result["error"] = str(failure)

    waiter = threading.Thread(target=wait)
    waiter.start()
    started.wait()
    time.sleep(0.05)  # most likely inside the wait by now; either way it must end
    session.close()
    waiter.join(10)
    assert not waiter.is_alive()
    assert result == {"error": "Kelvaro terminated during waitForOutput (not safe)"}


# A wait on the interpreter's main thread, for a device that sends nothing,
# ends with what ends it there: Ctrl-C (handled only on the main thread, so
# the wait must give it a chance), a close on another thread, an unplugged
# device. Run by a new interpreter, whose main thread is free to wait.
MAIN_THREAD_WAITS = [
    ("Ctrl-C", "os.kill(os.getpid(), signal.SIGINT)", "KeyboardInterrupt"),
    ("close on another thread", "session.close()", "terminated during waitForOutput (not safe)"),
    ("device unplugged", "device.disconnect()", "X_LINK_ERROR"),
]


@pytest.mark.parametrize("name,action,ending", MAIN_THREAD_WAITS, ids=[w[0] for w in MAIN_THREAD_WAITS])
def test_a_wait_on_the_main_thread_ends(name, action, ending):
    code = (
        "import os, signal, sys, threading\n"
        f"sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})\n"
        "import depthai as dai\n"
        "import kelvaro\n"
        "from depthai_device_double import Device\n"
        "device = Device()\n"
        "session = kelvaro.depthai.Pipeline(dai.Pipeline(), useSlam=False).startSession(device)\n"
        "try:\n"
        f"    threading.Timer(0.5, lambda: {action}).start()\n"
        "    session.waitForOutput()\n"
        "    print('returned')\n"
        "except BaseException as ending:\n"
        "    print(type(ending).__name__, ending)\n"
        "session.close()\n"
        "print('closed')\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                            env=dict(os.environ))
    assert result.returncode == 0, result.stderr
    assert ending in result.stdout and "returned" not in result.stdout, result.stdout
    assert result.stdout.strip().splitlines()[-1] == "closed"


FEED_IMU = ("def feed():\n"
            "    t = 10.0\n"
            "    while True:\n"
            "        device.queue('imu').push(imu_message([(t, (0.0, 0.0, 9.81), (0.0, 0.0, 0.0))]))\n"
            "        t += 0.0025\n"
            "        time.sleep(0.002)\n"
            "threading.Thread(target=feed, daemon=True).start()\n")

# A program that ends with its session still open, as scripts do: once the
# interpreter finalises, a worker waiting for the interpreter lock is ended by
# it, so the session has to be closed before then or the program never ends.
# (set up before the start, left running at the end)
OPEN_AT_EXIT = [
    ("session left open", "", ""),
    ("a daemon thread waiting for its outputs", "",
     "threading.Thread(target=session.waitForOutput, daemon=True).start()\n"),
    ("the device sending", "", FEED_IMU),
    ("in a hook as it ends", "plugin.hooks.imu = lambda message: time.sleep(0.01)\n", FEED_IMU),
]


@pytest.mark.parametrize("name,setup,running", OPEN_AT_EXIT, ids=[o[0] for o in OPEN_AT_EXIT])
def test_a_program_ending_with_its_session_open_ends(name, setup, running):
    code = (
        "import sys, threading, time\n"
        f"sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})\n"
        "import depthai as dai\n"
        "import kelvaro\n"
        "from depthai_device_double import Device, imu_message\n"
        "device = Device()\n"
        "plugin = kelvaro.depthai.Pipeline(dai.Pipeline(), useSlam=False)\n"
        f"{setup}"
        "session = plugin.startSession(device)\n"
        f"{running}"
        "time.sleep(0.2)\n"
        "print('leaving')\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                            env=dict(os.environ))
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip().splitlines()[-1] == "leaving"


def test_concurrent_closes_all_return(capfd):
    for _ in range(5):
        session = Pipeline(dai.Pipeline(), useSlam=False).startSession(Device())
        start = threading.Barrier(5)
        done, errors = [], []

        def close():
            start.wait()
            try:
                session.close()
                done.append(True)
            except Exception as error:  # noqa: BLE001
                errors.append(error)

        def wait():
            start.wait()
            try:
                session.waitForOutput()
            except RuntimeError as failure:
                errors.append(str(failure))

        threads = [threading.Thread(target=close, daemon=True) for _ in range(4)]
        threads.append(threading.Thread(target=wait, daemon=True))
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(20)
        assert not any(thread.is_alive() for thread in threads)
        assert len(done) == 4
        # The waiting call was either woken by the close or came after it.
        assert errors in (["Kelvaro terminated during waitForOutput (not safe)"], ["Kelvaro the session is closed"])
        with pytest.raises(RuntimeError, match="closed"):
            session.hasOutput()


def session_threads():
    """This process's threads (id, name) named as a session's: its worker and
    the estimator's threads. Threads that a library's pool started from one
    of them carry its name too and outlive the session, so tests compare
    against the threads there were before."""
    threads = set()
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue  # ended meanwhile
        if name in ("oakWorker", "vio", "mapperOutput", "kelvaro-slam"):
            threads.add((task, name))
    return threads


# A hook runs on the session's worker thread: closing the session there, or
# dropping its last reference, stops it once the hook returns, and the
# worker and the estimator's threads end without anyone else closing it.
HOOK_ENDINGS = [
    ("imu hook closes", "imu", "close"),
    ("imu hook drops the session", "imu", "drop"),
    ("image hook closes", "monoPrimary", "close"),
    ("image hook drops the session", "monoPrimary", "drop"),
]


@pytest.mark.parametrize("name,hook,action", HOOK_ENDINGS, ids=[h[0] for h in HOOK_ENDINGS])
def test_a_hook_may_close_or_drop_its_own_session(name, hook, action):
    before = session_threads()
    plugin = Pipeline(dai.Pipeline(), useSlam=True, useFeatureTracker=False)
    holder, returned = [], threading.Event()

    def end_session(message):
        if action == "close":
            holder[0].close()
        else:
            holder.clear()
        returned.set()

    setattr(plugin.hooks, hook, end_session)
    device = Device()
    holder.append(plugin.startSession(device))
    device.queue("imu").push(imu_message(STILL_IMU[:2]))
    device.queue("primary").push(Image(10.0, GRAY))
    device.queue("secondary").push(Image(10.0, GRAY))
    assert returned.wait(10)
    end = time.monotonic() + 10
    while session_threads() - before and time.monotonic() < end:
        time.sleep(0.005)
    assert session_threads() - before == set()
    if action == "close":
        with pytest.raises(RuntimeError, match="^Kelvaro the session is closed$"):
            holder[0].hasOutput()
        holder[0].close()
    else:
        assert holder == []


def test_a_close_waiting_long_for_a_hook_names_it(capfd):
    # The close cannot end before the hook (the session and its estimator
    # must outlive it); a hook that does not return is named meanwhile.
    plugin = Pipeline(dai.Pipeline(), useSlam=False)
    entered, release = threading.Event(), threading.Event()

    def stuck(message):
        entered.set()
        release.wait(60)

    plugin.hooks.imu = stuck
    device = Device()
    session = plugin.startSession(device)
    device.queue("imu").push(imu_message(STILL_IMU[:2]))
    assert entered.wait(10)
    closer = threading.Thread(target=session.close, daemon=True)
    closer.start()
    err = ""
    end = time.monotonic() + 30
    while "hooks.imu" not in err and time.monotonic() < end:
        time.sleep(0.05)
        err += capfd.readouterr().err
    release.set()
    closer.join(30)
    assert not closer.is_alive()
    assert "Kelvaro WARN: close() has waited 5 s for the hooks.imu callback to return" in err, err
    with pytest.raises(RuntimeError, match="closed"):
        session.hasOutput()


def test_a_new_session_started_in_the_hook_that_closed_the_old_one_is_refused_naming_why():
    # The old session stops only once its hook returns: until then the device is its.
    plugin = Pipeline(dai.Pipeline(), useSlam=False)
    holder, errors, done = [], [], threading.Event()

    def restart(message):
        if len(holder) == 1:
            holder[0].close()
            try:
                holder.append(plugin.startSession(device))
            except RuntimeError as error:
                errors.append(str(error))
            done.set()

    plugin.hooks.imu = restart
    device = Device()
    holder.append(plugin.startSession(device))
    device.queue("imu").push(imu_message(STILL_IMU[:2]))
    assert done.wait(10)
    assert len(holder) == 1 and len(errors) == 1
    assert "previous session is closing and has not stopped yet" in errors[0], errors[0]
    # Once the hook has returned, the device takes a new session.
    end = time.monotonic() + 10
    while time.monotonic() < end:
        try:
            Pipeline(dai.Pipeline(), useSlam=False).startSession(device).close()
            break
        except RuntimeError:
            time.sleep(0.01)
    else:
        pytest.fail("the device never took a new session")
    holder[0].close()


def test_a_hook_waiting_for_its_own_sessions_output_is_refused():
    # The hook runs on the worker, which makes the outputs: the wait would
    # stall the session silently.
    plugin = Pipeline(dai.Pipeline(), useSlam=False)
    holder = []
    plugin.hooks.imu = lambda message: holder[0].waitForOutput()
    device = Device()
    holder.append(plugin.startSession(device))
    device.queue("imu").push(imu_message([]))
    end = time.monotonic() + 10
    while time.monotonic() < end:
        try:
            holder[0].hasOutput()
            time.sleep(0.005)
        except RuntimeError as failure:
            assert "waitForOutput() cannot be called from a hook" in str(failure)
            break
    else:
        pytest.fail("the hook's failure never reached the caller")
    holder[0].close()


def test_dropping_the_pipeline_and_hooks_after_start():
    plugin = Pipeline(dai.Pipeline(), useSlam=False)
    calls = []
    plugin.hooks.imu = lambda message: calls.append("first")
    device = Device()
    session = plugin.startSession(device)
    plugin.hooks.imu = lambda message: calls.append("second")
    del plugin
    device.queue("imu").push(imu_message(STILL_IMU[:1]))
    drain(session, device)
    assert calls == ["first"]


# A device's queues are shared by whoever opens them: a second session on a
# device would take part of the first one's messages, so it is refused while
# the first holds the device, naming why. (what happened to the first
# session, error of the second one's start or None)
def stop_on_an_error(first, device):
    # A message that is no IMU message stops the worker; the session holds
    # the device until it is closed.
    message = ImuMessage([])
    message.packets = None
    device.queue("imu").push(message)
    end = time.monotonic() + 10
    while time.monotonic() < end:
        try:
            first.hasOutput()
        except RuntimeError:
            return
        time.sleep(0.005)
    pytest.fail("the worker never failed")


SECOND_SESSIONS = [
    ("first still running", lambda first, device: None, "the device already has a running session"),
    ("first closed", lambda first, device: first.close(), None),
    ("first failed to start", None, None),
    ("first stopped on an error, not closed", stop_on_an_error,
     "the device's previous session stopped on an error and has not been closed: close it"),
]


@pytest.mark.parametrize("name,end_first,error", SECOND_SESSIONS, ids=[s[0] for s in SECOND_SESSIONS])
def test_one_session_per_device(name, end_first, error):
    device = Device()
    first = None
    if end_first is None:
        device.usb_speed = dai.UsbSpeed.HIGH
        with pytest.raises(RuntimeError, match="LOW USB SPEED"):
            Pipeline(dai.Pipeline(), useSlam=False).startSession(device)
        device.usb_speed = dai.UsbSpeed.SUPER
    else:
        first = Pipeline(dai.Pipeline(), useSlam=False).startSession(device)
        end_first(first, device)
    # Another device is never affected.
    with Pipeline(dai.Pipeline(), useSlam=False).startSession(Device()):
        pass
    if error is None:
        Pipeline(dai.Pipeline(), useSlam=False).startSession(device).close()
    else:
        with pytest.raises(RuntimeError, match=error):
            Pipeline(dai.Pipeline(), useSlam=False).startSession(device)
    if name == "first still running":
        # The first goes on getting every message.
        device.queue("imu").push(imu_message(STILL_IMU[:2]))
        end = time.monotonic() + 10
        while not device.queue("imu").empty() and time.monotonic() < end:
            time.sleep(0.005)
        assert device.queue("imu").taken == 1
    if first is not None:
        first.close()
    Pipeline(dai.Pipeline(), useSlam=False).startSession(device).close()


# A stream that stops (its node on the device failed) leaves every group
# incomplete, so no frame reaches the estimator while the IMU goes on: said
# once, naming the silent streams. (depth seconds, feature seconds) of 3 s of
# IMU data -> the streams named, or None.
# An IMU report stamped far ahead (a glitch the estimator drops) is no time
# without frames.
STALLS = [
    ("every stream", 3.0, 3.0, 0.0, None),
    ("depth stops", 0.5, 3.0, 0.0, "No depth message from the device for 2."),
    ("cameras silent", 0.0, 0.0, 0.0, "No depth, trackedFeatures messages from the device for 2."),
    ("one IMU report stamped 1e6 s ahead", 3.0, 3.0, 1e6, None),
]


@pytest.mark.parametrize("name,depth_seconds,feature_seconds,imu_glitch,warning", STALLS, ids=[s[0] for s in STALLS])
def test_a_silent_camera_stream_is_named(tmp_path, capfd, name, depth_seconds, feature_seconds, imu_glitch, warning):
    script = {"imu": [], "depth": [], "trackedFeatures": []}
    for k in range(300):
        t = 10.0 + 0.01 * k
        glitch = imu_glitch if k == 150 else 0.0
        script["imu"].append(imu_message([(t + 0.0025 * i + glitch, (0.0, 0.0, 9.81), (0.0, 0.0, 0.0))
                                          for i in range(4)]))
    for k in range(90):
        t = 10.0 + k / 30
        if t < 10.0 + depth_seconds:
            script["depth"].append(Image(t, DEPTH))
        if t < 10.0 + feature_seconds:
            script["trackedFeatures"].append(features(t))
    run(tmp_path, script)
    err = capfd.readouterr().err
    if warning is None:
        assert "message from the device for" not in err and "messages from the device for" not in err
    else:
        assert err.count(warning) == 1, err[-2000:]


# A device that restarts (a reconnect boots it again) numbers everything from
# 0 on a clock that starts again: the estimator cannot go back in time and
# would take nothing more, so the session ends with an error naming the
# restart rather than leave the caller waiting for outputs that never come.
# A clock that steps back while the numbering goes on is the estimator's to
# handle. 4 s of a still device, restarting at 2 s for 1 s: (the clock it
# starts again at, numbering from 0) -> error part, or None.
RESTARTS = [
    ("device restarted", 0.5, True, "the device restarted: its accelerometer reports are numbered from 0 again and "
     "its clock went back from 11.9"),
    ("clock stepped back, numbering goes on", 0.5, False, None),
]


@pytest.mark.parametrize("name,clock,renumber,error", RESTARTS, ids=[r[0] for r in RESTARTS])
def test_a_device_that_restarted_ends_the_session(capfd, name, clock, renumber, error):
    acc = [(10.0 + 0.001 + i / 500, (0.0, 0.0, 9.81)) for i in range(2000)]
    gyro = [(10.0 + i / 400, (0.0, 0.0, 0.0)) for i in range(1600)]
    frames = [(10.0 + k / 30, {suffix: messages[0]
                               for suffix, messages in stereo_pair(10.0 + k / 30, sequence=k).items()})
              for k in range(120)]
    events = restarted(device_events(frames, imu_packets(acc, gyro), max_batch=8), 12.0, clock=clock,
                       renumber=renumber)
    device = Device()
    _, session = stereo_session(device)
    pacer = DevicePacer(device, events, speed=4.0)
    pacer.start()
    failure = None
    end = time.monotonic() + 30
    while failure is None and time.monotonic() < end and (pacer.is_alive() or any(
            not q.empty() for q in device.outputs.values())):
        try:
            session.hasOutput()
        except RuntimeError as raised:
            failure = str(raised)
        time.sleep(0.005)
    pacer.stop()
    if error is None:
        assert failure is None
    else:
        assert failure is not None and error in failure and "start a new session" in failure, failure
        # A waiting call says the same instead of waiting for ever.
        with pytest.raises(RuntimeError, match="the device restarted"):
            while True:
                session.waitForOutput()
        assert "Kelvaro ERROR: the device restarted" in capfd.readouterr().err
    session.close()


# A device that sends nothing, not even IMU data (it stalled, or its link
# did), leaves the caller waiting for outputs: said once per silence. Half a
# second of a still device, then (seconds of silence, seconds after it).
SILENCES = [
    ("stalls for 3 s", 3.0, 0.5),
    ("stops for good", 3.0, 0.0),
]


@pytest.mark.parametrize("name,silence,after", SILENCES, ids=[s[0] for s in SILENCES])
def test_a_silent_device_is_named(capfd, name, silence, after):
    span = 0.5 + silence + after
    acc = [(10.0 + 0.001 + i / 500, (0.0, 0.0, 9.81)) for i in range(int(span * 500))]
    gyro = [(10.0 + i / 400, (0.0, 0.0, 0.0)) for i in range(int(span * 400))]
    events = [e for e in device_events([], imu_packets(acc, gyro), max_batch=8)
              if not 10.5 <= e[0] < 10.5 + silence]
    device = Device()
    session = Pipeline(dai.Pipeline(), useSlam=False).startSession(device)
    pacer = DevicePacer(device, events)
    pacer.start()
    pacer.join(30)
    end = time.monotonic() + 10
    err = ""
    while "has sent nothing" not in err and time.monotonic() < end:
        time.sleep(0.05)
        err += capfd.readouterr().err
    session.close()
    err += capfd.readouterr().err
    assert err.count("Kelvaro WARN: The device has sent nothing for 2 s, not even IMU data") == 1, err[-2000:]
