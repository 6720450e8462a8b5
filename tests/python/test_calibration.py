"""kelvaro.calibration: the argparse options, Args, and run on recordings."""

import argparse
import json
import types

import numpy as np
import pytest

import kelvaro
from conftest import generate_recording

FIELDS = ["dataset_path", "cam_model", "pattern_type", "tag_size", "output", "opt_cam_time_offset", "visual_only",
          "use_base_calibration", "shift_frame_timestamps_seconds", "report_path"]


def _parsed(*argv):
    parser = argparse.ArgumentParser()
    kelvaro.calibration.define_args(parser)
    return parser, kelvaro.calibration.convert_args(parser.parse_args(list(argv)))


def _namespace(**changes):
    values = dict(dataset_path="d", cam_model="kb4", pattern_type="aprilgrid-6x6", tag_size=0.05, output="",
                  opt_cam_time_offset=False, visual_only=False, use_base_calibration=False,
                  shift_frame_timestamps_seconds=0.0, report_path="")
    values.update(changes)
    return types.SimpleNamespace(**{k: v for k, v in values.items() if v is not ...})


@pytest.mark.parametrize("argv, expected", [
    (["folder"], dict(dataset_path="folder", cam_model="pinhole-radtan8", pattern_type="aprilgrid-6x6", tag_size=-1.0,
                      output="", opt_cam_time_offset=False, visual_only=False, use_base_calibration=False,
                      shift_frame_timestamps_seconds=0.0, report_path="")),
    (["folder", "--tag_size", "0.1"], dict(tag_size=0.10000000149011612)),
    (["folder", "--visual_only", "--opt_cam_time_offset"], dict(visual_only=True, opt_cam_time_offset=True)),
    (["folder", "--cam_model", "kb4,pinhole", "--pattern_type", "checkerboard-7x10", "--output", "out.json",
      "--shift_frame_timestamps_seconds", "-0.25", "--report_path", "r.json", "--use_base_calibration"],
     dict(cam_model="kb4,pinhole", pattern_type="checkerboard-7x10", output="out.json",
          shift_frame_timestamps_seconds=-0.25, report_path="r.json", use_base_calibration=True)),
])
def test_options_convert_to_args(argv, expected):
    _, args = _parsed(*argv)
    for name, value in expected.items():
        assert getattr(args, name) == value, name
    assert isinstance(args.tag_size, float)


def test_help_texts_are_the_args_docstrings():
    parser, _ = _parsed("folder")
    helps = {action.dest: action.help for action in parser._actions}
    for name in FIELDS:
        assert helps[name] == getattr(kelvaro.calibration.Args, name).__doc__, name
    assert kelvaro.calibration.Args.__doc__ == "Calibration arguments"
    assert kelvaro.calibration.run.__doc__.startswith("run(arg0: kelvaro.calibration.Args) -> str")
    # An option the parser already has: argparse's own error, nothing hidden.
    with pytest.raises(argparse.ArgumentError):
        kelvaro.calibration.define_args(parser)


@pytest.mark.parametrize("call, error, text", [
    (lambda: kelvaro.calibration.Args(), TypeError, "No constructor defined"),
    (lambda: kelvaro.calibration.convert_args(_namespace(report_path=...)), AttributeError, "report_path"),
    (lambda: kelvaro.calibration.convert_args(_namespace(cam_model=None)), RuntimeError, "Unable to cast"),
    (lambda: kelvaro.calibration.convert_args(_namespace(tag_size="big")), RuntimeError, "Unable to cast"),
    (lambda: kelvaro.calibration.convert_args(_namespace(visual_only=[1])), RuntimeError, "Unable to cast"),
    (lambda: kelvaro.calibration.run("folder"), TypeError, "incompatible function arguments"),
    (lambda: kelvaro.calibration.run(args=None), TypeError, "incompatible function arguments"),
])
def test_hostile_arguments_are_refused(call, error, text):
    with pytest.raises(error, match=text):
        call()


# The tool reads these as C strings: "rec\0zz" read rec, and an output
# "x.json\0.bak" would have written x.json.
@pytest.mark.parametrize("field", ["dataset_path", "output", "report_path", "cam_model", "pattern_type"])
def test_a_text_holding_a_nul_byte_is_refused_before_the_run(tmp_path, capfd, field):
    _, args = _parsed(str(tmp_path / "nothing"), "--output", str(tmp_path / "out.json"))
    setattr(args, field, getattr(args, field) + "\0.bak" if getattr(args, field) else str(tmp_path / "x\0zz"))
    with pytest.raises(ValueError, match=f"^Args.{field} holds a NUL byte$"):
        kelvaro.calibration.run(args)
    assert "No such folder" not in capfd.readouterr().err  # refused before anything was read
    assert list(tmp_path.iterdir()) == []


def test_flags_accept_none_and_bool_like_values():
    args = kelvaro.calibration.convert_args(_namespace(visual_only=None, use_base_calibration=1, tag_size=2))
    assert args.visual_only is False
    assert args.use_base_calibration is True
    assert args.tag_size == 2.0
    args.tag_size = 0.1
    assert args.tag_size == 0.10000000149011612


