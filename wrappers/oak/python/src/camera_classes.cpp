// Camera, CameraPose, VioOutput, Bitmap and Frame.

#include <cmath>
#include <cstring>
#include <string>

#include "binding_common.hpp"

#include "kelvaro/bitmap.hpp"
#include "kelvaro/camera.hpp"
#include "kelvaro/camera_pose.hpp"
#include "kelvaro/gnss_vio_output.hpp"
#include "kelvaro/replay.hpp"
#include "kelvaro/vio_output.hpp"
#include "util/bitmap.hpp"

namespace kelvaro {
namespace python {

namespace {

// A new array holding a packed copy of the bitmap's pixels.
template <class Item>
py::array packedCopy(const std::uint8_t *data, int width, int height, int channels, std::size_t stride) {
    // The cast comes first so that the product is computed in size_t, not int. A 640 pixel wide
    // RGB row of bytes gives 640 * 3 * 1 = 1920.
    const std::size_t rowBytes = static_cast<std::size_t>(width) * channels * sizeof(Item);
    // Height comes first, as numpy images are indexed [row, column]. A 640 x 480 RGB image has
    // shape (480, 640, 3), while a single-channel one stays two-dimensional, (480, 640), without a
    // trailing axis of length 1.
    std::vector<py::ssize_t> shape{height, width};
    if (channels > 1) shape.push_back(channels);
    // array_t sizes its strides from sizeof(Item): packed rows.
    py::array_t<Item> result(shape);
    // Offsets below are counted in bytes, so the Item pointer is viewed as bytes; otherwise
    // two-byte items would advance twice as far as meant.
    auto *out = reinterpret_cast<std::uint8_t *>(result.mutable_data());
    // The source advances by stride and the target by rowBytes, which drops the padding. With a
    // stride of 2048 and rows of 1920 bytes, row 2 is read at 4096 and written at 3840. One memcpy
    // of the whole image would carry the padding along and shear the picture.
    for (int row = 0; row < height; ++row) std::memcpy(out + row * rowBytes, data + row * stride, rowBytes);
    // The function returns the base class py::array, so the move hands over the reference held by
    // result.
    return std::move(result);
}

// Translates the color format into item size and channel count, checks size, pointer and stride,
// then lets packedCopy do the copy. The array owns its memory: writing to it in Python leaves the
// bitmap as it was, and it may outlive the bitmap.
py::array bitmapToArray(const Bitmap &bitmap) {
    const ColorFormat format = bitmap.getColorFormat();
    // One channel of one byte is the GRAY case; the other formats change only what differs. A new
    // format needs a case here, since the copy trusts these two numbers.
    std::size_t itemSize = 1;
    int channels = 1;
    switch (format) {
    case ColorFormat::GRAY: break;
    case ColorFormat::GRAY16: itemSize = 2; break;
    case ColorFormat::RGB: channels = 3; break;
    case ColorFormat::RGBA: channels = 4; break;
    default: wrapperErrorf("Unsupported color format: %d", static_cast<int>(format));
    }
    const int width = bitmap.getWidth();
    const int height = bitmap.getHeight();
    // Zero is let through and gives an empty array. A negative size has to stop here, because the
    // conversion to size_t below would turn it into a huge row length.
    if (width < 0 || height < 0) wrapperErrorf("Invalid bitmap size %d x %d", width, height);
    const std::uint8_t *data = bitmap.getConstData();
    // The copy reads through data without another test, so this check must stay ahead of it. It
    // applies to an empty bitmap as well.
    if (!data) wrapperError("Bitmap has no pixel data");

    // Rows are read at the bitmap's own stride when it has one, so padded
    // rows and views into larger images come out right.
    const std::size_t rowBytes = static_cast<std::size_t>(width) * channels * itemSize;
    // Packed rows are assumed unless the bitmap reports a stride of its own.
    std::size_t stride = rowBytes;
    // The pointer form of dynamic_cast gives null for another kind of Bitmap instead of throwing;
    // such a bitmap keeps the packed assumption.
    if (const auto *own = dynamic_cast<const util::Bitmap *>(&bitmap)) {
        // Tested while still signed: a negative stride cast to size_t would pass the comparison
        // below as an enormous one. Zero and negative values leave the packed length in place.
        if (own->getStride() > 0) stride = static_cast<std::size_t>(own->getStride());
    }
    // A stride below the row length would make neighbouring rows overlap and the last one run past
    // the pixel data. A GRAY16 row 640 pixels wide needs 1280 bytes, so a stride of 640 is
    // refused.
    if (stride < rowBytes) wrapperErrorf("Bitmap row stride %zu is shorter than a row (%zu bytes)", stride, rowBytes);
    // The item type sets the array's dtype: GRAY16 arrives as uint16 with its full values, the
    // other formats as uint8.
    if (itemSize == 2) return packedCopy<std::uint16_t>(data, width, height, channels, stride);
    return packedCopy<std::uint8_t>(data, width, height, channels, stride);
}

// An empty image gave a projection matrix of infinities and a negative size
// a mirrored one; a zero or non-finite focal length, rays of NaN.
void checkPinhole(const Matrix3x3 &k, int width, int height) {
    // Throws in each case, so the first failed check is the one reported and later checks may rely
    // on earlier ones.
    const auto refuse = [](const std::string &what) { throw py::value_error("Camera: " + what); };
    if (width <= 0) refuse("width must be a positive number of pixels, not " + std::to_string(width));
    if (height <= 0) refuse("height must be a positive number of pixels, not " + std::to_string(height));
    // The matrix is indexed [row][column], so cx and cy sit in the third column. Only these four
    // entries are examined; a skew in k[0][1] passes unnoticed.
    const struct {
        const char *name;
        double value;
    } used[] = {{"fx", k[0][0]}, {"fy", k[1][1]}, {"cx", k[0][2]}, {"cy", k[1][2]}};
    // Finiteness is tested before sign because NaN <= 0 is false: a NaN focal length would slip
    // through the second loop.
    for (const auto &entry : used) {
        if (!std::isfinite(entry.value)) {
            refuse(std::string("the intrinsic matrix's ") + entry.name + " must be a finite number, not " +
                   py::repr(py::float_(entry.value)).cast<std::string>());
        }
    }
    // Only the focal lengths, the first two entries of used, have to be positive. The principal
    // point may be zero or negative, so reordering the table would change what is checked here.
    for (const auto &entry : {used[0], used[1]}) {
        if (entry.value <= 0) {
            // Python's repr keeps small values readable: a focal length of -1e-09 is shown as
            // such, where std::to_string would print -0.000000.
            refuse(std::string("the intrinsic matrix's ") + entry.name + " (a focal length) must be positive, not " +
                   py::repr(py::float_(entry.value)).cast<std::string>());
        }
    }
}

} // namespace

// Adds the classes to the module. Conversions that can fail return None instead of raising, so
// scripts must test the result before using it. CameraPose, VioOutput, Bitmap and Frame get no
// constructor here: Python receives them from native code. Camera, VioOutput, Bitmap and Frame are
// held by shared_ptr, so Python and native code can own the same object.
void registerCameraClasses(py::module_ &m) {
    py::class_<Camera, std::shared_ptr<Camera>>(m, "Camera",
        "Represents the intrinsic parameters of a particular camera. If the input image is distorted, the camera and "
        "projection matrices correspond to the undistorted / rectified image. ")
        .def(py::init([](const Matrix3x3 &intrinsics, int width, int height) {
            // Checked before building, so that bad input raises a ValueError naming the entry at
            // fault and no Camera comes into being.
            checkPinhole(intrinsics, width, height);
            // The result has to be a shared_ptr, the holder type the class is declared with.
            return std::shared_ptr<Camera>(Camera::buildPinhole(intrinsics, width, height));
        }),
            "Build a pinhole camera")
        .def(
            "getIntrinsicMatrix", [](const Camera &c) { return matrixToArray(c.getIntrinsicMatrix()); },
            "3x3 intrinsic camera matrix (OpenCV convention, undistorted).")
        .def(
            "getProjectionMatrixOpenGL",
            [](const Camera &c, float nearClip, float farClip) {
                // Equal clip planes divide by zero: a matrix of infinities.
                if (!std::isfinite(nearClip) || !std::isfinite(farClip) || nearClip == farClip) {
                    // Only equal planes are refused; near beyond far is accepted. The comparison
                    // is made on floats, so 1.0 and 1.00000001, which differ as Python numbers,
                    // count as equal here.
                    throw py::value_error(formatRepr(
                        "getProjectionMatrixOpenGL: nearClip and farClip must be finite and differ, not {!r} and {!r}",
                        nearClip, farClip));
                }
                return matrixToArray(c.getProjectionMatrixOpenGL(nearClip, farClip));
            },
            "4x4 projection matrix for OpenGL (undistorted)")
        .def(
            "pixelToRay",
            [](const Camera &c, const PixelCoordinates &pixel) -> py::object {
                // Output parameter: it is handed to Python only after pixelToRay has reported
                // success.
                Vector3d ray;
                if (!c.pixelToRay(pixel, ray)) return py::none();
                return py::cast(ray);
            },
            "Convert pixel coordinates to camera coordinates\n\nParameters:\n    arg0 :class:`.PixelCoordinates`: "
            "pixel coordinates.\nReturns:\n   :class:`.Vector3d` ray in camera coordinates on succesful conversion. "
            "None otherwise. ")
        .def(
            "rayToPixel",
            [](const Camera &c, const Vector3d &ray) -> py::object {
                PixelCoordinates pixel;
                if (!c.rayToPixel(ray, pixel)) return py::none();
                return py::cast(pixel);
            },
            "Convert camera coordinates to pixel coordinates\n\nParameters:\n    arg0 :class:`.Vector3d`: ray in "
            "camera coordinates.\nReturns:\n   :class:`.PixelCoordinates` pixel coordinates on succesful conversion "
            "(note that the pixel can be outside image boundaries). None otherwise. ")
        .def("__repr__", [](const Camera &c) {
            // Fetched once, then read as [row][column]. The text shows the pinhole parameters
            // only, not the image size.
            const Matrix3x3 k = c.getIntrinsicMatrix();
            return formatRepr("Camera(fx={!r}, fy={!r}, cx={!r}, cy={!r})", k[0][0], k[1][1], k[0][2], k[1][2]);
        });

    // The getters for pose and velocity return copies. Changing a member of cameraPose.pose in
    // Python therefore changes a temporary; to take effect, the whole value must be assigned back
    // to the property.
    py::class_<CameraPose>(m, "CameraPose",
        "Represents the pose (position & orientation) and other parameters of a particular camera.")
        .def_property(
            "pose", [](const CameraPose &c) { return c.pose; }, [](CameraPose &c, const Pose &p) { c.pose = p; },
            "latest :class:`.Pose`")
        .def_property(
            "velocity", [](const CameraPose &c) { return c.velocity; },
            [](CameraPose &c, const Vector3d &v) { c.velocity = v; },
            ":class:`.Vector3d` instantaneous velocity vector (xyz) of the camera center in m/s")
        .def_property_readonly(
            "camera", [](const CameraPose &c) { return sharedToPython(c.camera); },
            ":class:`.Camera`: camera parameteres")
        .def(
            "getWorldToCameraMatrix", [](const CameraPose &c) { return matrixToArray(c.getWorldToCameraMatrix()); },
            "4x4 homogeneous world-to-camera matrix")
        .def(
            "getCameraToWorldMatrix", [](const CameraPose &c) { return matrixToArray(c.getCameraToWorldMatrix()); },
            "4x4 homogeneous camera-to-world matrix")
        .def("getPosition", &CameraPose::getPosition, ":class:`.Vector3d` position of the camera")
        .def(
            "pixelToWorld",
            [](const CameraPose &c, const PixelCoordinates &pixel) -> py::object {
                // Both vectors are filled by a single call. The tuple's order, origin then
                // direction, is what scripts unpack, so it must not change.
                Vector3d origin, direction;
                if (!c.pixelToWorld(pixel, origin, direction)) return py::none();
                return py::make_tuple(origin, direction);
            },
            "Convert pixel coordinates to rays in world coordinates\n\nParameters:\n    arg0 "
            ":class:`.PixelCoordinates`: pixel coordinates to convert.\nReturns:\n   A tuple with :class:`.Vector3d` "
            "origin of the ray in world coordinates, :class:`.Vector3d` direction of ray from the origin on "
            "succesful conversion. None otherwise.")
        .def(
            "worldToPixel",
            [](const CameraPose &c, const Vector3d &point) -> py::object {
                // Left unread when worldToPixel returns false; the caller gets None rather than a
                // meaningless pixel.
                PixelCoordinates pixel;
                if (!c.worldToPixel(point, pixel)) return py::none();
                return py::cast(pixel);
            },
            "Convert world coordinates to pixel coordinates\n\nParameters:\n    arg0 :class:`.Vector3d`: point in "
            "world coordinates coordinates.\nReturns:\n   :class:`.PixelCoordinates` pixel coordinates on succesful "
            "conversion (note that the pixel can be outside image boundaries). None otherwise. ")
        .def("__repr__", [](const CameraPose &c) {
            // The nested texts are already reprs, so they are inserted with {}; {!r} would put
            // quotes around them.
            return formatRepr("CameraPose(pose={}, velocity={})", reprOf(c.pose), reprOf(c.velocity));
        });

    // Outputs are shared with the engine as const records: every member is
    // read-only and every composite value is a copy, so Python cannot write
    // into a record another consumer may be reading.
    py::class_<VioOutput, std::shared_ptr<VioOutput>>(m, "VioOutput",
        "Main output structure\n\n"
        "pose is the IMU's pose in the world frame (see :class:`.Pose`) at pose.time. Outputs that reach Python\n"
        "own their data: they may be kept in lists for as long as needed.")
        .def_property_readonly(
            "status", [](const VioOutput &o) { return o.status; }, "current :class:`.TrackingStatus`")
        .def_property_readonly(
            "pose", [](const VioOutput &o) { return o.pose; }, "latest :class:`.Pose`")
        .def_property_readonly(
            "positionCovariance", [](const VioOutput &o) { return matrixToArray(o.positionCovariance); },
            "position uncertainty, 3x3 covariance matrix")
        .def_property_readonly(
            "velocityCovariance", [](const VioOutput &o) { return matrixToArray(o.velocityCovariance); },
            "velocity uncertainty, 3x3 covariance matrix")
        .def_property_readonly(
            "velocity", [](const VioOutput &o) { return o.velocity; }, "current velocity (:class:`.Vector3d`)")
        .def_property_readonly(
            "angularVelocity", [](const VioOutput &o) { return o.angularVelocity; },
            "angular velocity vector in SI units (:class:`.Vector3d`)")
        .def_property_readonly(
            "poseTrail", [](const VioOutput &o) { return o.poseTrail; },
            "trail of smoothed historical poses (list of :class:`.Pose` objects)")
        .def_property_readonly(
            "tag", [](const VioOutput &o) { return o.tag; },
            "input tag from ``addTrigger``. Set to 0 for other outputs.")
        .def_property_readonly(
            "globalPose", [](const VioOutput &o) { return sharedToPython(o.globalPose); },
            ":class:`.GnssVioOutput` Global pose, only returned if GNSS information is provided via "
            ":class:`.Session`.addGnss(...)")
        .def("getCameraPose", &VioOutput::getCameraPose,
            ":class:`.CameraPose` corresponding to a camera whose index is given as the parameter. Index 0 "
            "corresponds to the *primary* camera and index 1 the *secondary* camera. ")
        .def("asJson", &VioOutput::asJson, "a JSON representation of this object")
        .def("__repr__", [](const VioOutput &o) {
            // Converted to its Python enum object to reach the name attribute, so the text shows
            // the status by name instead of by number.
            const py::object status = py::cast(o.status);
            return formatRepr("VioOutput(time={!r}, status={}, position={}, orientation={}, tag={})", o.pose.time,
                status.attr("name"), reprOf(o.pose.position), reprOf(o.pose.orientation), o.tag);
        });

    // Pixels reach Python only as the copy made by toArray; no method bound here writes to the
    // bitmap.
    py::class_<Bitmap, std::shared_ptr<Bitmap>>(m, "Bitmap", "Represents a grayscale or RGB bitmap")
        .def("toArray", &bitmapToArray, "Returns array representation of the bitmap")
        .def("getWidth", &Bitmap::getWidth, "``int`` bitmap width")
        .def("getHeight", &Bitmap::getHeight, "``int`` bitmap height")
        .def("getColorFormat", &Bitmap::getColorFormat, ":class:`.ColorFormat`")
        .def("__repr__", [](const Bitmap &b) {
            return formatRepr("Bitmap(width={}, height={}, colorFormat={})", b.getWidth(), b.getHeight(),
                py::cast(b.getColorFormat()).attr("name"));
        });

    py::class_<Frame, std::shared_ptr<Frame>>(m, "Frame", "A camera frame with a pose")
        .def_property_readonly(
            "index", [](const Frame &f) { return f.index; }, "Camera index")
        .def_property_readonly(
            "cameraPose", [](const Frame &f) { return f.cameraPose; }, ":class:`.CameraPose` corresponding this camera")
        .def_property_readonly(
            "image", [](const Frame &f) { return sharedToPython(f.image); },
            ":class:`.Bitmap` that will contain bitmap image if it's available")
        .def("__repr__", [](const Frame &f) {
            // The image may be absent, so null is tested before the cast and shown as None. The
            // const is cast away because the class is registered with a non-const holder; the text
            // then comes from the bitmap's own __repr__, as in Frame(index=0, time=1.5,
            // image=Bitmap(width=640, height=480, colorFormat=GRAY)).
            return formatRepr("Frame(index={}, time={!r}, image={})", f.index, f.cameraPose.pose.time,
                f.image ? py::repr(py::cast(std::const_pointer_cast<Bitmap>(f.image))) : py::str("None"));
        });
}

} // namespace python
} // namespace kelvaro
