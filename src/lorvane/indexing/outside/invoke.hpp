// Calling outside objects: a callable or a method with positional and
// keyword arguments, through the vectorcall protocol.
#pragma once

#include <Python.h>

#include <initializer_list>

#include "../frame/call.hpp"
#include "../frame/identifier.hpp"
#include "../frame/ref.hpp"

namespace lorvane::outside {

struct Keyword {
    Identifier& name;
    PyObject* value;
};

// getattr(object, name)
Ref attribute(PyObject* object, Identifier& name);

Ref invoke(PyObject* callable, std::initializer_list<PyObject*> args,
           std::initializer_list<Keyword> keywords = {});

// Calls what the module namespace holds as `name` at this moment (a module
// function, or whatever replaced it).
Ref invoke_global(const Call& call, Identifier& name, std::initializer_list<PyObject*> args,
                  std::initializer_list<Keyword> keywords = {});

// Reads the method from `receiver` at the moment of the call, then calls it.
Ref invoke_method(PyObject* receiver, Identifier& method, std::initializer_list<PyObject*> args,
                  std::initializer_list<Keyword> keywords = {});

}  // namespace lorvane::outside
