// The Python class Replay: builds a native replay of a recording folder and
// runs it in the background or on the calling Python thread.

#include <atomic>
#include <cmath>
#include <sstream>

#include "binding_common.hpp"

#include "kelvaro/replay.hpp"
#include "kelvaro/vio.hpp"
#include "kelvaro/vio_output.hpp"
#include "api/gnss_vio_output.hpp"
#include "api/output_conversion.hpp"
#include "replay/internal_replay.hpp"
#include "util/bitmap.hpp"
#include "util/yaml_text.hpp"

namespace kelvaro {
namespace python {

struct OutputCallbackTag {
    static constexpr auto name = py::detail::const_name("Callable[[VioOutput], None]");
};
struct ExtendedOutputCallbackTag {
    static constexpr auto name = py::detail::const_name("Callable[[VioOutput, List[Frame]], None]");
};

// A recording folder: a str (or bytes), or a path-like object such as a
// pathlib.Path, which os.fspath turns into one. Shown as "str" in the
// signatures.
struct FolderArgument {
    std::string path;
};

} // namespace python
} // namespace kelvaro

namespace pybind11 {
namespace detail {
template <> struct type_caster<kelvaro::python::FolderArgument> {
    PYBIND11_TYPE_CASTER(kelvaro::python::FolderArgument, const_name("str"));

    bool load(handle source, bool convert) {
        make_caster<std::string> text;
        if (text.load(source, convert)) {
            value.path = cast_op<std::string &&>(std::move(text));
            return true;
        }
        if (!PyObject_HasAttrString(source.ptr(), "__fspath__")) return false;
        // What os.fspath gives: a str or bytes; it raises for anything else.
        const object path = reinterpret_steal<object>(PyOS_FSPath(source.ptr()));
        if (!path) throw error_already_set();
        if (!text.load(path, convert)) return false;
        value.path = cast_op<std::string &&>(std::move(text));
        return true;
    }

    static handle cast(const kelvaro::python::FolderArgument &source, return_value_policy, handle) {
        return str(source.path).release();
    }
};
} // namespace detail
} // namespace pybind11

namespace kelvaro {
namespace python {

namespace {

using OutputCallbackArgument = CallableArgument<OutputCallbackTag>;
using ExtendedOutputCallbackArgument = CallableArgument<ExtendedOutputCallbackTag>;

using NativeOutputCallback = std::function<void(std::shared_ptr<const VioOutput>)>;
using NativeExtendedOutputCallback =
    std::function<void(std::shared_ptr<const VioOutput>, const std::vector<std::shared_ptr<const Frame>> &)>;

// What a Python Replay object holds: the native replay and the state the
// binding needs around it.
class ReplayHandle {
public:
    ReplayHandle(std::unique_ptr<Replay> replay, std::shared_ptr<CallbackErrors> errors)
        : replay(std::move(replay)), errors(std::move(errors)) {}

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
    std::shared_ptr<CallbackErrors> errors;
    // One way of running per replay: the background thread and a foreground
    // loop would otherwise read the same input at once.
    std::atomic<bool> background{false};
    std::atomic<bool> foreground{false};
};

// Copies that own their data, for Python, which keeps what it is given:
// holding the pooled originals would run the engine's pools dry. The point
// cloud is not reachable from Python and stays with the original.
std::shared_ptr<const VioOutput> ownedCopy(const VioOutput &output) {
    std::shared_ptr<VioOutput> copy;
    if (const auto *internal = dynamic_cast<const api::InternalOutput *>(&output)) {
        auto own = std::make_shared<api::InternalOutput>(*internal);
        own->pointCloud.reset();
        copy = std::move(own);
    } else {
        copy = std::make_shared<VioOutput>(output);
    }
    if (const auto *global = dynamic_cast<const api::GnssVioOutputImpl *>(output.globalPose.get())) {
        copy->globalPose = std::make_shared<api::GnssVioOutputImpl>(*global);
    }
    return copy;
}

std::shared_ptr<const Frame> ownedCopy(const Frame &frame) {
    auto copy = std::make_shared<Frame>(frame);
    if (const auto *image = dynamic_cast<const util::Bitmap *>(frame.image.get())) {
        copy->image = std::shared_ptr<const Bitmap>(image->clone());
    }
    return copy;
}

// Raises (under the lock) what a callback of this replay raised and no call
// has raised yet.
void raisePendingError(ReplayHandle &handle) {
    if (!handle.errors->exception) return;
    py::object exception = std::move(handle.errors->exception);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception.ptr())), exception.ptr());
    throw py::error_already_set();
}

