"""Dense reconstruction through the Python replay: an RGB-D recording with
SLAM and reconstructionEnabled gives mapper outputs with a mesh, and the
mesh file at meshSavePath when the replay ends."""

import gc

import numpy as np
import pytest

import kelvaro
from conftest import generate_recording


@pytest.fixture(scope="module")
def rgbd_recording(tmp_path_factory):
    """3 s of a small RGB-D walk through the room."""
    return generate_recording(tmp_path_factory.mktemp("rgbd") / "recording", "--cameras", "rgbd",
                              "--duration", "3", "--size", "320x200")


def test_mapper_callback_sees_the_mesh_and_the_file_is_written(rgbd_recording, tmp_path):
    mesh_path = tmp_path / "mesh" / "room.obj"
    outputs = []
    configuration = {"useSlam": True, "loopClosureDetection": False, "discardOldOutputs": False,
                     "reconstructionEnabled": True, "computePointCloudNormals": True,
                     "depthPointCloudStride": 2, "meshSavePath": str(mesh_path)}
    replay = kelvaro.Replay(str(rgbd_recording), mapperCallback=outputs.append, configuration=configuration)
    replay.setPlaybackSpeed(-1)
    replay.runReplay()
    replay.close()
    del replay  # the mesh file is written as the replay's Vio goes away
    gc.collect()

    assert outputs and outputs[-1].finalMap
    meshes = [out.mesh for out in outputs if out.mesh is not None and not out.mesh.empty()]
    assert meshes, "no output carried a mesh"
    mesh = meshes[-1]
    positions = mesh.getPositionData()
    assert positions.shape == (mesh.vertexCount(), 3) and positions.dtype == np.float32
    assert mesh.faceCount() > 0 and np.isfinite(positions).all()

    lines = mesh_path.read_text().splitlines()
    assert sum(line.startswith("v ") for line in lines) > 100
    assert sum(line.startswith("f ") for line in lines) > 100


def test_bad_reconstruction_settings_are_refused_or_reported(rgbd_recording, capfd):
    with pytest.raises(ValueError, match="reconstructionEnabled"):
        kelvaro.Replay(str(rgbd_recording), configuration={"useSlam": True, "reconstructionEnabled": "maybe"})
    # A mesh path that cannot be written: the replay runs to its end and the
    # failure is one error line.
    outputs = []
    configuration = {"useSlam": True, "loopClosureDetection": False, "reconstructionEnabled": True,
                     "meshSavePath": "/dev/null/room.obj"}
    replay = kelvaro.Replay(str(rgbd_recording), mapperCallback=outputs.append, configuration=configuration)
    replay.setPlaybackSpeed(-1)
    replay.runReplay()
    replay.close()
    del replay
    gc.collect()
    assert outputs and outputs[-1].finalMap
    errors = [line for line in capfd.readouterr().err.splitlines() if "could not save the mesh" in line]
    assert len(errors) == 1 and errors[0].startswith("Kelvaro ERROR: could not save the mesh to /dev/null/room.obj")
