"""Value types, cameras, outputs and bitmaps: conversions between Python and
native records, copies versus views, read-only members and array results."""

import math

import numpy as np
import pytest

import kelvaro  # noqa: F401  (registers the classes the fixtures return)
import kelvaro_native as kn
import kelvaro_test_fixtures as fixtures


def rigid_transform():
    angle = 0.3
    c, s = math.cos(angle), math.sin(angle)
    return [[c, -s, 0.0, 1.0], [s, c, 0.0, -2.0], [0.0, 0.0, 1.0, 0.5], [0.0, 0.0, 0.0, 1.0]]


def test_vectors_and_pixel_coordinates():
    assert (kn.Vector3d().x, kn.Vector3d().y, kn.Vector3d().z) == (0.0, 0.0, 0.0)
    v = kn.Vector3d(1, 2, 3)
    assert (v.x, v.y, v.z) == (1.0, 2.0, 3.0) and isinstance(v.x, float)
    with pytest.raises(TypeError):
        kn.Vector3d(x=1, y=2, z=3)
    with pytest.raises(TypeError):
        kn.Vector3d("1", 2, 3)
    f = kn.Vector3f(0.1, 0.0, 0.0)
    assert f.x == 0.10000000149011612  # stored as a 32-bit float
    p = kn.PixelCoordinates(1.5, 2.25)
    p.y = 0.1
    assert (p.x, p.y) == (1.5, np.float32(0.1))
    w = kn.WgsCoordinates()
    w.latitude, w.longitude, w.altitude = 60.5, 24.25, 10.0
    assert (w.latitude, w.longitude, w.altitude) == (60.5, 24.25, 10.0)


def test_pose_matrix_round_trip_and_copy_semantics():
    m = rigid_transform()
    pose = kn.Pose.fromMatrix(2.5, m)
    assert pose.time == 2.5
    a = pose.asMatrix()
    assert a.dtype == np.float64 and a.shape == (4, 4)
    np.testing.assert_allclose(a, m, atol=1e-12)
    assert pose.asMatrix() is not a
    a[0, 3] = 99.0  # a fresh array: changing it leaves the pose alone
    assert pose.asMatrix()[0, 3] == 1.0

    position = pose.position
    position.x = 42.0
    assert pose.position.x == 1.0  # reads are copies
    pose.position = position
    position.x = 7.0
    assert pose.position.x == 42.0  # assignment copies in

    q = pose.orientation
    q.w, q.x, q.y, q.z = 2.0, 0.0, 0.0, 0.0  # norm 2: not normalised
    pose.orientation = q
    np.testing.assert_allclose(np.diag(pose.asMatrix())[:3], [4.0, 4.0, 4.0])
    q.w, q.x = 0.0, 1.0  # 180 degrees about x
    pose.orientation = q
    np.testing.assert_allclose(pose.asMatrix()[:3, :3], np.diag([1.0, -1.0, -1.0]), atol=1e-12)


@pytest.mark.parametrize("matrix, ok", [
    (rigid_transform(), True),
    (tuple(tuple(row) for row in rigid_transform()), True),
    (np.array(rigid_transform()), True),
    (np.eye(3).tolist(), False),
    (np.eye(4)[:3].tolist(), False),
    (list(np.eye(4).ravel()), False),
])
def test_matrix_arguments(matrix, ok):
    if ok:
        np.testing.assert_allclose(kn.Pose.fromMatrix(0.0, matrix).asMatrix(), np.asarray(matrix), atol=1e-12)
    else:
        with pytest.raises(TypeError):
            kn.Pose.fromMatrix(0.0, matrix)


def test_feature_points_and_container():
    point = kn.FeaturePoint()
    assert point.id == 0 and point.position.x == 0.0 and point.pixelCoordinates.y == 0.0
    for name, value in (("id", 3), ("position", kn.Vector3d()), ("pixelCoordinates", kn.PixelCoordinates())):
        with pytest.raises(AttributeError):
            setattr(point, name, value)
    points = kn.FeaturePointVector([kn.FeaturePoint(), kn.FeaturePoint()])
    assert len(points) == 2 and bool(points)
    assert isinstance(points[-1], kn.FeaturePoint)
    with pytest.raises(IndexError):
        points[2]
    assert not kn.FeaturePointVector()


def test_string_containers():
    strings = kn.StringVector(("a", "b"))
    strings.append("c")
    assert list(strings) == ["a", "b", "c"] and "b" in strings
    assert repr(strings) == "StringVector[a, b, c]"
    mapping = kn.StringStringMap({"b": 1, "a": "text"})
    assert list(mapping) == ["a", "b"] and mapping["b"] == "1"
    assert 5 not in mapping
    with pytest.raises(KeyError):
        mapping["missing"]
    with pytest.raises(RuntimeError):
        kn.StringStringMap({1: "x"})


