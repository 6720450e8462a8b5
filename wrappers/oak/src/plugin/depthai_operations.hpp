#ifndef KELVARO_OAK_PLUGIN_DEPTHAI_OPERATIONS_HPP
#define KELVARO_OAK_PLUGIN_DEPTHAI_OPERATIONS_HPP

// The plug-in reaches the OAK device only through the DepthAI Python package
// (`depthai`): attribute look-ups and calls made with the interpreter lock
// held. A Python exception the package raises goes on to the plug-in's
// caller unchanged.

#include <string>

#include <pybind11/pybind11.h>

namespace kelvaro {
namespace daiPlugin {

// The plug-in needs the DepthAI package in the 2.x series; kelvaro installs
// it as its optional extra "depthai".
constexpr const char *DEPTHAI_MISSING =
    "kelvaro.depthai needs the DepthAI package (depthai 2.x), which could not be imported; "
    "install it with: pip install \"kelvaro[depthai]\"";

// The `depthai` module (a look-up in the interpreter's module table once it
// has been imported). Without the package: ImportError with DEPTHAI_MISSING.
pybind11::module_ depthaiModule();

// The value at a dotted attribute path of the module, such as
// "IMUSensor.ACCELEROMETER_RAW"; passed on to DepthAI unchanged.
pybind11::object depthaiValue(const std::string &path);

// Connects an output endpoint of one node to an input endpoint of another.
void link(const pybind11::object &output, const pybind11::object &input);

} // namespace daiPlugin
} // namespace kelvaro

#endif
