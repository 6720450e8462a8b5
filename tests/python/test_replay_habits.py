"""kelvaro.Replay used the way Python programs use it: stopping from a
callback, `with` blocks, keeping every output and frame, other threads
running during construction, and the README's snippet and example run on
a recording of the user's own (no ground truth)."""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import threading
import time

import pytest

import kelvaro
from conftest import REPO, generate_recording

# Far above the normal few seconds; a child still running then has hung.
HANG_LIMIT = 120.0


def run_python(code, *args, cwd=None):
    try:
        result = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True,
                                timeout=HANG_LIMIT, env=dict(os.environ), cwd=cwd)
    except subprocess.TimeoutExpired:
        pytest.fail(f"no answer within {HANG_LIMIT} s: it hangs")
    assert result.returncode == 0, result.stderr[-3000:]
    return result.stdout


@pytest.fixture(scope="module")
def ten_seconds(tmp_path_factory):
    """A 10 s stereo recording, small frames."""
    return generate_recording(tmp_path_factory.mktemp("long") / "recording", "--cameras", "stereo", "--duration",
                              "10", "--size", "320x200")


@pytest.mark.parametrize("how", ["runReplay", "startReplay"])
def test_close_from_a_callback_stops_the_replay(stereo_recording, how):
    # Stopping after N outputs once deadlocked: close waited for the thread
    # that runs the callback. Run in a child so a deadlock fails the test.
    code = ("import sys, time, kelvaro\n"
            "replay = kelvaro.Replay(sys.argv[1])\n"
            "replay.setPlaybackSpeed(-1)\n"
            "seen = []\n"
            "def on_output(output):\n"
            "    seen.append(output)\n"
            "    if len(seen) == 5:\n"
            "        replay.close()\n"
            "replay.setOutputCallback(on_output)\n"
            f"replay.{how}()\n"
            "while len(seen) < 5:\n"
            "    time.sleep(0.01)\n"
            "replay.close()\n"
            "count = len(seen)\n"
            "time.sleep(0.3)\n"
            "print(count, len(seen))\n")
    first, later = map(int, run_python(code, stereo_recording).split())
    assert 5 <= first < 10 and later == first  # stopped, and nothing came after close


# close() on another thread than the one in runReplay returned at once:
# the callback then running went on, and more came after close had returned.
# One callback is slowed while close comes, so a close that does not wait
# finds it still running. Run in a child so a deadlock fails the test.
@pytest.mark.parametrize("queue", [0, 100], ids=["callbacks on the runReplay thread", "callbacks on the worker"])
def test_close_on_another_thread_waits_for_run_replay(stereo_recording, queue):
    code = ("import sys, threading, time, kelvaro\n"
            "replay = kelvaro.Replay(sys.argv[1], configuration={'replayQueueSize': int(sys.argv[2])})\n"
            "state = {'calls': 0, 'inside': False, 'closed': False, 'late': 0}\n"
            "slow = threading.Event()\n"
            "def on_output(output):\n"
            "    if state['closed']:\n"
            "        state['late'] += 1\n"
            "    state['inside'] = True\n"
            "    state['calls'] += 1\n"
            "    if state['calls'] == 3:\n"
            "        slow.set()\n"
            "        time.sleep(0.5)\n"
            "    state['inside'] = False\n"
            "replay.setOutputCallback(on_output)\n"
            "runner = threading.Thread(target=replay.runReplay)\n"
            "runner.start()\n"
            "slow.wait(60)\n"
            "replay.close()\n"
            "inside = state['inside']\n"
            "state['closed'] = True\n"
            "runner.join()\n"
            "print(inside, state['late'])\n")
    inside, late = run_python(code, stereo_recording, queue).split()
    assert (inside, late) == ("False", "0")