def test_camera():
    fx, fy, cx, cy = 400.0, 410.0, 320.0, 200.0
    camera = kn.Camera([[fx, 0.5, cx], [0, fy, cy], [1, 1, 7]], 640, 400)
    k = camera.getIntrinsicMatrix()
    assert k.dtype == np.float64 and k.shape == (3, 3)
    np.testing.assert_allclose(k, [[fx, 0, cx], [0, fy, cy], [0, 0, 1]])  # skew and bottom row ignored
    ray = camera.pixelToRay(kn.PixelCoordinates(cx + fx, cy))
    assert ray is not None and ray.x / ray.z == pytest.approx(1.0, abs=1e-6)
    pixel = camera.rayToPixel(kn.Vector3d(0.1, -0.2, 1.0))
    assert (pixel.x, pixel.y) == pytest.approx((cx + 0.1 * fx, cy - 0.2 * fy), abs=1e-3)
    assert camera.rayToPixel(kn.Vector3d(0.0, 0.0, -1.0)) is None  # behind the camera: None, no exception
    projection = camera.getProjectionMatrixOpenGL(0.1, 100.0)
    assert projection.shape == (4, 4) and np.isfinite(projection).all()
    for bad in (lambda: kn.Camera(np.eye(4)[:3].tolist(), 640, 400), lambda: kn.Camera(np.eye(3).tolist(), 640.0, 400),
                lambda: kn.Camera(np.eye(3).tolist(), 2**40, 400)):
        with pytest.raises(TypeError):
            bad()


def intrinsics(fx=400.0, fy=410.0, cx=320.0, cy=200.0):
    return [[fx, 0, cx], [0, fy, cy], [0, 0, 1]]


# An empty image gave a projection matrix of infinities, a negative width a
# mirrored one, and a NaN or zero focal length rays of NaN; each is refused
# naming what is wrong.
CAMERA_REFUSALS = [
    ("zero width", intrinsics(), 0, 400, "width must be a positive number of pixels, not 0"),
    ("negative width", intrinsics(), -640, 400, "width must be a positive number of pixels, not -640"),
    ("zero height", intrinsics(), 640, 0, "height must be a positive number of pixels, not 0"),
    ("negative height", intrinsics(), 640, -1, "height must be a positive number of pixels, not -1"),
    ("NaN fx", intrinsics(fx=math.nan), 640, 400, "fx must be a finite number, not nan"),
    ("infinite cy", intrinsics(cy=math.inf), 640, 400, "cy must be a finite number, not inf"),
    ("zero fx", intrinsics(fx=0.0), 640, 400, r"fx \(a focal length\) must be positive, not 0.0"),
    ("negative fy", intrinsics(fy=-410.0), 640, 400, r"fy \(a focal length\) must be positive, not -410.0"),
]


@pytest.mark.parametrize("name,k,width,height,message", CAMERA_REFUSALS, ids=[c[0] for c in CAMERA_REFUSALS])
def test_camera_refuses_an_empty_image_and_unusable_intrinsics(name, k, width, height, message):
    with pytest.raises(ValueError, match="^Camera: .*" + message):
        kn.Camera(k, width, height)


# Equal clip planes divided by zero: a matrix of infinities.
@pytest.mark.parametrize("near,far", [(0.1, 0.1), (math.nan, 100.0), (0.1, math.inf)])
def test_projection_matrix_refuses_clip_planes_it_cannot_use(near, far):
    camera = kn.Camera(intrinsics(), 640, 400)
    with pytest.raises(ValueError, match="nearClip and farClip must be finite and differ"):
        camera.getProjectionMatrixOpenGL(near, far)


def test_output_members_are_copies_and_read_only():
    output = fixtures.output(1, 3, True)
    assert output.status == kn.TrackingStatus.TRACKING and output.tag == 17
    cov = output.positionCovariance
    assert cov.dtype == np.float64 and cov.shape == (3, 3) and cov[1, 2] == 12.0
    cov[1, 2] = 0.0
    assert output.positionCovariance[1, 2] == 12.0
    assert output.velocityCovariance[2, 1] == -21.0
    trail = output.poseTrail
    assert [p.time for p in trail] == [0.0, 1.0, 2.0] and trail is not output.poseTrail
    trail[1].time = 99.0
    assert output.poseTrail[1].time == 1.0  # the shared output cannot be written from Python
    pose = output.pose
    pose.time = -1.0
    assert output.pose.time == 4.5
    for name in ("status", "pose", "tag", "poseTrail", "globalPose"):
        with pytest.raises(AttributeError):
            setattr(output, name, None)
    with pytest.raises(IndexError, match="invalid vector subscript"):
        output.getCameraPose(0)

    kept = output.poseTrail[2]
    del output, trail
    assert kept.time == 2.0


