"""Reads the mesh files written by the engine with an independent reader.

The C++ test MeshFileExport.TexturedSphereReadsBack writes an extracted,
textured sphere (OBJ, MTL, PNG) and the counts it wrote into the folder named
by KELVARO_MESH_EXPORT_DIR. Here those files are parsed with plain Python:
OBJ records and indices, closed and outward topology, the material file and
the PNG chunks and pixels.
"""

import math
import struct
import zlib

import pytest

from conftest import files_written_by_test

RADIUS = 0.7
FINEST_CELL = 2.0 / 32  # root width 2, depth 5


@pytest.fixture(scope="module")
def exported(tmp_path_factory):
    return files_written_by_test(tmp_path_factory, "kelvaro_reconstruction_tests",
                                 "MeshFileExport.TexturedSphereReadsBack", "KELVARO_MESH_EXPORT_DIR")


def _parse_obj(path):
    obj = {"v": [], "vt": [], "vn": [], "f": [], "mtllib": None, "usemtl_at": []}
    for line in path.read_text().splitlines():
        parts = line.split()
        if not parts:
            continue
        tag, rest = parts[0], parts[1:]
        if tag in ("v", "vn"):
            obj[tag].append(tuple(float(x) for x in rest))
        elif tag == "vt":
            obj[tag].append(tuple(float(x) for x in rest))
        elif tag == "f":
            obj["f"].append([tuple(int(i) if i else None for i in corner.split("/")) for corner in rest])
        elif tag == "mtllib":
            obj["mtllib"] = " ".join(rest)
        elif tag == "usemtl":
            obj["usemtl_at"].append((" ".join(rest), len(obj["f"])))
    return obj


def test_obj_records_and_indices(exported):
    folder, counts = exported
    obj = _parse_obj(folder / "sphere.obj")
    assert (folder / "sphere.obj").read_text().splitlines()[0] == "mtllib sphere.mtl"
    assert len(obj["v"]) == counts["vertices"]
    assert len(obj["vt"]) == counts["texcoords"]
    assert len(obj["vn"]) == counts["normals"]
    assert len(obj["f"]) == counts["faces"]
    assert all(len(v) == 3 for v in obj["v"] + obj["vn"])
    assert all(len(t) == 2 for t in obj["vt"])
    for face in obj["f"]:
        assert len(face) == 3
        for v, t, n in face:
            assert 1 <= v <= len(obj["v"])
            assert 1 <= t <= len(obj["vt"])
            assert 1 <= n <= len(obj["vn"])
    # Untextured faces first, then the material switch and the textured ones.
    assert obj["usemtl_at"] == [("texture 1", counts["faces"] - counts["textured_faces"])]


def test_sphere_is_closed_outward_and_on_its_radius(exported):
    folder, _ = exported
    obj = _parse_obj(folder / "sphere.obj")
    vertices = obj["v"]
    faces = [[corner[0] - 1 for corner in face] for face in obj["f"]]
    directed = {}
    for face in faces:
        for k in range(3):
            edge = (face[k], face[(k + 1) % 3])
            directed[edge] = directed.get(edge, 0) + 1
    assert max(directed.values()) == 1, "an edge is used twice in one direction"
    assert all((b, a) in directed for (a, b) in directed), "an edge is not shared"
    edges = len(directed) // 2
    assert len(vertices) - edges + len(faces) == 2
    for v in vertices:
        assert abs(math.sqrt(sum(c * c for c in v)) - RADIUS) < FINEST_CELL
    for face in faces:
        a, b, c = (vertices[i] for i in face)
        u = [b[i] - a[i] for i in range(3)]
        w = [c[i] - a[i] for i in range(3)]
        n = (u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0])
        centroid = [(a[i] + b[i] + c[i]) / 3 for i in range(3)]
        assert sum(n[i] * centroid[i] for i in range(3)) > 0


def test_material_names_the_texture(exported):
    folder, _ = exported
    lines = (folder / "sphere.mtl").read_text().splitlines()
    assert lines[0] == "newmtl texture 1"
    assert lines[-1] == "map_Kd sphere.png"


def _png_rows(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, header, idat = 8, None, b""
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos : pos + 4])
        kind = data[pos + 4 : pos + 8]
        body = data[pos + 8 : pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length : pos + 12 + length])
        assert zlib.crc32(kind + body) == crc
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert (depth, colour, interlace) == (8, 2, 0)  # 8-bit RGB, not interlaced
    raw = zlib.decompress(idat)
    stride = width * 3
    rows, previous = [], bytearray(stride)
    for r in range(height):
        line = raw[r * (stride + 1) : (r + 1) * (stride + 1)]
        kind, row = line[0], bytearray(line[1:])
        for i in range(stride):
            left = row[i - 3] if i >= 3 else 0
            up = previous[i]
            up_left = previous[i - 3] if i >= 3 else 0
            if kind == 1:
                row[i] = (row[i] + left) & 0xFF
            elif kind == 2:
                row[i] = (row[i] + up) & 0xFF
            elif kind == 3:
                row[i] = (row[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - up_left
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - up_left)
                pred = left if pa <= pb and pa <= pc else (up if pb <= pc else up_left)
                row[i] = (row[i] + pred) & 0xFF
        rows.append(bytes(row))
        previous = row
    return width, height, rows


def test_texture_is_a_standard_rgb_png(exported):
    folder, counts = exported
    width, height, rows = _png_rows((folder / "sphere.png").read_bytes())
    assert (width, height) == (counts["texture_width"], counts["texture_height"])
    # Written from blue-green-red (40, 120, 200): stored as red, green, blue.
    assert all(row == bytes([200, 120, 40]) * width for row in rows)
