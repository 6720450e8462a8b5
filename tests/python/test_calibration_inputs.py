"""kelvaro.calibration on hostile inputs: damaged recordings, wrong patterns,
too little data and paths that are not files. Each run ends with a clear
error naming the cause, or with a warning and a correct result; none writes a
wrong result as a success, hangs or grows far beyond its data. Runs go
through a child process so that a hang meets a time-out and the memory of
each run can be read."""

import json
import math
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import textwrap
import time
import types

import pytest

import kelvaro
from conftest import generate_recording

# Peak memory of a calibration of these small recordings stays far below this
# (a frame stamped far away once asked for gigabytes).
MEMORY_LIMIT_MB = 1500
TIME_LIMIT_S = 300

CHILD = textwrap.dedent("""
    import json, resource, sys, types
    import kelvaro
    options, report = json.loads(sys.argv[1]), sys.argv[2]
    values = dict(dataset_path="", cam_model="pinhole-radtan8", pattern_type="aprilgrid-6x6", tag_size=-1.0,
                  output="", opt_cam_time_offset=False, visual_only=False, use_base_calibration=False,
                  shift_frame_timestamps_seconds=0.0, report_path="")
    values.update(options)
    outcome = {}
    try:
        outcome["result"] = kelvaro.calibration.run(kelvaro.calibration.convert_args(types.SimpleNamespace(**values)))
    except Exception as error:
        outcome["error"] = str(error)
    outcome["peak_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    with open(report, "w") as f:
        json.dump(outcome, f)
""")


def calibrate(tmp_path, **options):
    """Runs one calibration in a child process; returns its outcome
    (result or error, peak memory), standard output and standard error."""
    report = tmp_path / "outcome.json"
    output = tmp_path / "result.json"
    options.setdefault("output", str(output))
    child = subprocess.run([sys.executable, "-c", CHILD, json.dumps(options), str(report)], capture_output=True,
                           text=True, timeout=TIME_LIMIT_S, env=dict(os.environ))
    assert child.returncode == 0, child.stdout[-2000:] + child.stderr[-2000:]
    outcome = json.loads(report.read_text())
    assert outcome["peak_mb"] < MEMORY_LIMIT_MB, outcome["peak_mb"]
    outcome["written"] = output.exists()
    return outcome, child.stdout, child.stderr


@pytest.fixture(scope="module")
def imu_recording(tmp_path_factory):
    """A mono AprilTag sweep of 6 s at 10 Hz with a 200 Hz IMU."""
    return imu_sweep(tmp_path_factory.mktemp("imu") / "recording")


def imu_sweep(folder, *extra):
    return generate_recording(folder, "--cameras", "mono", "--target", "aprilgrid", "--size", "640x400", "--fps", "10",
                              "--duration", "6", "--lossless", "--target-wander", "0.35", "--gyro-walk", "0",
                              "--acc-walk", "0", *extra)


@pytest.fixture(scope="module")
def board_recording(tmp_path_factory):
    """A mono checkerboard sweep of 10 s at 4 Hz through a radial-tangential lens."""
    return generate_recording(tmp_path_factory.mktemp("board") / "recording", "--cameras", "mono", "--target",
                              "checkerboard", "--lens", "radtan", "--size", "640x480", "--fps", "4", "--duration", "10",
                              "--lossless", "--target-wander", "0.35")


def damaged_copy(source, destination, edit_lines=None, extra=""):
    """A copy of a recording whose data.jsonl lines pass through edit_lines
    (a list of parsed lines in, a list of lines out), with `extra` appended
    as it is."""
    shutil.copytree(source, destination)
    lines = [json.loads(line) for line in (source / "data.jsonl").read_text().splitlines() if line.strip()]
    if edit_lines:
        lines = edit_lines(lines)
    (destination / "data.jsonl").write_text("".join(json.dumps(line) + "\n" for line in lines) + extra)
    return destination


def is_gyroscope(line):
    return line.get("sensor", {}).get("type") == "gyroscope"


def is_imu(line):
    return line.get("sensor", {}).get("type") in ("gyroscope", "accelerometer")


def frame_lines(lines):
    return [line for line in lines if "frames" in line]


