"""SLAM beside the EKF odometry across tracking losses: a gap in the IMU data
makes the odometry start again, and the SLAM side a new map. Replayed from a
recording whose IMU lines are cut out over given spans, with a mapper
callback, `mapSavePath` and `trajectoryOutputFile`: the final map comes once,
as the last output, the files hold it, no file is reported as not saved when
it was, a map that is dropped is named in a warning, and the outputs report
the dropped map's keyframes and map points as changed."""

import gc
import json
import os

import pytest

import kelvaro

from conftest import generate_recording


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    return generate_recording(tmp_path_factory.mktemp("restarts") / "recording", "--cameras", "stereo",
                              "--duration", "8", "--format", "png", "--supersampling", "1")


def with_imu_gaps(source, folder, gaps):
    """A copy of the recording without the IMU samples of the spans (start,
    seconds); the other files are linked."""
    folder.mkdir()
    for name in os.listdir(source):
        if name != "data.jsonl":
            os.symlink(source / name, folder / name)
    with open(source / "data.jsonl") as lines, open(folder / "data.jsonl", "w") as out:
        for line in lines:
            record = json.loads(line)
            if "sensor" in record and any(start <= record["time"] < start + length for start, length in gaps):
                continue
            out.write(line)
    return folder


CASES = [
    # name, IMU gaps (start, seconds), a map with keyframes is replaced
    ("one gap mid-run", [(3.5, 1.0)], True),
    ("three gaps", [(1.5, 0.8), (3.3, 0.8), (5.1, 0.8)], True),
    ("IMU stops before the end", [(7.2, 1.0)], False),
    ("gap before the first keyframe", [(0.3, 1.0)], False),
]


@pytest.mark.parametrize("name, gaps, replaced", CASES, ids=[case[0] for case in CASES])
def test_final_map_once_and_files_hold_it_across_restarts(recording, tmp_path, capfd, name, gaps, replaced):
    folder = with_imu_gaps(recording, tmp_path / "gaps", gaps)
    map_path = tmp_path / "map.bin"
    trajectory_path = tmp_path / "trajectory.jsonl"
    outputs = []
    replay = kelvaro.Replay(str(folder), mapperCallback=outputs.append,
                            configuration={"mapSavePath": str(map_path), "trajectoryOutputFile": str(trajectory_path)})
    replay.setPlaybackSpeed(-1)
    replay.runReplay()
    replay.close()
    del replay  # the final map arrives while the replay's Vio goes away
    gc.collect()
    errors = capfd.readouterr().err

    assert outputs
    assert [out.finalMap for out in outputs] == [False] * (len(outputs) - 1) + [True]
    # A keyframe or map point that leaves the map (also with a new map) is
    # reported as changed.
    for before, after in zip(outputs, outputs[1:]):
        assert set(before.map.keyFrames) - set(after.map.keyFrames) <= set(after.updatedKeyFrames)
        assert set(before.map.mapPoints) - set(after.map.mapPoints) <= set(after.updatedMapPoints)
    final = outputs[-1].map
    assert len(final.keyFrames) > 0
    assert "could not save" not in errors
    assert map_path.stat().st_size > 0
    assert len(trajectory_path.read_text().splitlines()) == len(final.keyFrames)
    # The restart itself is told; a replaced map is named with the files.
    assert "No IMU data for" in errors
    new_map = [line for line in errors.splitlines() if "SLAM started a new map" in line]
    if replaced:
        assert new_map and all(str(map_path) in line and str(trajectory_path) in line for line in new_map)


FACTOR_GRAPH_CASES = [
    # name, IMU gaps (start, seconds), maps replaced, span of the saved keyframes' times
    ("one gap mid-run", [(3.5, 1.0)], 1, (4.5, 99)),
    ("two gaps", [(2.5, 0.8), (4.8, 0.8)], 2, (5.6, 99)),
    # The last session starts but its SLAM side gets no keyframe: the map
    # before it is the last one.
    ("gap shortly before the end", [(6.9, 1.0)], 0, (0, 6.9)),
    ("gap before the first keyframe", [(0.3, 1.0)], 0, (1.3, 99)),
]


