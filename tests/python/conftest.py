"""Shared fixtures of the Python tests: the build folder, the sample tool and
generated recordings. The module itself comes from PYTHONPATH (scripts/test.sh
puts <build>/python there)."""

import os
import pathlib
import subprocess

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]


def build_dir():
    build = pathlib.Path(os.environ.get("KELVARO_BUILD_DIR", "build"))
    return build if build.is_absolute() else REPO / build


def generate_recording(folder, *extra):
    tool = build_dir() / "tools" / "kelvaro_sample_recording"
    if not tool.exists():
        pytest.skip(f"{tool} is not built")
    subprocess.run([str(tool), "--output", str(folder), *extra], check=True, capture_output=True, text=True)
    return folder


@pytest.fixture(scope="session")
def stereo_recording(tmp_path_factory):
    """A short stereo walk: 2 s of video frames with ground truth."""
    return generate_recording(tmp_path_factory.mktemp("stereo") / "recording", "--cameras", "stereo",
                              "--duration", "2")


@pytest.fixture(scope="session")
def png_recording(tmp_path_factory):
    """A short stereo recording with PNG frames, for image checks."""
    return generate_recording(tmp_path_factory.mktemp("png") / "recording", "--cameras", "stereo",
                              "--duration", "1", "--format", "png")
