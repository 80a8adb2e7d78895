// The module's entry point and its two initialisation steps. The module
// exists once per process: every later import, from anywhere, gets the same
// object with its namespace as it stands.
#include <Python.h>

#include <cstdint>
#include <cstdlib>

#include "boundary.hpp"
#include "lines.hpp"
#include "module_name.hpp"
#include "namespace.hpp"
#include "ref.hpp"
#include "traceback.hpp"

#ifndef LORVANE_COMPILE_PY_MAJOR
#define LORVANE_COMPILE_PY_MAJOR PY_MAJOR_VERSION
#endif
#ifndef LORVANE_COMPILE_PY_MINOR
#define LORVANE_COMPILE_PY_MINOR PY_MINOR_VERSION
#endif

namespace lorvane {
namespace {

// The one module object, set when its exec step starts and dropped again
// when that step fails.
ProcessRef g_module;
// The interpreter that loaded the module first; -1 until then. From 3.12
// the module also declares the limit (kSlots).
std::int64_t g_interpreter_id = -1;

bool check_single_interpreter() {
    const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (g_interpreter_id == -1) {
        g_interpreter_id = current;
        return true;
    }
    if (current != g_interpreter_id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return false;
    }
    return true;
}

// Copies one attribute of the import spec into the module namespace.
bool copy_spec_attribute(PyObject* spec, PyObject* globals, const char* from, const char* to,
                         bool skip_none) {
    Ref value = steal(PyObject_GetAttrString(spec, from));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return false;
        }
        PyErr_Clear();
        return true;
    }
    if (skip_none && value.get() == Py_None) {
        return true;
    }
    return PyDict_SetItemString(globals, to, value.get()) == 0;
}

PyObject* create_module(PyObject* spec) {
    if (!check_single_interpreter()) {
        return nullptr;
    }
    if (g_module) {
        return Py_NewRef(g_module.get());
    }
    Ref name = steal(PyObject_GetAttrString(spec, "name"));
    if (!name) {
        return nullptr;
    }
    Ref module = steal(PyModule_NewObject(name.get()));
    if (!module) {
        return nullptr;
    }
    PyObject* globals = PyModule_GetDict(module.get());
    if (!copy_spec_attribute(spec, globals, "loader", "__loader__", false) ||
        !copy_spec_attribute(spec, globals, "origin", "__file__", false) ||
        !copy_spec_attribute(spec, globals, "parent", "__package__", false) ||
        !copy_spec_attribute(spec, globals, "submodule_search_locations", "__path__", true)) {
        return nullptr;
    }
    Ref builtins = steal(PyImport_ImportModule("builtins"));
    if (!builtins || PyDict_SetItemString(globals, "__builtins__", builtins.get()) < 0) {
        return nullptr;
    }
    return module.release();
}

// Warns when the interpreter running the module is not the one whose headers
// it was compiled against.
bool check_runtime_version() {
    // "3.10.13 (main, ...)": the running version leads the version text.
    char* rest = nullptr;
    const int major = static_cast<int>(std::strtol(Py_GetVersion(), &rest, 10));
    const int minor = *rest == '.' ? static_cast<int>(std::strtol(rest + 1, nullptr, 10)) : -1;
    if (major == LORVANE_COMPILE_PY_MAJOR && minor == LORVANE_COMPILE_PY_MINOR) {
        return true;
    }
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "compile time Python version %d.%d of module '%.100s' %s runtime "
                            "version %d.%d",
                            LORVANE_COMPILE_PY_MAJOR, LORVANE_COMPILE_PY_MINOR, kModuleName,
                            "does not match", major, minor) == 0;
}

int exec_module(PyObject* module) {
    if (g_module) {
        if (g_module.get() == module) {
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'faiss_builder' has already been imported. Re-initialisation is "
                        "not supported.");
        return -1;
    }
    g_module.set(borrow(module));
    if (!check_runtime_version()) {
        add_init_entry(lines::init::preamble, PyModule_GetDict(module));
    } else if (populate_namespace(module)) {
        return 0;
    }
    g_module.set(Ref());
    return -1;
}

// The two steps as the import system calls them.
PyObject* module_create(PyObject* spec, PyModuleDef*) {
    return at_boundary<PyObject*>(nullptr, [spec] { return create_module(spec); });
}

int module_exec(PyObject* module) {
    return at_boundary(-1, [module] { return exec_module(module); });
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#if PY_VERSION_HEX >= 0x030C0000
    // The module's objects are the process's (g_module and the statics
    // of the namespace and the names), so it declares itself unfit for a
    // second interpreter: one that checks its extensions refuses it with
    // the interpreter's own message. One that does not (a legacy one, and
    // every one before 3.12) meets check_single_interpreter.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

PyMethodDef kNoMethods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "faiss_builder",
    nullptr,
    0,
    kNoMethods,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace lorvane

PyMODINIT_FUNC PyInit_faiss_builder(void) { return PyModuleDef_Init(&lorvane::kModuleDef); }
