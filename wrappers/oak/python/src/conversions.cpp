/*
 * Builds the Python-style text of native values and carries exceptions out of Python callbacks.
 * nativeMapperCallback wraps a callable in a PythonCallable. Its handleException either prints the
 * error and throws a native one or, when a CallbackErrors is shared with it, keeps the first
 * exception there and asks the owner to stop. Both destructors take the interpreter lock to drop
 * their references, and leak them once the interpreter is unusable.
 */
#include <cstdio>
#include <stdexcept>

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
    const py::object &callable, std::shared_ptr<CallbackErrors> errors) {
    // None yields an empty std::function, so no callback is installed.
    if (callable.is_none()) return {};
    auto holder = std::make_shared<PythonCallable>(callable, std::move(errors));
    return wrapCallable<std::shared_ptr<const mapping::MapperOutput>>(
        holder, [](const std::shared_ptr<const mapping::MapperOutput> &output) {
            return py::make_tuple(sharedToPython(output));
        });
}

bool PythonCallable::interpreterUsable() { return Py_IsInitialized() && !_Py_IsFinalizing(); }

namespace {

// The exception with its traceback attached: raised again later, it still
// shows the callback's lines.
py::object withTraceback(py::error_already_set &e) {
    if (e.trace()) PyException_SetTraceback(e.value().ptr(), e.trace().ptr());
    return e.value();
}

void printTraceback(const py::object &exception) {
    try {
        py::module_::import("traceback").attr("print_exception")(exception);
    } catch (py::error_already_set &failed) {
        // Printing is also done from a destructor, where an escaping exception would end the
        // process.
        failed.discard_as_unraisable("kelvaro callback");
    }
}

} // namespace

CallbackErrors::~CallbackErrors() {
    if (!PythonCallable::interpreterUsable()) {
        // Too late to run Python code: leave the reference.
        exception.release();
        return;
    }
    py::gil_scoped_acquire lock;
    if (exception) {
        std::fprintf(stderr, "Kelvaro ERROR: a replay callback raised an exception that no call of the replay "
                             "raised:\n");
        std::fflush(stderr);
        printTraceback(exception);
    }
    // Dropped explicitly while the lock is held: members are destroyed after the body, when lock
    // has already been released.
    exception = py::object();
    stopOwner = nullptr;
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
    // With nowhere to store the exception, it is printed and rethrown as text: ValueError("bad")
    // becomes a runtime_error reading "ValueError: bad".
    if (!errors) {
        std::fprintf(stderr, "Kelvaro ERROR: a Python callback raised an exception:\n");
        std::fflush(stderr);
        printTraceback(withTraceback(e));
        const py::handle type = py::type::handle_of(e.value());
        throw std::runtime_error(py::str(type.attr("__name__")).cast<std::string>() + ": " +
                                 py::str(e.value()).cast<std::string>());
    }
    // On the foreground thread these two are stored without calling stopOwner. Raised on another
    // thread, they take the ordinary path below and do stop the replay.
    if (errors->foregroundThread == std::this_thread::get_id() &&
        (e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit))) {
        if (!errors->exception) errors->exception = withTraceback(e);
        return;
    }
    // The first one goes to the caller; later ones (outputs already on their
    // way when the stop came) most likely repeat it.
    if (!errors->exception) errors->exception = withTraceback(e);
    if (!errors->stopOwner) return;
    try {
        errors->stopOwner();
    } catch (const std::exception &failed) {
        // A failure of the replay itself: its next call raises it.
        std::fprintf(stderr, "Kelvaro ERROR: stopping the replay after a callback failed: %s\n", failed.what());
    }
}

void PythonCallable::handleNativeException(const char *what) {
    std::fprintf(stderr, "Kelvaro ERROR: a Python callback failed: %s\n", what);
}

} // namespace python
} // namespace kelvaro
