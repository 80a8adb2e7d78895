/*
 * Builds the Python type behind the module's functions and makes its instances. make_function
 * gathers the attributes from a FunctionSpec, then fills one object that points at the spec and
 * shares the module's globals. A call enters at function_vectorcall and goes through binding,
 * conversion, type checks and the body in that order, and the first failure ends it with nullptr.
 * The type is made on first use and kept in g_function_type. Functions and globals refer to each
 * other, so the type takes part in garbage collection.
 */
#include "function_type.hpp"

#include <structmember.h>

#include <cstddef>
#include <new>

#include "binding.hpp"
#include "boundary.hpp"
#include "call.hpp"
#include "checks.hpp"
#include "module_name.hpp"
#include "ref.hpp"
#include "traceback.hpp"

namespace lorvane {
namespace {

// PyObject_HEAD comes first so that a PyObject pointer can be cast to this struct. spec is not
// owned and has to outlive the object; the members from globals to dict are owned references.
struct NativeFunction {
    PyObject_HEAD vectorcallfunc vectorcall;
    const FunctionSpec* spec;
    PyObject* globals;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* defaults;
    PyObject* annotations;
    PyObject* code;
    PyObject* dict;
    PyObject* weakrefs;
};

NativeFunction* as_function(PyObject* self) { return reinterpret_cast<NativeFunction*>(self); }

// ---- calling --------------------------------------------------------------

PyObject* run_body(const FunctionSpec& spec, Call& call) {
    // On failure the depth was not raised, so this return must skip Py_LeaveRecursiveCall.
    if (Py_EnterRecursiveCall(" while calling a faiss_builder function") != 0) {
        return call.fail(spec.line);
    }
    // A body that returns has added its own entry on failure; one that
    // throws gets the entry of the head line. A forced unwind passes
    // (nothing of a thread ended at exit needs tidying).
    bool returned = false;
    PyObject* result = at_boundary<PyObject*>(nullptr, [&] {
        PyObject* answer = spec.body(call);
        returned = true;
        return answer;
    });
    // A null result cannot tell the two failures apart. A body that returned nullptr has its entry
    // already, and calling fail for it would add a second one, so the flag decides.
    if (!returned) {
        result = call.fail(spec.line);
    }
    Py_LeaveRecursiveCall();
    return result;
}

PyObject* call_function(PyObject* self, PyObject* const* args, std::size_t nargsf,
                        PyObject* kwnames) {
    NativeFunction* function = as_function(self);
    const FunctionSpec& spec = *function->spec;
    Call call(spec, function->globals);
    // nargsf can carry PY_VECTORCALL_ARGUMENTS_OFFSET in its top bit. PyVectorcall_NARGS masks it
    // off, so f(a, b) gives 2 with or without the flag. Keyword values follow the positional ones
    // in args and are not counted.
    if (!bind_arguments(spec, function->defaults, args, PyVectorcall_NARGS(nargsf), kwnames,
                        call)) {
        return call.fail(spec.line);
    }
    int failed_line = spec.line;
    if (!convert_arguments(spec, call, failed_line)) {
        return call.fail(failed_line);
    }
    // Runs after conversion, so it sees the converted values. A mismatch returns without
    // call.fail, so no traceback entry is added here.
    if (!check_argument_types(spec, call)) {
        return nullptr;
    }
    return run_body(spec, call);
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, std::size_t nargsf,
                              PyObject* kwnames) {
    // Covers binding and conversion as well as the body, since the caller is the interpreter's C
    // code, which C++ exceptions must not cross.
    return at_boundary<PyObject*>(nullptr,
                                  [&] { return call_function(self, args, nargsf, kwnames); });
}

// ---- attributes -----------------------------------------------------------

Ref make_defaults(const FunctionSpec& spec) {
    // Used as the index of the first default, so defaults have to form the tail of the list. With
    // 5 parameters and 3 required, the tuple has 2 slots and parameter 3 goes to slot 3 - 3 = 0.
    const std::size_t required = spec.required_count();
    if (required == spec.param_count) {
        return borrow(Py_None);
    }
    Ref defaults = steal(PyTuple_New(static_cast<Py_ssize_t>(spec.param_count - required)));
    if (!defaults) {
        return Ref();
    }
    for (std::size_t i = required; i < spec.param_count; ++i) {
        const Param& param = spec.params[i];
        PyObject* value = nullptr;
        switch (param.default_kind) {
            case Default::none:
                value = Py_NewRef(Py_None);
                break;
            case Default::true_:
                value = Py_NewRef(Py_True);
                break;
            case Default::int_:
                value = PyLong_FromLong(param.default_int);
                break;
            case Default::str:
                value = PyUnicode_FromString(param.default_str);
                break;
            case Default::required:
                PyErr_SetString(PyExc_SystemError, "a required parameter follows a default");
                break;
        }
        if (value == nullptr) {
            return Ref();
        }
        PyTuple_SET_ITEM(defaults.get(), static_cast<Py_ssize_t>(i - required), value);
    }
    return defaults;
}

// The values are strings, not evaluated types. A parameter whose annotation has no text is left
// out, so the dict may be empty.
Ref make_annotations(const FunctionSpec& spec) {
    Ref annotations = steal(PyDict_New());
    if (!annotations) {
        return Ref();
    }
    for (std::size_t i = 0; i < spec.param_count; ++i) {
        const char* text = meaning_of(spec.params[i].annotation).text;
        if (text == nullptr) {
            continue;
        }
        Ref value = steal(PyUnicode_FromString(text));
        if (!value ||
            PyDict_SetItemString(annotations.get(), spec.params[i].name, value.get()) < 0) {
            return Ref();
        }
    }
    return annotations;
}

// A code object that carries the parameter names, so that signature
// introspection reads the parameter list from it like from any function's.
Ref make_code(const FunctionSpec& spec) {
    Ref empty =
        steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(kTracebackFile, spec.name, spec.line)));
    if (!empty) {
        return Ref();
    }
    Ref names = steal(PyTuple_New(static_cast<Py_ssize_t>(spec.param_count)));
    if (!names) {
        return Ref();
    }
    for (std::size_t i = 0; i < spec.param_count; ++i) {
        PyObject* name = PyUnicode_InternFromString(spec.params[i].name);
        if (name == nullptr) {
            return Ref();
        }
        PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), name);
    }
    Ref replace = steal(PyObject_GetAttrString(empty.get(), "replace"));
    Ref no_args = steal(PyTuple_New(0));
    Ref count = steal(PyLong_FromSize_t(spec.param_count));
    Ref changes = steal(PyDict_New());
    // All three go into one replace() call because the counts and the name tuple have to agree:
    // for 3 parameters both counts are 3 and co_varnames holds 3 names.
    if (!replace || !no_args || !count || !changes ||
        PyDict_SetItemString(changes.get(), "co_argcount", count.get()) < 0 ||
        PyDict_SetItemString(changes.get(), "co_nlocals", count.get()) < 0 ||
        PyDict_SetItemString(changes.get(), "co_varnames", names.get()) < 0) {
        return Ref();
    }
    return steal(PyObject_Call(replace.get(), no_args.get(), changes.get()));
}

