/*
 * Fills the module's namespace at import and resolves names in it later. populate_namespace saves
 * the builtins, registers the module, runs the imports in table order, then binds the functions
 * and an empty __test__. The first failing step adds a traceback entry for its own line and stops;
 * names already bound are not removed here. lookup_name falls back on the builtins dict saved in
 * the first step.
 */
#include "namespace.hpp"

#include "function_type.hpp"
#include "functions.hpp"
#include "lines.hpp"
#include "module_name.hpp"
#include "traceback.hpp"

namespace lorvane {
namespace {

namespace line = lines::init;

struct ImportStatement {
    int line;
    const char* module;
    // From-import names, bound under their own names; empty for a plain
    // import, which binds the module under `bind_as`.
    const char* names[2];
    const char* bind_as;
};

// Run from top to bottom. An empty names list selects the plain form, so numpy is bound as np,
// while the tqdm row binds both tqdm and trange from one import.
constexpr ImportStatement kImports[] = {
    {line::import_os, "os", {}, "os"},
    {line::import_time, "time", {}, "time"},
    {line::import_shutil, "shutil", {}, "shutil"},
    {line::import_numpy, "numpy", {}, "np"},
    {line::import_tqdm, "tqdm", {"tqdm", "trange"}, nullptr},
    {line::import_vectorstores, "langchain_community.vectorstores", {"FAISS"}, nullptr},
    {line::import_vectorstores_utils,
     "langchain_community.vectorstores.utils",
     {"DistanceStrategy"},
     nullptr},
    {line::import_pathlib, "pathlib", {"Path"}, nullptr},
};

// Kept for the life of the process: the module exists once per process.
ProcessRef g_builtins_dict;
ProcessRef g_print;
ProcessRef g_zip;

bool fail_at(int line, PyObject* globals) {
    add_init_entry(line, globals);
    return false;
}

Ref find_builtin(PyObject* builtins_dict, const char* name) {
    // PyDict_GetItemString gives null without an exception for a missing key, so the NameError has
    // to be set here. The result is borrowed and becomes an owned reference on return.
    PyObject* found = PyDict_GetItemString(builtins_dict, name);
    if (found == nullptr) {
        Ref text = steal(PyUnicode_FromString(name));
        if (text) {
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", text.get());
        }
        return Ref();
    }
    return borrow(found);
}

bool bind_builtins() {
    Ref builtins = steal(PyImport_ImportModule("builtins"));
    if (!builtins) {
        return false;
    }
    Ref builtins_dict = borrow(PyModule_GetDict(builtins.get()));
    Ref print = find_builtin(builtins_dict.get(), "print");
    if (!print) {
        return false;
    }
    Ref zip = find_builtin(builtins_dict.get(), "zip");
    if (!zip) {
        return false;
    }
    // Stored only after both look-ups succeed, so a failure leaves all three unset. print and zip
    // are fixed from here on: replacing them in builtins later does not change what builtin_print
    // and builtin_zip return, though lookup_name would see it.
    g_builtins_dict.set(builtins_dict);
    g_print.set(print);
    g_zip.set(zip);
    return true;
}

bool register_in_sys_modules(PyObject* module) {
    PyObject* modules = PyImport_GetModuleDict();
    // An entry already under the dotted name is kept, whichever object it holds. The functions
    // give this name as their __module__, so pickle looks for them under it.
    PyObject* present = PyDict_GetItemString(modules, kModuleName);
    if (present != nullptr) {
        return true;
    }
    return PyDict_SetItemString(modules, kModuleName, module) == 0;
}

bool run_import(const ImportStatement& statement, PyObject* globals) {
    Ref module_name = steal(PyUnicode_FromString(statement.module));
    if (!module_name) {
        return false;
    }
    if (statement.names[0] == nullptr) {
        // Without a fromlist this returns the top-level package, so a dotted name would bind the
        // wrong module; the plain rows have no dots. The from-imports below pass a fromlist and
        // get the submodule itself.
        Ref imported = steal(
            PyImport_ImportModuleLevelObject(module_name.get(), globals, nullptr, nullptr, 0));
        return imported && PyDict_SetItemString(globals, statement.bind_as, imported.get()) == 0;
    }
    const std::size_t count = statement.names[1] == nullptr ? 1 : 2;
    Ref fromlist = steal(PyTuple_New(static_cast<Py_ssize_t>(count)));
    if (!fromlist) {
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        PyObject* name = PyUnicode_FromString(statement.names[i]);
        if (name == nullptr) {
            return false;
        }
        PyTuple_SET_ITEM(fromlist.get(), static_cast<Py_ssize_t>(i), name);
    }
    Ref imported = steal(
        PyImport_ImportModuleLevelObject(module_name.get(), globals, nullptr, fromlist.get(), 0));
    if (!imported) {
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        PyObject* name = PyTuple_GET_ITEM(fromlist.get(), static_cast<Py_ssize_t>(i));
        Ref value = steal(PyObject_GetAttr(imported.get(), name));
        if (!value) {
            // Only a missing attribute becomes an ImportError, as in a Python from-import; other
            // exceptions pass through unchanged.
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
            }
            return false;
        }
        if (PyDict_SetItem(globals, name, value.get()) < 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

Ref lookup_name(PyObject* globals, Identifier& name) {
    PyObject* key = name.get();
    if (key == nullptr) {
        return Ref();
    }
    PyObject* found = PyDict_GetItemWithError(globals, key);
    // Null can mean absent or failed, so builtins are tried only when no exception is set. Module
    // names come first and hide builtins of the same name.
    if (found == nullptr && !PyErr_Occurred() && g_builtins_dict) {
        found = PyDict_GetItemWithError(g_builtins_dict.get(), key);
    }
    if (found == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
        }
        return Ref();
    }
    return borrow(found);
}

PyObject* builtin_print() { return g_print.get(); }
PyObject* builtin_zip() { return g_zip.get(); }

bool populate_namespace(PyObject* module) {
    PyObject* globals = PyModule_GetDict(module);
    if (!bind_builtins() || !register_in_sys_modules(module)) {
        return fail_at(line::preamble, globals);
    }
    for (const ImportStatement& statement : kImports) {
        if (!run_import(statement, globals)) {
            return fail_at(statement.line, globals);
        }
    }
    for (const FunctionSpec* spec : module_functions()) {
        Ref function = steal(make_function(*spec, globals));
        if (!function || PyDict_SetItemString(globals, spec->name, function.get()) < 0) {
            return fail_at(spec->line, globals);
        }
    }
    Ref test_table = steal(PyDict_New());
    if (!test_table || PyDict_SetItemString(globals, "__test__", test_table.get()) < 0) {
        return fail_at(line::preamble, globals);
    }
    return true;
}

}  // namespace lorvane
