// The Python class Replay: builds a native replay of a recording folder and
// runs it in the background or on the calling Python thread.

#include <atomic>
#include <sstream>

#include "binding_common.hpp"

#include "kelvaro/replay.hpp"
#include "kelvaro/vio.hpp"
#include "kelvaro/vio_output.hpp"

namespace kelvaro {
namespace python {

// A Python callable received for a native callback. Kept as the Python
// object (not pybind11's own std::function wrapper) so that its calls go
// through PythonCallable: exceptions stay on the Python side and the
// interpreter lock is taken for calls, not for copies.
template <class Tag> struct CallableArgument {
    py::object callable; // None or a callable
};

struct MapperCallbackTag {
    static constexpr auto name = py::detail::const_name("Callable[[kelvaro::mapping::MapperOutput], None]");
};
struct OutputCallbackTag {
    static constexpr auto name = py::detail::const_name("Callable[[VioOutput], None]");
};
struct ExtendedOutputCallbackTag {
    static constexpr auto name = py::detail::const_name("Callable[[VioOutput, List[Frame]], None]");
};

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

namespace kelvaro {
namespace python {

namespace {

using MapperCallbackArgument = CallableArgument<MapperCallbackTag>;
using OutputCallbackArgument = CallableArgument<OutputCallbackTag>;
using ExtendedOutputCallbackArgument = CallableArgument<ExtendedOutputCallbackTag>;

using NativeOutputCallback = std::function<void(std::shared_ptr<const VioOutput>)>;
using NativeExtendedOutputCallback =
    std::function<void(std::shared_ptr<const VioOutput>, const std::vector<std::shared_ptr<const Frame>> &)>;
using NativeMapperCallback = std::function<void(std::shared_ptr<const mapping::MapperOutput>)>;

// What a Python Replay object holds: the native replay and the state the
// binding needs around it.
class ReplayHandle {
public:
    ReplayHandle(std::unique_ptr<Replay> replay, std::shared_ptr<InterruptSlot> interrupts)
        : replay(std::move(replay)), interrupts(std::move(interrupts)) {}

    // The native destructor closes the replay and joins its threads, whose
    // callbacks may be waiting for the interpreter lock: release it meanwhile.
    ~ReplayHandle() {
        if (PyGILState_Check()) {
            py::gil_scoped_release unlocked;
            replay.reset();
        } else {
            replay.reset();
        }
    }

