"""kelvaro_sample_recording and the folder it is pointed at: a folder of
other data is refused untouched, and an earlier sample recording is
replaced only by a finished one."""

import os
import shutil
import subprocess

import pytest

from conftest import build_dir, generate_recording

SMALL = ["--duration", "0.3", "--size", "160x100", "--supersampling", "1"]


def snapshot(folder):
    """Every file below the folder with its bytes."""
    return {path.relative_to(folder).as_posix(): path.read_bytes() for path in sorted(folder.rglob("*"))
            if path.is_file()}


@pytest.fixture(scope="module")
def earlier_sample(tmp_path_factory):
    return generate_recording(tmp_path_factory.mktemp("earlier") / "sample", "--cameras", "stereo", *SMALL)


def other_files(folder):
    folder.mkdir()
    (folder / "notes.txt").write_text("mine\n")
    (folder / "data.jsonl").write_text('{"time": 0}\n')


def device_recording(folder):
    # What a recorder writes: the names of a sample, but no ground truth.
    folder.mkdir()
    (folder / "data.jsonl").write_text('{"time": 0}\n')
    (folder / "calibration.json").write_text('{"cameras": []}\n')


def copy_of(sample):
    return lambda folder: shutil.copytree(sample, folder)


# (case, folder before, extra arguments, no ffmpeg, exit status, stderr part, folder kept as it was)
CASES = [
    ("absent folder", None, [], False, 0, None, False),
    ("folder of other files", other_files, [], False, 1, "holds notes.txt", True),
    ("recording without ground truth", device_recording, [], False, 1, "has no groundtruth.tum", True),
    ("earlier sample, generation fails", "sample", [], True, 1, "ffmpeg", True),
    ("earlier sample, argument mistyped", "sample", ["--duraton", "1"], False, 2, "unknown option", True),
    ("earlier sample replaced", "sample", [], False, 0, None, False),
    ("earlier sample made read-only", "read-only sample", [], False, 1, "is read-only: refusing to replace it", True),
]


@pytest.mark.parametrize("name, before, extra, no_ffmpeg, status, stderr_part, kept", CASES,
                         ids=[c[0] for c in CASES])
