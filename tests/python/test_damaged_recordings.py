"""Recordings damaged the way disks, cables and killed recorders damage them,
replayed to the end of their data: no image ever reaches a frame it was not
taken at, the frames before the damage track exactly as in the undamaged
replay, and the end of the replay tells on standard error how many frames
went without images and how many lines were skipped. Each replay runs in a
child interpreter under a timeout, so a crash or a hang fails its case."""

import os
import random
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

from conftest import generate_recording

# Far above the few seconds a case takes; a case that needs it has hung.
CASE_TIMEOUT = 120.0

# Replays the folder in argv[1] and saves every output (tag, time, position)
# to the .npz file in argv[2], with per camera the images of the frames and
# the tags of their outputs: an output may come with fewer frames, or none
# (the output repeated while tracking is lost), and a frame without an image.
RUNNER = r"""
import sys, numpy as np, kelvaro
tags, times, positions, camera_tags, camera_images = [], [], [], {}, {}
def on_output(output, frames):
    p = output.pose.position
    tags.append(output.tag)
    times.append(output.pose.time)
    positions.append((p.x, p.y, p.z))
    for c, frame in enumerate(frames):
        if frame.image is not None:
            camera_tags.setdefault(c, []).append(output.tag)
            camera_images.setdefault(c, []).append(frame.image.toArray().copy())
replay = kelvaro.Replay(sys.argv[1])
replay.setPlaybackSpeed(-1)
replay.setExtendedOutputCallback(on_output)
try:
    replay.runReplay()
except Exception as e:
    print(f"ERROR {type(e).__name__}: {e}")
replay.close()
np.savez(sys.argv[2], tags=np.array(tags, dtype=int), times=np.array(times), positions=np.array(positions),
         **{f"camera{c}": np.array(images) for c, images in camera_images.items()},
         **{f"camera{c}_tags": np.array(t, dtype=int) for c, t in camera_tags.items()})
print(f"OUTPUTS {len(tags)}")
"""


class Replayed:
    """What a replay gave: per output tag its position and camera images, and
    what it printed."""

    def __init__(self, npz, stdout, stderr):
        data = np.load(npz)
        self.tags = list(data["tags"])
        self.positions = dict(zip(self.tags, data["positions"]))
        self.images = {}
        for c in range(2):
            if f"camera{c}" in data:
                for tag, image in zip(data[f"camera{c}_tags"], data[f"camera{c}"]):
                    self.images[(int(tag), c)] = image
        self.stdout = stdout.strip().splitlines()
        self.stderr = stderr


def replay_in_child(folder, tmp_path):
    npz = tmp_path / f"{folder.name}.npz"
    try:
        result = subprocess.run([sys.executable, "-c", RUNNER, str(folder), str(npz)], capture_output=True, text=True,
                                timeout=CASE_TIMEOUT, env=dict(os.environ), errors="replace")
    except subprocess.TimeoutExpired:
        pytest.fail(f"no answer within {CASE_TIMEOUT} s: the replay hangs")
    assert result.returncode == 0, f"the interpreter died (status {result.returncode}):\n{result.stderr[-3000:]}"
    return Replayed(npz, result.stdout, result.stderr)


def recording(tmp_path_factory, name, *options):
    return generate_recording(tmp_path_factory.mktemp(name) / "recording", "--cameras", "stereo", "--size", "320x200",
                              *options)


@pytest.fixture(scope="module")
def recordings(tmp_path_factory):
    """Three short stereo recordings with their undamaged replays: lossy video
    with a keyframe every 10 frames (damage spoils one group of frames, as in
    long recordings), lossless video and PNG frames."""
    folders = {
        "lossy": recording(tmp_path_factory, "lossy", "--duration", "3", "--keyframe-interval", "10"),
        "lossless": recording(tmp_path_factory, "lossless", "--duration", "3", "--lossless"),
        "png": recording(tmp_path_factory, "png", "--duration", "2", "--format", "png"),
    }
    references = {}
    for name, folder in folders.items():
        reference = replay_in_child(folder, tmp_path_factory.mktemp(f"{name}_reference"))
        assert reference.stdout[-1].startswith("OUTPUTS") and "Replay incomplete" not in reference.stderr
        references[name] = reference
    return folders, references


def burst(relative, fraction, seed=1):
    """64 KiB of random bytes written over a video at `fraction` of its length."""
    def damage(folder):
        path = folder / relative
        data = bytearray(path.read_bytes())
        start = int(len(data) * fraction)
        end = min(len(data), start + 65536)
        data[start:end] = random.Random(seed).randbytes(end - start)
        path.write_bytes(bytes(data))
    return damage


def flipped(relative, fraction):
    """Two bytes inverted at `fraction` of a video, as a failing disk does."""
    def damage(folder):
        path = folder / relative
        data = bytearray(path.read_bytes())
        start = int(len(data) * fraction)
        for at in (start, start + 3):
            data[at] ^= 0xFF
        path.write_bytes(bytes(data))
    return damage


