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


def gravity_aligned_ate(estimated, truth, max_difference=0.002):
    """ATE RMSE (metres) after the alignment that keeps gravity: a rotation
    about the vertical and a translation, fitted by least squares, so that a
    tilted estimate is not forgiven as an SE3 alignment would. `estimated`
    and `truth`: rows of (time, x, y, z, ...); poses closer than
    `max_difference` in time are compared. Also returns the per-pose errors."""
    import numpy as np

    estimated, truth = np.asarray(estimated, float), np.asarray(truth, float)
    index = np.clip(np.searchsorted(truth[:, 0], estimated[:, 0]), 1, len(truth) - 1)
    nearer = np.where(np.abs(truth[index - 1, 0] - estimated[:, 0]) < np.abs(truth[index, 0] - estimated[:, 0]),
                      index - 1, index)
    matched = np.abs(truth[nearer, 0] - estimated[:, 0]) <= max_difference
    if matched.sum() < 3:
        raise ValueError(f"only {matched.sum()} estimated poses match ground-truth times")
    p, q = estimated[matched, 1:4], truth[nearer[matched], 1:4]
    pc, qc = p - p.mean(axis=0), q - q.mean(axis=0)
    # The yaw that best turns the estimate's horizontal offsets onto the truth's.
    yaw = np.arctan2(np.sum(pc[:, 0] * qc[:, 1] - pc[:, 1] * qc[:, 0]), np.sum(pc[:, 0] * qc[:, 0] + pc[:, 1] * qc[:, 1]))
    c, s = np.cos(yaw), np.sin(yaw)
    rotation = np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]])
    errors = np.linalg.norm(pc @ rotation.T - qc, axis=1)
    return float(np.sqrt(np.mean(errors ** 2))), errors
