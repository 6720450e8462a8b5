// The Python class depthai.Configuration: the OAK plug-in's settings record,
// read and written field by field.

#include "binding_common.hpp"

#include "plugin/configuration.hpp"

namespace kelvaro {
namespace python {
namespace {

using daiPlugin::Configuration;

// asDict's keys: the properties in registration order, up to disableCameras.
const char *const DICT_KEYS[] = {"useStereo", "useSlam", "lowLatency", "useGrayDepth", "mapSavePath", "mapLoadPath",
    "useVioAutoExposure", "aprilTagPath", "useFeatureTracker", "fastVio", "forceRectified", "forceUnrectified",
    "useColor", "useColorStereoCameras", "useEncodedVideo", "meshRectification", "depthScaleCorrection",
    "extendedDisparity", "fastImu", "useReaderThread", "imuFrequencyHz", "accFrequencyHz", "gyroFrequencyHz",
    "keyframeCandidateEveryNthFrame", "ensureSufficientUsbSpeed", "silenceUsbWarnings", "monoQueueSize",
    "depthQueueSize", "imuQueueSize", "inputResolution", "recordingFolder", "recordingOnly", "disableCameras"};

// Shared by Python's update method and the keyword constructor. Keywords are applied in call order
// with no rollback: update(useSlam=True, nope=1) raises AttributeError and leaves useSlam set to
// True.
void update(py::object self, const py::kwargs &values) {
    // Exactly as attribute assignments: an unknown name raises
    // AttributeError, a wrong type TypeError, and earlier keywords stay set.
    // Among several keywords the binding's own TypeError names no field, so
    // its text is given after the keyword and the value.
    for (auto item : values) {
        try {
            // Goes through the Python attribute, so the property's own setter and type conversion
            // apply and a newly registered property works here without further changes.
            py::setattr(self, item.first, item.second);
        } catch (py::error_already_set &e) {
            // Other exceptions go on unchanged, keeping their type and traceback; an
            // AttributeError already names the attribute.
            if (!e.matches(PyExc_TypeError)) throw;
            // If the value 3 is refused for imuToGnss, the text begins "Configuration.imuToGnss
            // cannot be set to 3: " and ends with the binding's own message.
            throw py::type_error("Configuration." + py::str(item.first).cast<std::string>() + " cannot be set to " +
                                 py::repr(item.second).cast<std::string>() + ": " +
                                 py::str(e.value()).cast<std::string>());
        }
    }
}

} // namespace

// Backs the constructor that takes keywords. Fields not named keep the defaults of Configuration.
// If a keyword is refused, the exception leaves this function and the half-filled local is
// discarded, so unlike update on an existing object no partial result remains.
daiPlugin::Configuration configurationFromKeywords(const py::kwargs &values) {
    Configuration configuration;
    // The assignments go through a Python view of the local value, exactly
    // as update() makes them; the view is gone before the value is.
    {
        // The reference policy makes a Python object that neither copies nor owns the value. A
        // copying policy would send the assignments to a separate object and return the defaults;
        // an owning one would delete a local variable.
        py::object view = py::cast(&configuration, py::return_value_policy::reference);
        // Looked up by name on the Python object, so this constructor works only while the class
        // has an update method that accepts keywords.
        view.attr("update")(**values);
    }
    return configuration;
}

// The class goes into the depthai submodule, while the string containers its members use are
// registered in the parent module m. Any setting added here that asDict should report also needs
// its name in DICT_KEYS.
void registerDepthAiConfiguration(py::module_ &m, py::module_ &depthai) {
    py::class_<Configuration> cls(depthai, "Configuration", "Plugin and Kelvaro VIO SDK configuration variables.");
    // Constructor without arguments. It accepts no keywords, so a call such as
    // Configuration(useSlam=True) falls through to the overload registered further down.
    cls.def(py::init<>())
        .def_readwrite("useStereo", &Configuration::useStereo,
            "Use stereo vision. Set to false for monocular mode (i.e., using one camera only).")
        .def_readwrite("useSlam", &Configuration::useSlam, "Enable the SLAM module")
        .def_readwrite("lowLatency", &Configuration::lowLatency,
            "When enabled, outputs pose at very low latency on every IMU sample instead of camera frame")
        .def_readwrite("useGrayDepth", &Configuration::useGrayDepth, "Use one gray frame and depth for tracking")
        .def_readwrite("mapSavePath", &Configuration::mapSavePath,
            "SLAM map is serialized to this path. Supported outputs types: .ply, .csv and .pcd (point cloud), and "
            ".bin (Kelvaro SLAM map). NOTE: requires useSlam=true.")
        .def_readwrite("mapLoadPath", &Configuration::mapLoadPath,
            "Load existing SLAM map (.bin format required), enables relocalizatin mode. NOTE: requires "
            "useSlam=true.")
        .def_readwrite("useVioAutoExposure", &Configuration::useVioAutoExposure,
            "Enable Kelvaro auto exposure which optimizes exposure parameters for VIO performance (BETA)")
        .def_readwrite("aprilTagPath", &Configuration::aprilTagPath,
            "Path to .json file with AprilTag information. AprilTag detection is enabled when not empty. For the "
            "file format see: https://github.com/AprilRobotics/apriltag-generation. Note: sets useSlam=true")
        .def_readwrite("useFeatureTracker", &Configuration::useFeatureTracker,
            "Use Movidius VPU-accelelerated feature tracking")
        .def_readwrite("fastVio", &Configuration::fastVio, "Use more light-weight VIO settings")
        .def_readwrite("forceRectified", &Configuration::forceRectified)
        .def_readwrite("forceUnrectified", &Configuration::forceUnrectified)
        .def_readwrite("useColor", &Configuration::useColor,
            "Use DepthAI color camera for tracking. Only supported for OAK-D series 2.")
        .def_readwrite("useColorStereoCameras", &Configuration::useColorStereoCameras,
            "When device has stereo color cameras")
        .def_readwrite("useEncodedVideo", &Configuration::useEncodedVideo,
            "Encode stereo camera video on the OAK-D device, cannot be used for live tracking")
        .def_readwrite("meshRectification", &Configuration::meshRectification, "DEPRECATED")
        .def_readwrite("depthScaleCorrection", &Configuration::depthScaleCorrection, "DEPRECATED")
        .def_readwrite("extendedDisparity", &Configuration::extendedDisparity, "Use DepthAI extended disparity mode")
        .def_readwrite("fastImu", &Configuration::fastImu)
        .def_readwrite("useReaderThread", &Configuration::useReaderThread, "DEPRECATED")
        .def_readwrite("imuFrequencyHz", &Configuration::imuFrequencyHz,
            "DEPRECATED, use accFrequencyHz and gyroFrequencyHz instead")
        .def_readwrite("accFrequencyHz", &Configuration::accFrequencyHz)
        .def_readwrite("gyroFrequencyHz", &Configuration::gyroFrequencyHz)
        .def_readwrite("keyframeCandidateEveryNthFrame", &Configuration::keyframeCandidateEveryNthFrame,
            "When ``useSlam = True``, ``useFeatureTracker = True`` and ``keyframeCandidateEveryNthFrame > 0``, a "
            "mono gray image is captured every N frames for SLAM.")
        .def_readwrite("ensureSufficientUsbSpeed", &Configuration::ensureSufficientUsbSpeed)
        .def_readwrite("silenceUsbWarnings", &Configuration::silenceUsbWarnings)
        .def_readwrite("monoQueueSize", &Configuration::monoQueueSize)
        .def_readwrite("depthQueueSize", &Configuration::depthQueueSize)
        .def_readwrite("imuQueueSize", &Configuration::imuQueueSize)
        .def_readwrite("inputResolution", &Configuration::inputResolution)
        .def_readwrite("recordingFolder", &Configuration::recordingFolder)
        .def_readwrite("recordingOnly", &Configuration::recordingOnly,
            "Disables VIO and only records session when recordingFolder is set.")
        .def_readwrite("disableCameras", &Configuration::disableCameras,
            "Disables cameras + VIO, only useful for recording.")
        .def_property(
            "imuToGnss",
            [](const Configuration &c) -> py::object {
                // The offset is optional: a null pointer means it was not set and reads as None.
                if (!c.imuToGnss) return py::none();
                // Python gets a copy, so changing a component of the returned vector does not
                // alter the configuration. To change the offset, assign a whole vector to the
                // property.
                return py::cast(Vector3d(*c.imuToGnss));
            },
            // Always a new value: a configuration copied earlier keeps its own.
            [](Configuration &c, const Vector3d &value) { c.imuToGnss = std::make_shared<Vector3d>(value); },
            ":class:`.Vector3d`: (Optional) When using GNSS, translation offset from IMU to GNSS position/antenna")
        .def_readwrite("parameterSets", &Configuration::parameterSets,
            "Parameter sets used, use append unless you really know what you are doing");
    // The containers are registered here, between the properties that name
    // them, so that the signatures read as those of the original module.
    registerStringVector(m);
    // pybind11 composes the signature text when a property is defined, so the place of this line
    // between the two container registrations decides how the types are named in the docstrings.
    cls.def_readwrite("internalParameters", &Configuration::internalParameters,
        "Internal SDK parameters (key-value pairs converted to string-string). Not safe for unsanitized user "
        "input");
    registerStringStringMap(m);
    // Works on self as a Python object and returns None, so calls cannot be chained.
    cls.def("update", &update,
           "Update the contents of this object with kwargs corresponding to a subset of the member names")
        .def(py::init(&configurationFromKeywords))
        .def(
            "asDict",
            [](py::object self) {
                // A new dictionary for each call; adding or removing keys does not touch the
                // configuration. imuToGnss, parameterSets and internalParameters are not among the
                // keys, so a copy made from this dictionary lacks them.
                py::dict result;
                // Reads each property by name, so the values are the same Python objects a script
                // would get, in the order of DICT_KEYS. Renaming a property without changing the
                // table would make this raise AttributeError at the first call, not at build time.
                for (const char *key : DICT_KEYS) result[key] = self.attr(key);
                return result;
            },
            "Dictionary representation of this configuration.");
}

} // namespace python
} // namespace kelvaro