// A NumPy boolean (what comparisons and .any() give) is neither a Python
// bool nor a number. Only looked for when NumPy is loaded already.
bool isNumpyBool(const py::handle &value) {
    const py::dict modules = py::module_::import("sys").attr("modules");
    if (!modules.contains("numpy")) return false;
    return py::isinstance(value, modules["numpy"].attr("bool_"));
}

bool isNumber(const py::handle &value) {
    static const py::object integral = py::module_::import("numbers").attr("Integral");
    static const py::object real = py::module_::import("numbers").attr("Real");
    return py::isinstance(value, integral) || py::isinstance(value, real);
}

// One configuration value as YAML text that reads back as the same value:
// booleans and numbers as Python prints them, texts (and paths) as scalars
// quoted when needed, lists and tuples as flow sequences of those. A line
// break, in a key or a value, could start a key of its own: refused.
std::string yamlValue(const std::string &key, const py::handle &value, bool inList) {
    const auto refuse = [&](const std::string &what) {
        wrapperError("configuration[\"" + key + "\"]: " + what);
    };
    // Written as Python prints a bool: a NumPy one prints the same.
    if (isNumpyBool(value)) return PyObject_IsTrue(value.ptr()) ? "True" : "False";
    if (py::isinstance<py::bool_>(value) || (isNumber(value) && !py::isinstance<py::str>(value))) {
        return py::str(value).cast<std::string>();
    }
    std::string text;
    if (py::isinstance<py::str>(value)) {
        text = value.cast<std::string>();
    } else if (py::hasattr(value, "__fspath__")) {
        text = py::str(py::module_::import("os").attr("fspath")(value)).cast<std::string>();
    } else if (!inList && (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value))) {
        std::string list = "[";
        bool first = true;
        for (const py::handle item : value) {
            if (!first) list += ", ";
            first = false;
            list += yamlValue(key, item, true);
        }
        return list + "]";
    } else {
        refuse("a value must be a str, number, bool, path, or a list or tuple of those, not " +
               std::string(py::str(py::type::handle_of(value).attr("__name__"))));
    }
    if (util::hasYamlLineBreak(text)) refuse("the value contains a line break");
    return util::yamlNeedsQuotes(text, inList) ? util::yamlDoubleQuoted(text) : text;
}

std::string configurationYaml(const py::dict &configuration) {
    std::ostringstream yaml;
    for (auto item : configuration) {
        if (!py::isinstance<py::str>(item.first)) {
            wrapperError("configuration keys must be parameter names (str), not " +
                         std::string(py::str(py::type::handle_of(item.first).attr("__name__"))) + " " +
                         std::string(py::repr(item.first)));
        }
        const std::string key = item.first.cast<std::string>();
        if (!util::isIdentifier(key))
            wrapperError("configuration key " + std::string(py::repr(item.first)) + " is not a parameter name");
        yaml << key << ": " << yamlValue(key, item.second, false) << "\n";
    }
    return yaml.str();
}

