// The type of the module's function objects: callables that bind their
// arguments from a FunctionSpec and expose what a Python function exposes,
// so that introspection, help() and binding as a method work on them.
#pragma once

#include <Python.h>

#include "signature.hpp"

namespace lorvane {

// A new function object for `spec` whose `__globals__` is `globals`.
PyObject* make_function(const FunctionSpec& spec, PyObject* globals);

}  // namespace lorvane
