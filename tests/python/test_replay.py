"""kelvaro.Replay end to end on generated recordings: outputs and trajectory
error, extended outputs with images, construction errors, and the thread
rules (interpreter lock, close from another thread, failing callbacks,
Ctrl-C)."""

import gc
import os
import pathlib
import signal
import sys
import threading
import time
import traceback

import numpy as np
import pytest

import kelvaro

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "wrappers" / "oak" / "python" / "examples"))
import replay_sample  # noqa: E402  (the main job's trajectory evaluation)

# Longest a thread may take to finish after close() before the test calls it
# a deadlock; far above the normal sub-second figure.
DEADLOCK_LIMIT = 60.0


def summary(output):
    """What the tests keep of an output: outputs come from a bounded pool, so
    holding them all could starve a longer replay."""
    p = output.pose.position
    return output.pose.time, output.status, p.x, p.y, p.z


def collect_outputs(folder, speed=-1.0, **kwargs):
    outputs = []
    replay = kelvaro.Replay(str(folder), **kwargs)
    replay.setPlaybackSpeed(speed)
    replay.setOutputCallback(lambda output: outputs.append(summary(output)))
    replay.runReplay()
    replay.close()
    return outputs


@pytest.fixture(scope="module")
def reference_outputs(stereo_recording):
    return collect_outputs(stereo_recording)


def test_replay_tracks_within_five_centimetres(stereo_recording, reference_outputs):
    outputs = reference_outputs
    assert len(outputs) > 30
    times = [t for t, *_ in outputs]
    assert times == sorted(times)
    tracking = [o for o in outputs if o[1] == kelvaro.TrackingStatus.TRACKING]
    assert len(tracking) >= 0.8 * len(outputs)
    estimated = np.array([[t, x, y, z, 0, 0, 0, 1] for t, _, x, y, z in tracking])
    truth = replay_sample.read_tum(stereo_recording / "groundtruth.tum")
    rmse, aligned, _ = replay_sample.ate_rmse(estimated, truth)
    assert len(aligned) >= 0.8 * len(tracking)
    assert rmse < 0.05


def test_trajectory_error_is_evos_and_ignores_a_rigid_motion():
    rng = np.random.default_rng(3)
    times = np.arange(50) / 30.0
    positions = np.cumsum(rng.normal(scale=0.05, size=(50, 3)), axis=0)
    truth = np.column_stack([times, positions, np.zeros((50, 3)), np.ones(50)])
    angle = 0.7
    rotation = np.array([[np.cos(angle), -np.sin(angle), 0], [np.sin(angle), np.cos(angle), 0], [0, 0, 1]])
    moved = truth.copy()
    moved[:, 1:4] = positions @ rotation.T + [1.0, -2.0, 3.0]
    moved[:, 0] += 0.001  # within the association limit
    rmse, aligned, matched = replay_sample.ate_rmse(moved, truth)
    assert rmse < 1e-9 and len(aligned) == len(matched) == 50
    shifted = moved.copy()
    shifted[::2, 1] += 0.02  # every other pose 2 cm off along x
    assert 0.005 < replay_sample.ate_rmse(shifted, truth)[0] < 0.02


def test_status_summary_reads_as_segments():
    T = kelvaro.TrackingStatus
    rows = [(0.08, T.INIT), (0.12, T.INIT), (0.16, T.TRACKING), (7.98, T.TRACKING), (8.1, T.LOST_TRACKING)]
    assert replay_sample.status_segments(rows) == ["  0.08-0.12 s INIT (2 outputs)",
                                                   "  0.16-7.98 s TRACKING (2 outputs)",
                                                   "  8.10-8.10 s LOST_TRACKING (1 output)"]


def test_progress_is_printed_at_most_once_a_second(monkeypatch):
    import io
    clock = [100.0]
    monkeypatch.setattr(replay_sample.time, "perf_counter", lambda: clock[0])
    out = io.StringIO()
    progress = replay_sample.Progress(0.0, 10.0, out=out)
    for k in range(300):  # 300 outputs over 3 s of wall time
        clock[0] += 0.01
        progress.update(k / 30.0)
    lines = out.getvalue().splitlines()
    assert 2 <= len(lines) <= 3  # one a second of wall time
    assert "of the recording" in lines[0] and "frames per second" in lines[0]