// startTime and stopTime: seconds of data time, converted as float() does
// (so "1.5" works too); anything else is refused naming the argument.
bool secondsArgument(const py::object &value, const char *name, double &seconds) {
    if (value.is_none()) return false;
    PyObject *converted = PyNumber_Float(value.ptr());
    if (!converted) {
        PyErr_Clear();
        wrapperError(std::string(name) + " must be a number of seconds or None, not " +
                     std::string(py::str(py::type::handle_of(value).attr("__name__"))) + " " +
                     std::string(py::repr(value)));
    }
    seconds = PyFloat_AsDouble(converted);
    Py_DECREF(converted);
    if (!std::isfinite(seconds)) wrapperError(std::string(name) + " must be a finite number of seconds");
    return true;
}

std::shared_ptr<ReplayHandle> buildReplay(const FolderArgument &folderArgument,
    const MapperCallbackArgument &mapperCallback, const py::dict &configuration, bool ignoreFolderConfiguration,
    const py::object &startTime, const py::object &stopTime) {
    const std::string &folder = folderArgument.path;
    Vio::Builder vioBuilder = Vio::builder();
    auto errors = std::make_shared<CallbackErrors>();
    if (!mapperCallback.callable.is_none()) {
        vioBuilder.setMapperCallback(nativeMapperCallback(mapperCallback.callable, errors));
    }
    if (py::len(configuration) > 0) vioBuilder.setConfigurationYAML(configurationYaml(configuration));

    Replay::Builder builder = Replay::builder(folder, vioBuilder);
    builder.setIgnoreFolderConfiguration(ignoreFolderConfiguration);
    double seconds = 0;
    if (secondsArgument(startTime, "startTime", seconds)) builder.setStartTime(seconds);
    if (secondsArgument(stopTime, "stopTime", seconds)) builder.setStopTime(seconds);
    std::unique_ptr<Replay> replay;
    {
        // Reading the folder, probing the videos and building the Vio take a
        // while and touch no Python object: other Python threads run meanwhile.
        py::gil_scoped_release unlocked;
        replay = builder.build();
    }
    auto handle = std::make_shared<ReplayHandle>(std::move(replay), errors);
    // A callback that raised was printed and the replay went on: a script
    // whose callback failed on every output ran to its end as if all was well.
    errors->stopOwner = [weak = std::weak_ptr<ReplayHandle>(handle)] {
        const std::shared_ptr<ReplayHandle> owner = weak.lock();
        if (!owner) return;
        py::gil_scoped_release unlocked;
        owner->replay->close(); // from a callback: only asks for the stop
    };
    return handle;
}

void runReplay(ReplayHandle &handle) {
    // Before the refusal of a closed replay: the failure closed it.
    raisePendingError(handle);
    // Its loop of replayOneLine calls cannot tell a closed replay from an
    // ended one, which returns at once.
    auto &internal = dynamic_cast<replay::InternalReplay &>(*handle.replay);
    internal.refuseIfClosed("runReplay");
    if (handle.background) wrapperError("runReplay: the replay already runs in the background (startReplay)");
    bool idle = false;
    if (!handle.foreground.compare_exchange_strong(idle, true))
        wrapperError("runReplay: the replay is already running on another thread");
    // Destroyed with the interpreter lock held (every exit below holds it).
    struct ForegroundDone {
        ReplayHandle &handle;
        ~ForegroundDone() {
            handle.errors->foregroundThread = std::thread::id();
            handle.foreground = false;
        }
    } done{handle};
    handle.errors->foregroundThread = std::this_thread::get_id();
    internal.warnIfEnded("runReplay");

    for (;;) {
        bool more;
        {
            py::gil_scoped_release unlocked;
            more = handle.replay->replayOneLine();
        }
        // A callback failed, or one run on this thread caught the Ctrl-C.
        raisePendingError(handle);
        if (!more) return;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}

} // namespace

