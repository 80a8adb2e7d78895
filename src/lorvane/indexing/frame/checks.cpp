/*
 * Brings bound arguments to the types their annotations ask for. convert_arguments() replaces int
 * and bool values in their slots, while check_argument_types() only reads the slots and compares
 * each value with the checked type of its annotation, if there is one. Both go in parameter order
 * and stop at the first failure with a Python exception set.
 */
#include "checks.hpp"

#include "identifier.hpp"
#include "ref.hpp"

namespace lorvane {
namespace {

#ifdef LORVANE_ADMIT_SUBCLASSES
constexpr bool kAdmitSubclasses = true;
#else
constexpr bool kAdmitSubclasses = false;
#endif

Identifier kPandas{"pandas"};

constexpr const char kSubclassNote[] =
    "This module is stricter than PEP 484 and refuses subclasses of built-in types. "
    "Build it with the CMake option LORVANE_ADMIT_SUBCLASSES=ON to admit them.";

// PyNumber_Long would also parse text, so this test on the type's slots comes first: str has none
// of the three, and "5" is refused instead of becoming 5. A float passes, and 2.7 becomes 2.
bool offers_number_conversion(PyObject* value) {
    PyNumberMethods* number = Py_TYPE(value)->tp_as_number;
    return number != nullptr && (number->nb_int != nullptr || number->nb_index != nullptr ||
                                 number->nb_float != nullptr);
}

bool convert_int(const Param& param, Ref& slot) {
    PyObject* value = slot.get();
    // Only an exact int is kept as it is; True goes on to the conversion and becomes 1.
    if (PyLong_CheckExact(value)) {
        return true;
    }
    if (!offers_number_conversion(value)) {
        PyErr_Format(PyExc_TypeError,
                     "Argument '%.200s' has incorrect type (expected %.5s, got %.200s)", param.name,
                     "int", Py_TYPE(value)->tp_name);
        return false;
    }
    Ref converted = steal(PyNumber_Long(value));
    if (!converted) {
        return false;
    }
    // The assignment drops the slot's reference to the old object, so value must not be used after
    // it.
    slot = converted;
    return true;
}

// Leaves the True or False object itself in the slot, which Call::flag() depends on because it
// compares pointers. None counts as false, and an exception from the object's own truth test is
// passed on.
bool convert_bool(Ref& slot) {
    PyObject* value = slot.get();
    if (value == Py_True || value == Py_False) {
        return true;
    }
    const int truth = value == Py_None ? 0 : PyObject_IsTrue(value);
    if (truth < 0) {
        return false;
    }
    slot = borrow(truth ? Py_True : Py_False);
    return true;
}

// A pandas DataFrame, recognised without importing pandas: a caller who
// holds one has imported it already. 1 for a DataFrame, 0 for anything else,
// -1 with the exception set when looking raised something other than "there
// is no DataFrame".
int is_data_frame(PyObject* value) {
    PyObject* name = kPandas.get();
    PyObject* attribute = name::DataFrame.get();
    if (name == nullptr || attribute == nullptr) {
        return -1;
    }
    PyObject* found = PyDict_GetItemWithError(PyImport_GetModuleDict(), name);
    if (found == nullptr) {
        // A null result means either a missing key or a failed lookup; only the pending exception
        // tells them apart.
        return PyErr_Occurred() ? -1 : 0;
    }
    // Held: reading its attribute may run code that drops it from sys.modules.
    Ref pandas = borrow(found);
    // None in sys.modules is Python's mark for a blocked import, so there is no DataFrame to find.
    if (pandas.get() == Py_None) {
        return 0;
    }
    Ref frame_type = steal(PyObject_GetAttr(pandas.get(), attribute));
    if (!frame_type) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return -1;
        }
        PyErr_Clear();
        return 0;
    }
    // The name may be bound to something that is not a class, and the cast below is valid only for
    // a type object.
    if (!PyType_Check(frame_type.get())) {
        return 0;
    }
    return PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(frame_type.get())) ? 1 : 0;
}

// 1 when `value` passes the check of `param`, 0 when it does not, -1 with
// the exception set when the check itself failed.
int admitted(const Param& param, PyTypeObject* type, PyObject* value) {
    if (Py_TYPE(value) == type) {
        return 1;
    }
    // None is let through only where it is the parameter's own default.
    if (value == Py_None && param.default_kind == Default::none) {
        return 1;
    }
    if (kAdmitSubclasses && PyObject_TypeCheck(value, type)) {
        return 1;
    }
    return param.admits_table ? is_data_frame(value) : 0;
}

void raise_type_error(const Param& param, PyTypeObject* type, PyObject* value) {
    // The note can appear only in a build that refuses subclasses, since otherwise admitted() has
    // already accepted them.
    const bool subclass = PyObject_TypeCheck(value, type);
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)%s%s",
                 param.name, type->tp_name, Py_TYPE(value)->tp_name, subclass ? ". " : "",
                 subclass ? kSubclassNote : "");
}

}  // namespace

bool convert_arguments(const FunctionSpec& spec, Call& call, int& failed_line) {
    for (std::size_t i = 0; i < spec.param_count; ++i) {
        const Param& param = spec.params[i];
        bool converted = true;
        if (param.annotation == Annotation::int_) {
            converted = convert_int(param, call.slot(i));
        } else if (param.annotation == Annotation::bool_) {
            converted = convert_bool(call.slot(i));
        }
        if (!converted) {
            // A conversion_line of 0 means the parameter has no line of its own, so the function's
            // line is reported. failed_line is left untouched on success.
            failed_line = param.conversion_line != 0 ? param.conversion_line : spec.line;
            return false;
        }
    }
    return true;
}

bool check_argument_types(const FunctionSpec& spec, const Call& call) {
    for (std::size_t i = 0; i < spec.param_count; ++i) {
        const Param& param = spec.params[i];
        PyTypeObject* type = meaning_of(param.annotation).checked_type;
        if (type == nullptr) {
            continue;
        }
        PyObject* value = call.arg(i);
        const int verdict = admitted(param, type, value);
        // The check has already set its own exception here, which raise_type_error() would
        // replace.
        if (verdict < 0) {
            return false;
        }
        if (verdict == 0) {
            raise_type_error(param, type, value);
            return false;
        }
    }
    return true;
}

}  // namespace lorvane
