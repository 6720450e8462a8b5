"""Import, registration order and names, enumerations and docstrings."""

import os
import pickle
import pathlib
import shutil
import subprocess
import sys

import pytest

import kelvaro
import kelvaro_native as kn


def test_import_names_and_submodules():
    assert kn.__name__ == "kelvaro_native"
    for cls in (kn.Vector3d, kn.Pose, kn.VioOutput, kn.Replay, kn.StringVector, kn.TrackingStatus):
        assert cls.__module__ == "kelvaro"
    for name in ("mapping", "calibration", "depthai"):
        sub = getattr(kn, name)
        assert sub.__name__ == "kelvaro." + name
        assert sys.modules["kelvaro." + name] is sub
        assert getattr(kelvaro, name) is sub
    assert hasattr(kn, "StringVector") and not hasattr(kn.depthai, "StringVector")
    assert hasattr(kn, "StringStringMap") and hasattr(kn, "FeaturePointVector")
    # Scoped enumerations: members are not copied into the module.
    assert hasattr(kn.TrackingStatus, "INIT") and not hasattr(kn, "INIT")
    assert kelvaro.Replay is kn.Replay
    # Registered before FeaturePoint, so its signature names the native type.
    assert "kelvaro::FeaturePoint" in kn.FeaturePointVector.append.__doc__


def _other_python():
    """An interpreter of another minor version, or None."""
    candidates = sorted(pathlib.Path(os.path.expanduser("~/.pyenv/versions")).glob("3.1[0-9]*/bin/python3"))
    candidates += [pathlib.Path(p) for p in (shutil.which(n) for n in ("python3.12", "python3.13", "python3.10")) if p]
    for candidate in candidates:
        probe = subprocess.run([str(candidate), "-c", "import sys; print(sys.version_info[:2] != (3, 11))"],
                               capture_output=True, text=True)
        if probe.returncode == 0 and probe.stdout.strip() == "True":
            return str(candidate)
    return None


def test_import_under_another_python_version_fails_with_mismatch_text():
    other = _other_python()
    if other is None:
        pytest.skip("no interpreter of another version installed")
    # The file name carries the 3.11 tag, so load it by path.
    code = (
        "import importlib.util, sys\n"
        "spec = importlib.util.spec_from_file_location('kelvaro_native', sys.argv[1])\n"
        "try:\n"
        "    importlib.util.module_from_spec(spec)\n"
        "except ImportError as e:\n"
        "    print(e)\n"
        "print(sys.version)\n")
    result = subprocess.run([other, "-c", code, kn.__file__], capture_output=True, text=True, timeout=60)
    message, version = result.stdout.strip().split("\n", 1)
    assert message == ("Python version mismatch: module was compiled for Python 3.11, but the interpreter version is "
                       "incompatible: " + version + ".")


ENUMERATIONS = [
    (kn.TrackingStatus, {"INIT": 0, "TRACKING": 1, "LOST_TRACKING": 2}),
    (kn.GnssVioOutputStatus, {"VIO": 0, "GNSS": 1, "VPS": 2}),
    (kn.ColorFormat, {"NONE": 0, "GRAY": 1, "RGB": 2, "RGBA": 3, "GRAY16": 7}),
]


@pytest.mark.parametrize("enum, members", ENUMERATIONS, ids=lambda v: getattr(v, "__name__", ""))
def test_enumerations(enum, members):
    assert {name: int(m) for name, m in enum.__members__.items()} == members
    for name, value in members.items():
        member = getattr(enum, name)
        assert enum(value) == member and enum(value=value) == member
        assert member.name == name and member.value == value
        assert member != value  # no equality with plain ints
        assert repr(member) == f"<{enum.__name__}.{name}: {value}>"
        assert str(member) == f"{enum.__name__}.{name}"
        assert hash(member) == hash(enum(value))
        assert member.__getstate__() == value
        assert pickle.loads(pickle.dumps(member)) == member
        assert [10, 11, 12, 13, 14, 15, 16, 17][member] == 10 + value  # usable as an index
    assert enum(99).name == "???"
    assert "Members:" in enum.__doc__
    others = [e for e, _ in ENUMERATIONS if e is not enum]
    assert all(getattr(other, name, None) != getattr(enum, name) for other in others for name in members)
    with pytest.raises(TypeError):
        getattr(enum, next(iter(members))) < getattr(enum, next(iter(members)))


def test_colorformat_gaps():
    assert kn.ColorFormat(7) == kn.ColorFormat.GRAY16
    assert kn.ColorFormat(4).name == "???"