PyObject* get_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }

// A null member reads as None. Of these entries only __module__ and __doc__ can be assigned.
// PyType_FromSpec takes the three offset entries as the places of the vectorcall pointer, the
// instance dict and the weak reference list; the vectorcall flag in kSpec depends on the first.
PyMemberDef kMembers[] = {
    {"__name__", T_OBJECT, offsetof(NativeFunction, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(NativeFunction, qualname), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(NativeFunction, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(NativeFunction, doc), 0, nullptr},
    {"__defaults__", T_OBJECT, offsetof(NativeFunction, defaults), READONLY, nullptr},
    {"__annotations__", T_OBJECT, offsetof(NativeFunction, annotations), READONLY, nullptr},
    {"__globals__", T_OBJECT, offsetof(NativeFunction, globals), READONLY, nullptr},
    {"__code__", T_OBJECT, offsetof(NativeFunction, code), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(NativeFunction, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(NativeFunction, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(NativeFunction, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef kGetSets[] = {
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- lifecycle ------------------------------------------------------------

// The references a function object owns, visited and cleared alike, so that
// a member added here is both.
using OwnedMember = PyObject* NativeFunction::*;
// weakrefs stays out because PyObject_ClearWeakRefs empties that list, and spec because it is a
// borrowed pointer to a C++ object.
constexpr OwnedMember kOwned[] = {
    &NativeFunction::globals,     &NativeFunction::name, &NativeFunction::qualname,
    &NativeFunction::module,      &NativeFunction::doc,  &NativeFunction::defaults,
    &NativeFunction::annotations, &NativeFunction::code, &NativeFunction::dict,
};

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    NativeFunction* function = as_function(self);
    Py_VISIT(Py_TYPE(self));
    for (OwnedMember member : kOwned) {
        Py_VISIT(function->*member);
    }
    return 0;
}

int function_clear(PyObject* self) {
    NativeFunction* function = as_function(self);
    for (OwnedMember member : kOwned) {
        // Py_CLEAR nulls the member before dropping the reference, so code run by the drop meets
        // no dangling pointer and a second clear does nothing.
        Py_CLEAR(function->*member);
    }
    return 0;
}

void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // Untracked first, so that a collection started by the releases below cannot traverse a
    // half-cleared object. The type was read beforehand because self is gone after tp_free, and
    // its reference is dropped last because tp_free is read from it.
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakrefs != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    function_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Like a Python function, it becomes a bound method when read from an
// instance.
PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject*) {
    if (instance == nullptr || instance == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, instance);
}

// Copied and pickled as a module's function is: by reference. pickle finds
// the object again as the attribute of that name of `__module__`, and
// copy.copy and copy.deepcopy give the object itself.
PyObject* function_reduce(PyObject* self, PyObject*) {
    return Py_NewRef(as_function(self)->qualname);
}

PyMethodDef kMethods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_methods, kMethods},
    {Py_tp_members, kMembers},
    {Py_tp_getset, kGetSets},
    {0, nullptr},
};

// Python code cannot instantiate the type, so objects come from make_function, which sets the
// vectorcall pointer and the spec that calls rely on.
PyType_Spec kSpec = {
    LORVANE_MODULE_NAME ".native_function",
    sizeof(NativeFunction),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    kSlots,
};

// Made once per process, like the module that uses it.
ProcessRef g_function_type;

PyTypeObject* function_type() {
    if (!g_function_type) {
        g_function_type.set(steal(PyType_FromSpec(&kSpec)));
    }
    return reinterpret_cast<PyTypeObject*>(g_function_type.get());
}

Ref optional_text(const char* text) {
    return text == nullptr ? borrow(Py_None) : steal(PyUnicode_FromString(text));
}

}  // namespace

PyObject* make_function(const FunctionSpec& spec, PyObject* globals) {
    PyTypeObject* type = function_type();
    if (type == nullptr) {
        return nullptr;
    }
    Ref name = steal(PyUnicode_InternFromString(spec.name));
    Ref module = steal(PyUnicode_FromString(kModuleName));
    Ref doc = optional_text(spec.doc);
    Ref defaults = make_defaults(spec);
    Ref annotations = make_annotations(spec);
    Ref code = make_code(spec);
    if (!name || !module || !doc || !defaults || !annotations || !code) {
        return nullptr;
    }
    // The memory comes zeroed, so dict and weakrefs start null, and a collection before the
    // members are set finds only nulls to skip.
    Ref object = steal(PyType_GenericAlloc(type, 0));
    if (!object) {
        return nullptr;
    }
    NativeFunction* function = as_function(object.get());
    function->vectorcall = function_vectorcall;
    // Kept by address, so the spec must live as long as the function. The specs in
    // module_functions() have static storage and do.
    function->spec = &spec;
    function->globals = Py_NewRef(globals);
    // Taken before name hands over its reference on the next line; both attributes share one
    // string.
    function->qualname = Py_NewRef(name.get());
    function->name = name.release();
    function->module = module.release();
    function->doc = doc.release();
    function->defaults = defaults.release();
    function->annotations = annotations.release();
    function->code = code.release();
    return object.release();
}

}  // namespace lorvane