def test_global_pose():
    assert fixtures.output(0, 0, False).globalPose is None
    assert fixtures.output(0, 0, False).poseTrail == []
    glob = fixtures.output(0, 0, True).globalPose
    assert isinstance(glob, kn.GnssVioOutput) and glob.status == kn.GnssVioOutputStatus.GNSS
    assert glob.coordinates.latitude == 60.1
    cov = glob.enuPositionCovariance
    assert cov == [[1.0, 0.0, 0.0], [0.0, 2.0, 0.0], [0.0, 0.0, 3.0]]
    cov[0][0] = 5.0
    assert glob.enuPositionCovariance[0][0] == 1.0
    with pytest.raises(AttributeError):
        glob.status = kn.GnssVioOutputStatus.VIO
    with pytest.raises(IndexError, match="invalid vector subscript"):
        glob.getEnuCameraPose(-1, kn.WgsCoordinates())


BITMAP_CASES = [
    # (format, bytes per pixel, dtype, channels)
    (kn.ColorFormat.GRAY, 1, np.uint8, 1),
    (kn.ColorFormat.GRAY16, 2, np.uint16, 1),
    (kn.ColorFormat.RGB, 3, np.uint8, 3),
    (kn.ColorFormat.RGBA, 4, np.uint8, 4),
]


@pytest.mark.parametrize("padding", [0, 13])
@pytest.mark.parametrize("color_format, pixel_bytes, dtype, channels", BITMAP_CASES)
def test_bitmap_to_array_honours_row_stride(color_format, pixel_bytes, dtype, channels, padding):
    width, height = 7, 5
    stride = width * pixel_bytes + padding * pixel_bytes
    bitmap = fixtures.stridedBitmap(width, height, int(color_format), stride)
    assert (bitmap.getWidth(), bitmap.getHeight(), bitmap.getColorFormat()) == (width, height, color_format)
    array = bitmap.toArray()
    assert array.dtype == dtype
    assert array.shape == ((height, width) if channels == 1 else (height, width, channels))
    expected = np.array([[[fixtures.patternByte(r, c, b) for b in range(pixel_bytes)] for c in range(width)]
                         for r in range(height)], dtype=np.uint8)
    np.testing.assert_array_equal(array.view(np.uint8).reshape(height, width, pixel_bytes), expected)
    array[...] = 0  # a copy: the bitmap keeps its pixels
    np.testing.assert_array_equal(bitmap.toArray().view(np.uint8).reshape(height, width, pixel_bytes), expected)


def test_bitmap_errors(capfd):
    with pytest.raises(RuntimeError, match="^Kelvaro Unsupported color format: 0$"):
        fixtures.stridedBitmap(4, 3, int(kn.ColorFormat.NONE), 4).toArray()
    assert "Kelvaro ERROR: Unsupported color format: 0\n" in capfd.readouterr().err
    with pytest.raises(RuntimeError, match="no pixel data"):
        fixtures.nullDataBitmap(4, 3).toArray()


def test_values_print_their_contents_and_construct_from_python():
    assert repr(kn.Vector3d(1, 2.5, -3)) == "Vector3d(x=1.0, y=2.5, z=-3.0)"
    assert repr(kn.Vector3f(0.1, 0, 0)) == "Vector3f(x=0.10000000149011612, y=0.0, z=0.0)"
    assert repr(kn.PixelCoordinates(1.5, 2)) == "PixelCoordinates(x=1.5, y=2.0)"
    q = kelvaro.Quaternion(0, 0, 0.6, 0.8)
    assert (q.x, q.y, q.z, q.w) == (0.0, 0.0, 0.6, 0.8)
    assert repr(q) == "Quaternion(x=0.0, y=0.0, z=0.6, w=0.8)"
    assert kelvaro.Quaternion(x=1, y=0, z=0, w=0).x == 1.0
    pose = kelvaro.Pose(1.25, kn.Vector3d(1, 2, 3), kelvaro.Quaternion(0, 0, 0, 1))
    assert repr(pose) == ("Pose(time=1.25, position=Vector3d(x=1.0, y=2.0, z=3.0), "
                          "orientation=Quaternion(x=0.0, y=0.0, z=0.0, w=1.0))")
    np.testing.assert_allclose(pose.asMatrix()[:3, 3], [1, 2, 3])
    for missing in ((), (1.0,), (0, 0, 0)):
        with pytest.raises(TypeError):
            kelvaro.Quaternion(*missing)
    output = fixtures.output(1, 3, True)
    assert repr(output).startswith(f"VioOutput(time={output.pose.time!r}, status={output.status.name}, position=")
    assert f"tag={output.tag})" in repr(output)
    camera = kn.Camera([[400, 0, 320], [0, 410, 200], [0, 0, 1]], 640, 400)
    assert repr(camera) == "Camera(fx=400.0, fy=410.0, cx=320.0, cy=200.0)"
    assert repr(kn.WgsCoordinates()) == "WgsCoordinates(latitude=0.0, longitude=0.0, altitude=0.0)"


def test_package_exports_only_names_a_program_can_spell():
    assert all(name.isidentifier() for name in dir(kelvaro))
    assert {"Replay", "VioOutput", "Pose", "TrackingStatus", "StringStringMap", "mapping"} <= set(kelvaro.__all__)
    assert all(getattr(kelvaro, name) is getattr(kn, name) for name in kelvaro.__all__)
