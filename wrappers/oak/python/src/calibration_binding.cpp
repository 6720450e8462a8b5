// kelvaro.calibration: the calibration tool from Python. A script adds the
// options to its argparse parser (define_args), turns the parsed namespace
// into Args (convert_args) and runs the calibration (run).

#include <utility>

#include "binding_common.hpp"

#include "kelvaro/calibration/calibration.hpp"

namespace kelvaro {
namespace python {

namespace {

using calibration::Args;

enum class OptionKind { text, number, flag };

// The options in registration order; the help text of each is also the
// docstring of its Args property.
struct Option {
    const char *name;
    OptionKind kind;
    const char *help;
};

const Option OPTIONS[] = {
    {"dataset_path", OptionKind::text, "Path to dataset"},
    {"cam_model", OptionKind::text,
        "Camera model, one of: kb2, kb3, kb4, kb18, pinhole, pinhole-radtan4, pinhole-radtan6, pinhole-radtan8 "
        "(default), eucm, ds.Can be a comma-separated list for multi-cam calibration with different models."},
    {"pattern_type", OptionKind::text,
        "Calibration pattern type in the format: aprilgrid-NxM, checkerboard-NxM, circlegrid-NxM (default "
        "aprilgrid-6x6)"},
    {"tag_size", OptionKind::number, "Calibration pattern 'tag' size (meters)"},
    {"output", OptionKind::text, "Path to output calibration.json (parent folder must exist)"},
    {"opt_cam_time_offset", OptionKind::flag, "Optimize time camera-IMU offset"},
    {"visual_only", OptionKind::flag, "Do not calibrate IMU-to-camera extrinsics"},
    {"use_base_calibration", OptionKind::flag,
        "If set and calibration.json file exists in the dataset path, then that calibration will be used as base"},
    {"shift_frame_timestamps_seconds", OptionKind::number,
        "Before calibration, add this value (seconds) to every camera frame timestamp (in order to match camera and "
        "IMU clocks)"},
    {"report_path", OptionKind::text, "Save report data to this JSON file (parent folder must exist)"},
};

const char *helpOf(const char *name) {
    for (const Option &option : OPTIONS) {
        if (std::string(option.name) == name) return option.help;
    }
    return "";
}

// The default of an option, as the Python value argparse stores.
py::object defaultOf(const Option &option) {
    const Args defaults;
    const std::string name = option.name;
    if (option.kind == OptionKind::flag) return py::bool_(false);
    if (name == "tag_size") return py::float_(defaults.tag_size);
    if (name == "shift_frame_timestamps_seconds") return py::float_(defaults.shift_frame_timestamps_seconds);
    if (name == "cam_model") return py::str(defaults.cam_model);
    if (name == "pattern_type") return py::str(defaults.pattern_type);
    return py::str("");
}

void defineArgs(py::object parser) {
    for (const Option &option : OPTIONS) {
        const py::module_ builtins = py::module_::import("builtins");
        const std::string name = option.name;
        const std::string flag = name == "dataset_path" ? name : "--" + name;
        const py::object addArgument = parser.attr("add_argument");
        if (option.kind == OptionKind::flag) {
            addArgument(flag, py::arg("action") = "store_true", py::arg("default") = defaultOf(option),
                py::arg("help") = py::str(option.help));
        } else {
            addArgument(flag, py::arg("type") = builtins.attr(option.kind == OptionKind::text ? "str" : "float"),
                py::arg("default") = defaultOf(option), py::arg("help") = py::str(option.help));
        }
    }
}

// None reads as False; other objects through their type's __bool__ only.
bool flagOf(const py::object &value) {
    if (value.is_none()) return false;
    return value.cast<bool>();
}

std::unique_ptr<Args> convertArgs(py::object namespace_) {
    auto args = std::make_unique<Args>();
    args->dataset_path = namespace_.attr("dataset_path").cast<std::string>();
    args->cam_model = namespace_.attr("cam_model").cast<std::string>();
    args->pattern_type = namespace_.attr("pattern_type").cast<std::string>();
    args->tag_size = namespace_.attr("tag_size").cast<float>();
    args->output = namespace_.attr("output").cast<std::string>();
    args->opt_cam_time_offset = flagOf(namespace_.attr("opt_cam_time_offset"));
    args->visual_only = flagOf(namespace_.attr("visual_only"));
    args->use_base_calibration = flagOf(namespace_.attr("use_base_calibration"));
    args->shift_frame_timestamps_seconds = namespace_.attr("shift_frame_timestamps_seconds").cast<double>();
    args->report_path = namespace_.attr("report_path").cast<std::string>();
    return args;
}

} // namespace

void registerCalibration(py::module_ &m) {
    py::class_<Args> args(m, "Args", "Calibration arguments");
    args.def_readwrite("dataset_path", &Args::dataset_path, helpOf("dataset_path"))
        .def_readwrite("cam_model", &Args::cam_model, helpOf("cam_model"))
        .def_readwrite("pattern_type", &Args::pattern_type, helpOf("pattern_type"))
        .def_readwrite("tag_size", &Args::tag_size, helpOf("tag_size"))
        .def_readwrite("output", &Args::output, helpOf("output"))
        .def_readwrite("opt_cam_time_offset", &Args::opt_cam_time_offset, helpOf("opt_cam_time_offset"))
        .def_readwrite("visual_only", &Args::visual_only, helpOf("visual_only"))
        .def_readwrite("use_base_calibration", &Args::use_base_calibration, helpOf("use_base_calibration"))
        .def_readwrite("shift_frame_timestamps_seconds", &Args::shift_frame_timestamps_seconds,
            helpOf("shift_frame_timestamps_seconds"))
        .def_readwrite("report_path", &Args::report_path, helpOf("report_path"));

    // Registered after Args so that its signature reads "(arg0: Args) -> str".
    // The calibration runs on this thread with the interpreter lock held;
    // its progress goes straight to the process's standard streams. Python
    // runs the handler of Ctrl-C only when asked, on the main thread: the run
    // asks between its steps, and KeyboardInterrupt (or what the handler
    // raised) ends it before anything is written.
    // `run` fills base_calibration_path from the dataset path when it is
    // empty. Python cannot set that member: what it holds comes from an
    // earlier run of this Args, whose dataset's calibration.json would be
    // taken for the next dataset's.
    m.def(
        "run",
        [](Args &args) {
            // The tool takes these as C strings: "rec\0zz" would read rec, and
            // an output "x.json\0.bak" would write x.json.
            using Field = std::pair<const char *, const std::string *>;
            for (const auto &[name, text] : {Field{"dataset_path", &args.dataset_path},
                     Field{"cam_model", &args.cam_model}, Field{"pattern_type", &args.pattern_type},
                     Field{"output", &args.output}, Field{"report_path", &args.report_path}}) {
                if (text->find('\0') != std::string::npos)
                    throw py::value_error(std::string("Args.") + name + " holds a NUL byte");
            }
            args.base_calibration_path.clear();
            try {
                return calibration::run(args, [] { return PyErr_CheckSignals() != 0; });
            } catch (const calibration::Interrupted &) {
                throw py::error_already_set();
            }
        },
        "Run calibration");

    m.def("define_args", &defineArgs);
    m.def("convert_args", &convertArgs);
}

} // namespace python
} // namespace kelvaro
