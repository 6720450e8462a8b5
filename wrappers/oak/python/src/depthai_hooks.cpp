// The Python class depthai.Hooks: the callables that receive the raw DepthAI
// messages of a session's streams.

#include "binding_common.hpp"

#include "plugin/hooks.hpp"

namespace kelvaro {
namespace python {
namespace {

using daiPlugin::Hooks;

// A hook reads None until assigned; any object may be assigned.
void hookProperty(py::class_<Hooks, std::shared_ptr<Hooks>> &cls, const char *name, py::object Hooks::*field,
    const char *doc) {
    cls.def_property(
        name,
        [field](const Hooks &hooks) -> py::object {
            const py::object &hook = hooks.*field;
            return hook ? hook : py::none();
        },
        [field](Hooks &hooks, py::object hook) { hooks.*field = std::move(hook); }, doc);
}

} // namespace

void registerDepthAiHooks(py::module_ &depthai) {
    // No constructor: the hooks are reached through Pipeline.hooks.
    py::class_<Hooks, std::shared_ptr<Hooks>> cls(depthai, "Hooks", "DepthAI data hooks");
    hookProperty(cls, "imu", &Hooks::imu, "DepthAI IMU data");
    hookProperty(cls, "monoPrimary", &Hooks::monoPrimary, "DepthAI primary monocular camera images");
    hookProperty(cls, "monoSecondary", &Hooks::monoSecondary, "DepthAI secondary monocular camera images");
    hookProperty(cls, "depth", &Hooks::depth, "DepthAI depth images");
    hookProperty(cls, "color", &Hooks::color, "DepthAI color images");
    hookProperty(cls, "trackedFeatures", &Hooks::trackedFeatures, "DepthAI tracked features");
}

} // namespace python
} // namespace kelvaro