const char *const REPLAY_DOC =
    "Replay previously recorded data\n"
    "\n"
    "Plays a recording folder (data.jsonl, calibration.json, the camera videos data.mkv, data2.mkv, ... and\n"
    "optionally vio_config.yaml) through a new estimator, as if the sensors were live.\n"
    "\n"
    "Speed: paced to real time by default (setPlaybackSpeed(1.0)); setPlaybackSpeed(-1) replays as fast as\n"
    "the processing allows.\n"
    "\n"
    "Threads: the output callbacks run on the replay's own processing thread, the mapper callback on the\n"
    "SLAM thread (not the thread that called runReplay or startReplay), each holding the interpreter lock.\n"
    "close() may be called from any callback, and the replay dropped there: it is asked to stop, the call\n"
    "returns, and runReplay then returns.\n"
    "\n"
    "A callback that raises stops the replay, and its exception goes to the caller: runReplay raises it, and\n"
    "after startReplay the next call of the replay (close, or leaving a with block, included) does.\n"
    "\n"
    "Damaged recordings: a frame whose image cannot be had (lost by a damaged video, a missing or unreadable\n"
    "PNG, or named again by a line that repeats or goes back after the video was read past it) is left out,\n"
    "never given another frame's image (each frames line gets the frames its number names), and a data line\n"
    "that cannot be used is skipped; the end of the replay counts both in one warning on standard error. A\n"
    "replay that can replay nothing (no data, or no frame with its images) raises RuntimeError at its end.\n"
    "\n"
    "Poses: VioOutput.pose is the pose of the IMU (unless the calibration's imuToOutput moves it) in the\n"
    "world frame: z points up (against gravity), the origin is where tracking started, and the heading\n"
    "about z is arbitrary unless a compass or GNSS fixes it. Times are the recording's seconds.\n"
    "\n"
    "The VioOutput and Frame objects handed to the callbacks own their data: keeping any number of them\n"
    "is safe and holds up nothing.\n"
    "\n"
    "A Replay is a context manager: ``with kelvaro.Replay(folder) as replay:`` closes it on exit.";

const char *const CALLBACK_THREAD_DOC =
    "\n\nThe callback runs on the replay's processing thread with the interpreter lock held; what it\n"
    "receives owns its data and may be kept. Set it before the replay starts: on a replay that has ended\n"
    "or was closed it raises RuntimeError.";
// pybind11 keeps docstring pointers: these live as long as the module.
const std::string OUTPUT_CALLBACK_DOC =
    std::string("Set a callback that's called for new output") + CALLBACK_THREAD_DOC;
const std::string EXTENDED_CALLBACK_DOC = OUTPUT_CALLBACK_DOC +
    " The frames are the camera images of the output's frame, each with its camera pose.";

