"""The include-layer check (scripts/check_include_layers.py) on a scratch tree:
it reports every edge that points up, between folders and between the stages
of a staged folder, and passes the edges that point down."""

import pathlib
import subprocess
import sys

CHECKER = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check_include_layers.py"


def run_checker(root):
    result = subprocess.run([sys.executable, str(CHECKER), str(root)], capture_output=True, text=True)
    return result.returncode, result.stdout.splitlines()


def write_tree(root, files):
    for path, includes in files.items():
        target = root / "src" / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text("".join('#include "%s"\n' % name for name in includes))


def test_reports_upward_edges_and_passes_downward_ones(tmp_path):
    write_tree(tmp_path, {
        # Down: odometry over slam, a later slam stage over an earlier one.
        "odometry/session/handler.cpp": ["slam/step/service.hpp", "odometry/sync/output.hpp"],
        "odometry/sync/output.hpp": ["slam/map/pose.hpp", "util/error.hpp"],
        "slam/step/service.hpp": ["slam/map/pose.hpp", "slam/registration/icp.hpp"],
        "slam/registration/icp.hpp": ["slam/optimization/optimizer.hpp"],
        "slam/optimization/optimizer.hpp": [],
        "slam/map/pose.hpp": ["kelvaro/pose.hpp"],
        "util/error.hpp": [],
        # Up: slam into odometry, reconstruction into odometry, and an
        # earlier slam stage into a later one.
        "slam/step/link.cpp": ["odometry/sync/output.hpp"],
        "reconstruction/field.cpp": ["odometry/visual/sampler.hpp"],
        "slam/map/publisher.hpp": ["slam/registration/icp.hpp"],
        "slam/creation/points.cpp": ["slam/map/pose.hpp", "slam/step/service.hpp"],
    })
    code, lines = run_checker(tmp_path)
    assert code == 1
    assert sorted(lines[:-1]) == sorted([
        "reconstruction/field.cpp:1 includes odometry/visual/sampler.hpp",
        "slam/creation/points.cpp:2 includes slam/step/service.hpp",
        "slam/map/publisher.hpp:1 includes slam/registration/icp.hpp",
        "slam/step/link.cpp:1 includes odometry/sync/output.hpp",
    ])
    assert lines[-1] == "4 upward include(s), 0 misplaced file(s)"


def test_files_outside_the_order_or_the_stages_are_reported(tmp_path):
    write_tree(tmp_path, {
        "slam/loose.cpp": ["slam/map/pose.hpp"],
        "slam/unknown_stage/file.cpp": [],
        "odometry/loose.hpp": [],
        "newfolder/file.cpp": [],
        "slam/map/pose.hpp": [],
    })
    code, lines = run_checker(tmp_path)
    assert code == 1
    assert sorted(lines[:-1]) == sorted([
        "newfolder/file.cpp: folder not in the layer order",
        "odometry/loose.hpp: a file of odometry/ outside its stage folders",
        "slam/loose.cpp: a file of slam/ outside its stage folders",
        "slam/unknown_stage/file.cpp: a file of slam/ outside its stage folders",
    ])


def test_a_tree_without_upward_edges_passes(tmp_path):
    write_tree(tmp_path, {
        "odometry/control/control.cpp": ["odometry/factor_graph/vio.hpp", "slam/step/service.hpp"],
        "odometry/factor_graph/vio.hpp": ["odometry/sync/output.hpp", "slam/map/map.hpp"],
        "odometry/sync/output.hpp": [],
        "slam/step/service.hpp": ["slam/map/map.hpp"],
        "slam/map/map.hpp": [],
    })
    assert run_checker(tmp_path) == (0, ["include layers: no upward edge"])