def test_run_on_a_missing_folder_returns_nothing(tmp_path, capfd):
    _, args = _parsed(str(tmp_path / "nothing"))
    assert kelvaro.calibration.run(args) == ""
    assert "No such folder: " + str(tmp_path / "nothing") in capfd.readouterr().err


def test_two_cameras_need_a_pattern_size(stereo_recording, capfd):
    _, args = _parsed(str(stereo_recording))
    with pytest.raises(RuntimeError, match=r"^Kelvaro No calibration pattern provided\. Please provide --tag_size\.$"):
        kelvaro.calibration.run(args)
    assert "Kelvaro ERROR: No calibration pattern provided." in capfd.readouterr().err


def test_visual_calibration_of_a_rendered_checkerboard(tmp_path, capfd):
    folder = generate_recording(tmp_path / "board", "--cameras", "mono", "--target", "checkerboard", "--lens",
                                "radtan", "--size", "640x480", "--fps", "4", "--duration", "10", "--lossless",
                                "--target-wander", "0.35")
    _, args = _parsed(str(folder), "--pattern_type", "checkerboard-7x10", "--tag_size", "0.03", "--visual_only",
                      "--output", str(tmp_path / "calibration.json"), "--report_path", str(tmp_path / "report.json"))
    text = kelvaro.calibration.run(args)
    assert text.startswith('{"calibration":')
    result = json.loads(text)
    camera = result["calibration"]["cameras"][0]
    assert camera["model"] == "brown-conrady"
    assert camera["focalLengthX"] == pytest.approx(400, rel=0.01)
    assert json.loads((tmp_path / "calibration.json").read_text()) == result["calibration"]
    assert json.loads((tmp_path / "report.json").read_text())["data"] == result["report"]["data"]
    assert "Calibration written to: " in capfd.readouterr().out


def _rotation_degrees(a, b):
    """Angle of the rotation between the 3x3 parts of two 4x4 row lists."""
    r = np.array(a)[:3, :3].T @ np.array(b)[:3, :3]
    return np.degrees(np.arccos(np.clip((np.trace(r) - 1) / 2, -1, 1)))


def test_camera_imu_calibration_of_a_rendered_april_grid(tmp_path, capfd):
    """Stereo AprilTag sweep, 200 Hz IMU with datasheet noise and constant
    biases, cameras turned a few degrees off the axis permutation, the camera
    clock 5 ms ahead: imuToCamera, the time shift and the biases come back."""
    offset = 0.005
    folder = generate_recording(tmp_path / "rig", "--cameras", "stereo", "--target", "aprilgrid", "--size", "640x480",
                                "--fps", "30", "--duration", "10", "--lossless", "--target-wander", "0.35",
                                "--camera-time-offset", str(offset), "--camera-misalignment", "0.03,-0.05,0.04",
                                "--gyro-walk", "0", "--acc-walk", "0")
    truth = json.loads((folder / "calibration.json").read_text())["cameras"]
    biases = json.loads((folder / "imu_biases.json").read_text())
    _, args = _parsed(str(folder), "--tag_size", "0.05", "--cam_model", "pinhole", "--opt_cam_time_offset",
                      "--output", str(tmp_path / "calibration.json"), "--report_path", str(tmp_path / "report.json"))
    result = json.loads(kelvaro.calibration.run(args))
    calibration = result["calibration"]
    assert json.loads((tmp_path / "calibration.json").read_text()) == calibration
    out = capfd.readouterr().out
    assert "--- IMU-camera extrinsics calibration phase" in out
    assert "Initialized optimization. IMU frequency: 200Hz" in out

    assert len(calibration["cameras"]) == 2
    for camera, true_camera in zip(calibration["cameras"], truth):
        assert _rotation_degrees(camera["imuToCamera"], true_camera["imuToCamera"]) < 0.5
        translation = np.array(camera["imuToCamera"])[:3, 3]
        assert np.linalg.norm(translation - np.array(true_camera["imuToCamera"])[:3, 3]) < 0.01
        # Frames stamped `offset` late are shifted back by it.
        assert camera["imuToCameraShiftSeconds"] == pytest.approx(offset, abs=0.001)
        for key in ["focalLengthX", "focalLengthY", "principalPointX", "principalPointY"]:
            assert camera[key] == pytest.approx(true_camera[key], rel=0.01), key
    assert np.abs(np.array(calibration["accelerometer"]["additiveBias"])
                  - biases["accelerometerBias"]).max() < 0.02
    assert np.abs(np.array(calibration["gyroscope"]["additiveBias"]) - biases["gyroscopeBias"]).max() < 0.002
    # The report shows the camera-IMU solution's reprojections of (nearly) every image.
    entries = result["report"]["data"]
    assert sum("reprojected_cam_imu_px" in entry for entry in entries) > 0.9 * len(entries)