# Each callback the Python Replay takes, on the thread it runs on (output
# and frames: the processing worker; mapper: the SLAM step), closing or
# dropping the replay, run in the foreground and in the background. Closing
# from the mapper callback, or dropping the replay there, once hung: close
# waited for processing that waited for the SLAM step inside the callback.
@pytest.mark.parametrize("kind", ["output", "frames", "mapper"])
@pytest.mark.parametrize("action", ["close", "release"])
@pytest.mark.parametrize("how", ["runReplay", "startReplay"])
def test_close_or_release_from_every_callback_returns(stereo_recording, kind, action, how):
    code = ("import sys, threading, time, kelvaro\n"
            "kind, action, how = sys.argv[2:5]\n"
            "stopped = threading.Event()\n"
            "calls = []\n"
            "def callback(*args):\n"
            "    global replay\n"
            "    calls.append(args[0])\n"
            "    if len(calls) == 2:\n"
            "        if action == 'close':\n"
            "            replay.close()\n"
            "        else:\n"
            "            del replay\n"
            "        stopped.set()\n"
            "slam = {'useSlam': True, 'loopClosureDetection': False}\n"
            "if kind == 'mapper':\n"
            "    replay = kelvaro.Replay(sys.argv[1], mapperCallback=callback, configuration=slam)\n"
            "else:\n"
            "    replay = kelvaro.Replay(sys.argv[1])\n"
            "    (replay.setOutputCallback if kind == 'output' else replay.setExtendedOutputCallback)(callback)\n"
            "replay.setPlaybackSpeed(-1 if how == 'runReplay' else 2.0)\n"
            "if how == 'runReplay':\n"
            "    replay.runReplay()\n"
            "else:\n"
            "    replay.startReplay()\n"
            "    stopped.wait(60)\n"
            "time.sleep(0.5)\n"
            "print(len(calls), flush=True)\n")
    calls = int(run_python(code, stereo_recording, kind, action, how))
    assert calls >= 2
    if action == "close" and kind != "mapper":
        assert calls < 10  # stopped soon after (the mapper gets the final map too)


@pytest.mark.parametrize("closed", [False, True], ids=["again", "after close"])
@pytest.mark.parametrize("stop_time", [None, 0.5])
def test_running_an_ended_replay_again_returns_at_once_and_says_so(stereo_recording, stop_time, closed, capfd):
    # With data left after the stop time, the second run once failed on the
    # estimator the first run had dropped at its end. It replays nothing, and
    # a caller that expected outputs is told why there are none.
    seen = []
    replay = kelvaro.Replay(str(stereo_recording), stopTime=stop_time)
    replay.setPlaybackSpeed(-1)
    replay.setOutputCallback(lambda output: seen.append(output.pose.time))
    replay.runReplay()
    first = len(seen)
    assert first > 0
    if closed:
        replay.close()
    assert "nothing is replayed again" not in capfd.readouterr().err
    replay.runReplay()
    assert len(seen) == first
    assert "Kelvaro WARN: runReplay: the replay has ended, nothing is replayed again" in capfd.readouterr().err
    if stop_time is not None:
        assert max(seen) < seen[0] + stop_time + 0.1
    replay.close()


def test_replay_is_a_context_manager(stereo_recording):
    seen = []
    with kelvaro.Replay(str(stereo_recording)) as replay:
        assert isinstance(replay, kelvaro.Replay)
        replay.setPlaybackSpeed(1.0)
        replay.setOutputCallback(lambda output: seen.append(output.pose.time))
        replay.startReplay()
        deadline = time.monotonic() + HANG_LIMIT
        while not seen and time.monotonic() < deadline:
            time.sleep(0.01)
    closed_at = len(seen)
    time.sleep(0.3)
    assert seen and len(seen) == closed_at  # closed on leaving the block: nothing arrives later
    with pytest.raises(ZeroDivisionError):
        with kelvaro.Replay(str(stereo_recording)):
            1 / 0  # the error of the block goes on


def test_every_output_and_frame_of_ten_seconds_can_be_kept(ten_seconds, capfd):
    # Outputs and frames came from bounded pools: keeping them all once lost
    # two thirds of the outputs and stopped the replay at 50 frames.
    outputs, extended = [], []
    replay = kelvaro.Replay(str(ten_seconds))
    replay.setPlaybackSpeed(-1)
    replay.setOutputCallback(outputs.append)
    replay.setExtendedOutputCallback(lambda output, frames: extended.append((output, frames)))
    replay.runReplay()
    replay.close()
    err = capfd.readouterr().err
    assert "Kelvaro ERROR" not in err, err[-2000:]
    frame_lines = (ten_seconds / "data.jsonl").read_text().count('"frames"')
    # The frames of the first quarter second, while the start is judged still
    # or moving, give no output.
    assert len(outputs) >= frame_lines - 12
    assert len(extended) == len(outputs)
    assert outputs[-1].pose.time > 9.5
    assert [f.index for f in extended[0][1]] == [0, 1]
    # Still whole after the replay is gone: the first frame's image and pose.
    del replay
    first_output, first_frames = extended[0]
    assert first_frames[0].image.toArray().shape == (200, 320)
    assert first_frames[0].cameraPose.pose.time == first_output.pose.time
    assert repr(first_frames[0]).startswith("Frame(index=0, time=")
    times = [o.pose.time for o in outputs]
    assert times == sorted(times) and len(set(times)) == len(times)


