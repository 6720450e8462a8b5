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


def files_written_by_test(tmp_path_factory, program, test_name, folder_variable):
    """Runs one C++ test that writes files (and a counts.txt of "key value"
    lines) into the folder named by the environment variable; returns the
    folder and the counts. Skips when the test program is not built."""
    binary = build_dir() / "tests" / program
    if not binary.exists():
        pytest.skip(f"{binary} is not built")
    folder = tmp_path_factory.mktemp(program)
    env = dict(os.environ, **{folder_variable: str(folder)})
    result = subprocess.run([str(binary), f"--gtest_filter={test_name}"], env=env, capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    counts = {}
    for line in (folder / "counts.txt").read_text().splitlines():
        key, value = line.split()
        counts[key] = int(value)
    return folder, counts