DOCSTRINGS = [
    (kn.Vector3d, "Vector in R^3. Can represent, e.g., velocity, position or angular velocity. Each property is a "
                  "``float``."),
    (kn.Vector3f, "Vector in R^3. Single precision."),
    (kn.PixelCoordinates, "Coordinates of an image pixel (x, y), subpixel accuracy (``float``)."),
    (kn.Quaternion, "Quaternion representation of a rotation. Hamilton convention. Each property is a ``float``."),
    (kn.Pose, "Represents the pose (position & orientation) of a device at a given time. This typically "
              "corresponds the pose of the IMU (configurable). See :class:`.CameraPose` for exact poses of the "
              "cameras. "),
    (kn.GnssVioOutput, "GNSS-VIO output"),
    (kn.FeaturePoint, "Sparse 3D feature point observed from a certain camera frame."),
    (kn.Camera, "Represents the intrinsic parameters of a particular camera. If the input image is distorted, the "
                "camera and projection matrices correspond to the undistorted / rectified image. "),
    (kn.CameraPose, "Represents the pose (position & orientation) and other parameters of a particular camera."),
    (kn.VioOutput, "Main output structure"),
    (kn.Bitmap, "Represents a grayscale or RGB bitmap"),
    (kn.Frame, "A camera frame with a pose"),
    (kn.Replay, "Replay previously recorded data"),
    (kn.Pose.time, "``float`` timestamp in seconds, synchronized with device monotonic time (not host)"),
    (kn.Pose.position, ":class:`.Vector3d` position of the IMU / camera"),
    (kn.Pose.orientation, ":class:`.Quaternion` orientation of the IMU / camera, local-to-world"),
    (kn.GnssVioOutput.coordinates, "current :class:`.WgsCoordinates`"),
    (kn.GnssVioOutput.enuPositionCovariance, "enu position uncertainty, 3x3 covariance matrix"),
    (kn.GnssVioOutput.status, "current :class:`.GnssVioOutputStatus`"),
    (kn.FeaturePoint.id, "An ``int`` ID to identify same points in different frames."),
    (kn.FeaturePoint.position, ":class:`.Vector3d` global position of the feature point."),
    (kn.CameraPose.camera, ":class:`.Camera`: camera parameteres"),
    (kn.CameraPose.velocity, ":class:`.Vector3d` instantaneous velocity vector (xyz) of the camera center in m/s"),
    (kn.VioOutput.status, "current :class:`.TrackingStatus`"),
    (kn.VioOutput.poseTrail, "trail of smoothed historical poses (list of :class:`.Pose` objects)"),
    (kn.VioOutput.tag, "input tag from ``addTrigger``. Set to 0 for other outputs."),
    (kn.VioOutput.globalPose, ":class:`.GnssVioOutput` Global pose, only returned if GNSS information is provided "
                              "via :class:`.Session`.addGnss(...)"),
    (kn.Frame.cameraPose, ":class:`.CameraPose` corresponding this camera"),
    (kn.Frame.image, ":class:`.Bitmap` that will contain bitmap image if it's available"),
]

# Methods: pybind11 puts the generated signature first, then the docstring.
METHOD_DOCSTRINGS = [
    (kn.Pose.asMatrix, "asMatrix(self: kelvaro.Pose) -> numpy.ndarray",
     "4x4 matrix that converts homogeneous local coordinates to homogeneous world coordinates"),
    (kn.Pose.fromMatrix, "fromMatrix(arg0: float, arg1: List[List[float[4]][4]]) -> kelvaro.Pose",
     "Create a pose from a timestamp and 4x4 local-to-world matrix"),
    (kn.GnssVioOutput.getEnuCameraPose, "getEnuCameraPose(self: kelvaro.GnssVioOutput, arg0: int, "
     "arg1: kelvaro.WgsCoordinates) -> kelvaro::CameraPose",
     'Get the global pose of a particular camera. The "world" coordinate system of the camera pose is an '
     "East-North-Up system, whose origin is at the given WGS84 coordinates."),
    (kn.Camera.pixelToRay, "pixelToRay(self: kelvaro.Camera, arg0: kelvaro.PixelCoordinates) -> object",
     "Convert pixel coordinates to camera coordinates\n\nParameters:\n    arg0 :class:`.PixelCoordinates`: pixel "
     "coordinates.\nReturns:\n   :class:`.Vector3d` ray in camera coordinates on succesful conversion. None "
     "otherwise. "),
    (kn.Camera.getProjectionMatrixOpenGL, "getProjectionMatrixOpenGL(self: kelvaro.Camera, arg0: float, "
     "arg1: float) -> numpy.ndarray", "4x4 projection matrix for OpenGL (undistorted)"),
    (kn.CameraPose.pixelToWorld, "pixelToWorld(self: kelvaro.CameraPose, arg0: kelvaro.PixelCoordinates) -> object",
     "Convert pixel coordinates to rays in world coordinates\n\nParameters:\n    arg0 :class:`.PixelCoordinates`: "
     "pixel coordinates to convert.\nReturns:\n   A tuple with :class:`.Vector3d` origin of the ray in world "
     "coordinates, :class:`.Vector3d` direction of ray from the origin on succesful conversion. None otherwise."),
    (kn.VioOutput.getCameraPose, "getCameraPose(self: kelvaro.VioOutput, arg0: int) -> kelvaro.CameraPose",
     ":class:`.CameraPose` corresponding to a camera whose index is given as the parameter. Index 0 corresponds to "
     "the *primary* camera and index 1 the *secondary* camera. "),
    (kn.Bitmap.toArray, "toArray(self: kelvaro.Bitmap) -> numpy.ndarray", "Returns array representation of the bitmap"),
    (kn.Bitmap.getColorFormat, "getColorFormat(self: kelvaro.Bitmap) -> kelvaro.ColorFormat", ":class:`.ColorFormat`"),
    (kn.Replay.setPlaybackSpeed, "setPlaybackSpeed(self: kelvaro.Replay, speed: float) -> None",
     "Sets playbacks speed, 1.0 == real time, 2.0 == fast forward 2x, 0.5 == at half speed, -1.0 == unlimited. "
     "Defaults to 1.0."),
    (kn.Replay.runReplay, "runReplay(self: kelvaro.Replay) -> None",
     "Starts replaying the data and blocks until close() is called or the entire session has played out"),
    (kn.Replay.close, "close(self: kelvaro.Replay) -> None", "Closes replay."),
    (kn.Replay.setOutputCallback,
     "setOutputCallback(self: kelvaro.Replay, callback: Callable[[VioOutput], None]) -> None",
     "Set a callback that's called for new output"),
]