def test_construction_lets_other_python_threads_run(stereo_recording):
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.002)

    thread = threading.Thread(target=ticker, daemon=True)
    thread.start()
    time.sleep(0.05)
    start = time.perf_counter()
    replay = kelvaro.Replay(str(stereo_recording))
    end = time.perf_counter()
    stop.set()
    thread.join()
    replay.close()
    during = [t for t in ticks if start <= t <= end]
    # Probing the videos and building the estimator take a while; the ticker
    # went on all through (it would stop for the whole time under the lock).
    assert len(during) >= 3, (end - start, len(during))


def readme_snippet():
    text = (REPO / "README.md").read_text()
    match = re.search(r"```python\n(.*?)```", text, re.DOTALL)
    assert match, "the README has a Python snippet"
    return match.group(1)


def test_readme_snippet_runs(stereo_recording):
    out = run_python(readme_snippet(), stereo_recording)
    assert "TRACKING" in out
    assert re.search(r"Pose\(time=[0-9.]+, position=Vector3d\(", out), out


def test_readme_mapper_example_plots_the_sparse_map(stereo_recording, monkeypatch):
    text = (REPO / "README.md").read_text()
    section = text[text.index("### Mapper outputs"):]
    code = re.search(r"```python\n(.*?)```", section, re.DOTALL).group(1)
    monkeypatch.setenv("MPLBACKEND", "Agg")  # show() draws nothing
    out = run_python(code, stereo_recording)
    match = re.search(r"^(\d+) map points, (\d+) keyframes$", out, re.MULTILINE)
    assert match, out
    assert int(match.group(1)) > 0 and int(match.group(2)) > 1


def test_example_runs_on_a_recording_without_ground_truth(stereo_recording, tmp_path):
    folder = tmp_path / "my recording"
    shutil.copytree(stereo_recording, folder)
    (folder / "groundtruth.tum").unlink()
    before = sorted(p.name for p in folder.iterdir())
    example = REPO / "wrappers" / "oak" / "python" / "examples" / "replay_sample.py"
    work = tmp_path / "work"
    work.mkdir()
    result = subprocess.run([sys.executable, str(example), str(folder)], capture_output=True, text=True,
                            timeout=HANG_LIMIT, env=dict(os.environ), cwd=work)
    assert result.returncode == 0, result.stderr[-3000:]
    out = result.stdout
    assert "trajectory error skipped" in out
    assert re.search(r"^  \d+\.\d\d-\d+\.\d\d s TRACKING \(\d+ outputs\)$", out, re.MULTILINE), out
    assert "frames per second" in out
    written = work / "kelvaro_output" / "my recording"
    assert (written / "trajectory.tum").stat().st_size > 0
    assert (written / "trajectory_top_view.png").stat().st_size > 0
    assert sorted(p.name for p in folder.iterdir()) == before  # nothing written into the recording


def test_example_reports_the_trajectory_error_with_evo(stereo_recording, tmp_path):
    example = REPO / "wrappers" / "oak" / "python" / "examples" / "replay_sample.py"
    result = subprocess.run([sys.executable, str(example), str(stereo_recording), "--output-dir", str(tmp_path)],
                            capture_output=True, text=True, timeout=HANG_LIMIT, env=dict(os.environ))
    assert result.returncode == 0, result.stderr[-3000:]
    match = re.search(r"ATE RMSE ([0-9.]+) cm after SE3 alignment \(\d+ poses, evo\)", result.stdout)
    assert match and float(match.group(1)) < 5.0, result.stdout
    assert (tmp_path / "trajectory.tum").exists()
