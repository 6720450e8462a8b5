// Enumerations and small value records of the public interface.

#include "binding_common.hpp"

#include <pybind11/stl_bind.h>

#include "kelvaro/bitmap.hpp"
#include "kelvaro/gnss_vio_output.hpp"
#include "kelvaro/pose.hpp"
#include "kelvaro/types.hpp"
#include "kelvaro/vio_output.hpp"

namespace kelvaro {
namespace python {

// Vectors and the quaternion are registered ahead of the records that hold them, because pybind11
// writes a signature's type names when a method is bound: a type not yet registered would show up
// in the Python help under its C++ name. Each type can be registered once only; a second
// registration of the same C++ type throws while the module loads.
void registerValueTypes(py::module_ &m) {
    // The values are not exported into the module, so Python reaches them through the enum, as in
    // TrackingStatus.TRACKING.
    py::enum_<TrackingStatus>(m, "TrackingStatus")
        .value("INIT", TrackingStatus::INIT)
        .value("TRACKING", TrackingStatus::TRACKING)
        .value("LOST_TRACKING", TrackingStatus::LOST_TRACKING);

    py::enum_<GnssVioOutputStatus>(m, "GnssVioOutputStatus")
        .value("VIO", GnssVioOutputStatus::VIO)
        .value("GNSS", GnssVioOutputStatus::GNSS)
        .value("VPS", GnssVioOutputStatus::VPS);

    // Only the formats Python code can read or give; the others stay native.
    py::enum_<ColorFormat>(m, "ColorFormat")
        .value("NONE", ColorFormat::NONE)
        .value("GRAY", ColorFormat::GRAY)
        .value("RGB", ColorFormat::RGB)
        .value("RGBA", ColorFormat::RGBA)
        .value("GRAY16", ColorFormat::GRAY16);

    // The constructor arguments carry no names, so Python must pass them by position: Vector3d(1,
    // 2, 3).
    py::class_<Vector3d>(m, "Vector3d",
        "Vector in R^3. Can represent, e.g., velocity, position or angular velocity. Each property is a ``float``.")
        .def(py::init<>())
        .def(py::init<double, double, double>())
        .def_readwrite("x", &Vector3d::x)
        .def_readwrite("y", &Vector3d::y)
        .def_readwrite("z", &Vector3d::z)
        .def("__repr__", [](const Vector3d &v) { return reprOf(v); });

    // Python floats are doubles and are narrowed on the way in, so a component given as 0.1 reads
    // back as 0.10000000149011612. Compare with a tolerance, or use Vector3d where that matters.
    py::class_<Vector3f>(m, "Vector3f", "Vector in R^3. Single precision.")
        .def(py::init<>())
        .def(py::init<float, float, float>())
        .def_readwrite("x", &Vector3f::x)
        .def_readwrite("y", &Vector3f::y)
        .def_readwrite("z", &Vector3f::z)
        .def("__repr__", [](const Vector3f &v) {
            return formatRepr("Vector3f(x={!r}, y={!r}, z={!r})", v.x, v.y, v.z);
        });

    // Stored in single precision: a half pixel such as 320.5 comes back exactly, while a decimal
    // fraction such as 0.1 is rounded.
    py::class_<PixelCoordinates>(m, "PixelCoordinates",
        "Coordinates of an image pixel (x, y), subpixel accuracy (``float``).")
        .def(py::init<>())
        .def(py::init<float, float>())
        .def_readwrite("x", &PixelCoordinates::x)
        .def_readwrite("y", &PixelCoordinates::y)
        .def("__repr__",
            [](const PixelCoordinates &p) { return formatRepr("PixelCoordinates(x={!r}, y={!r})", p.x, p.y); });

    // There is no constructor without arguments, so Python has to state all four parts. A quarter
    // turn about z is Quaternion(0, 0, 0.7071, 0.7071), and keywords avoid mixing this order up
    // with the w-first one.
    py::class_<Quaternion>(m, "Quaternion",
        "Quaternion representation of a rotation. Hamilton convention. Each property is a ``float``.")
        .def(py::init([](double x, double y, double z, double w) {
            // Filled by member name, so the result does not depend on the order in which the
            // struct declares its members.
            Quaternion q;
            q.x = x;
            q.y = y;
            q.z = z;
            q.w = w;
            return q;
        }),
            py::arg("x"), py::arg("y"), py::arg("z"), py::arg("w"),
            "The scalar part w last, as stored; Quaternion(0, 0, 0, 1) is no rotation. Not normalised.")
        .def_readwrite("w", &Quaternion::w)
        .def_readwrite("x", &Quaternion::x)
        .def_readwrite("y", &Quaternion::y)
        .def_readwrite("z", &Quaternion::z)
        .def("__repr__", [](const Quaternion &q) { return reprOf(q); });

    // The position and orientation getters return by value, so Python gets a copy: pose.position.x
    // = 1 changes that copy and leaves the pose as it was. To change a pose, assign a whole new
    // Vector3d or Quaternion, which the setter copies in.
    py::class_<Pose>(m, "Pose",
        "Represents the pose (position & orientation) of a device at a given time. This typically corresponds the "
        "pose of the IMU (configurable). See :class:`.CameraPose` for exact poses of the cameras. \n\n"
        "Outputs are in the world frame: z up (against gravity), origin where tracking started, heading about z\n"
        "arbitrary unless a compass or GNSS fixes it; orientation rotates IMU coordinates into world coordinates.")
        .def(py::init([](double time, const Vector3d &position, const Quaternion &orientation) {
            Pose pose;
            pose.time = time;
            pose.position = position;
            pose.orientation = orientation;
            return pose;
        }),
            py::arg("time"), py::arg("position"), py::arg("orientation"),
            "A pose at `time` (seconds): position in metres and local-to-world orientation.")
        .def_readwrite("time", &Pose::time,
            "``float`` timestamp in seconds, synchronized with device monotonic time (not host)")
        .def_property(
            "position", [](const Pose &p) { return p.position; },
            [](Pose &p, const Vector3d &v) { p.position = v; }, ":class:`.Vector3d` position of the IMU / camera")
        .def_property(
            "orientation", [](const Pose &p) { return p.orientation; },
            [](Pose &p, const Quaternion &q) { p.orientation = q; },
            ":class:`.Quaternion` orientation of the IMU / camera, local-to-world")
        .def(
            "asMatrix", [](const Pose &p) { return matrixToArray(p.asMatrix()); },
            "4x4 matrix that converts homogeneous local coordinates to homogeneous world coordinates")
        .def_static(
            "fromMatrix", [](double time, const Matrix4x4 &matrix) { return Pose::fromMatrix(time, matrix); },
            "Create a pose from a timestamp and 4x4 local-to-world matrix")
        .def("__repr__", [](const Pose &p) { return reprOf(p); });

    // The sole constructor takes no arguments, so a position is made empty and then filled through
    // its three properties.
    py::class_<WgsCoordinates>(m, "WgsCoordinates",
        "WGS-84 position: ``float`` latitude and longitude in degrees, altitude in metres.")
        .def(py::init<>())
        .def_readwrite("latitude", &WgsCoordinates::latitude)
        .def_readwrite("longitude", &WgsCoordinates::longitude)
        .def_readwrite("altitude", &WgsCoordinates::altitude)
        .def("__repr__", [](const WgsCoordinates &c) {
            return formatRepr("WgsCoordinates(latitude={!r}, longitude={!r}, altitude={!r})", c.latitude, c.longitude,
                c.altitude);
        });

    // Held by std::shared_ptr so that an output handed over by C++ as a shared pointer stays alive
    // for as long as either side keeps it. No constructor is bound and the properties are
    // read-only: Python receives these objects but cannot make them. The getters return copies,
    // which stay valid after the output is gone.
    py::class_<GnssVioOutput, std::shared_ptr<GnssVioOutput>>(m, "GnssVioOutput", "GNSS-VIO output")
        .def_property_readonly(
            "coordinates", [](const GnssVioOutput &o) { return o.coordinates; }, "current :class:`.WgsCoordinates`")
        .def_property_readonly(
            "orientation", [](const GnssVioOutput &o) { return o.orientation; }, "current :class:`.Quaternion`")
        .def_property_readonly(
            "velocity", [](const GnssVioOutput &o) { return o.velocity; },
            "current :class:`.Vector3d` instantaneous velocity in ENU coordinates")
        .def_property_readonly(
            "angularVelocity", [](const GnssVioOutput &o) { return o.angularVelocity; },
            "current :class:`.Vector3d` instantaneous angular velocity in ENU coordinates")
        .def_property_readonly(
            "enuPositionCovariance", [](const GnssVioOutput &o) { return o.enuPositionCovariance; },
            "enu position uncertainty, 3x3 covariance matrix")
        .def_property_readonly(
            "velocityCovariance", [](const GnssVioOutput &o) { return o.velocityCovariance; },
            "velocity uncertainty, 3x3 covariance matrix")
        .def_property_readonly(
            "status", [](const GnssVioOutput &o) { return o.status; }, "current :class:`.GnssVioOutputStatus`")
        .def("getEnuCameraPose", &GnssVioOutput::getEnuCameraPose,
            "Get the global pose of a particular camera. The \"world\" coordinate system of the camera pose is an "
            "East-North-Up system, whose origin is at the given WGS84 coordinates.");
}

// Binds the vector as a type of its own with list-like methods. pybind11 makes such a type local
// to this module if its element type is not registered yet, so whether this runs before or after
// registerFeaturePoint decides if other extension modules can see it.
void registerFeaturePointVector(py::module_ &m) { py::bind_vector<std::vector<FeaturePoint>>(m, "FeaturePointVector"); }

// Python can read a point but not alter it: the ID has no setter, and the two coordinate getters
// hand out copies.
void registerFeaturePoint(py::module_ &m) {
    py::class_<FeaturePoint>(m, "FeaturePoint", "Sparse 3D feature point observed from a certain camera frame.")
        .def(py::init<>())
        .def_readonly("id", &FeaturePoint::id, "An ``int`` ID to identify same points in different frames.")
        .def_property_readonly(
            "pixelCoordinates", [](const FeaturePoint &f) { return f.pixelCoordinates; },
            ":class:`.PixelCoordinates` of the observation in the camera frame.")
        .def_property_readonly(
            "position", [](const FeaturePoint &f) { return f.position; },
            ":class:`.Vector3d` global position of the feature point.");
}

void registerStringVector(py::module_ &m) {
    py::bind_vector<std::vector<std::string>>(m, "StringVector");
    // Lets a list or tuple of str be passed where a StringVector is expected, by building a new
    // vector from it; later changes to the list do not reach that vector. It must follow
    // bind_vector, since pybind11 refuses a conversion to an unregistered type.
    py::implicitly_convertible<py::iterable, std::vector<std::string>>();
}

void registerStringStringMap(py::module_ &m) {
    // Adds construction from a dict to the methods bind_map supplies; the implicit conversion
    // below works by calling this constructor.
    py::bind_map<std::map<std::string, std::string>>(m, "StringStringMap")
        .def(py::init([](const py::dict &values) {
            // Being a std::map, the result is sorted by key and does not keep the dict's insertion
            // order.
            std::map<std::string, std::string> result;
            for (auto item : values) {
                // pybind11 also casts bytes to std::string, so without this test b"k" and "k"
                // would land on the same entry. The message is seen when StringStringMap is called
                // directly; during an implicit conversion pybind11 clears the error and reports
                // incompatible arguments instead.
                if (!py::isinstance<py::str>(item.first))
                    throw py::cast_error("StringStringMap keys must be str, not " +
                                         std::string(py::str(py::type::handle_of(item.first).attr("__name__"))));
                // Values go through Python's str(), so they need not be strings: 5 becomes "5",
                // [1, 2] becomes "[1, 2]" and True becomes "True", a spelling that flagParameter
                // accepts beside "true".
                result[item.first.cast<std::string>()] = py::str(item.second).cast<std::string>();
            }
            return result;
        }));
    // Allows a plain dict where a function takes this map. The function gets a converted copy, so
    // whatever it writes there does not appear in the caller's dict.
    py::implicitly_convertible<py::dict, std::map<std::string, std::string>>();
}

} // namespace python
} // namespace kelvaro