def cut_at_half(relative):
    def damage(folder):
        path = folder / relative
        path.write_bytes(path.read_bytes()[:path.stat().st_size // 2])
    return damage


def removed(relative):
    return lambda folder: (folder / relative).unlink()


def corrupted_png(relative):
    """The file keeps its header; bytes of its image data are garbage."""
    def damage(folder):
        path = folder / relative
        data = bytearray(path.read_bytes())
        middle = len(data) // 2
        data[middle:middle + 64] = bytes(64)
        path.write_bytes(bytes(data))
    return damage


def smaller_png(relative):
    def damage(folder):
        path = folder / relative
        smaller = path.with_name("smaller.png")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", str(path), "-vf", "scale=160:100", str(smaller)],
                       check=True, timeout=CASE_TIMEOUT)
        smaller.replace(path)
    return damage


def images_of(kind, camera):
    """The video file or PNG folder of a camera in the recordings above."""
    if kind == "png":
        return f"frames{camera + 1}"
    return "data.mkv" if camera == 0 else f"data{camera + 1}.mkv"


def data_lines(folder):
    return (folder / "data.jsonl").read_bytes().splitlines(keepends=True)


def line_inserted(after, line):
    def damage(folder):
        lines = data_lines(folder)
        lines.insert(after, line + b"\n")
        (folder / "data.jsonl").write_bytes(b"".join(lines))
    return damage


def frames_line_without_number(frame):
    def damage(folder):
        lines = data_lines(folder)
        marker = b'],"number":%d,"time"' % frame
        index = next(i for i, line in enumerate(lines) if line.startswith(b'{"frames"') and marker in line)
        lines[index] = lines[index].replace(marker, b'],"time"')
        (folder / "data.jsonl").write_bytes(b"".join(lines))
    return damage


def frames_line_renumbered(frame, number):
    """A frames line whose number was damaged into another, later one."""
    def damage(folder):
        lines = data_lines(folder)
        marker = b'],"number":%d,"time"' % frame
        index = next(i for i, line in enumerate(lines) if line.startswith(b'{"frames"') and marker in line)
        lines[index] = lines[index].replace(marker, b'],"number":%d,"time"' % number)
        (folder / "data.jsonl").write_bytes(b"".join(lines))
    return damage


# (case, recording, damage, whether a frames line is lost with the damage,
# data lines skipped, frames lines without images (None: as many as the
# replay lost outputs, since how many frames a damaged video loses depends on
# its decoder), a part of standard error or None)
CASES = [
    ("lossy video, burst in camera 0 at 30 %", "lossy", burst("data.mkv", 0.3), False, 0, None, None),
    ("lossy video, burst in camera 1 at 70 %", "lossy", burst("data2.mkv", 0.7), False, 0, None, None),
    # The decoder conceals the damage, and again in every frame predicted from the damaged one.
    ("lossy video, two bytes flipped in camera 0 at 40 %", "lossy", flipped("data.mkv", 0.4), False, 0, None,
     "data.mkv`: frame {first_lost} is damaged (its decoder reported errors in it or in a frame it is predicted from); "
     "the frame has no image."),
    ("lossless video, burst in camera 0 at 30 %", "lossless", burst("data.mkv", 0.3), False, 0, None, None),
    ("lossless video, burst in camera 1 at 70 %", "lossless", burst("data2.mkv", 0.7), False, 0, None, None),
    ("second video cut at half", "lossy", cut_at_half("data2.mkv"), False, 0, None,
     "Failed to read frame #{end} of camera #1. Likely video file ended before expected."),
    ("missing PNG", "png", removed("frames1/00000030.png"), False, 0, 1,
     "PNG frame `{folder}/frames1/00000030.png` is missing"),
    ("corrupt PNG", "png", corrupted_png("frames2/00000035.png"), False, 0, 1,
     "PNG frame `{folder}/frames2/00000035.png`: decode() error "),
    ("PNG of another size", "png", smaller_png("frames1/00000040.png"), False, 0, 1,
     "PNG frame `{folder}/frames1/00000040.png` is 160x100, not 320x200"),
    ("a line with time -1e300", "lossless",
     line_inserted(600, b'{"sensor":{"type":"gyroscope","values":[0.0,0.0,0.0]},"time":-1e300}'), False, 1, 0,
     "Skipped data.jsonl line 601: number out of range: -1e+300"),
    ("a frames line numbered 5 ahead", "lossless", frames_line_renumbered(45, 50), False, 0, 1,
     "Frame #50 comes 0.033 s after frame #44, too soon for its number (a damaged frame number?)"),
    ("a frames line without number", "lossless", frames_line_without_number(45), True, 1, 0,
     "`frames` line does not contain field `number`."),
]


@pytest.mark.parametrize("name, kind, damage, frames_line_lost, skipped, without_images, stderr_part", CASES,
                         ids=[c[0] for c in CASES])
def test_damaged_recording_replays_every_image_at_its_own_time(name, kind, damage, frames_line_lost, skipped,
                                                               without_images, stderr_part, recordings, tmp_path):
    folders, references = recordings
    reference = references[kind]
    folder = tmp_path / "recording"
    shutil.copytree(folders[kind], folder)
    damage(folder)
    damaged = replay_in_child(folder, tmp_path)
    assert damaged.stdout[-1].startswith("OUTPUTS") and len(damaged.stdout) == 1, \
        f"{damaged.stdout}\n{damaged.stderr[-3000:]}"

    # Never an image of another frame: each image is its own frame's (only a
    # lossy decoder's concealment may spoil one where the damage is), and none
    # is the image of any other frame.
    spoiled = []
    for (tag, camera), image in damaged.images.items():
        if np.array_equal(image, reference.images[(tag, camera)]):
            continue
        spoiled.append(tag)
        others = [t for (t, c), other in reference.images.items()
                  if c == camera and t != tag and np.array_equal(image, other)]
        assert not others, f"frame {tag} of camera {camera} got the image of frame {others[0]}"
    assert not spoiled or (kind == "lossy" and len(spoiled) == 1), spoiled

    # The frames before the damage track exactly as without it.
    lost = sorted(set(reference.tags) - set(damaged.tags))
    first_damaged = min(lost + spoiled + [max(reference.tags) + 1])
    before = [t for t in reference.tags if t < first_damaged]
    assert len(before) >= 10
    for tag in before:
        np.testing.assert_array_equal(damaged.positions[tag], reference.positions[tag])

    # The replay goes on after the damage to the end of its images.
    images_end = re.search(r"images of camera (\d) end at frame (\d+)", damaged.stderr)
    assert max(damaged.tags) == (int(images_end.group(2)) - 1 if images_end else max(reference.tags))
    if without_images is None:
        without_images = len(lost)
    else:
        assert len(lost) == without_images + frames_line_lost

    # One warning at the end, with the counts.
    frame_lines = sum(1 for line in data_lines(folder) if line.startswith(b'{"frames"')) - frames_line_lost
    # The file that ends early is named: the camera number alone does not say which one to look at.
    ends = (f"; images of camera {images_end.group(1)} end at frame {images_end.group(2)} "
            f"(`{folder}/{images_of(kind, int(images_end.group(1)))}` ends before its frames lines)"
            if images_end else "")
    expected = (f"Kelvaro WARN: Replay incomplete: {without_images} of {frame_lines} frames without images, "
                f"{skipped} of {len(data_lines(folder))} lines of data.jsonl skipped{ends}.")
    reports = [line for line in damaged.stderr.splitlines() if "Replay incomplete" in line]
    assert reports == [expected], damaged.stderr[-3000:]
    if stderr_part is not None:
        end = images_end.group(2) if images_end else None
        first_lost = lost[0] if lost else None
        assert stderr_part.format(folder=folder, end=end, first_lost=first_lost) in damaged.stderr, \
            damaged.stderr[-3000:]


def test_replay_of_an_empty_data_file_raises(recordings, tmp_path):
    folders, _ = recordings
    folder = tmp_path / "recording"
    shutil.copytree(folders["png"], folder)
    (folder / "data.jsonl").write_bytes(b"")
    damaged = replay_in_child(folder, tmp_path)
    assert damaged.stdout == [
        f"ERROR RuntimeError: Kelvaro error: Nothing could be replayed from `{folder}/data.jsonl`: 0 of 0 frames "
        "without images, 0 of 0 lines of data.jsonl skipped.", "OUTPUTS 0"], damaged.stderr[-3000:]


# A stand-in for the module, for the runner above: outputs with two frames,
# with none (as the output repeated while tracking is lost) and with a frame
# without an image.
STAND_IN = """
import numpy as np

class Image:
    def __init__(self, value):
        self.value = value

    def toArray(self):
        return np.full((2, 3), self.value, np.uint8)

class Frame:
    def __init__(self, value):
        self.image = None if value is None else Image(value)

class Output:
    def __init__(self, tag):
        self.tag = tag
        self.pose = type("Pose", (), {"time": tag / 30, "position": type("P", (), {"x": tag, "y": 0.0, "z": 0.0})})

class Replay:
    def __init__(self, folder):
        pass

    def setPlaybackSpeed(self, speed):
        pass

    def setExtendedOutputCallback(self, callback):
        self.callback = callback

    def runReplay(self):
        self.callback(Output(0), [Frame(1), Frame(2)])
        self.callback(Output(1), [])
        self.callback(Output(1), [])
        self.callback(Output(2), [Frame(3), Frame(None)])

    def close(self):
        pass
"""


def test_the_runner_keeps_outputs_with_fewer_frames(tmp_path, monkeypatch):
    stand_in = tmp_path / "stand_in"
    stand_in.mkdir()
    (stand_in / "kelvaro.py").write_text(STAND_IN)
    monkeypatch.setenv("PYTHONPATH", str(stand_in) + os.pathsep + os.environ.get("PYTHONPATH", ""))
    folder = tmp_path / "recording"
    folder.mkdir()
    replayed = replay_in_child(folder, tmp_path)
    assert replayed.stdout == ["OUTPUTS 4"], replayed.stderr[-3000:]
    assert replayed.tags == [0, 1, 1, 2]
    assert {key: int(image[0, 0]) for key, image in replayed.images.items()} == {(0, 0): 1, (0, 1): 2, (2, 0): 3}