def imu_stops_early(lines):
    end = frame_lines(lines)[len(frame_lines(lines)) // 3]["time"]
    return [line for line in lines if not (is_imu(line) and line["time"] > end)]


def far_future_gyroscope(lines):
    gyroscopes = [line for line in lines if is_gyroscope(line)]
    gyroscopes[len(gyroscopes) // 2]["time"] = 1e300
    return lines


def far_late_frame(lines):
    frames = frame_lines(lines)
    frames[len(frames) // 2]["time"] += 1e5
    return lines


def frames_late(seconds):
    """Frame times `seconds` behind the IMU's, as unsynchronised clocks give them."""
    def edit(lines):
        for line in frame_lines(lines):
            line["time"] += seconds
        return lines
    return edit


def gyroscope_in_degrees(lines):
    for line in lines:
        if is_gyroscope(line):
            line["sensor"]["values"] = [math.degrees(v) for v in line["sensor"]["values"]]
    return lines


def frame_line_lost(lines):
    lost = frame_lines(lines)[20]
    return [line for line in lines if line is not lost]


def frame_line_twice(lines):
    at = next(i for i, line in enumerate(lines) if line is frame_lines(lines)[20])
    return lines[:at + 1] + [json.loads(json.dumps(lines[at]))] + lines[at + 1:]


def keep_frames(count):
    def edit(lines):
        kept = frame_lines(lines)[:count]
        return [line for line in lines if "frames" not in line or any(line is k for k in kept)]
    return edit


def more_frame_lines(count):
    """Frame lines beyond the video's frames, continuing its times."""
    def edit(lines):
        frames = frame_lines(lines)
        step = frames[-1]["time"] - frames[-2]["time"]
        for k in range(1, count + 1):
            extra = json.loads(json.dumps(frames[-1]))
            extra["time"] += k * step
            if "number" in extra:
                extra["number"] += k
            lines.append(extra)
        return lines
    return edit


def cut_video(fraction):
    """The recording's video cut at `fraction` of its bytes, as a killed
    recorder leaves it."""
    def damage(folder):
        video = folder / "data.mkv"
        video.write_bytes(video.read_bytes()[:int(video.stat().st_size * fraction)])
    return damage


def one_view_repeated(folder):
    """Every frame of the video the same image of the pattern: a camera
    standing still in front of it."""
    video = folder / "data.mkv"
    still = folder / "still.png"
    subprocess.run(["ffmpeg", "-v", "error", "-i", str(video), "-vf", r"select=eq(n\,25)", "-frames:v", "1", "-y",
                    str(still)], check=True)
    subprocess.run(["ffmpeg", "-v", "error", "-loop", "1", "-i", str(still), "-frames:v", "60", "-c:v", "ffv1",
                    "-pix_fmt", "gray", "-y", str(video)], check=True)
    still.unlink()


def base_focal_length(value):
    def damage(folder):
        calibration = json.loads((folder / "calibration.json").read_text())
        calibration["cameras"][0]["focalLengthX"] = value
        (folder / "calibration.json").write_text(json.dumps(calibration))
    return damage


def base_focal_lengths_times(factor):
    def damage(folder):
        calibration = json.loads((folder / "calibration.json").read_text())
        for key in ["focalLengthX", "focalLengthY"]:
            calibration["cameras"][0][key] *= factor
        (folder / "calibration.json").write_text(json.dumps(calibration))
    return damage


# Damage to a recording's files other than data.jsonl, by case name.
FILE_DAMAGE = {"a video cut short": cut_video(0.8), "a base focal length of 1e300": base_focal_length(1e300),
               "a camera standing still": one_view_repeated,
               "a base focal length 5 times too long": base_focal_lengths_times(5)}


def rotation_degrees(a, b):
    """Angle of the rotation between the 3x3 parts of two 4x4 row lists."""
    trace = sum(a[i][k] * b[i][k] for i in range(3) for k in range(3))  # trace of A^T B
    return math.degrees(math.acos(max(-1.0, min(1.0, (trace - 1) / 2))))


def truth_of(folder):
    return json.loads((folder / "calibration.json").read_text())["cameras"][0]


def assert_close_to_truth(result, folder, focal_tolerance=0.02):
    camera = json.loads(result)["calibration"]["cameras"][0]
    truth = truth_of(folder)
    for key in ["focalLengthX", "focalLengthY"]:
        assert camera[key] == pytest.approx(truth[key], rel=focal_tolerance), key
    for key in ["principalPointX", "principalPointY"]:
        assert camera[key] == pytest.approx(truth[key], abs=5), key
    return camera


IMU_RUN = dict(tag_size=0.05, cam_model="pinhole")


@pytest.mark.parametrize("name, edit, options, error, warning", [
    ("IMU stopping early", imu_stops_early, IMU_RUN, None, "lie outside it or in its gaps"),
    ("a far-future gyroscope time", far_future_gyroscope, IMU_RUN, None,
     "gyroscope samples with a time far ahead of the recording"),
    ("a far-late frame", far_late_frame, IMU_RUN, None, "frame records with a time far ahead of the recording"),
    ("a cut last line", None, IMU_RUN, None, "the last, is cut or not JSON; skipped"),
    ("one image", keep_frames(1), dict(IMU_RUN, visual_only=True), r"Too few views for camera #0: 1 image", None),
    ("two images", keep_frames(2), IMU_RUN, r"Too few views for camera #0: 2 images", None),
    ("a wrong pattern size", None, dict(IMU_RUN, pattern_type="aprilgrid-60x60", visual_only=True),
     "Calibration check failed after the camera phase", None),
    ("a 1-row checkerboard", None, dict(IMU_RUN, pattern_type="checkerboard-10x1", visual_only=True),
     "Invalid calibration pattern: `targetRows` is 1", None),
    ("a huge tag size", None, dict(IMU_RUN, tag_size=1e39), "Pattern size --tag_size inf is not a plausible size",
     None),
    ("a bad camera model", None, dict(IMU_RUN, cam_model="pinhol"), "invalid camera type pinhol", None),
    ("a video shorter than its frame lines", more_frame_lines(15), dict(IMU_RUN, visual_only=True), None,
     "ended after 60 frames, but data.jsonl has 75 frame records"),
    ("a video cut short", None, IMU_RUN, None, "frames, but data.jsonl has 60 frame records with an image of camera #0"),
    ("frames 0.1 s late", frames_late(0.1), IMU_RUN, "the IMU data does not agree with the images. If the camera and "
     "IMU clocks are not synchronised, use --opt_cam_time_offset", None),
    # Reprojections far worse than the camera phase's are the IMU data's, not the pattern's.
    ("a gyroscope in degrees per second", gyroscope_in_degrees, IMU_RUN, "the IMU data does not agree with the images",
     None),
    ("frames 0.1 s late, offset fitted", frames_late(0.1), dict(IMU_RUN, opt_cam_time_offset=True), None, None),
    # Too little for the reprojections to show it, enough to bend the transforms.
    ("frames 0.02 s late", frames_late(0.02), IMU_RUN, "the images and the IMU data agree only with the frame times "
     "shifted by -", None),
    ("frames 0.012 s early", frames_late(-0.012), IMU_RUN, "the camera and IMU clocks are not synchronised", None),
    ("frames 0.005 s late", frames_late(0.005), IMU_RUN, None, None),
    # The intrinsics do not depend on the pattern's size; the motion it shows
    # against the accelerometer's does.
    ("a pattern size 10 times too small", None, dict(IMU_RUN, tag_size=0.005),
     "the accelerometer measured 9.", None),
    ("a pattern size twice too large", None, dict(IMU_RUN, tag_size=0.1), "the pattern size is wrong", None),
    ("a frames line lost", frame_line_lost, IMU_RUN, None, None),
    ("a frames line written twice", frame_line_twice, IMU_RUN, None, "1 frame records not after the frame before them"),
    ("a camera standing still", None, dict(IMU_RUN, visual_only=True, cam_model="pinhole-radtan8"),
     "Too few different views for camera #0: its 60 images show the pattern at only 1 tilt", None),
    ("a base focal length of 1e300", None, dict(IMU_RUN, use_base_calibration=True),
     "Base calibration: camera #0 focal length 1e+300 x 400 px is implausible for the 640x400 images", None),
    # Plausible for the image size, yet far from the lens: the run fails, naming the file it started from.
    ("a base focal length 5 times too long", None, dict(IMU_RUN, use_base_calibration=True, visual_only=True),
     "recording/calibration.json`, whose camera #0 focal length is 2000 x 2000 px where the pattern views show about",
     None),
])
def test_hostile_recordings(imu_recording, tmp_path, name, edit, options, error, warning):
    extra = '{"time": 3.2, "sensor": {"type": "gyrosc' if name == "a cut last line" else ""
    folder = damaged_copy(imu_recording, tmp_path / "recording", edit, extra)
    if name in FILE_DAMAGE:
        FILE_DAMAGE[name](folder)
    outcome, out, err = calibrate(tmp_path, dataset_path=str(folder), **options)
    if error:
        assert "error" in outcome, out[-3000:]
        assert error in outcome["error"]
        assert not outcome["written"]
        assert "Calibration written to" not in out
        return
    assert "error" not in outcome, outcome["error"] + err[-2000:]
    if warning:
        assert warning in err
    assert outcome["written"]
    camera = assert_close_to_truth(outcome["result"], folder)
    if not options.get("visual_only"):
        assert rotation_degrees(camera["imuToCamera"], truth_of(folder)["imuToCamera"]) < 1


@pytest.mark.parametrize("option, path, error", [
    ("output", "missing/calibration.json", "--output `{}`: the folder `{}` does not exist."),
    ("output", ".", "--output `{}` is a folder: give the path of the file to write."),
    ("report_path", "missing/report.json", "--report_path `{}`: the folder `{}` does not exist."),
])
def test_result_paths_that_cannot_be_written_are_refused_before_the_run(imu_recording, tmp_path, option, path, error):
    target = tmp_path / path
    outcome, out, _ = calibrate(tmp_path, dataset_path=str(imu_recording), **IMU_RUN, **{option: str(target)})
    assert outcome["error"] == "Kelvaro " + error.format(target, target.parent)
    assert not outcome["written"]
    assert "Camera calibration phase" not in out


@pytest.mark.parametrize("dataset, option, file", [
    ("recording", "output", "recording/data.jsonl"),
    ("recording", "output", "link.mkv"),
    ("recording", "report_path", "recording/data.mkv"),
    ("recording", "report_path", "recording/calibration.json"),
    ("recording/data.mkv", "output", "recording/data.mkv"),
])
def test_a_result_path_naming_a_file_of_the_recording_is_refused_before_the_run(imu_recording, tmp_path, dataset,
                                                                                 option, file):
    # A slip of the hand would replace the recording's data or video with JSON.
    damaged_copy(imu_recording, tmp_path / "recording")
    (tmp_path / "link.mkv").symlink_to(tmp_path / "recording" / "data.mkv")
    target = tmp_path / file
    before = target.read_bytes()
    outcome, out, _ = calibrate(tmp_path, dataset_path=str(tmp_path / dataset), **IMU_RUN, **{option: str(target)})
    assert f"`{target}` is the recording's file" in outcome["error"]
    assert "the result would replace it" in outcome["error"]
    assert target.read_bytes() == before
    assert "Camera calibration phase" not in out


@pytest.mark.parametrize("report", ["result.json", "./result.json", "link.json"])
def test_a_report_path_naming_the_output_is_refused_before_the_run(imu_recording, tmp_path, report):
    # The report, written last, would replace the calibration.
    (tmp_path / "link.json").symlink_to(tmp_path / "result.json")
    outcome, out, _ = calibrate(tmp_path, dataset_path=str(imu_recording), **IMU_RUN,
                                report_path=str(tmp_path) + "/" + report)
    assert "are the same file: the report would replace the calibration" in outcome["error"]
    assert not outcome["written"]
    assert "Camera calibration phase" not in out


def test_a_stereo_recording_without_its_second_video_says_so(tmp_path):
    folder = generate_recording(tmp_path / "stereo", "--cameras", "stereo", "--target", "aprilgrid", "--size", "640x400",
                                "--fps", "10", "--duration", "6", "--lossless", "--target-wander", "0.35")
    (folder / "data2.mkv").unlink()
    outcome, _, err = calibrate(tmp_path, dataset_path=str(folder), **IMU_RUN)
    assert "error" not in outcome, outcome.get("error", "") + err[-2000:]
    assert (f"data.jsonl has images of 2 cameras, but {folder} has no video of camera #1 (data2.ts, .mov, .avi, .mp4 or "
            ".mkv): only the 1 camera with a video is calibrated.") in err
    assert len(json.loads(outcome["result"])["calibration"]["cameras"]) == 1


def test_a_grid_printed_turned_half_round_gives_the_same_calibration(tmp_path):
    """The turned print is the same grid in another pattern frame: the
    cameras and the camera-IMU rotation come out as for the upright print."""
    folder = imu_sweep(tmp_path / "recording", "--target-turned")
    outcome, _, err = calibrate(tmp_path, dataset_path=str(folder), **IMU_RUN)
    assert "error" not in outcome, outcome.get("error", "") + err[-2000:]
    camera = assert_close_to_truth(outcome["result"], folder)
    assert rotation_degrees(camera["imuToCamera"], truth_of(folder)["imuToCamera"]) < 1


def test_a_bad_camera_model_is_refused_before_detection(imu_recording, tmp_path):
    outcome, out, _ = calibrate(tmp_path, dataset_path=str(imu_recording), tag_size=0.05, cam_model="pinhole,kb5")
    assert outcome["error"] == "Kelvaro invalid camera type kb5"
    assert "Camera calibration phase" not in out


@pytest.mark.parametrize("where", ["video file", "video in a recording", "base calibration"])
def test_fifos_are_refused_without_waiting(imu_recording, tmp_path, where):
    fifo = tmp_path / "fifo"
    if where == "video file":
        fifo = tmp_path / "calibration.mp4"
        os.mkfifo(fifo)
        outcome, _, _ = calibrate(tmp_path, dataset_path=str(fifo), tag_size=0.05)
        assert outcome["error"] == f"Kelvaro Video `{fifo}` is a FIFO, not a regular file."
        return
    folder = damaged_copy(imu_recording, tmp_path / "recording")
    if where == "video in a recording":
        (folder / "data.mkv").unlink()
        os.mkfifo(folder / "data.mkv")
        outcome, _, _ = calibrate(tmp_path, dataset_path=str(folder), tag_size=0.05)
        assert outcome["error"] == f"Kelvaro Video `{folder / 'data.mkv'}` is a FIFO, not a regular file."
    else:
        (folder / "calibration.json").unlink()
        os.mkfifo(folder / "calibration.json")
        outcome, _, _ = calibrate(tmp_path, dataset_path=str(folder), tag_size=0.05, use_base_calibration=True)
        assert "is a FIFO, not a regular file." in outcome["error"]


def test_a_video_cut_to_three_frames_says_so(imu_recording, tmp_path):
    folder = damaged_copy(imu_recording, tmp_path / "recording")
    video = folder / "data.mkv"
    subprocess.run(["ffmpeg", "-v", "error", "-i", str(imu_recording / "data.mkv"), "-frames:v", "3", "-c:v", "ffv1",
                    "-y", str(video)], check=True)
    outcome, _, err = calibrate(tmp_path, dataset_path=str(folder), tag_size=0.05, visual_only=True)
    assert "ended after 3 frames, but data.jsonl has 60 frame records" in err
    assert "uses the first 3 image sets" in err
    assert outcome["error"].startswith("Kelvaro Too few views for camera #0: 3 images")


# The models the engine reads, each on a lens the renderer draws for it.
@pytest.mark.parametrize("model, lens, written", [
    ("pinhole", "pinhole", "pinhole"),
    ("pinhole-radtan8", "radtan", "brown-conrady"),
    ("kb4", "fisheye", "kannala-brandt4"),
    ("kb18", "fisheye", "kannala-brandt18"),
])
def test_engine_reads_what_the_calibration_writes(tmp_path_factory, tmp_path, model, lens, written):
    fixtures = pytest.importorskip("kelvaro_test_fixtures")
    folder = generate_recording(tmp_path_factory.mktemp(lens) / "recording", "--cameras", "mono", "--target",
                                "checkerboard", "--lens", lens, "--size", "640x480", "--fps", "4", "--duration", "10",
                                "--lossless", "--target-wander", "0.35")
    outcome, _, err = calibrate(tmp_path, dataset_path=str(folder), pattern_type="checkerboard-7x10", tag_size=0.03,
                                visual_only=True, cam_model=model)
    assert "error" not in outcome, outcome.get("error", "") + err[-2000:]
    assert "the engine cannot read" not in err
    calibration = json.loads(outcome["result"])["calibration"]
    assert calibration["cameras"][0]["model"] == written
    assert_close_to_truth(outcome["result"], folder)
    fixtures.buildVio("", json.dumps(calibration))


@pytest.mark.parametrize("model", ["eucm", "ucm", "ds"])
def test_models_the_engine_cannot_read_are_announced(board_recording, tmp_path, model):
    outcome, _, err = calibrate(tmp_path, dataset_path=str(board_recording), pattern_type="checkerboard-7x10",
                                tag_size=0.03, visual_only=True, cam_model=model)
    assert "error" not in outcome, outcome.get("error")
    text = f"a calibration with the `{model}` camera model, which the engine cannot read: it reads pinhole"
    assert f"Kelvaro WARN: This run writes {text}" in err
    assert f"Kelvaro WARN: Wrote {text}" in err


def test_one_args_reused_for_two_recordings_takes_each_recordings_base_calibration(imu_recording, tmp_path, capfd):
    # The first recording's calibration.json is implausible; the second's is right.
    bad = damaged_copy(imu_recording, tmp_path / "bad")
    base_focal_length(1e300)(bad)
    good = damaged_copy(imu_recording, tmp_path / "good")
    args = kelvaro.calibration.convert_args(types.SimpleNamespace(
        dataset_path=str(bad), cam_model="pinhole", pattern_type="aprilgrid-6x6", tag_size=0.05, output="",
        opt_cam_time_offset=False, visual_only=True, use_base_calibration=True, shift_frame_timestamps_seconds=0.0,
        report_path=""))
    with pytest.raises(RuntimeError, match="Base calibration: camera #0 focal length 1e"):
        kelvaro.calibration.run(args)
    args.dataset_path = str(good)
    args.output = str(tmp_path / "good.json")
    assert_close_to_truth(kelvaro.calibration.run(args), good)
    assert f"Loading base calibration from {good / 'calibration.json'}" in capfd.readouterr().out


INTERRUPTED_CHILD = textwrap.dedent("""
    import json, sys, types
    import kelvaro
    options = json.loads(sys.argv[1])
    try:
        kelvaro.calibration.run(kelvaro.calibration.convert_args(types.SimpleNamespace(**options)))
        print("FINISHED", flush=True)
    except KeyboardInterrupt:
        print("INTERRUPTED", flush=True)
""")


@pytest.mark.parametrize("phase", ["--- Camera calibration phase", "--- IMU-camera extrinsics calibration phase"])
def test_ctrl_c_stops_a_run_and_nothing_is_written(imu_recording, tmp_path, phase):
    # Python runs the handler of Ctrl-C only when native code asks for it:
    # a run that never asks ends minutes later, having written its result.
    output = tmp_path / "calibration.json"
    options = dict(dataset_path=str(imu_recording), cam_model="pinhole", pattern_type="aprilgrid-6x6", tag_size=0.05,
                   output=str(output), opt_cam_time_offset=False, visual_only=False, use_base_calibration=False,
                   shift_frame_timestamps_seconds=0.0, report_path=str(tmp_path / "report.json"))
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_CHILD, json.dumps(options)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=dict(os.environ))
    try:
        seen = []
        for line in child.stdout:
            seen.append(line)
            if line.startswith(phase):
                child.send_signal(signal.SIGINT)
                break
        out, err = child.communicate(timeout=TIME_LIMIT_S)
    finally:
        child.kill()
    assert any(line.startswith(phase) for line in seen), "".join(seen)[-2000:]
    assert "INTERRUPTED" in out, out[-2000:] + err[-2000:]
    assert not output.exists()
    assert not (tmp_path / "report.json").exists()
    assert "Calibration written to" not in out


@pytest.mark.parametrize("option", ["output", "report_path"])
def test_a_result_fifo_that_no_process_reads_fails_instead_of_waiting(board_recording, tmp_path, option):
    # Opening a FIFO to write waits for a reader: the finished run never
    # returned. Found when written, the run's work was lost and, for the
    # report, the calibration already written: it is refused before the run.
    fifo = tmp_path / "result.fifo"
    os.mkfifo(fifo)
    options = {"output": str(tmp_path / "calibration.json")} if option == "report_path" else {}
    options[option] = str(fifo)
    outcome, out, _ = calibrate(tmp_path, dataset_path=str(board_recording), pattern_type="checkerboard-7x10",
                                tag_size=0.03, visual_only=True, cam_model="pinhole", **options)
    assert f"--{option} `{fifo}` is a FIFO that no process reads" in outcome["error"]
    assert "Camera calibration phase" not in out
    assert not (tmp_path / "calibration.json").exists()


def test_a_result_fifo_with_a_reader_gets_the_result(board_recording, tmp_path):
    # The check before the run must not end the reader's input: it gets
    # the whole report when the run ends.
    fifo = tmp_path / "report.fifo"
    os.mkfifo(fifo)
    with open(tmp_path / "received.json", "wb") as received:
        reader = subprocess.Popen(["cat", str(fifo)], stdout=received)
    try:
        time.sleep(0.2)
        outcome, _, err = calibrate(tmp_path, dataset_path=str(board_recording), pattern_type="checkerboard-7x10",
                                    tag_size=0.03, visual_only=True, cam_model="pinhole",
                                    output=str(tmp_path / "calibration.json"), report_path=str(fifo))
        reader.wait(timeout=TIME_LIMIT_S)
    finally:
        reader.kill()
    assert "error" not in outcome, outcome["error"] + err[-2000:]
    assert json.loads((tmp_path / "received.json").read_text())["data"]
    assert (tmp_path / "calibration.json").exists()