def test_output_folder(name, before, extra, no_ffmpeg, status, stderr_part, kept, earlier_sample, tmp_path):
    tool = build_dir() / "tools" / "kelvaro_sample_recording"
    if not tool.exists():
        pytest.skip(f"{tool} is not built")
    folder = tmp_path / "out"
    if before in ("sample", "read-only sample"):
        copy_of(earlier_sample)(folder)
        if before == "read-only sample":
            folder.chmod(0o555)
    elif before is not None:
        before(folder)
    old = snapshot(folder) if folder.exists() else None
    env = dict(os.environ)
    if no_ffmpeg:
        env["PATH"] = str(tmp_path / "no-programs-here")
    result = subprocess.run([str(tool), "--output", str(folder), "--cameras", "mono", *SMALL, *extra], env=env,
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == status, result.stderr
    if stderr_part is not None:
        assert stderr_part in result.stderr
    if kept:
        assert snapshot(folder) == old
        folder.chmod(0o755)
    else:
        # The new mono recording, and nothing of the earlier stereo one.
        assert (folder / "data.mkv").is_file() and (folder / "groundtruth.tum").is_file()
        assert not (folder / "data2.mkv").exists()
    # No half-made or set-aside folder is left beside it.
    assert sorted(p.name for p in tmp_path.iterdir() if p.name != "no-programs-here") == ["out"]


def tool_or_skip():
    tool = build_dir() / "tools" / "kelvaro_sample_recording"
    if not tool.exists():
        pytest.skip(f"{tool} is not built")
    return tool


def gone_pid():
    """The id of a process that has ended."""
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


def test_leftovers_of_killed_runs(tmp_path):
    """A run killed half way leaves out.partial.<pid>: the next run removes
    such folders of processes that are gone, and nothing else."""
    tool = tool_or_skip()
    dead = gone_pid()
    kept = {
        "out.partial.1": "a run still going (process 1 is alive)",
        f"out.partial.{dead}x": "not a process id",
        f"other.partial.{dead}": "another folder's",
        f"out.old.{dead}": "not a staging folder",
    }
    for name in [f"out.partial.{dead}", *kept]:
        (tmp_path / name).mkdir()
        (tmp_path / name / "data.jsonl").write_text("{}\n")
    other_dead = gone_pid()
    (tmp_path / f"out.partial.{other_dead}").write_text("a file, not a folder\n")
    kept[f"out.partial.{other_dead}"] = "a file"
    result = subprocess.run([str(tool), "--output", str(tmp_path / "out"), "--cameras", "mono", *SMALL],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["out", *kept])


# (case, out before, the set-aside folder's process, no ffmpeg, out afterwards, folders left beside out)
SET_ASIDE_CASES = [
    ("killed before the new one was in place, this run fails", None, "dead", True, "earlier", []),
    ("killed before the new one was in place, this run succeeds", None, "dead", False, "new", []),
    ("killed after the new one was in place", "sample", "dead", False, "new", []),
    ("the run that set it aside is still going", None, "alive", False, "new", ["out.old.1"]),
]


@pytest.mark.parametrize("name, before, owner, no_ffmpeg, after, left", SET_ASIDE_CASES,
                         ids=[c[0] for c in SET_ASIDE_CASES])
def test_recording_set_aside_by_a_killed_run(name, before, owner, no_ffmpeg, after, left, earlier_sample,
                                             tmp_path):
    """A run killed while the earlier recording was set aside as
    out.old.<pid> left the only copy of it there: the next run puts it back
    (so a failing run still leaves it in place) or removes it once a
    finished recording took its place."""
    tool = tool_or_skip()
    folder = tmp_path / "out"
    if before == "sample":
        copy_of(earlier_sample)(folder)
    set_aside = tmp_path / f"out.old.{gone_pid() if owner == 'dead' else 1}"
    copy_of(earlier_sample)(set_aside)
    earlier = snapshot(set_aside)
    env = dict(os.environ)
    if no_ffmpeg:
        env["PATH"] = str(tmp_path / "no-programs-here")
    result = subprocess.run([str(tool), "--output", str(folder), "--cameras", "mono", *SMALL], env=env,
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == (1 if no_ffmpeg else 0), result.stderr
    if after == "earlier":
        assert snapshot(folder) == earlier
    else:
        assert (folder / "data.mkv").is_file() and not (folder / "data2.mkv").exists()
    assert sorted(p.name for p in tmp_path.iterdir() if p.name != "no-programs-here") == sorted(["out", *left])


# (case, working folder inside the temporary folder, --output, made before)
WORKING_FOLDER_CASES = [
    ("dot in an empty folder", "here", ".", False),
    ("its own absolute path", "here", "{tmp}/here/", False),
    ("the parent of the working folder", "sample/frames1", "..", True),
    ("a symbolic link to it", "here", "{tmp}/link", False),
]


@pytest.mark.parametrize("name, working, output, sample", WORKING_FOLDER_CASES,
                         ids=[c[0] for c in WORKING_FOLDER_CASES])
def test_working_folder_is_not_replaced(name, working, output, sample, earlier_sample, tmp_path):
    tool = tool_or_skip()
    if sample:
        shutil.copytree(earlier_sample, tmp_path / "sample")
    (tmp_path / working).mkdir(parents=True, exist_ok=True)
    (tmp_path / "link").symlink_to(tmp_path / working)
    before = snapshot(tmp_path)
    result = subprocess.run([str(tool), "--output", output.format(tmp=tmp_path), "--cameras", "mono", *SMALL],
                            cwd=tmp_path / working, capture_output=True, text=True, timeout=300)
    assert result.returncode == 1, result.stderr
    assert "working folder" in result.stderr
    assert (tmp_path / working).is_dir()
    assert snapshot(tmp_path) == before


def test_errors_name_the_folder_asked_for(tmp_path):
    """A failure while making the recording names the output folder, not the
    staging folder beside it that the user never asked for."""
    tool = tool_or_skip()
    (tmp_path / "file").write_text("not a folder\n")
    result = subprocess.run([str(tool), "--output", str(tmp_path / "file" / "out"), "--cameras", "mono", *SMALL],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 1, result.stderr
    assert str(tmp_path / "file" / "out") in result.stderr
    assert ".partial" not in result.stderr


# Arguments no run can honour are refused before anything is made: (case,
# arguments, exit status, stderr part).
HOSTILE_ARGUMENTS = [
    ("no seconds", ["--duration", "0"], 1, "invalid option duration (0 < seconds <= 3600)"),
    ("negative seconds", ["--duration", "-1"], 1, "invalid option duration"),
    ("a billion seconds", ["--duration", "1e9"], 1, "invalid option duration"),
    ("not a number", ["--duration", "nan"], 2, "--duration expects a number, got `nan`"),
    ("a target of no size", ["--target", "aprilgrid", "--target-size", "0"], 2,
     "--target-size expects a length above 0 metres, got `0`"),
    ("no frames per second", ["--fps", "0"], 1, "invalid option frame rate"),
]


@pytest.mark.parametrize("name, arguments, status, stderr_part", HOSTILE_ARGUMENTS,
                         ids=[c[0] for c in HOSTILE_ARGUMENTS])
def test_hostile_arguments_are_refused_before_work(name, arguments, status, stderr_part, tmp_path):
    tool = tool_or_skip()
    result = subprocess.run([str(tool), "--output", str(tmp_path / "out"), "--cameras", "mono", *SMALL, *arguments],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == status, result.stderr
    assert stderr_part in result.stderr
    assert list(tmp_path.iterdir()) == []
