"""Recordings and arguments as users hand them in, broken in the ways they
break: each case is refused with an error naming the file, key or argument
and what is wrong (or goes on with a warning), and none crashes or hangs.
Every case runs in a child interpreter under a timeout, so a crash or a hang
fails its case instead of taking the test run with it."""

import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

from conftest import generate_recording

# Far above the few seconds a case takes; a case that needs it has hung.
CASE_TIMEOUT = 120.0

RUNNER = r"""
import ast, sys, kelvaro
args, kwargs = ast.literal_eval(sys.argv[1])
outputs = []
try:
    with kelvaro.Replay(*args, **kwargs) as replay:
        replay.setPlaybackSpeed(-1)
        replay.setOutputCallback(lambda output: outputs.append(output.status))
        replay.runReplay()
except Exception as e:
    message = str(e).replace("\n", " | ")
    print(f"ERROR {type(e).__name__}: {message}")
else:
    print(f"OUTPUTS {len(outputs)}")
"""


def run_case(args, kwargs):
    """(stdout's last line, stderr) of one replay in a child interpreter."""
    try:
        result = subprocess.run([sys.executable, "-c", RUNNER, repr((args, kwargs))], capture_output=True, text=True,
                                timeout=CASE_TIMEOUT, env=dict(os.environ), errors="replace")
    except subprocess.TimeoutExpired:
        pytest.fail(f"no answer within {CASE_TIMEOUT} s: the replay hangs")
    assert result.returncode == 0, f"the interpreter died (status {result.returncode}):\n{result.stderr[-2000:]}"
    lines = result.stdout.strip().splitlines()
    assert lines, result.stderr[-2000:]
    return lines[-1], result.stderr


@pytest.fixture(scope="module")
def small_stereo(tmp_path_factory):
    return generate_recording(tmp_path_factory.mktemp("hostile") / "video", "--cameras", "stereo", "--duration", "1",
                              "--size", "320x200")


@pytest.fixture(scope="module")
def small_png(tmp_path_factory):
    return generate_recording(tmp_path_factory.mktemp("hostile") / "png", "--cameras", "stereo", "--duration", "1",
                              "--size", "320x200", "--format", "png")


def resize_second_video(folder, size):
    original = folder / "original2.mkv"
    (folder / "data2.mkv").rename(original)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", str(original), "-vf", f"scale={size}", "-c:v", "ffv1",
                    str(folder / "data2.mkv")], check=True, timeout=CASE_TIMEOUT)


def fifo_instead_of(path):
    path = pathlib.Path(path)
    if path.is_dir():
        shutil.rmtree(path)
    elif path.exists():
        path.unlink()
    path.parent.mkdir(parents=True, exist_ok=True)
    os.mkfifo(path)


def add_line(folder, line, after=20):
    data = folder / "data.jsonl"
    lines = data.read_bytes().splitlines(keepends=True)
    lines.insert(after, line + b"\n")
    data.write_bytes(b"".join(lines))


