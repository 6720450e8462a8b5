// Entry of the Python module kelvaro_native: registers every enumeration,
// class, bound container and submodule, in a fixed order, under the package
// name "kelvaro".

#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

#include "binding_common.hpp"

namespace py = pybind11;
using namespace kelvaro::python;

namespace {

const char *const DEPTHAI_MODULE_DOC =
    "Tracking with an OAK camera: Pipeline adds the estimator's nodes to a depthai.Pipeline and starts a\n"
    "Session on an opened depthai.Device.\n\n"
    "Needs the DepthAI package (depthai 2.x), an optional extra of kelvaro:\n\n"
    "    pip install \"kelvaro[depthai]\"\n\n"
    "Everything else in kelvaro works without it.";

// Raises `type` with the text as UTF-8, bytes that are not shown as \xNN.
void raiseWithText(PyObject *type, const char *what) {
    PyObject *text = PyUnicode_DecodeUTF8(what, static_cast<Py_ssize_t>(std::strlen(what)), "backslashreplace");
    if (text == nullptr) {
        PyErr_Clear();
        PyErr_SetString(type, "(error text that cannot be shown)");
        return;
    }
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}

// Errors quote what they are about: a key or value of a damaged file, a
// path. pybind11 reads an error's text as UTF-8 and, for one quoting other
// bytes, raised a UnicodeDecodeError in place of the error. These are the
// Python types pybind11 gives each C++ error.
void translateStandardErrors(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const py::builtin_exception &) {
        throw;
    } catch (const py::error_already_set &) {
        throw;
    } catch (const std::bad_alloc &e) {
        raiseWithText(PyExc_MemoryError, e.what());
    } catch (const std::domain_error &e) {
        raiseWithText(PyExc_ValueError, e.what());
    } catch (const std::invalid_argument &e) {
        raiseWithText(PyExc_ValueError, e.what());
    } catch (const std::length_error &e) {
        raiseWithText(PyExc_ValueError, e.what());
    } catch (const std::out_of_range &e) {
        raiseWithText(PyExc_IndexError, e.what());
    } catch (const std::range_error &e) {
        raiseWithText(PyExc_ValueError, e.what());
    } catch (const std::overflow_error &e) {
        raiseWithText(PyExc_OverflowError, e.what());
    } catch (const std::exception &e) {
        raiseWithText(PyExc_RuntimeError, e.what());
    }
}

} // namespace

PYBIND11_MODULE(kelvaro_native, m) {
    // Classes take their __module__ from the registering module's __name__,
    // and submodules their full name: users see kelvaro.Pose and
    // kelvaro.mapping, the names of the package they import.
    py::object importedName = m.attr("__name__");
    m.attr("__name__") = "kelvaro";
    py::register_exception_translator(translateStandardErrors);

    registerValueTypes(m);          // enumerations, vectors, Pose, GnssVioOutput
    registerFeaturePointVector(m);
    registerFeaturePoint(m);
    registerCameraClasses(m);       // Camera, CameraPose, VioOutput, Bitmap, Frame
    registerReplay(m);
    py::module_ mapping = m.def_submodule("mapping");
    registerMappingClasses(mapping);
    py::module_ calibration = m.def_submodule("calibration");
    registerCalibration(calibration);
    py::module_ depthai = m.def_submodule("depthai", DEPTHAI_MODULE_DOC);
    registerDepthAiConfiguration(m, depthai); // with StringVector, StringStringMap
    registerDepthAiHooks(depthai);
    registerDepthAiPipeline(depthai);

    m.attr("__name__") = importedName;
}
