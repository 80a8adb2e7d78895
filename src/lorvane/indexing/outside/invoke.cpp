/*
 * Turns C++ argument lists into one vectorcall. invoke lays out the arguments and the keyword
 * names; invoke_method first reads the method from its receiver, invoke_global first looks up the
 * callable, and both then hand over to invoke. Arguments are borrowed, so the caller keeps them
 * alive until the call returns.
 */
#include "invoke.hpp"

namespace lorvane::outside {
namespace {

// Bounds positional and keyword arguments together: 6 and 2 fit, 6 and 3 are refused before the
// fixed array is written.
constexpr std::size_t kMaxArguments = 8;

}  // namespace

Ref attribute(PyObject* object, Identifier& name) {
    PyObject* key = name.get();
    return key == nullptr ? Ref() : steal(PyObject_GetAttr(object, key));
}

Ref invoke(PyObject* callable, std::initializer_list<PyObject*> args,
           std::initializer_list<Keyword> keywords) {
    // Slot 0 is left free so that the callee may use it (PY_VECTORCALL_ARGUMENTS_OFFSET).
    if (args.size() + keywords.size() > kMaxArguments) {
        PyErr_SetString(PyExc_SystemError, "too many arguments for an outside call");
        return Ref();
    }
    PyObject* vector[kMaxArguments + 1] = {};
    std::size_t count = 0;
    for (PyObject* arg : args) {
        vector[1 + count++] = arg;
    }
    Ref kwnames;
    if (keywords.size() > 0) {
        kwnames = steal(PyTuple_New(static_cast<Py_ssize_t>(keywords.size())));
        if (!kwnames) {
            return Ref();
        }
        Py_ssize_t index = 0;
        for (const Keyword& keyword : keywords) {
            PyObject* name = keyword.name.get();
            if (name == nullptr) {
                return Ref();
            }
            // PyTuple_SET_ITEM takes over a reference, while name is only borrowed from the
            // Identifier, so a new one is made for the tuple.
            PyTuple_SET_ITEM(kwnames.get(), index++, Py_NewRef(name));
            vector[1 + count++] = keyword.value;
        }
    }
    // The count covers positional arguments only; keyword values follow them in the order of
    // kwnames. With two positional and one keyword, slots 1 to 3 are filled, the count is 2 and
    // kwnames has one entry.
    return steal(PyObject_Vectorcall(callable, vector + 1,
                                     args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
}

Ref invoke_method(PyObject* receiver, Identifier& method, std::initializer_list<PyObject*> args,
                  std::initializer_list<Keyword> keywords) {
    PyObject* name = method.get();
    if (name == nullptr) {
        return Ref();
    }
    Ref bound = steal(PyObject_GetAttr(receiver, name));
    if (!bound) {
        return Ref();
    }
    return invoke(bound.get(), args, keywords);
}

Ref invoke_global(const Call& call, Identifier& name, std::initializer_list<PyObject*> args,
                  std::initializer_list<Keyword> keywords) {
    Ref callable = call.lookup(name);
    return callable ? invoke(callable.get(), args, keywords) : Ref();
}

}  // namespace lorvane::outside