def damage(name):
    """The damage of case `name` to a copy of a recording; its replay arguments."""
    def same(folder):
        return (str(folder),), {}

    def with_config(**configuration):
        return lambda folder: ((str(folder),), {"configuration": configuration})

    def removed(*names):
        def make(folder):
            for n in names:
                (folder / n).unlink()
            return same(folder)
        return make

    def fifo(relative, **configuration):
        def make(folder):
            fifo_instead_of(folder / relative)
            return (str(folder),), {"configuration": configuration} if configuration else {}
        return make

    def folder_instead_of(relative):
        def make(folder):
            (folder / relative).unlink()
            (folder / relative).mkdir()
            return same(folder)
        return make

    def resized(size):
        def make(folder):
            resize_second_video(folder, size)
            return same(folder)
        return make

    def lidar_fifo(folder):
        add_line(folder, b'{"lidar":{"dataFile":"lidar.bin","model":"Livox MID-70"},"time":0.05}')
        fifo_instead_of(folder / "lidar.bin")
        return same(folder)

    def config_file(text, **configuration):
        def make(folder):
            (folder / "vio_config.yaml").write_text(text)
            return (str(folder),), {"configuration": configuration} if configuration else {}
        return make

    def config_bytes(data):
        def make(folder):
            (folder / "vio_config.yaml").write_bytes(data)
            return same(folder)
        return make

    def calibration_edited(old, new):
        def make(folder):
            path = folder / "calibration.json"
            text = path.read_text()
            assert old in text
            path.write_text(text.replace(old, new, 1))
            return same(folder)
        return make

    def emptied(relative):
        def make(folder):
            (folder / relative).write_bytes(b"")
            return same(folder)
        return make

    def linked(relative, target):
        def make(folder):
            (folder / relative).unlink()
            os.symlink(target, folder / relative)
            return same(folder)
        return make

    def colour_camera(rgb_to_primary):
        def make(folder):
            shutil.copy(folder / "data.mkv", folder / "rgb_video.mp4")
            calibration = json.loads((folder / "calibration.json").read_text())
            auxiliary = dict(calibration["cameras"][0], rgbToPrimary=rgb_to_primary)
            calibration["auxiliary"] = [auxiliary]
            (folder / "calibration.json").write_text(json.dumps(calibration))
            return same(folder)
        return make

    def in_parent(name):
        def make(folder):
            (folder / name).rename(folder.parent / name)
            return same(folder)
        return make

    def garbage(folder):
        add_line(folder, b"\xff\xfe garbage \x01{")
        return same(folder)

    def bad_frames_line(folder):
        # Half-way: a frames line of two cameras, one of them beyond any the replay has.
        add_line(folder, b'{"frames":[{"cameraInd":0,"colorFormat":"gray"},{"cameraInd":7,"colorFormat":"gray"}],'
                 b'"number":15,"time":0.51}', after=220)
        return same(folder)

    def gps_line(text):
        # Half-way: a GNSS fix the Vio refuses; that line alone is lost.
        def make(folder):
            add_line(folder, b'{"gps":' + text + b',"time":0.51}', after=220)
            return same(folder)
        return make

    def data_folder(folder):
        (folder / "data.jsonl").unlink()
        (folder / "data.jsonl").mkdir()
        return same(folder)

    return {
        "second video 64x40": resized("64:40"),
        "second video two rows short": resized("320:198"),
        "no first video": removed("data.mkv"),
        "no second video": removed("data2.mkv"),
        "no video at all": removed("data.mkv", "data2.mkv"),
        "folder is a file": lambda folder: ((str(folder / "data.jsonl"),), {}),
        "folder does not exist": lambda folder: ((str(folder / "missing"),), {}),
        "data.jsonl is a folder": data_folder,
        "FIFO data.jsonl": fifo("data.jsonl"),
        "FIFO calibration.json": fifo("calibration.json"),
        "FIFO vio_config.yaml": fifo("vio_config.yaml"),
        "FIFO video": fifo("data2.mkv"),
        "FIFO lidar file": lidar_fifo,
        "FIFO descriptor file": fifo("freak1/00000000.bin", useFreakParser=True),
        "FIFO descriptor layout info.json": fifo("info.json", useFreakParser=True),
        "FIFO PNG frame": fifo("frames1/00000003.png"),
        "folder as PNG frame": folder_instead_of("frames1/00000003.png"),
        "first PNG frame a FIFO": fifo("frames1/00000000.png"),
        "garbage line": garbage,
        "frames line with camera 7": bad_frames_line,
        "GNSS latitude 200": gps_line(b'{"latitude":200,"longitude":24.9,"altitude":10}'),
        "GNSS altitude 1e9": gps_line(b'{"latitude":60.1,"longitude":24.9,"altitude":1e9}'),
        "GNSS accuracy 0": gps_line(b'{"latitude":60.1,"longitude":24.9,"altitude":10,"accuracy":0}'),
        "line break in a value": with_config(maxTracks="100\ninjectedKey: 1"),
        "line break in a key": with_config(**{"maxTracks\ninjectedKey": 1}),
        "'#' in a list value": with_config(parameterSets=["no #such"]),
        "' #' in a number": with_config(maxTracks="100 #x"),
        "': ' in a value": with_config(maxTracks="a: b"),
        "value of the wrong kind": with_config(maxTracks="abc"),
        "None as a value": with_config(maxTracks=None),
        "dict as a value": with_config(maxTracks={"a": 1}),
        "key that is no text": lambda folder: ((str(folder),), {"configuration": {1: True}}),
        "startTime text that is no number": lambda folder: ((str(folder),), {"startTime": "abc"}),
        "stopTime a list": lambda folder: ((str(folder),), {"stopTime": [1]}),
        "stopTime 0": lambda folder: ((str(folder),), {"stopTime": 0}),
        "stopTime before startTime": lambda folder: ((str(folder),), {"startTime": 0.5, "stopTime": 0.25}),
        "startTime not finite": lambda folder: ((str(folder),), {"startTime": "nan"}),
        "configuration not a dict": lambda folder: ((str(folder),), {"configuration": [("maxTracks", 1)]}),
        "folder not a text": lambda folder: ((5,), {}),
        "folder with a NUL byte": lambda folder: ((str(folder) + "\0/../elsewhere",), {}),
        "startTime as a numeric text": lambda folder: ((str(folder),), {"startTime": "0.1"}),
        "startTime after the end of the data": lambda folder: ((str(folder),), {"startTime": 100}),
        "list and number values": with_config(targetFrameWidth=[160], maxTracks="150", useStereo=True),
        "colour camera transform of two rows": colour_camera([[1, 0, 0], [0, 1, 0]]),
        "colour camera transform with a short row": colour_camera([[1, 0, 0], [0, 1], [0, 0, 1]]),
        "colour camera transform of texts": colour_camera([["1", 0, 0], [0, 1, 0], [0, 0, 1]]),
        "calibration.json only in the folder above": in_parent("calibration.json"),
        "vio_config.yaml only in the folder above": in_parent("vio_config.yaml"),
        "negative track budget": with_config(maxTracks=-5),
        "huge replay queue": with_config(replayQueueSize=2000000000),
        "huge RANSAC minimum": with_config(absolutePoseRansacMinIterations=2000000000),
        "huge output queue": with_config(vioOutputQueueSize=4000000000),
        "vio_config.yaml a link to nothing": linked("vio_config.yaml", "/nonexistent/vio_config.yaml"),
        "calibration.json a link to itself": linked("calibration.json", "calibration.json"),
        "calibration.json empty": emptied("calibration.json"),
        "calibration number beyond the double range":
            calibration_edited('"focalLengthX": 200.0', '"focalLengthX": 1e400'),
        "calibration image width a text": calibration_edited('"imageWidth": 320', '"imageWidth": "320"'),
        "key with a byte that is not UTF-8": config_bytes(b"useStereo: true\ngyro\xf3copeNoise: 0.00017\n"),
        "vio_config.yaml in command-line form": config_file("useStereo=false\n"),
        "vio_config.yaml a list": config_file("- useStereo: true\n"),
        "vio_config.yaml with a second document": config_file("useStereo: true\n---\nnoSuchKey: 1\n"),
        "overrides after a file ending in '...'": config_file("useStereo: true\n...\n", noSuchKey=1),
        "overrides after a flow-style file": config_file("{useStereo: true}\n", maxTracks="x"),
        "vio_config.yaml not valid YAML": config_file("useStereo: true\n\tmaxTracks: 3\n"),
        "key repeated in vio_config.yaml": config_file("maxTracks: 100\nmaxTracks: 150\n"),
    }[name]


