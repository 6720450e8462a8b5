// The Python class depthai.Pipeline: adds the estimator's nodes to a user's
// DepthAI pipeline and exposes them, the hooks, the IMU-to-camera matrix and
// the parameter text.

#include "binding_common.hpp"

#include "plugin/pipeline.hpp"

namespace kelvaro {
namespace python {
namespace {

using daiPlugin::Configuration;
using daiPlugin::Pipeline;
using PipelineClass = py::class_<Pipeline>;

// A node property reads the node object (None while absent); assigning any
// object, None included, makes it present. The endpoints stay as they were.
template <class Record> void nodeProperty(PipelineClass &cls, const char *name, Record Pipeline::*record, const char *doc) {
    // Both lambdas capture the member pointer by value, so they stay valid after nodeProperty
    // returns; the record itself is looked up in whichever Pipeline the attribute is used on. The
    // setter takes any Python object without a type check.
    cls.def_property(
        name,
        [record](const Pipeline &p) -> py::object {
            const Record &r = p.*record;
            // Python gets the stored object itself, not a copy. A record assigned None and one
            // still absent both read as None, so a script cannot tell them apart here.
            return r.present() ? r.node : py::none();
        },
        [record](Pipeline &p, py::object node) { (p.*record).node = std::move(node); },
        doc);
}

} // namespace

const char *const PIPELINE_DOC =
    "Kelvaro pipeline for Depth AI API. It is recommended to build this using the constructors provided, but it "
    "is also possible to replace or configure all parts manually. The class properties correspond to Depth AI "
    "objects created by the Kelvaro SDK and it is possbile to share them, e.g., by creating new output links "
    "from them, but modifying their settings (e.g., changing camera FPS), might affect VIO performance.";

// Must run after Configuration is registered: pybind11 writes the constructor signatures as they
// are defined, and an unregistered type would show there under its C++ name.
void registerDepthAiPipeline(py::module_ &depthai) {
    // No holder is named, so pybind11 uses std::unique_ptr: the factories below return one, and
    // the Python object becomes the sole owner of its Pipeline.
    PipelineClass cls(depthai, "Pipeline", PIPELINE_DOC);
    // pybind11 tries the overloads in the order they are defined. The arguments of the first three
    // have no names, so they match by position only, and any keyword leads to the last overload.
    // Pipeline(p, c) takes the second, while Pipeline(p, useColor=True) reaches
    // configurationFromKeywords; so does Pipeline(p, configuration=c), where "configuration" is
    // then read as a setting's name.
    cls.def(py::init([](py::object pipeline) { return std::make_unique<Pipeline>(std::move(pipeline)); }))
        .def(py::init([](py::object pipeline, const Configuration &configuration) {
            return std::make_unique<Pipeline>(std::move(pipeline), configuration);
        }),
            "Initialize with a ``depthai.Pipeline`` and custom :class:`.Configuration`")
        .def(py::init([](py::object pipeline, const Configuration &configuration,
                          const MapperCallbackArgument &callback) {
            // The second argument is where Replay passes the CallbackErrors that its later calls
            // raise from; a Pipeline has no such store, so it is null.
            return std::make_unique<Pipeline>(std::move(pipeline), configuration,
                nativeMapperCallback(callback.callable, nullptr));
        }),
            "Initialize with a ``depthai.Pipeline`` and custom :class:`.Configuration` with a mapper callback "
            "function")
        .def(py::init([](py::object pipeline, const py::kwargs &values) {
            // An unknown keyword fails here, before any DepthAI call.
            return std::make_unique<Pipeline>(std::move(pipeline), configurationFromKeywords(values));
        }),
            "Initialize with a ``depthai.Pipeline`` and custom kwargs (see :class:`.Configuration`)");
    // Needs cls because startSession becomes a method of Pipeline, although it is defined next to
    // the Session class it returns.
    registerDepthAiSession(cls, depthai); // startSession, then the Session class's members
    // Read-only covers the attribute, not the object behind it: pipeline.hooks.imu = f works,
    // while pipeline.hooks = x raises AttributeError.
    cls.def_readonly("hooks", &Pipeline::hooks,
            "Hooks to access raw data received from DepthAI such as IMU, tracked features and depth frames")
        .def_readwrite("imuToCameraLeft", &Pipeline::imuToCameraLeft, "IMU to left camera extrinsic matrix")
        .def_readwrite("kelvaroConfigurationYAML", &Pipeline::kelvaroConfigurationYAML,
            "SDK internal override parameters (do not touch)");
    // The record type is deduced from the member pointer. Each property writes its own record
    // only: assigning monoLeft leaves monoPrimary as it was, even if both held the same node.
    nodeProperty(cls, "imu", &Pipeline::imu, "DepthAI IMU node");
    nodeProperty(cls, "monoLeft", &Pipeline::monoLeft, "DepthAI left monocular camera node");
    nodeProperty(cls, "monoRight", &Pipeline::monoRight, "DepthAI right monocular camera node");
    nodeProperty(cls, "monoPrimary", &Pipeline::monoPrimary, "DepthAI primary monocular camera node");
    nodeProperty(cls, "monoSecondary", &Pipeline::monoSecondary, "DepthAI secondary monocular camera node");
    nodeProperty(cls, "colorLeft", &Pipeline::colorLeft, "DepthAI left color stereo camera node");
    nodeProperty(cls, "colorRight", &Pipeline::colorRight, "DepthAI right color stereo camera node");
    nodeProperty(cls, "colorPrimary", &Pipeline::colorPrimary, "DepthAI primary color stereo camera node");
    nodeProperty(cls, "colorSecondary", &Pipeline::colorSecondary, "DepthAI secondary color stereo camera node");
    nodeProperty(cls, "color", &Pipeline::color,
        "DepthAI color camera node. Requires OAK-D Series 2 and ``useColor=true`` (see :class:`.Configuration`).");
    nodeProperty(cls, "stereo", &Pipeline::stereo, "DepthAI stereo depth node");
    nodeProperty(cls, "featureTracker", &Pipeline::featureTracker, "DepthAI feature tracker node");
    // pybind11 accepts a null doc and leaves the property's docstring empty.
    nodeProperty(cls, "xoutImu", &Pipeline::xoutImu, nullptr);
    nodeProperty(cls, "xoutLeft", &Pipeline::xoutLeft, nullptr);
    nodeProperty(cls, "xoutRight", &Pipeline::xoutRight, nullptr);
    nodeProperty(cls, "xoutFeatures", &Pipeline::xoutFeatures, nullptr);
    nodeProperty(cls, "xoutDepth", &Pipeline::xoutDepth, nullptr);
}

} // namespace python
} // namespace kelvaro
