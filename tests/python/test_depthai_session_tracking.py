"""A live OAK session end to end: the rendered stereo walk (tests/support's
renderer through the sample tool, with its IMU noise and biases and a start
in motion) played into the device double as rectified image pairs and IMU
packets by a feeding thread with arrival jitter, while another thread reads
the outputs with waitForOutput."""

import json
import pathlib
import random
import sys
import threading
import time

import numpy as np
import pytest

dai = pytest.importorskip("depthai")
Image_ = pytest.importorskip("PIL.Image")

import kelvaro  # noqa: E402
from conftest import generate_recording  # noqa: E402
from depthai_device_double import Device, Image, ImuMessage, Packet, RenderedCalibration, SessionReader  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "wrappers" / "oak" / "python" / "examples"))
import replay_sample  # noqa: E402

EXPOSURE = 0.004


@pytest.fixture(scope="module")
def walk(tmp_path_factory):
    """Three seconds of the stereo walk, frames as PNG."""
    return generate_recording(tmp_path_factory.mktemp("oak") / "recording", "--cameras", "stereo",
                              "--duration", "3", "--format", "png")


def read_walk(folder):
    """Frame pairs and IMU samples in time order: (time, kind, payload)."""
    events, acc, gyro = [], [], []
    with open(folder / "data.jsonl") as f:
        for line in f:
            entry = json.loads(line)
            if "frames" in entry:
                events.append((entry["time"], "frames", entry["number"]))
            elif "sensor" in entry:
                kind = entry["sensor"]["type"]
                (acc if kind == "accelerometer" else gyro).append((entry["time"], entry["sensor"]["values"]))
    assert len(acc) == len(gyro)
    # Packets of four samples, as the device batches them.
    for i in range(0, len(acc), 4):
        chunk = list(zip(acc[i:i + 4], gyro[i:i + 4]))
        events.append((chunk[-1][0][0], "imu", chunk))
    events.sort(key=lambda e: (e[0], e[1] != "imu"))
    return events


def gray(path):
    return np.asarray(Image_.open(path).convert("L"), dtype=np.uint8)


def push_event(device, walk, t, kind, payload):
    """Hands one event of `read_walk` to the device's queues."""
    if kind == "imu":
        device.queue("imu").push(ImuMessage(Packet(a[0], a[1], g[0], g[1]) for a, g in payload))
    else:
        # Device time is the end of the exposure; the session takes its middle.
        for suffix, folder in (("primary", "frames1"), ("secondary", "frames2")):
            device.queue(suffix).push(Image(t + EXPOSURE / 2, gray(walk / folder / f"{payload:08d}.png"),
                                            exposure=EXPOSURE, sequence=payload))


