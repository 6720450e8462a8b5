// Entry of the Python module kelvaro_native: registers every enumeration,
// class, bound container and submodule, in a fixed order, under the package
// name "kelvaro".

#include "binding_common.hpp"

namespace py = pybind11;
using namespace kelvaro::python;

namespace {

const char *const DEPTHAI_MODULE_DOC =
    "Tracking with an OAK camera: Pipeline adds the estimator's nodes to a depthai.Pipeline and starts a\n"
    "Session on an opened depthai.Device.\n\n"
    "Needs the DepthAI package (depthai 2.x), an optional extra of kelvaro:\n\n"
    "    pip install \"kelvaro[depthai]\"\n\n"
    "Everything else in kelvaro works without it.";

} // namespace

PYBIND11_MODULE(kelvaro_native, m) {
    // Classes take their __module__ from the registering module's __name__,
    // and submodules their full name: users see kelvaro.Pose and
    // kelvaro.mapping, the names of the package they import.
    py::object importedName = m.attr("__name__");
    m.attr("__name__") = "kelvaro";

    registerValueTypes(m);          // enumerations, vectors, Pose, GnssVioOutput
    registerFeaturePointVector(m);
    registerFeaturePoint(m);
    registerCameraClasses(m);       // Camera, CameraPose, VioOutput, Bitmap, Frame
    registerReplay(m);
    py::module_ mapping = m.def_submodule("mapping");
    registerMappingClasses(mapping);
    py::module_ calibration = m.def_submodule("calibration");
    registerCalibration(calibration);
    py::module_ depthai = m.def_submodule("depthai", DEPTHAI_MODULE_DOC);
    registerDepthAiConfiguration(m, depthai); // with StringVector, StringStringMap
    registerDepthAiHooks(depthai);
    registerDepthAiPipeline(depthai);

    m.attr("__name__") = importedName;
}
