#include <cstdio>

#include "binding_common.hpp"

#include "kelvaro/mapping.hpp"

namespace kelvaro {
namespace python {

std::string reprOf(const Vector3d &v) { return formatRepr("Vector3d(x={!r}, y={!r}, z={!r})", v.x, v.y, v.z); }

std::string reprOf(const Quaternion &q) {
    return formatRepr("Quaternion(x={!r}, y={!r}, z={!r}, w={!r})", q.x, q.y, q.z, q.w);
}

std::string reprOf(const Pose &pose) {
    return formatRepr("Pose(time={!r}, position={}, orientation={})", pose.time, reprOf(pose.position),
        reprOf(pose.orientation));
}

std::function<void(std::shared_ptr<const mapping::MapperOutput>)> nativeMapperCallback(
    const py::object &callable, std::shared_ptr<InterruptSlot> interrupts) {
    if (callable.is_none()) return {};
    auto holder = std::make_shared<PythonCallable>(callable, std::move(interrupts));
    return wrapCallable<std::shared_ptr<const mapping::MapperOutput>>(
        holder, [](const std::shared_ptr<const mapping::MapperOutput> &output) {
            return py::make_tuple(sharedToPython(output));
        });
}

bool PythonCallable::interpreterUsable() { return Py_IsInitialized() && !_Py_IsFinalizing(); }

InterruptSlot::~InterruptSlot() {
    if (!PythonCallable::interpreterUsable()) {
        // Too late to run Python code: leave the reference.
        exception.release();
        return;
    }
    py::gil_scoped_acquire lock;
    exception = py::object();
}

PythonCallable::~PythonCallable() {
    if (!interpreterUsable()) {
        callable.release();
        return;
    }
    py::gil_scoped_acquire lock;
    callable = py::object();
}

void PythonCallable::handleException(py::error_already_set &e) {
    if (interrupts && interrupts->foregroundThread == std::this_thread::get_id() &&
        (e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit))) {
        if (!interrupts->exception) interrupts->exception = e.value();
        return;
    }
    std::fprintf(stderr, "Kelvaro ERROR: a Python callback raised an exception (ignored):\n");
    std::fflush(stderr);
    try {
        py::module_::import("traceback").attr("print_exception")(e.type(), e.value(), e.trace());
    } catch (py::error_already_set &failed) {
        failed.discard_as_unraisable("kelvaro callback");
    }
}

void PythonCallable::handleNativeException(const char *what) {
    std::fprintf(stderr, "Kelvaro ERROR: a Python callback failed: %s\n", what);
}

} // namespace python
} // namespace kelvaro