# (case, recording, expected last line as a regular expression, stderr part or None)
CASES = [
    ("second video 64x40", "video", r"ERROR RuntimeError: Kelvaro error: Frame 0: the stereo images differ in size: "
     r"camera 0 \(.*/data\.mkv\) is 320x200, camera 1 \(.*/data2\.mkv\) is 64x40\.", None),
    ("second video two rows short", "video", r"ERROR RuntimeError: .*camera 1 \(.*/data2\.mkv\) is 320x198\.", None),
    ("no first video", "video", r"ERROR RuntimeError: Kelvaro error: `.*` has a video of camera 1 \(.*/data2\.mkv\) "
     r"but none of camera 0: expected data\.mkv", None),
    ("no second video", "video", r"ERROR RuntimeError: Kelvaro error: `useStereo` is on and calibration\.json "
     r"describes 2 cameras, but `.*` has no video of camera 1: expected data2\.mkv .*`useStereo: false`", None),
    ("no video at all", "video", r"ERROR RuntimeError: Kelvaro error: Frame 0 needs an image of camera 0, but the "
     r"recording has no video of it: expected data\.mkv", None),
    ("folder is a file", "video", r"ERROR RuntimeError: Kelvaro error: Recording folder `.*/data\.jsonl` is a file, "
     r"not a folder\.", None),
    ("folder does not exist", "video", r"ERROR RuntimeError: Kelvaro error: Recording folder `.*/missing` does not "
     r"exist\.", None),
    ("data.jsonl is a folder", "video", r"ERROR RuntimeError: Kelvaro error: Data file `.*/data\.jsonl` is a folder, "
     r"not a regular file\.", None),
    ("FIFO data.jsonl", "video", r"ERROR RuntimeError: Kelvaro error: Data file `.*/data\.jsonl` is a FIFO", None),
    ("FIFO calibration.json", "video", r"ERROR RuntimeError: Kelvaro error: Calibration file `.*/calibration\.json` "
     r"is a FIFO", None),
    ("FIFO vio_config.yaml", "video", r"ERROR RuntimeError: Kelvaro error: Configuration file `.*/vio_config\.yaml` "
     r"is a FIFO", None),
    ("FIFO video", "video", r"ERROR RuntimeError: Kelvaro error: Video file `.*/data2\.mkv` is a FIFO", None),
    ("FIFO lidar file", "video", r"ERROR RuntimeError: Kelvaro error: Lidar data file `.*/lidar\.bin` is a FIFO",
     None),
    ("FIFO descriptor file", "png", r"ERROR RuntimeError: Kelvaro error: Descriptor file "
     r"`.*/freak1/00000000\.bin` is a FIFO", None),
    ("FIFO descriptor layout info.json", "png", r"ERROR RuntimeError: Kelvaro error: Descriptor layout file "
     r"`.*/info\.json` is a FIFO", None),
    # One odd entry among the frames costs its own frame, as a missing or unreadable file does.
    ("FIFO PNG frame", "png", r"OUTPUTS [1-9]\d*", "is a FIFO, not a regular file; the frame has no image."),
    ("folder as PNG frame", "png", r"OUTPUTS [1-9]\d*", "is a folder, not a regular file; the frame has no image."),
    ("first PNG frame a FIFO", "png", r"ERROR RuntimeError: Kelvaro error: PNG frame `.*/frames1/00000000\.png` is "
     r"a FIFO", None),
    ("garbage line", "video", r"OUTPUTS [1-9]\d*", r"Failed to parse JSONL input on line 21: `\xff\xfe garbage \x01{`"),
    ("frames line with camera 7", "video", r"OUTPUTS [1-9]\d*",
     "Skipped data.jsonl line 221: camera index 7 is outside 0 to 4"),
    ("GNSS latitude 200", "video", r"OUTPUTS [1-9]\d*",
     "Skipped data.jsonl line 221: GNSS: latitude 200 is outside [-90, 90] degrees"),
    ("GNSS altitude 1e9", "video", r"OUTPUTS [1-9]\d*", "Skipped data.jsonl line 221: GNSS: altitude 1e+09 m is beyond"),
    ("GNSS accuracy 0", "video", r"OUTPUTS [1-9]\d*",
     "Skipped data.jsonl line 221: Got invalid covariance matrix [[0.0, 0.0, 0.0], [0.0, 0.0, 0.0], [0.0, 0.0, 0.0]]"),
    ("line break in a value", "video", r'ERROR RuntimeError: Kelvaro configuration\["maxTracks"\]: the value contains '
     r"a line break", None),
    ("line break in a key", "video", r"ERROR RuntimeError: Kelvaro configuration key 'maxTracks\\ninjectedKey' is not "
     r"a parameter name", None),
    ("'#' in a list value", "video", r"ERROR ValueError: Unknown parameter set: no #such", None),
    ("' #' in a number", "video", r"ERROR ValueError: invalid value for maxTracks: `100 #x` is not an integer", None),
    ("': ' in a value", "video", r"ERROR ValueError: invalid value for maxTracks: `a: b` is not an integer", None),
    ("value of the wrong kind", "video", r"ERROR ValueError: invalid value for maxTracks: `abc` is not an integer",
     None),
    ("None as a value", "video", r'ERROR RuntimeError: Kelvaro configuration\["maxTracks"\]: a value must be a str, '
     r"number, bool, path, or a list or tuple of those, not NoneType", None),
    ("dict as a value", "video", r'ERROR RuntimeError: Kelvaro configuration\["maxTracks"\]: .* not dict', None),
    ("key that is no text", "video", r"ERROR RuntimeError: Kelvaro configuration keys must be parameter names \(str\), "
     r"not int 1", None),
    ("startTime text that is no number", "video", r"ERROR RuntimeError: Kelvaro startTime must be a number of seconds "
     r"or None, not str 'abc'", None),
    ("stopTime a list", "video", r"ERROR RuntimeError: Kelvaro stopTime must be a number of seconds or None, not list "
     r"\[1\]", None),
    ("stopTime 0", "video", r"ERROR ValueError: Kelvaro error: setStopTime: the stop time must be after the first "
     r"record \(more than 0 seconds\), not 0; leave it unset for no limit\.", None),
    ("stopTime before startTime", "video", r"ERROR ValueError: Kelvaro error: the stop time \(0\.25 s\) is not after "
     r"the start time \(0\.5 s\)", None),
    ("startTime not finite", "video", r"ERROR RuntimeError: Kelvaro startTime must be a finite number of seconds",
     None),
    ("configuration not a dict", "video", r"ERROR TypeError: __init__\(\): incompatible constructor arguments", None),
    ("folder not a text", "video", r"ERROR TypeError: __init__\(\): incompatible constructor arguments", None),
    ("folder with a NUL byte", "video", r"ERROR RuntimeError: Kelvaro error: Recording folder .* holds a NUL byte\.",
     None),
    ("startTime as a numeric text", "video", r"OUTPUTS [1-9]\d*", None),
    ("startTime after the end of the data", "video", r"ERROR RuntimeError: Kelvaro error: Nothing could be replayed "
     r"from `.*/data\.jsonl`: no frame at or after the start time 100 s \(seconds after the first frame\): the data "
     r"ends before it", None),
    ("list and number values", "video", r"OUTPUTS [1-9]\d*", None),
    ("colour camera transform of two rows", "video", r"ERROR RuntimeError: Kelvaro error: calibration\.json: "
     r"`rgbToPrimary` of auxiliary camera 0 has 2 rows; it must be a 3x3 rotation or a 4x4 transform\.", None),
    ("colour camera transform with a short row", "video", r"ERROR RuntimeError: Kelvaro error: calibration\.json: "
     r"row 1 of `rgbToPrimary` of auxiliary camera 0 has 2 values, not 3\.", None),
    ("colour camera transform of texts", "video", r"ERROR RuntimeError: Kelvaro error: Failed to parse "
     r"calibration\.json field `auxiliary` \(auxiliary camera 0\): .*type must be number, but is string", None),
    ("calibration.json only in the folder above", "video", r"OUTPUTS [1-9]\d*",
     "No calibration.json in `"),
    ("vio_config.yaml only in the folder above", "video", r"OUTPUTS [1-9]\d*", "No vio_config.yaml in `"),
    ("huge replay queue", "video", r"ERROR RuntimeError: Kelvaro error: replayQueueSize must be at most 100000 "
     r"\(current value 2000000000\)", None),
    ("huge RANSAC minimum", "video", r"ERROR RuntimeError: Kelvaro error: absolutePoseRansacMinIterations must be "
     r"between 0 and 100000 \(current value 2000000000\)", None),
    ("huge output queue", "video", r"ERROR RuntimeError: Kelvaro error: vioOutputQueueSize must be between 1 and "
     r"100000 \(current value 4000000000\)", None),
    ("negative track budget", "video", r"ERROR RuntimeError: Kelvaro error: maxTracks must be between 0 and 100000 "
     r"\(current value -5\)", None),
    ("vio_config.yaml a link to nothing", "video", r"ERROR RuntimeError: Kelvaro error: Configuration file "
     r"`.*/vio_config\.yaml` is a symbolic link to nothing", None),
    ("calibration.json empty", "video", r"ERROR RuntimeError: Kelvaro error: The calibration `.*/calibration\.json` "
     r"is not valid JSON: the file is empty", None),
    ("key with a byte that is not UTF-8", "video", r"ERROR RuntimeError: invalid parameter\(s\): gyro\\xf3copeNoise",
     None),
    ("calibration number beyond the double range", "video", r"ERROR RuntimeError: Kelvaro error: The calibration "
     r"`.*/calibration\.json` is not valid JSON: .*number overflow parsing '1e400'", None),
    ("calibration image width a text", "video", r"ERROR RuntimeError: Kelvaro error: Failed to parse calibration\.json "
     r"field `imageWidth` of camera 0: .*type must be number, but is string", None),
    ("calibration.json a link to itself", "video", r"ERROR RuntimeError: Kelvaro error: Calibration file "
     r"`.*/calibration\.json` is a symbolic link to nothing", None),
    ("vio_config.yaml in command-line form", "video", r"ERROR RuntimeError: Kelvaro error: Configuration file "
     r"`.*/vio_config\.yaml`: YAML configuration must be `key: value` lines, got the text `useStereo=false`", None),
    ("vio_config.yaml a list", "video", r"ERROR RuntimeError: Kelvaro error: Configuration file `.*/vio_config\.yaml`: "
     r"YAML configuration must be `key: value` lines, got a list", None),
    ("vio_config.yaml with a second document", "video", r"ERROR RuntimeError: invalid parameter\(s\): noSuchKey", None),
    ("overrides after a file ending in '...'", "video", r"ERROR RuntimeError: invalid parameter\(s\): noSuchKey", None),
    ("overrides after a flow-style file", "video", r"ERROR ValueError: invalid value for maxTracks: `x` is not an "
     r"integer", None),
    ("vio_config.yaml not valid YAML", "video", r"ERROR RuntimeError: Kelvaro error: Configuration file "
     r"`.*/vio_config\.yaml` is not valid YAML: yaml-cpp: error at line 2", None),
    ("key repeated in vio_config.yaml", "video", r"OUTPUTS [1-9]\d*", "sets 'maxTracks' more than once"),
]


@pytest.mark.parametrize("name, recording, expected, stderr_part", CASES, ids=[c[0] for c in CASES])
def test_hostile_recording(name, recording, expected, stderr_part, small_stereo, small_png, tmp_path):
    import re

    folder = tmp_path / "recording"
    shutil.copytree(small_stereo if recording == "video" else small_png, folder)
    args, kwargs = damage(name)(folder)
    last, stderr = run_case(args, kwargs)
    assert re.match(expected, last, re.DOTALL), f"{last}\n{stderr[-2000:]}"
    if stderr_part is not None:
        assert stderr_part in stderr, stderr[-2000:]