    std::unique_ptr<Replay> replay;
    std::shared_ptr<InterruptSlot> interrupts;
    // One way of running per replay: the background thread and a foreground
    // loop would otherwise read the same input at once.
    std::atomic<bool> background{false};
    std::atomic<bool> foreground{false};
};

// Raises (under the lock) an interrupt a callback kept for this replay.
void raisePendingInterrupt(ReplayHandle &handle) {
    if (!handle.interrupts->exception) return;
    py::object exception = std::move(handle.interrupts->exception);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception.ptr())), exception.ptr());
    throw py::error_already_set();
}

std::string configurationYaml(const py::dict &configuration) {
    std::ostringstream yaml;
    for (auto item : configuration) {
        yaml << item.first.cast<std::string>() << ": " << py::str(item.second).cast<std::string>() << "\n";
    }
    return yaml.str();
}

std::shared_ptr<ReplayHandle> buildReplay(const std::string &folder, const MapperCallbackArgument &mapperCallback,
    const py::dict &configuration, bool ignoreFolderConfiguration, const py::object &startTime,
    const py::object &stopTime) {
    Vio::Builder vioBuilder = Vio::builder();
    auto interrupts = std::make_shared<InterruptSlot>();
    if (!mapperCallback.callable.is_none()) {
        auto holder = std::make_shared<PythonCallable>(mapperCallback.callable, interrupts);
        // The mapping classes are not bound in this module yet, so the
        // callable would receive None; the engine itself refuses mapper
        // callbacks until mapping is available.
        vioBuilder.setMapperCallback(wrapCallable<std::shared_ptr<const mapping::MapperOutput>>(
            holder, [](const std::shared_ptr<const mapping::MapperOutput> &) { return py::make_tuple(py::none()); }));
    }
    if (py::len(configuration) > 0) vioBuilder.setConfigurationYAML(configurationYaml(configuration));

    Replay::Builder builder = Replay::builder(folder, vioBuilder);
    builder.setIgnoreFolderConfiguration(ignoreFolderConfiguration);
    if (!startTime.is_none()) builder.setStartTime(startTime.cast<double>());
    if (!stopTime.is_none()) builder.setStopTime(stopTime.cast<double>());
    return std::make_shared<ReplayHandle>(builder.build(), interrupts);
}

void runReplay(ReplayHandle &handle) {
    if (handle.background) wrapperError("runReplay: the replay already runs in the background (startReplay)");
    bool idle = false;
    if (!handle.foreground.compare_exchange_strong(idle, true))
        wrapperError("runReplay: the replay is already running on another thread");
    // Destroyed with the interpreter lock held (every exit below holds it).
    struct ForegroundDone {
        ReplayHandle &handle;
        ~ForegroundDone() {
            handle.interrupts->foregroundThread = std::thread::id();
            handle.foreground = false;
        }
    } done{handle};
    handle.interrupts->foregroundThread = std::this_thread::get_id();

    for (;;) {
        bool more;
        {
            py::gil_scoped_release unlocked;
            more = handle.replay->replayOneLine();
        }
        // A callback run on this thread may have caught the Ctrl-C.
        raisePendingInterrupt(handle);
        if (!more) return;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}

} // namespace

void registerReplay(py::module_ &m) {
    py::class_<ReplayHandle, std::shared_ptr<ReplayHandle>>(m, "Replay", "Replay previously recorded data")
        .def(py::init(&buildReplay), py::arg("folder"), py::kw_only(), py::arg("mapperCallback") = py::none(),
            py::arg("configuration") = py::dict(), py::arg("ignoreFolderConfiguration") = false,
            py::arg("startTime") = py::none(), py::arg("stopTime") = py::none(),
            "Build a replay from a given folder containing the dataset")
        .def(py::init(&buildReplay), py::arg("folder"), py::arg("mapperCallback"), py::kw_only(),
            py::arg("configuration") = py::dict(), py::arg("ignoreFolderConfiguration") = false,
            py::arg("startTime") = py::none(), py::arg("stopTime") = py::none(),
            "Build a replay from a given folder containing the dataset with a mapping callback")
        .def(
            "setPlaybackSpeed", [](ReplayHandle &h, double speed) { h.replay->setPlaybackSpeed(speed); },
            "Sets playbacks speed, 1.0 == real time, 2.0 == fast forward 2x, 0.5 == at half speed, -1.0 == "
            "unlimited. Defaults to 1.0.")
        .def(
            "startReplay",
            [](ReplayHandle &h) {
                if (h.foreground) wrapperError("startReplay: the replay is running in runReplay");
                h.background = true;
                h.replay->startReplay();
            },
            "Starts replaying the data in the background until close() is called or entire session has been "
            "played.")
        .def("runReplay", &runReplay,
            "Starts replaying the data and blocks until close() is called or the entire session has played out")
        .def(
            "close",
            [](ReplayHandle &h) {
                py::gil_scoped_release unlocked;
                h.replay->close();
            },
            "Closes replay.")
        .def(
            "setOutputCallback",
            [](ReplayHandle &h, const OutputCallbackArgument &callback) {
                NativeOutputCallback native = [](std::shared_ptr<const VioOutput>) {};
                if (!callback.callable.is_none()) {
                    auto holder = std::make_shared<PythonCallable>(callback.callable, h.interrupts);
                    native = wrapCallable<std::shared_ptr<const VioOutput>>(
                        holder, [](const std::shared_ptr<const VioOutput> &output) {
                            return py::make_tuple(sharedToPython(output));
                        });
                }
                // A delivery thread may be inside the old callback waiting for
                // the lock while the replay holds its own lock: release ours.
                py::gil_scoped_release unlocked;
                h.replay->setOutputCallback(native);
            },
            "Set a callback that's called for new output")
        .def(
            "setExtendedOutputCallback",
            [](ReplayHandle &h, const ExtendedOutputCallbackArgument &callback) {
                NativeExtendedOutputCallback native = [](std::shared_ptr<const VioOutput>,
                                                          const std::vector<std::shared_ptr<const Frame>> &) {};
                if (!callback.callable.is_none()) {
                    auto holder = std::make_shared<PythonCallable>(callback.callable, h.interrupts);
                    native = wrapCallable<std::shared_ptr<const VioOutput>,
                        const std::vector<std::shared_ptr<const Frame>> &>(holder,
                        [](const std::shared_ptr<const VioOutput> &output,
                            const std::vector<std::shared_ptr<const Frame>> &frames) {
                            py::list list;
                            for (const auto &frame : frames) list.append(sharedToPython(frame));
                            return py::make_tuple(sharedToPython(output), list);
                        });
                }
                py::gil_scoped_release unlocked;
                h.replay->setExtendedOutputCallback(native);
            },
            "Set a callback that's called for new output");
}

} // namespace python
} // namespace kelvaro