@pytest.mark.parametrize("own_thread", [True, False], ids=["own thread", "odometry thread"])
@pytest.mark.parametrize("name, gaps, replaced, span", FACTOR_GRAPH_CASES,
                         ids=[case[0] for case in FACTOR_GRAPH_CASES])
def test_factor_graph_slam_writes_the_last_map_once_at_the_end(recording, tmp_path, capfd, name, gaps, replaced,
                                                                span, own_thread):
    folder = with_imu_gaps(recording, tmp_path / "gaps", gaps)
    map_path = tmp_path / "map.bin"
    trajectory_path = tmp_path / "trajectory.jsonl"
    written_while_running = []

    def on_output(output):
        if map_path.exists() or trajectory_path.exists():
            written_while_running.append(output.pose.time)

    configuration = {"parameterSets": ["factor-graph"], "slamOwnThread": own_thread, "outputAlways": True,
                     "mapSavePath": str(map_path), "trajectoryOutputFile": str(trajectory_path)}
    with kelvaro.Replay(str(folder), configuration=configuration) as replay:
        replay.setPlaybackSpeed(-1)
        replay.setOutputCallback(on_output)
        replay.runReplay()
    gc.collect()
    errors = capfd.readouterr().err

    # A session that ends at a restart writes nothing: its map is not the last.
    assert written_while_running == []
    assert "ERROR" not in errors
    assert map_path.stat().st_size > 0
    times = [json.loads(line)["time"] for line in trajectory_path.read_text().splitlines()]
    assert times
    new_map = [line for line in errors.splitlines() if "SLAM started a new map" in line]
    assert len(new_map) == replaced
    assert all(str(map_path) in line and str(trajectory_path) in line for line in new_map)
    # The files hold the last map that has keyframes, and only it.
    assert span[0] <= min(times) and max(times) <= span[1]


def test_factor_graph_slam_files_that_cannot_be_written_are_reported(recording, tmp_path, capfd):
    """Files asked for but not written are each named with the reason: a
    replay that ends before the SLAM side got a keyframe, and a folder removed
    while the replay runs."""
    short = {"parameterSets": ["factor-graph"], "mapSavePath": str(tmp_path / "short" / "map.bin"),
             "trajectoryOutputFile": str(tmp_path / "short" / "trajectory.jsonl")}
    (tmp_path / "short").mkdir()
    for stop in (0.3, 0.45):
        with kelvaro.Replay(str(recording), configuration=short, stopTime=stop) as replay:
            replay.setPlaybackSpeed(-1)
            replay.runReplay()
        gc.collect()
        errors = capfd.readouterr().err
        assert os.listdir(tmp_path / "short") == []
        for key, what in (("mapSavePath", "SLAM map"), ("trajectoryOutputFile", "keyframe trajectory")):
            assert f"could not save the {what} to {short[key]}: SLAM received no keyframe" in errors

    folder = tmp_path / "removed"
    folder.mkdir()
    removed = {"parameterSets": ["factor-graph"], "mapSavePath": str(folder / "map.bin"),
               "trajectoryOutputFile": str(folder / "trajectory.jsonl")}

    def on_output(output):
        if output.pose.time > 2 and folder.exists():
            folder.rmdir()

    with kelvaro.Replay(str(recording), configuration=removed, stopTime=3) as replay:
        replay.setPlaybackSpeed(-1)
        replay.setOutputCallback(on_output)
        replay.runReplay()
    gc.collect()
    lines = [line for line in capfd.readouterr().err.splitlines() if "ERROR" in line]
    assert not folder.exists()
    assert len(lines) == 2
    for line, key in zip(lines, ("mapSavePath", "trajectoryOutputFile")):
        assert removed[key] in line and line.endswith("No such file or directory")
        assert line.count("Kelvaro") == 1