def test_stereo_session_tracks_the_rendered_walk(walk):
    calibration = json.loads((walk / "calibration.json").read_text())
    device = Device(calibration=RenderedCalibration(calibration["cameras"]))
    plugin = kelvaro.depthai.Pipeline(dai.Pipeline(), useSlam=False, useFeatureTracker=False)
    plugin.imuToCameraLeft = calibration["cameras"][0]["imuToCamera"]
    events = read_walk(walk)
    with plugin.startSession(device) as session:
        reader = SessionReader(session, keep=20)
        reader.start()
        outputs, failures, kept = reader.outputs, reader.failures, reader.kept
        jitter = random.Random(3)
        fed = []
        start, first = time.monotonic(), events[0][0]
        for t, kind, payload in events:
            # No faster than the device: before the first output nothing
            # shows how far behind the estimator is.
            while time.monotonic() - start < t - first:
                time.sleep(0.001)
            push_event(device, walk, t, kind, payload)
            # The worker drains what arrived before the next message comes,
            # at an uneven pace.
            while not all(q.empty() for q in device.outputs.values()):
                time.sleep(0.0005)
            if kind == "frames":
                fed.append(t)
                # A device would not wait, but a busy test machine must not
                # make the estimator drop frames: stay at most a few frames
                # ahead of its outputs once they come.
                if outputs and len(fed) > 5:
                    limit = time.monotonic() + 5
                    while (not outputs or outputs[-1][0] < fed[-5] - 1e-6) and time.monotonic() < limit:
                        time.sleep(0.001)
            if jitter.random() < 0.2:
                time.sleep(jitter.uniform(0, 0.003))
        deadline = time.monotonic() + 30
        last = events[-1][0]
        while (not outputs or outputs[-1][0] < last - 0.1) and time.monotonic() < deadline:
            time.sleep(0.01)
    reader.join(30)
    assert not reader.is_alive()
    # After close, without a Vio: the double's colour camera coincides with the left one.
    rgb = session.getRgbCameraPose(kept[0])
    primary = kept[0].getCameraPose(0)
    assert rgb.pose.time == primary.pose.time
    np.testing.assert_allclose([rgb.pose.position.x, rgb.pose.position.y, rgb.pose.position.z],
                               [primary.pose.position.x, primary.pose.position.y, primary.pose.position.z],
                               atol=1e-9)
    assert rgb.camera is not None
    assert failures == ["Kelvaro terminated during waitForOutput (not safe)"]

    times = [o[0] for o in outputs]
    assert times == sorted(times) and len(outputs) > 40
    tracking = [o for o in outputs if o[1] == kelvaro.TrackingStatus.TRACKING]
    assert len(tracking) >= 0.7 * len(outputs)
    estimated = np.array([[t, x, y, z, 0, 0, 0, 1] for t, _, x, y, z in tracking])
    truth = replay_sample.read_tum(walk / "groundtruth.tum")
    rmse, aligned, _ = replay_sample.ate_rmse(estimated, truth)
    print(f"outputs {len(outputs)}, tracking {len(tracking)}, ATE RMSE {rmse:.4f} m")
    assert len(aligned) >= 0.8 * len(tracking)
    assert rmse < 0.10


def feed(device, walk, events, stop):
    """Plays the walk into the device at its own pace until `stop`."""
    start, first = time.monotonic(), events[0][0]
    for t, kind, payload in events:
        while time.monotonic() - start < t - first:
            time.sleep(0.001)
        if stop.is_set():
            return
        push_event(device, walk, t, kind, payload)
        limit = time.monotonic() + 1
        while not all(q.empty() for q in device.outputs.values()) and time.monotonic() < limit:
            time.sleep(0.0005)


# A mapper callback that raised was printed and the session went on as if
# all was well: the session stops on it and the caller's next call raises
# it. One that closes its own session stops it too. Either way closing
# returns.
MAPPER_ENDINGS = [
    ("raises", "Kelvaro the mapper callback raised ValueError: mapper failure"),
    ("closes its session", "Kelvaro the session is closed"),
]


@pytest.mark.parametrize("action,failure_text", MAPPER_ENDINGS, ids=[m[0] for m in MAPPER_ENDINGS])
def test_a_mapper_callback_that_fails_or_closes_stops_the_session(walk, action, failure_text):
    calibration = json.loads((walk / "calibration.json").read_text())
    device = Device(calibration=RenderedCalibration(calibration["cameras"]))
    calls, holder = [], []

    def mapper(output):
        calls.append(output.finalMap)
        if action == "raises":
            raise ValueError("mapper failure")
        holder[0].close()

    configuration = kelvaro.depthai.Configuration(useSlam=True, useFeatureTracker=False)
    plugin = kelvaro.depthai.Pipeline(dai.Pipeline(), configuration, mapper)
    plugin.imuToCameraLeft = calibration["cameras"][0]["imuToCamera"]
    session = plugin.startSession(device)
    holder.append(session)
    stop = threading.Event()
    feeder = threading.Thread(target=feed, args=(device, walk, read_walk(walk), stop), daemon=True)
    feeder.start()
    failure, quiet_since = None, None
    while failure is None and (quiet_since is None or time.monotonic() - quiet_since < 10):
        try:
            while session.hasOutput():
                session.getOutput()
        except RuntimeError as error:
            failure = str(error)
        if quiet_since is None and not feeder.is_alive():
            quiet_since = time.monotonic()
        time.sleep(0.01)
    stop.set()
    feeder.join(30)
    assert calls
    assert failure == failure_text
    with pytest.raises(RuntimeError, match="^" + failure_text + "$"):
        session.waitForOutput()
    closer = threading.Thread(target=session.close, daemon=True)
    closer.start()
    closer.join(60)
    assert not closer.is_alive(), "close hangs"
    holder.clear()
