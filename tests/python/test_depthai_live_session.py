"""A live OAK session as a device delivers it: the rendered stereo walk
(tests/support's renderer through the sample tool) starting in motion, with
datasheet IMU noise and initial biases, accelerometer and gyroscope reports
each on its own clock, played into the device double by a device-paced
thread: batched IMU messages and stereo frames arrive when the device would
send them, out of step, into bounded queues. The "oak-d" preset is judged over three seeds with an SE3
and a gravity-keeping alignment against the same runs with the engine's
defaults; and the plug-in's own settings with SLAM on, as it runs by
default, over the three seeds."""

import json
import math
import os
import pathlib
import sys
import threading
import time

import numpy as np
import pytest

dai = pytest.importorskip("depthai")
Image_ = pytest.importorskip("PIL.Image")

import kelvaro  # noqa: E402
from conftest import generate_recording, gravity_aligned_ate  # noqa: E402
from depthai_device_double import (Device, DevicePacer, Image, RenderedCalibration,  # noqa: E402
                                   SessionReader, device_events, imu_packets)

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "wrappers" / "oak" / "python" / "examples"))
import replay_sample  # noqa: E402

EXPOSURE = 0.004
RENDER_RATE = 2000  # Hz: both sensors' reports are taken from this
IMU_RATE = 400  # Hz
# Datasheet densities; the renderer's samples at RENDER_RATE get densities
# scaled so that sensors at IMU_RATE see these.
GYRO_NOISE, ACC_NOISE = 1.7e-4, 2e-3
IMU_CONFIGURATION = {"gyroscopeNoise": str(GYRO_NOISE), "accelerometerNoise": str(ACC_NOISE),
                     "gyroscopeBiasRandomWalk": "2e-05", "accelerometerBiasRandomWalk": "0.0003",
                     "initialGyroscopeBiasStd": "0.006", "initialAccelerometerBiasStd": "0.06"}
SEEDS = (1, 2, 3)


def render(folder, seed):
    return generate_recording(folder, "--cameras", "stereo", "--duration", "4", "--format", "png",
                              "--moving-start", "--supersampling", "1", "--seed", str(seed),
                              "--imu-rate", str(RENDER_RATE),
                              "--gyro-noise", str(GYRO_NOISE * math.sqrt(IMU_RATE / RENDER_RATE)),
                              "--acc-noise", str(ACC_NOISE * math.sqrt(IMU_RATE / RENDER_RATE)))


@pytest.fixture(scope="module")
def walk(tmp_path_factory):
    """The recording of a seed, rendered once on first use."""
    rendered = {}

    def get(seed):
        if seed not in rendered:
            rendered[seed] = render(tmp_path_factory.mktemp(f"walk{seed}") / "recording", seed)
        return rendered[seed]
    return get


def gray(path):
    return np.asarray(Image_.open(path).convert("L"), dtype=np.uint8)