# Docstrings that go on after the text above with what Python users need to
# know: threads, speed, frames, what may be kept.
EXTENDED = [kn.Pose, kn.VioOutput, kn.Replay, kn.Replay.setOutputCallback, kn.Replay.setPlaybackSpeed,
            kn.Replay.runReplay]


def extended(obj):
    return any(obj is e for e in EXTENDED)


def documented(obj, doc):
    return obj.__doc__ == doc or (extended(obj) and obj.__doc__.startswith(doc + "\n\n"))


@pytest.mark.parametrize("obj, doc", DOCSTRINGS, ids=lambda v: getattr(v, "__qualname__", "")[:40])
def test_docstrings(obj, doc):
    assert documented(obj, doc), obj.__doc__


@pytest.mark.parametrize("method, signature, doc", METHOD_DOCSTRINGS, ids=lambda v: getattr(v, "__name__", "")[:40])
def test_method_signatures_and_docstrings(method, signature, doc):
    if extended(method):
        assert method.__doc__.startswith(signature + "\n\n" + doc + "\n\n")
    else:
        assert method.__doc__ == signature + "\n\n" + doc + "\n"


def test_replay_constructor_signatures():
    doc = kn.Replay.__init__.__doc__
    assert ("__init__(self: kelvaro.Replay, folder: str, *, mapperCallback: Callable[[kelvaro.mapping.MapperOutput], "
            "None] = None, configuration: dict = {}, ignoreFolderConfiguration: bool = False, startTime: object = "
            "None, stopTime: object = None) -> None\n\nBuild a replay from a given folder containing the dataset\n"
            in doc)
    assert ("folder: str, mapperCallback: Callable[[kelvaro.mapping.MapperOutput], None], *, configuration: dict"
            in doc)
    assert "with a mapping callback" in doc


@pytest.mark.parametrize("cls", [kn.Quaternion, kn.Pose, kn.GnssVioOutput, kn.CameraPose, kn.VioOutput,
                                 kn.Bitmap, kn.Frame])
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError):
        cls()


def fresh_python(code):
    """Standard output of `code` run by a new interpreter of this environment."""
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                            env=dict(os.environ))
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_import_loads_no_numpy_and_starts_no_thread():
    code = ("import sys, threading\n"
            "import kelvaro\n"
            "print('numpy' in sys.modules, threading.active_count())\n"
            "kelvaro.Pose.fromMatrix(0.0, [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]).asMatrix()\n"
            "print('numpy' in sys.modules)\n")
    assert fresh_python(code).split() == ["False", "1", "True"]


def test_import_without_depthai_says_how_to_install_it():
    # The OAK plug-in's package is an optional extra: kelvaro imports without
    # it, and kelvaro.depthai names the extra where it is needed.
    import tomllib

    pyproject = pathlib.Path(__file__).resolve().parents[2] / "pyproject.toml"
    extras = tomllib.loads(pyproject.read_text())["project"]["optional-dependencies"]
    assert extras["depthai"] == ["depthai>=2.22,<3"]
    code = ("import sys, unittest.mock\n"
            "sys.modules['depthai'] = None  # as if not installed\n"
            "import kelvaro\n"
            "print(kelvaro.depthai.__doc__)\n"
            "kelvaro.depthai.Configuration(useSlam=False)\n"
            "try:\n"
            "    kelvaro.depthai.Pipeline(unittest.mock.MagicMock())\n"
            "except ImportError as error:\n"
            "    print('ImportError:', error)\n")
    out = fresh_python(code)
    assert 'pip install "kelvaro[depthai]"' in out.split("ImportError:")[0]
    assert ('ImportError: kelvaro.depthai needs the DepthAI package (depthai 2.x), which could not be imported; '
            'install it with: pip install "kelvaro[depthai]"') in out
