// The module namespace: what import binds in it, and how the function
// bodies resolve names in it at the moment of use.
#pragma once

#include <Python.h>

#include "identifier.hpp"
#include "ref.hpp"

namespace lorvane {

// Looks `name` up in `globals`, then in the builtins module; NameError when
// neither holds it.
Ref lookup_name(PyObject* globals, Identifier& name);

// The built-in `print` and `zip` as found at import; later replacements in
// the builtins module do not reach the module.
PyObject* builtin_print();
PyObject* builtin_zip();

// Runs the module's top-level statements in order: registration, the
// built-ins, the imports, the seven functions and `__test__`. On failure the
// exception carries the "init" traceback entry of the failing statement.
bool populate_namespace(PyObject* module);

}  // namespace lorvane
