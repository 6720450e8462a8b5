#include "plugin/depthai_operations.hpp"

namespace py = pybind11;

namespace kelvaro {
namespace daiPlugin {

py::module_ depthaiModule() {
    try {
        return py::module_::import("depthai");
    } catch (py::error_already_set &e) {
        // The package is an optional extra of kelvaro: say how to get it.
        if (!e.matches(PyExc_ImportError)) throw;
        throw py::import_error(std::string(DEPTHAI_MISSING) + " (" + e.what() + ")");
    }
}

py::object depthaiValue(const std::string &path) {
    py::object value = depthaiModule();
    std::size_t begin = 0;
    for (;;) {
        const std::size_t dot = path.find('.', begin);
        value = value.attr(path.substr(begin, dot - begin).c_str());
        if (dot == std::string::npos) return value;
        begin = dot + 1;
    }
}

void link(const py::object &output, const py::object &input) { output.attr("link")(input); }

} // namespace daiPlugin
} // namespace kelvaro
