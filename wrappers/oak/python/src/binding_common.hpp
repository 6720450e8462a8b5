#ifndef KELVARO_PYTHON_BINDING_COMMON_HPP
#define KELVARO_PYTHON_BINDING_COMMON_HPP

// Shared helpers of the Python module: the bound container types (opaque, so
// that the list conversions of pybind11/stl.h do not apply to them), the
// wrapper error report, matrix results as NumPy arrays and the wrapping of
// Python callables used as native callbacks.

#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kelvaro/pose.hpp"
#include "kelvaro/vio.hpp"
#include "kelvaro/vio_output.hpp"
#include "wrapper_error.hpp"

PYBIND11_MAKE_OPAQUE(std::vector<kelvaro::FeaturePoint>)
PYBIND11_MAKE_OPAQUE(std::vector<std::string>)
PYBIND11_MAKE_OPAQUE(std::map<std::string, std::string>)

namespace kelvaro {
namespace daiPlugin {
struct Configuration;
struct Pipeline;
}
namespace python {

namespace py = pybind11;

// A new float64 NumPy array of shape (N, N), element [i, j] = matrix[i][j].
template <std::size_t N> py::array matrixToArray(const std::array<std::array<double, N>, N> &matrix) {
    py::array_t<double> result({static_cast<py::ssize_t>(N), static_cast<py::ssize_t>(N)});
    auto view = result.template mutable_unchecked<2>();
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = 0; j < N; ++j) view(i, j) = matrix[i][j];
    return result;
}

// `format` filled with Python's str.format, so floats print as Python
// prints them ({!r}).
template <class... Args> std::string formatRepr(const char *format, Args &&...args) {
    return py::str(format).attr("format")(std::forward<Args>(args)...).template cast<std::string>();
}
std::string reprOf(const Vector3d &v);
std::string reprOf(const Quaternion &q);
std::string reprOf(const Pose &pose);

// The Python object of a shared native record. The bound classes hold
// non-const shared pointers; the engine hands out const ones, and no bound
// member writes through them.
template <class T> py::object sharedToPython(const std::shared_ptr<const T> &value) {
    if (!value) return py::none();
    return py::cast(std::const_pointer_cast<T>(value));
}

// What the callbacks of one replay raised, kept until a call of the replay
// can raise it to its caller: the thread that runs a callback has nobody to
// hand it to. Touched only with the interpreter lock held; dropping the last
// owner takes the lock.
struct CallbackErrors {
    // The first exception not yet raised to a caller.
    py::object exception;
    // The thread running the foreground replay loop, if any: a
    // KeyboardInterrupt or SystemExit raised by a callback there only
    // interrupts the loop, which may go on.
    std::thread::id foregroundThread;
    // Asks the replay to stop, after any other exception (lock held).
    std::function<void()> stopOwner;
    // An exception still kept here was never raised: printed.
    ~CallbackErrors();
};

// Owns a reference to a Python callable for native code. Copies of the
// native callback share one holder, so copying never touches Python reference
// counts; the last owner drops the reference with the interpreter lock taken.
class PythonCallable {
public:
    PythonCallable(py::object callable, std::shared_ptr<CallbackErrors> errors)
        : callable(std::move(callable)), errors(std::move(errors)) {}
    ~PythonCallable();
    PythonCallable(const PythonCallable &) = delete;
    PythonCallable &operator=(const PythonCallable &) = delete;

    // Calls the callable with the interpreter lock taken; `makeArgs` builds
    // the argument tuple under the lock. An exception the callable raises
    // goes to the error slot when there is one (see CallbackErrors), and
    // nothing reaches the native caller. Without a slot it prints its
    // traceback and reaches the native caller as a std::runtime_error
    // holding its last traceback line ("ValueError: text").
    template <class MakeArgs> void call(MakeArgs &&makeArgs) {
        if (!interpreterUsable()) return;
        py::gil_scoped_acquire lock;
        try {
            py::tuple args = makeArgs();
            callable(*args);
        } catch (py::error_already_set &e) {
            handleException(e);
        } catch (const std::exception &e) {
            handleNativeException(e.what());
        } catch (...) {
            handleNativeException("unknown exception");
        }
    }

    // False once the interpreter is shutting down: taking the lock then
    // would end the calling native thread.
    static bool interpreterUsable();

private:
    void handleException(py::error_already_set &e);
    void handleNativeException(const char *what);

    py::object callable;
    std::shared_ptr<CallbackErrors> errors;
};

// A native callback over a Python callable: each call turns its native
// arguments into a Python argument tuple with `convert` (under the lock).
template <class... Args, class Convert>
std::function<void(Args...)> wrapCallable(const std::shared_ptr<PythonCallable> &holder, Convert convert) {
    return [holder, convert](Args... args) { holder->call([&]() { return convert(args...); }); };
}

// A Python callable received for a native callback. Kept as the Python
// object (not pybind11's own std::function wrapper) so that its calls go
// through PythonCallable: exceptions stay on the Python side and the
// interpreter lock is taken for calls, not for copies.
template <class Tag> struct CallableArgument {
    py::object callable; // None or a callable
};

struct MapperCallbackTag {
    static constexpr auto name = py::detail::const_name("Callable[[kelvaro.mapping.MapperOutput], None]");
};
using MapperCallbackArgument = CallableArgument<MapperCallbackTag>;

// The native mapper callback over a Python callable (None: an empty one): the
// callable receives a kelvaro.mapping.MapperOutput. Without `errors` its
// failure reaches the native caller (see PythonCallable::call).
std::function<void(std::shared_ptr<const mapping::MapperOutput>)> nativeMapperCallback(
    const py::object &callable, std::shared_ptr<CallbackErrors> errors);

void registerValueTypes(py::module_ &m);
void registerFeaturePointVector(py::module_ &m);
void registerFeaturePoint(py::module_ &m);
void registerCameraClasses(py::module_ &m);
void registerReplay(py::module_ &m);
// The classes of the submodule kelvaro.mapping.
void registerMappingClasses(py::module_ &mapping);
// The classes of the submodule kelvaro.calibration.
void registerCalibration(py::module_ &calibration);
void registerStringVector(py::module_ &m);
void registerStringStringMap(py::module_ &m);
// depthai.Configuration registers StringVector and StringStringMap (on `m`)
// between its properties.
void registerDepthAiConfiguration(py::module_ &m, py::module_ &depthai);
void registerDepthAiHooks(py::module_ &depthai);
void registerDepthAiPipeline(py::module_ &depthai);
// Registers the Session class and adds startSession to `pipeline`.
void registerDepthAiSession(py::class_<daiPlugin::Pipeline> &pipeline, py::module_ &depthai);


// A default configuration with `values` assigned as Configuration.update
// assigns them.
daiPlugin::Configuration configurationFromKeywords(const py::kwargs &values);

} // namespace python
} // namespace kelvaro

namespace pybind11 {
namespace detail {
template <class Tag> struct type_caster<kelvaro::python::CallableArgument<Tag>> {
    PYBIND11_TYPE_CASTER(kelvaro::python::CallableArgument<Tag>, Tag::name);

    // None matches only in the converting pass, as for any callback.
    bool load(handle source, bool convert) {
        if (source.is_none()) {
            if (!convert) return false;
            value.callable = none();
            return true;
        }
        if (!PyCallable_Check(source.ptr())) return false;
        value.callable = reinterpret_borrow<object>(source);
        return true;
    }

    static handle cast(const kelvaro::python::CallableArgument<Tag> &source, return_value_policy, handle) {
        return source.callable.inc_ref();
    }
};
} // namespace detail
} // namespace pybind11

#endif
