#ifndef KELVARO_OAK_PLUGIN_HOOKS_HPP
#define KELVARO_OAK_PLUGIN_HOOKS_HPP

// The user's raw-data hooks: Python callables that receive the DepthAI
// messages of each stream as the session reads them.

#include <pybind11/pybind11.h>

namespace kelvaro {
namespace daiPlugin {

// Each hook is a Python object (meant to be a callable taking one DepthAI
// message), empty until assigned. Copying, assigning and destroying need the
// interpreter lock. A session takes its own copy when it starts.
struct Hooks {
    pybind11::object imu;
    pybind11::object monoPrimary;
    pybind11::object monoSecondary;
    pybind11::object depth;
    pybind11::object color;
    pybind11::object trackedFeatures;
};

} // namespace daiPlugin
} // namespace kelvaro

#endif