def test_extended_output_frames_carry_images(png_recording):
    kept = []
    replay = kelvaro.Replay(str(png_recording))
    replay.setPlaybackSpeed(-1)
    replay.setExtendedOutputCallback(lambda output, frames: kept.append((output, frames)))
    replay.runReplay()
    replay.close()
    del replay
    gc.collect()
    assert kept
    output, frames = kept[len(kept) // 2]
    assert isinstance(frames, list) and [f.index for f in frames] == [0, 1]
    image = frames[0].image.toArray()  # still valid after the callback and the replay are gone
    assert image.shape == (400, 640) and image.dtype == np.uint8
    assert frames[0].cameraPose.pose.time == output.pose.time
    assert frames[0].cameraPose.camera.getIntrinsicMatrix().shape == (3, 3)
    for name, value in (("index", 3), ("image", None), ("cameraPose", frames[1].cameraPose)):
        with pytest.raises(AttributeError):
            setattr(frames[0], name, value)
    pose = frames[0].cameraPose
    pose.velocity = kelvaro.Vector3d(9, 9, 9)  # a copy: the shared frame record stays as it was
    assert frames[0].cameraPose.velocity.x != 9.0

    import matplotlib.image
    pngs = sorted((png_recording / "frames1").glob("*.png"))
    assert any(np.array_equal(image, np.round(matplotlib.image.imread(p) * 255).astype(np.uint8)) for p in pngs)


def test_construction_errors(tmp_path, stereo_recording):
    with pytest.raises(RuntimeError, match="^Kelvaro error: no dataFolder$"):
        kelvaro.Replay("")
    (tmp_path / "data.jsonl").write_text("")
    with pytest.raises(RuntimeError) as error:
        kelvaro.Replay(str(tmp_path))
    assert str(error.value) == ("Kelvaro error: No calibration found. Place `calibration.json` in the data folder.")
    folder = str(stereo_recording)
    with pytest.raises(RuntimeError):
        kelvaro.Replay(folder, configuration={1: True})
    with pytest.raises(RuntimeError):
        kelvaro.Replay(folder, startTime="not a number")
    with pytest.raises(TypeError):
        kelvaro.Replay(folder, None, {"useStereo": True})  # configuration is keyword-only
    with pytest.raises(TypeError):
        kelvaro.Replay(folder, configuration=[("useStereo", True)])
    with pytest.raises(TypeError):
        kelvaro.Replay(folder, mapperCallback=5)
    # A mapper callback turns SLAM on; both forms build.
    for replay_args, replay_kwargs in (((folder, lambda m: None), {}), ((folder,), {"mapperCallback": lambda m: None})):
        kelvaro.Replay(*replay_args, configuration={"loopClosureDetection": False}, **replay_kwargs).close()
    replay = kelvaro.Replay(folder, configuration={"useStereo": True}, ignoreFolderConfiguration=True,
                            startTime=0, stopTime=None)
    with pytest.raises(TypeError):
        replay.setOutputCallback(5)
    replay.setOutputCallback(None)  # no callback: outputs are dropped
    replay.close()


# NumPy booleans (what comparisons and .any() give) were refused as "not
# bool"; they are the bools they stand for. The setting, on in this build,
# refuses the replay: each value shows which bool arrived.
NUMPY_BOOLS = [
    ("True", True, True),
    ("np.True_", np.True_, True),
    ("np.False_", np.False_, False),
    ("array.any()", np.array([0, 3]).any(), True),
    ("comparison", np.float64(0.5) > 1, False),
]


@pytest.mark.parametrize("name,value,refused", NUMPY_BOOLS, ids=[b[0] for b in NUMPY_BOOLS])
def test_numpy_bools_in_the_configuration_are_bools(stereo_recording, name, value, refused):
    def build():
        kelvaro.Replay(str(stereo_recording), configuration={"useAerialVioInit": value}).close()

    if refused:
        with pytest.raises(RuntimeError, match="useAerialVioInit. requires"):
            build()
    else:
        build()


class PathLike:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


# The folder as Python programs hold it: a str, bytes, a pathlib.Path or any
# os.PathLike; anything else is a TypeError.
FOLDER_FORMS = [
    ("str", str, None),
    ("bytes", lambda folder: str(folder).encode(), None),
    ("pathlib.Path", pathlib.Path, None),
    ("os.PathLike", lambda folder: PathLike(str(folder)), None),
    ("int", lambda folder: 5, TypeError),
    ("fspath giving an int", lambda folder: PathLike(5), TypeError),
]


@pytest.mark.parametrize("name,form,error", FOLDER_FORMS, ids=[f[0] for f in FOLDER_FORMS])
def test_the_folder_may_be_a_path(stereo_recording, name, form, error):
    if error:
        with pytest.raises(error):
            kelvaro.Replay(form(stereo_recording))
    else:
        kelvaro.Replay(form(stereo_recording)).close()
        kelvaro.Replay(form(stereo_recording), lambda output: None,
                       configuration={"loopClosureDetection": False}).close()


class CallbackFailure(Exception):
    pass


# A callback that raised was printed and the replay went on. It stops the
# replay now, and its very exception reaches the caller: runReplay, or
# after startReplay the next call (a close, the end of a with block).
CALLBACK_FAILURES = [
    ("output callback, runReplay", "output", "runReplay"),
    ("extended output callback, runReplay", "extended", "runReplay"),
    ("mapper callback, runReplay", "mapper", "runReplay"),
    ("output callback closing its replay, runReplay", "output closing", "runReplay"),
    ("output callback, startReplay then close", "output", "close"),
    ("output callback, startReplay in a with block", "output", "with"),
    ("mapper callback, startReplay then close", "mapper", "close"),
]


@pytest.mark.parametrize("name,callback,caller", CALLBACK_FAILURES, ids=[c[0] for c in CALLBACK_FAILURES])
def test_a_failing_callback_stops_the_replay_and_its_exception_reaches_the_caller(stereo_recording, capfd, name,
                                                                                 callback, caller):
    calls, raised = [], []
    failed = threading.Event()

    def failing(*args):
        calls.append(args)
        if len(calls) == 3:
            if callback == "output closing":
                replay.close()
            raised.append(CallbackFailure("callback failure number three"))
            failed.set()
            raise raised[0]

    if callback == "mapper":
        replay = kelvaro.Replay(str(stereo_recording), mapperCallback=failing, configuration=SLAM)
    else:
        replay = kelvaro.Replay(str(stereo_recording))
        setter = replay.setExtendedOutputCallback if callback == "extended" else replay.setOutputCallback
        setter(failing)
    replay.setPlaybackSpeed(-1 if caller == "runReplay" else 1.0)

    def drive():
        if caller == "runReplay":
            replay.runReplay()
        elif caller == "close":
            replay.startReplay()
            assert failed.wait(DEADLOCK_LIMIT)
            replay.close()
        else:
            with replay:
                replay.startReplay()
                assert failed.wait(DEADLOCK_LIMIT)

    with pytest.raises(CallbackFailure) as caught:
        _finishes(drive)
    assert caught.value is raised[0]
    # Its traceback still shows the callback's line that raised.
    assert "failing" in [frame.name for frame in traceback.extract_tb(caught.value.__traceback__)]
    with pytest.raises(RuntimeError, match="the replay was closed"):  # stopped
        replay.runReplay()
    _finishes(replay.close)  # raised once
    assert "callback failure number three" not in capfd.readouterr().err


def test_ctrl_c_interrupts_run_replay_which_then_continues(stereo_recording, reference_outputs):
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signals reach the main thread only")
    outputs = []
    replay = kelvaro.Replay(str(stereo_recording))
    replay.setPlaybackSpeed(1.0)
    replay.setOutputCallback(lambda output: outputs.append(summary(output)))
    timer = threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            replay.runReplay()
    finally:
        timer.cancel()
    interrupted_at = len(outputs)
    assert interrupted_at < len(reference_outputs) - 5  # stopped before the end of the 2 s recording
    replay.setPlaybackSpeed(-1)
    replay.runReplay()  # continues from the next line to the end
    replay.close()
    assert len(outputs) >= len(reference_outputs) - 2
    replay.runReplay()  # finished: returns at once


def _finishes(target, limit=DEADLOCK_LIMIT):
    errors = []

    def run():
        try:
            target()
        except BaseException as e:  # noqa: B902  (reported to the test)
            errors.append(e)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(limit)
    assert not thread.is_alive(), "deadlock"
    if errors:
        raise errors[0]


# The example wrote its trajectory in place: a run failing or killed midway
# left a cut file where the earlier run's whole one was.
@pytest.mark.parametrize("bad_row", [[1.0, 2.0, "x", 4.0, 5.0, 6.0, 7.0, 8.0], None],
                         ids=["row that cannot be written", "not a row"])
def test_example_trajectory_failing_midway_keeps_the_earlier_file(tmp_path, bad_row):
    path = tmp_path / "trajectory.tum"
    path.write_text("earlier run\n")
    rows = [[float(i)] * 8 for i in range(1000)] + [bad_row]
    with pytest.raises((ValueError, TypeError)):
        replay_sample.write_tum(path, rows)
    assert path.read_text() == "earlier run\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["trajectory.tum"]
    replay_sample.write_tum(path, rows[:2])
    assert path.read_text().splitlines()[1].split()[0] == "1.000000000"


def test_close_from_another_thread_ends_run_replay(stereo_recording):
    first = threading.Event()
    outputs = []

    def callback(output):
        outputs.append(summary(output))
        first.set()

    replay = kelvaro.Replay(str(stereo_recording))
    replay.setPlaybackSpeed(1.0)
    replay.setOutputCallback(callback)
    runner = threading.Thread(target=replay.runReplay, daemon=True)
    runner.start()
    assert first.wait(DEADLOCK_LIMIT)
    _finishes(replay.close)
    runner.join(DEADLOCK_LIMIT)
    assert not runner.is_alive()


# A start or a run on one thread and a close on another, at once: either the
# replay starts and the close ends it, or the start is refused as closed.
# Never a crash or a hang.
@pytest.mark.parametrize("how", ["startReplay", "runReplay"])
def test_a_start_and_a_close_at_once(png_recording, how):
    for _ in range(12):
        replay = kelvaro.Replay(str(png_recording))
        replay.setPlaybackSpeed(-1)
        both = threading.Barrier(2)
        results = {}

        def run(name, call):
            both.wait()
            try:
                call()
                results[name] = "ok"
            except RuntimeError as error:
                results[name] = str(error)

        threads = [threading.Thread(target=run, args=("start", getattr(replay, how)), daemon=True),
                   threading.Thread(target=run, args=("close", replay.close), daemon=True)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(DEADLOCK_LIMIT)
        assert not any(thread.is_alive() for thread in threads), "deadlock"
        _finishes(replay.close)
        assert results["close"] == "ok"
        assert results["start"] == "ok" or "the replay was closed" in results["start"], results
        del replay
        _finishes(gc.collect)


def test_close_and_release_while_background_replay_delivers(stereo_recording):
    first = threading.Event()
    threads = set()

    def slow_callback(output):
        threads.add(threading.get_ident())
        first.set()
        time.sleep(0.005)  # keep the lock for a while inside the callback

    for release_without_close in (False, True):
        first.clear()
        replay = kelvaro.Replay(str(stereo_recording))
        replay.setPlaybackSpeed(1.0)
        replay.setOutputCallback(slow_callback)
        replay.startReplay()
        with pytest.raises(RuntimeError, match="background"):
            replay.runReplay()
        assert first.wait(DEADLOCK_LIMIT)
        if release_without_close:
            del replay  # the native close runs with the interpreter lock released
            _finishes(gc.collect)
        else:
            _finishes(replay.close)
    assert threading.get_ident() not in threads


def test_lock_is_released_while_run_replay_works(stereo_recording):
    """A Python thread keeps running while the main thread is inside runReplay."""
    stop = threading.Event()
    ticks = []

    def ticker():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    seen = []
    replay = kelvaro.Replay(str(stereo_recording))
    replay.setPlaybackSpeed(2.0)
    replay.setOutputCallback(lambda output: seen.append(len(ticks)))
    thread = threading.Thread(target=ticker, daemon=True)
    thread.start()
    try:
        replay.runReplay()
    finally:
        stop.set()
        thread.join()
        replay.close()
    assert len(seen) > 10
    # The ticker advanced between outputs all through the replay.
    assert seen[-1] > seen[len(seen) // 2] > seen[0]


def test_interpreter_exit_with_a_running_background_replay(stereo_recording):
    """Leaving Python while the replay thread still delivers outputs ends the
    process normally (no hang, no crash)."""
    import subprocess
    code = ("import sys, time, kelvaro\n"
            "replay = kelvaro.Replay(sys.argv[1])\n"
            "replay.setPlaybackSpeed(1.0)\n"
            "seen = []\n"
            "replay.setOutputCallback(lambda output: seen.append(output.pose.time))\n"
            "replay.startReplay()\n"
            "while not seen:\n"
            "    time.sleep(0.01)\n"
            "print('leaving')\n")
    result = subprocess.run([sys.executable, "-c", code, str(stereo_recording)], capture_output=True, text=True,
                            timeout=DEADLOCK_LIMIT, env=dict(os.environ))
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "leaving"


SLAM = {"useSlam": True, "loopClosureDetection": False}


def test_mapper_callback_gets_one_output_per_step_and_the_final_map(stereo_recording):
    outputs = []
    for positional in (False, True):
        outputs.clear()
        args = (str(stereo_recording), outputs.append) if positional else (str(stereo_recording),)
        kwargs = {} if positional else {"mapperCallback": outputs.append}
        replay = kelvaro.Replay(*args, configuration=SLAM, **kwargs)
        replay.setPlaybackSpeed(-1)
        replay.runReplay()
        replay.close()
        del replay  # the final map arrives while the replay's Vio goes away
        gc.collect()
        assert len(outputs) >= 4
        assert all(isinstance(out, kelvaro.mapping.MapperOutput) for out in outputs)
        assert [out.finalMap for out in outputs] == [False] * (len(outputs) - 1) + [True]
        newest = []
        for out in outputs:
            assert out.updatedKeyFrames == sorted(out.updatedKeyFrames, reverse=True)
            assert out.updatedMapPoints == sorted(out.updatedMapPoints)
            assert out.mesh is None  # no dense reconstruction
            if not out.finalMap:
                newest.append(max(out.map.keyFrames))
        assert newest == sorted(set(newest))  # one new keyframe a step
        # The newest keyframe carries its images in its first output only.
        first, second = outputs[0], outputs[1]
        keyframe = max(first.map.keyFrames)
        assert first.map.keyFrames[keyframe].frameSet.primaryFrame.image is not None
        if keyframe in second.map.keyFrames:
            assert second.map.keyFrames[keyframe].frameSet.primaryFrame.image is None
        final = outputs[-1].map
        assert len(final.keyFrames) > 0 and len(final.mapPoints) > 0


def test_release_with_a_python_mapper_callback_does_not_deadlock(stereo_recording):
    first = threading.Event()
    threads = set()

    def slow_mapper_callback(output):
        threads.add(threading.get_ident())
        len(output.map.keyFrames)
        first.set()
        time.sleep(0.01)  # keep the lock for a while inside the callback

    for release_without_close in (False, True):
        first.clear()
        replay = kelvaro.Replay(str(stereo_recording), mapperCallback=slow_mapper_callback, configuration=SLAM)
        replay.setPlaybackSpeed(1.0)
        replay.startReplay()
        assert first.wait(DEADLOCK_LIMIT)
        if not release_without_close:
            _finishes(replay.close)
        del replay  # the final mapper callback is awaited with the lock released
        _finishes(gc.collect)
    assert threading.get_ident() not in threads


@pytest.mark.parametrize("kept", ["IMU lines only", "no line"])
def test_replay_without_a_frame_raises_at_its_end(stereo_recording, tmp_path, kept):
    """A recording whose frames never made it to data.jsonl has nothing to
    replay, like an empty one: it fails instead of ending with no output."""
    import json
    import shutil
    folder = tmp_path / "recording"
    shutil.copytree(stereo_recording, folder)
    lines = (folder / "data.jsonl").read_text().splitlines()
    imu = [line for line in lines if "sensor" in json.loads(line)]
    assert imu and len(imu) < len(lines)
    (folder / "data.jsonl").write_text("".join(line + "\n" for line in imu) if kept == "IMU lines only" else "")
    outputs = []
    replay = kelvaro.Replay(str(folder))
    replay.setPlaybackSpeed(-1)
    replay.setOutputCallback(outputs.append)
    with pytest.raises(RuntimeError, match="Nothing could be replayed"):
        replay.runReplay()
    replay.close()
    assert outputs == []


@pytest.mark.parametrize("call", ["runReplay", "startReplay", "setOutputCallback"])
@pytest.mark.parametrize("state", ["closed before running", "closed while running in the background"])
def test_calls_on_a_closed_replay_say_it_was_closed(stereo_recording, state, call):
    replay = kelvaro.Replay(str(stereo_recording))
    if state == "closed while running in the background":
        replay.setPlaybackSpeed(1.0)
        replay.startReplay()
    replay.close()
    arguments = (lambda output: None,) if call == "setOutputCallback" else ()
    with pytest.raises(RuntimeError, match="the replay was closed"):
        getattr(replay, call)(*arguments)
    replay.close()  # a second close stays harmless
