// The Python class depthai.Hooks: the callables that receive the raw DepthAI
// messages of a session's streams.

#include "binding_common.hpp"

#include "plugin/hooks.hpp"

namespace kelvaro {
namespace python {
namespace {

using daiPlugin::Hooks;

// A hook reads None until assigned; a callable or None may be assigned.
// Anything else is refused here, naming the hook, rather than failing the
// session at the stream's first message.
void hookProperty(py::class_<Hooks, std::shared_ptr<Hooks>> &cls, const char *name, py::object Hooks::*field,
    const char *doc) {
    cls.def_property(
        name,
        [field](const Hooks &hooks) -> py::object {
            const py::object &hook = hooks.*field;
            return hook ? hook : py::none();
        },
        [field, name](Hooks &hooks, py::object hook) {
            if (!hook.is_none() && !PyCallable_Check(hook.ptr())) {
                throw py::type_error(std::string("Hooks.") + name + " must be a callable taking one DepthAI message, "
                                     "or None; got " + py::str(py::type::of(hook).attr("__name__")).cast<std::string>());
            }
            hooks.*field = std::move(hook);
        },
        doc);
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