def device_stream(folder, seed, acc_rate, gyro_rate):
    """The walk as the device sends it, the sensors at these rates: events
    for DevicePacer, and the frame times."""
    frames, acc, gyro = [], [], []
    with open(folder / "data.jsonl") as f:
        for line in f:
            entry = json.loads(line)
            if "frames" in entry:
                frames.append((entry["time"], entry["number"]))
            elif "sensor" in entry:
                kind = entry["sensor"]["type"]
                (acc if kind == "accelerometer" else gyro).append((entry["time"], entry["sensor"]["values"]))
    # Each sensor on its own clock: the accelerometer a millisecond after the gyroscope.
    acc = acc[2::RENDER_RATE // acc_rate]
    gyro = gyro[::RENDER_RATE // gyro_rate]
    images = []
    for t, number in frames:
        # Device time is the end of the exposure; the session takes its middle.
        images.append((t + EXPOSURE / 2, {
            suffix: Image(t + EXPOSURE / 2, gray(folder / sub / f"{number:08d}.png"), exposure=EXPOSURE, sequence=number)
            for suffix, sub in (("primary", "frames1"), ("secondary", "frames2"))}))
    return device_events(images, imu_packets(acc, gyro), seed=seed), [t for t, _ in frames]


def run_live(folder, seed, mapper=None, **config):
    """One device-paced session with the IMU at the rates of `config`;
    returns (time, status, x, y, z) per output."""
    calibration = json.loads((folder / "calibration.json").read_text())
    device = Device(calibration=RenderedCalibration(calibration["cameras"]))
    config.setdefault("useFeatureTracker", False)  # images: the double tracks no features
    settings = kelvaro.depthai.Configuration(**config)
    settings.internalParameters = dict(IMU_CONFIGURATION, **dict(settings.internalParameters))
    plugin = (kelvaro.depthai.Pipeline(dai.Pipeline(), settings, mapper) if mapper
              else kelvaro.depthai.Pipeline(dai.Pipeline(), settings))
    plugin.imuToCameraLeft = calibration["cameras"][0]["imuToCamera"]
    events, frame_times = device_stream(folder, seed, settings.accFrequencyHz, settings.gyroFrequencyHz)
    with plugin.startSession(device) as session:
        reader = SessionReader(session)
        reader.start()
        outputs = reader.outputs
        # The device clock waits while the estimator, still making progress,
        # is far behind it (a busy test machine must not turn into dropped
        # frames); a stuck one gets no allowance.
        pacer = DevicePacer(device, events, hold=lambda t: bool(outputs) and outputs[-1][0] < t - 0.25
                            and time.monotonic() - reader.last_arrival < 10)
        pacer.start()
        pacer.join(120)
        deadline = time.monotonic() + 30
        while (not outputs or outputs[-1][0] < frame_times[-1] - 0.1) and time.monotonic() < deadline:
            time.sleep(0.01)
    reader.join(30)
    assert not reader.is_alive() and not pacer.is_alive()
    assert reader.failures == ["Kelvaro terminated during waitForOutput (not safe)"]
    times = [o[0] for o in outputs]
    assert times == sorted(times) and len(outputs) > 60
    return outputs


def accuracy(outputs, folder):
    """ATE after SE3 (evo) and after the gravity-keeping alignment, over the
    TRACKING outputs, and the largest gravity-aligned error among them."""
    tracking = [o for o in outputs if o[1] == kelvaro.TrackingStatus.TRACKING]
    assert len(tracking) >= 0.7 * len(outputs)
    estimated = np.array([[t, x, y, z, 0, 0, 0, 1] for t, _, x, y, z in tracking])
    truth = replay_sample.read_tum(folder / "groundtruth.tum")
    se3, aligned, _ = replay_sample.ate_rmse(estimated, truth)
    assert len(aligned) >= 0.8 * len(tracking)
    gravity, errors = gravity_aligned_ate(estimated, truth)
    return se3, gravity, float(errors.max())


def test_oak_preset_tracks_a_moving_start_at_the_device_imu_rates(walk):
    results = {}
    for seed in SEEDS:
        folder = walk(seed)
        for name, presets in (("oak-d", ["oak-d"]), ("engine", [])):
            # Polled outputs (which the plug-in's wrapper-base preset sets), to read them alike.
            outputs = run_live(folder, seed, useSlam=False, parameterSets=presets, accFrequencyHz=IMU_RATE,
                               gyroFrequencyHz=IMU_RATE, internalParameters={"pollVioOutputs": "true"})
            results[name, seed] = accuracy(outputs, folder)
            print(f"seed {seed} {name}: ATE {results[name, seed][0] * 100:.2f} cm SE3, "
                  f"{results[name, seed][1] * 100:.2f} cm gravity-aligned, worst {results[name, seed][2] * 100:.2f} cm")
    for alignment in (0, 1):
        oak = np.sqrt(np.mean([results["oak-d", seed][alignment] ** 2 for seed in SEEDS]))
        engine = np.sqrt(np.mean([results["engine", seed][alignment] ** 2 for seed in SEEDS]))
        assert oak <= 1.5 * engine and oak < 0.02, (alignment, oak, engine)
    # No TRACKING output far from the truth.
    assert max(r[2] for r in results.values()) < 0.05


def test_slam_by_default_builds_and_saves_its_map(walk, tmp_path):
    # The device's default rates too: accelerometer 500 Hz, gyroscope 400 Hz.
    seed, folder = SEEDS[0], walk(SEEDS[0])
    mapper_outputs = []
    map_path = tmp_path / "map.bin"
    outputs = run_live(folder, seed, mapper=lambda output: mapper_outputs.append(output),
                       mapSavePath=str(map_path))
    keyframes = {k for output in mapper_outputs for k in output.updatedKeyFrames}
    assert len(mapper_outputs) >= 5 and len(keyframes) >= 5
    final = mapper_outputs[-1]
    assert final.finalMap and final.map.keyFrames and len(final.map.mapPoints) > 50
    assert map_path.exists() and map_path.stat().st_size > 0
    se3, gravity, worst = accuracy(outputs, folder)
    print(f"SLAM with the plug-in's presets: ATE {se3 * 100:.2f} cm SE3, {gravity * 100:.2f} cm gravity-aligned, "
          f"worst {worst * 100:.2f} cm")
    assert se3 < 0.015 and gravity < 0.015 and worst < 0.05


@pytest.mark.parametrize("seed", SEEDS[1:])
def test_slam_by_default_holds_on_the_other_seeds(walk, seed):
    # The plug-in's settings as it runs by default (SLAM on): how the preset's
    # visual noise figure weighs tracks against the IMU shows here as tilt,
    # and not on every seed (seed 1 is judged with its map above).
    folder = walk(seed)
    se3, gravity, worst = accuracy(run_live(folder, seed), folder)
    print(f"seed {seed}, SLAM with the plug-in's presets: ATE {se3 * 100:.2f} cm SE3, "
          f"{gravity * 100:.2f} cm gravity-aligned, worst {worst * 100:.2f} cm")
    assert se3 < 0.015 and gravity < 0.015 and worst < 0.05


# The mapper callback runs on the estimator's mapper thread: it may close its
# session alone, or while the caller is closing it too (that close destroys
# the estimator, which waits for the callback to return).
MAPPER_CLOSES = [("alone", False), ("while the caller closes", True)]


@pytest.mark.parametrize("name,caller_closes", MAPPER_CLOSES, ids=[c[0] for c in MAPPER_CLOSES])
def test_a_mapper_callback_may_close_its_session(walk, name, caller_closes):
    folder = walk(SEEDS[0])
    calibration = json.loads((folder / "calibration.json").read_text())
    device = Device(calibration=RenderedCalibration(calibration["cameras"]))
    holder, calls, closed = [], [], threading.Event()
    caller_closing = threading.Event()

    def mapper(output):  # on the estimator's mapper thread
        calls.append(output)
        if len(calls) == 2:
            if caller_closes:
                caller_closing.wait(30)
                time.sleep(0.2)  # most likely inside the caller's close by now; either way both must return
            holder[0].close()
            closed.set()

    settings = kelvaro.depthai.Configuration(useFeatureTracker=False)
    settings.internalParameters = IMU_CONFIGURATION
    plugin = kelvaro.depthai.Pipeline(dai.Pipeline(), settings, mapper)
    plugin.imuToCameraLeft = calibration["cameras"][0]["imuToCamera"]
    events, _ = device_stream(folder, SEEDS[0], 500, 400)
    holder.append(plugin.startSession(device))
    pacer = DevicePacer(device, events)
    pacer.start()
    if caller_closes:
        while len(calls) < 2 and pacer.is_alive():
            time.sleep(0.005)
        caller_closing.set()
        closer = threading.Thread(target=holder[0].close, daemon=True)
        closer.start()
        closer.join(30)
        assert not closer.is_alive()
    assert closed.wait(60)
    pacer.stop()
    with pytest.raises(RuntimeError, match="closed"):
        holder[0].hasOutput()
    holder[0].close()


def worker_running():
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass  # ended meanwhile
    return "oakWorker" in names


def test_outputs_made_before_a_disconnect_are_read_before_its_error(walk):
    folder = walk(SEEDS[0])
    calibration = json.loads((folder / "calibration.json").read_text())
    device = Device(calibration=RenderedCalibration(calibration["cameras"]))
    settings = kelvaro.depthai.Configuration(useFeatureTracker=False, useSlam=False)
    settings.internalParameters = IMU_CONFIGURATION
    plugin = kelvaro.depthai.Pipeline(dai.Pipeline(), settings)
    plugin.imuToCameraLeft = calibration["cameras"][0]["imuToCamera"]
    events, _ = device_stream(folder, SEEDS[0], 500, 400)
    with plugin.startSession(device) as session:
        pacer = DevicePacer(device, events)
        pacer.start()
        end = time.monotonic() + 60
        while not session.hasOutput() and time.monotonic() < end:
            time.sleep(0.01)
        pacer.stop()
        # Unplugged with outputs unread; the worker fails on its next read.
        device.disconnect()
        end = time.monotonic() + 10
        while worker_running() and time.monotonic() < end:
            time.sleep(0.01)
        assert not worker_running()
        times = []
        with pytest.raises(RuntimeError, match="X_LINK_ERROR"):
            while True:
                output = session.waitForOutput() if len(times) % 2 else session.getOutput()
                assert output is not None
                times.append(output.pose.time)
        assert len(times) >= 1 and times == sorted(times)
        # The error stays.
        with pytest.raises(RuntimeError, match="X_LINK_ERROR"):
            session.hasOutput()
