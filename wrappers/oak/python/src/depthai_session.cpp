// The Python class depthai.Session: one running plug-in session, made by
// Pipeline.startSession; a context manager that closes it on exit.

#include "binding_common.hpp"

#include "plugin/pipeline.hpp"
#include "plugin/session.hpp"

namespace kelvaro {
namespace python {

using daiPlugin::Session;

void registerDepthAiSession(py::class_<daiPlugin::Pipeline> &pipeline, py::module_ &depthai) {
    // Destroyed through SessionDeleter: a hook may drop the last reference.
    py::class_<Session, daiPlugin::SessionPointer> cls(depthai, "Session",
        "VIO session. Should be created via :func:`kelvaro.depthai.Pipeline.startSession`");
    // The returned session owns everything it needs; it keeps neither the
    // pipeline nor the device alive.
    pipeline.def("startSession", &daiPlugin::Pipeline::startSession,
        "Start a VIO session. The argument must be a ``depthai.Device``");
    // waitForOutput and close release the interpreter lock inside the native
    // session, which knows when it may.
    cls.def("hasOutput", &Session::hasOutput, "Check if there is new output available")
        .def("work", &Session::work, "DEPRECATED")
        .def("getOutput", [](Session &s) { return sharedToPython(s.getOutput()); },
            "Removes the first unread output from an internal queue and returns it")
        .def("waitForOutput", [](Session &s) { return sharedToPython(s.waitForOutput()); },
            "Waits until there is new output available and returns it")
        .def("addTrigger", &Session::addTrigger,
            "Add an external trigger input. Causes additional output corresponding to a certain timestamp to be "
            "generated. ")
        .def("addAbsolutePose", &Session::addAbsolutePose,
            "Add external pose information.VIO will correct its estimates to match the pose.")
        .def("addGnss", &Session::addGnss, "Add GNSS input (for GNSS-VIO fusion)")
        .def("getRgbCameraPose", &Session::getRgbCameraPose,
            "Get the :class:`.CameraPose` corresponding to the OAK RGB camera at a certain :class:`.VioOutput`. ")
        .def("close", &Session::close,
            "Close VIO session and free resources. Also consider using the ``with`` statement\n\n"
            "A hook may call it, or drop the last reference to the session: the session stops once the hook "
            "returns.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Session &s, py::object, py::object, py::object) { s.close(); });
}

} // namespace python
} // namespace kelvaro