void registerReplay(py::module_ &m) {
    py::class_<ReplayHandle, std::shared_ptr<ReplayHandle>>(m, "Replay", REPLAY_DOC)
        .def(py::init(&buildReplay), py::arg("folder"), py::kw_only(), py::arg("mapperCallback") = py::none(),
            py::arg("configuration") = py::dict(), py::arg("ignoreFolderConfiguration") = false,
            py::arg("startTime") = py::none(), py::arg("stopTime") = py::none(),
            "Build a replay from a given folder containing the dataset\n\n"
            "folder: the recording folder, a str or a path-like object (pathlib.Path).\n"
            "configuration: parameter overrides, applied after the folder's vio_config.yaml; values are str,\n"
            "number, bool or a list of those. startTime, stopTime: seconds of data time after the first record,\n"
            "or None; a stop time must be positive and after the start time.")
        .def(py::init(&buildReplay), py::arg("folder"), py::arg("mapperCallback"), py::kw_only(),
            py::arg("configuration") = py::dict(), py::arg("ignoreFolderConfiguration") = false,
            py::arg("startTime") = py::none(), py::arg("stopTime") = py::none(),
            "Build a replay from a given folder containing the dataset with a mapping callback")
        .def(
            "setPlaybackSpeed",
            [](ReplayHandle &h, double speed) {
                raisePendingError(h);
                h.replay->setPlaybackSpeed(speed);
            },
            py::arg("speed"),
            "Sets playbacks speed, 1.0 == real time, 2.0 == fast forward 2x, 0.5 == at half speed, -1.0 == "
            "unlimited. Defaults to 1.0.\n\nNaN or infinity raises ValueError.")
        .def(
            "startReplay",
            [](ReplayHandle &h) {
                raisePendingError(h);
                if (h.foreground) wrapperError("startReplay: the replay is running in runReplay");
                h.replay->startReplay(); // refuses a closed or ended replay
                h.background = true;
            },
            "Starts replaying the data in the background until close() is called or entire session has been "
            "played.\n\nRaises RuntimeError when the replay has ended or was closed.")
        .def("runReplay", &runReplay,
            "Starts replaying the data and blocks until close() is called or the entire session has played out"
            "\n\nOn a replay that has ended it returns at once, with a warning that nothing was replayed again; "
            "on one closed before its end it raises RuntimeError. An exception a callback raises stops the replay "
            "and is raised here.")
        .def(
            "close",
            [](ReplayHandle &h) {
                {
                    py::gil_scoped_release unlocked;
                    h.replay->close();
                }
                raisePendingError(h);
            },
            "Closes replay.")
        .def(
            "__enter__", [](py::object self) { return self; }, "Returns the replay itself.")
        .def(
            "__exit__",
            [](ReplayHandle &h, const py::args &) {
                {
                    py::gil_scoped_release unlocked;
                    h.replay->close();
                }
                raisePendingError(h);
                return false;
            },
            "Closes the replay; exceptions of the with block go on.")
        .def(
            "setOutputCallback",
            [](ReplayHandle &h, const OutputCallbackArgument &callback) {
                raisePendingError(h);
                NativeOutputCallback native = [](std::shared_ptr<const VioOutput>) {};
                if (!callback.callable.is_none()) {
                    auto holder = std::make_shared<PythonCallable>(callback.callable, h.errors);
                    native = [holder](std::shared_ptr<const VioOutput> output) {
                        // Python keeps what it gets: a copy, so the pooled
                        // record goes back before the callback even runs.
                        std::shared_ptr<const VioOutput> own = ownedCopy(*output);
                        output.reset();
                        holder->call([&] { return py::make_tuple(sharedToPython(own)); });
                    };
                }
                // A delivery thread may be inside the old callback waiting for
                // the lock while the replay holds its own lock: release ours.
                py::gil_scoped_release unlocked;
                h.replay->setOutputCallback(native);
            },
            py::arg("callback"), OUTPUT_CALLBACK_DOC.c_str())
        .def(
            "setExtendedOutputCallback",
            [](ReplayHandle &h, const ExtendedOutputCallbackArgument &callback) {
                raisePendingError(h);
                NativeExtendedOutputCallback native = [](std::shared_ptr<const VioOutput>,
                                                          const std::vector<std::shared_ptr<const Frame>> &) {};
                if (!callback.callable.is_none()) {
                    auto holder = std::make_shared<PythonCallable>(callback.callable, h.errors);
                    native = [holder](std::shared_ptr<const VioOutput> output,
                                 const std::vector<std::shared_ptr<const Frame>> &frames) {
                        std::shared_ptr<const VioOutput> own = ownedCopy(*output);
                        output.reset();
                        std::vector<std::shared_ptr<const Frame>> ownFrames;
                        for (const auto &frame : frames) ownFrames.push_back(frame ? ownedCopy(*frame) : nullptr);
                        holder->call([&] {
                            py::list list;
                            for (const auto &frame : ownFrames) list.append(sharedToPython(frame));
                            return py::make_tuple(sharedToPython(own), list);
                        });
                    };
                }
                py::gil_scoped_release unlocked;
                h.replay->setExtendedOutputCallback(native);
            },
            py::arg("callback"), EXTENDED_CALLBACK_DOC.c_str());
}

} // namespace python
} // namespace kelvaro
