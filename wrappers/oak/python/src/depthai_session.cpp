// The Python class depthai.Session: one running plug-in session, made by
// Pipeline.startSession; a context manager that closes it on exit.

#include "binding_common.hpp"

#include "plugin/pipeline.hpp"
#include "plugin/session.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace python {

using daiPlugin::Session;

namespace {

// The sessions not yet destroyed, held weakly (a weakref.WeakSet); never
// released, as it would be after the interpreter is gone.
py::object *openSessions = nullptr;

// At interpreter exit, before it finalises: from then on a worker waiting for
// the interpreter lock is ended by the interpreter, so a session left open
// and destroyed then would wait for its worker for ever, and the program
// would never end.
void closeOpenSessions() {
    if (!openSessions) return;
    // Strong references while closing: nothing can delete one meanwhile.
    const py::list sessions(*openSessions);
    for (const py::handle session : sessions) {
        try {
            session.attr("close")();
        } catch (const std::exception &e) {
            util::warn(std::string("closing a session at exit failed: ") + e.what());
        }
    }
}

void trackOpenSession(const py::handle &session) {
    if (!openSessions) {
        openSessions = new py::object(py::module_::import("weakref").attr("WeakSet")());
        py::module_::import("atexit").attr("register")(py::cpp_function(&closeOpenSessions));
    }
    openSessions->attr("add")(session);
}

// A new session on its way to Python, where it is tracked until it is gone.
struct NewSession {
    daiPlugin::SessionPointer pointer;
};

} // namespace
} // namespace python
} // namespace kelvaro

namespace pybind11 {
namespace detail {

template <> struct type_caster<kelvaro::python::NewSession> {
    PYBIND11_TYPE_CASTER(kelvaro::python::NewSession, const_name("kelvaro.depthai.Session"));
    bool load(handle, bool) { return false; }
    static handle cast(kelvaro::python::NewSession &&session, return_value_policy, handle) {
        object result = pybind11::cast(std::move(session.pointer));
        kelvaro::python::trackOpenSession(result);
        return result.release();
    }
};

} // namespace detail
} // namespace pybind11

namespace kelvaro {
namespace python {

void registerDepthAiSession(py::class_<daiPlugin::Pipeline> &pipeline, py::module_ &depthai) {
    // Destroyed through SessionDeleter: a hook may drop the last reference.
    py::class_<Session, daiPlugin::SessionPointer> cls(depthai, "Session",
        "VIO session. Should be created via :func:`kelvaro.depthai.Pipeline.startSession`");
    // The returned session owns everything it needs; it keeps neither the
    // pipeline nor the device alive.
    // A session still open when the interpreter exits is closed then.
    pipeline.def("startSession",
        [](daiPlugin::Pipeline &p, py::object device) { return NewSession{p.startSession(std::move(device))}; },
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
