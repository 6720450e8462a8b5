"""Opens the map's point cloud exports with an outside reader (trimesh).

The C++ test MapExport.FilesForAnOutsideReader writes a coloured PLY and PCD
export of a rendered map, a sparse PLY of its map points, and the counts it
wrote into the folder named by KELVARO_MAP_EXPORT_DIR. trimesh reads PLY
itself; it has no PCD reader, so the PCD header is checked against the
format's rules here and its data block is read with trimesh's point reader.
"""

import io
import struct

import numpy as np
import pytest
import trimesh

from conftest import files_written_by_test


@pytest.fixture(scope="module")
def exported(tmp_path_factory):
    return files_written_by_test(tmp_path_factory, "kelvaro_slam_map_files_tests", "MapExport.FilesForAnOutsideReader",
                                 "KELVARO_MAP_EXPORT_DIR")


def test_ply_export_opens_with_its_points_colours_and_normals(exported):
    folder, counts = exported
    cloud = trimesh.load(folder / "map.ply")
    assert isinstance(cloud, trimesh.PointCloud)
    assert len(cloud.vertices) == counts["points"] > 0
    assert np.all(np.isfinite(cloud.vertices))
    colors = np.asarray(cloud.colors)
    assert colors.shape == (counts["points"], 4)
    # Clouds without colours are written black, the coloured ones are not.
    assert np.any(colors[:, :3] != 0) and np.any(np.all(colors[:, :3] == 0, axis=1))
    normals = cloud.metadata["_ply_raw"]["vertex"]["data"]
    lengths = np.sqrt(normals["nx"] ** 2 + normals["ny"] ** 2 + normals["nz"] ** 2)
    assert np.all((np.abs(lengths - 1) < 1e-3) | (lengths == 0))


def test_sparse_ply_holds_the_map_points(exported):
    folder, counts = exported
    cloud = trimesh.load(folder / "map.sparse.ply")
    assert len(cloud.vertices) == counts["map_points"] > 0


def test_pcd_export_follows_the_format_and_matches_the_ply(exported):
    folder, counts = exported
    lines = (folder / "map.pcd").read_text().splitlines()
    header = dict(line.split(" ", 1) for line in lines[1:11])
    assert lines[0].startswith("#") and header["VERSION"] == ".7"
    fields = header["FIELDS"].split()
    assert fields == ["x", "y", "z", "rgb"]
    assert len(header["SIZE"].split()) == len(header["TYPE"].split()) == len(header["COUNT"].split()) == len(fields)
    assert int(header["WIDTH"]) * int(header["HEIGHT"]) == int(header["POINTS"]) == counts["points"]
    assert lines[10] == "DATA ascii"

    data = "\n".join(lines[11:])
    points = trimesh.PointCloud(**trimesh.exchange.xyz.load_xyz(io.StringIO(data)))
    assert len(points.vertices) == counts["points"]
    ply = trimesh.load(folder / "map.ply")
    np.testing.assert_allclose(points.vertices, ply.vertices, atol=1e-4)
    # The packed rgb field carries the same colours as the PLY.
    packed = np.array([float(row.split()[3]) for row in lines[11:]], dtype=np.float32)
    bits = np.array([struct.unpack("<I", struct.pack("<f", value))[0] for value in packed])
    rgb = np.stack([(bits >> 16) & 255, (bits >> 8) & 255, bits & 255], axis=1)
    np.testing.assert_array_equal(rgb, np.asarray(ply.colors)[:, :3])
