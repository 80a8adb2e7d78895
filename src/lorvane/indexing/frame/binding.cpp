/*
 * Fills a call's slots in three steps: positional arguments by index, keywords by name, then
 * defaults for the slots still empty. An empty slot is what marks a parameter as not given, so the
 * slots must start empty and the defaults must come last. The first misfit sets TypeError and ends
 * the binding, leaving the slots already filled as they are.
 */
#include "binding.hpp"

namespace lorvane {
namespace {

// With 1 required parameter out of 3, four arguments give "at most 3" and none gives "at least 1";
// without defaults the wording is "exactly" in both cases.
void raise_count_error(const FunctionSpec& spec, bool too_many, Py_ssize_t given) {
    const auto required = static_cast<Py_ssize_t>(spec.required_count());
    const auto total = static_cast<Py_ssize_t>(spec.param_count);
    const char* qualifier = "exactly";
    Py_ssize_t expected = required;
    if (spec.has_defaults()) {
        qualifier = too_many ? "at most" : "at least";
        expected = too_many ? total : required;
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 spec.name, qualifier, expected, expected == 1 ? "" : "s", given);
}

// Index of the parameter called `keyword`, or -1.
Py_ssize_t find_parameter(const FunctionSpec& spec, PyObject* keyword) {
    for (std::size_t i = 0; i < spec.param_count; ++i) {
        if (PyUnicode_CompareWithASCIIString(keyword, spec.params[i].name) == 0) {
            return static_cast<Py_ssize_t>(i);
        }
    }
    return -1;
}

bool bind_keywords(const FunctionSpec& spec, PyObject* const* values, Py_ssize_t nargs,
                   PyObject* kwnames, Call& call) {
    const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < count; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(keyword)) {
            PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", spec.name);
            return false;
        }
        const Py_ssize_t index = find_parameter(spec, keyword);
        if (index == -1) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", spec.name,
                         keyword);
            return false;
        }
        // Slots below nargs were filled by position, so a keyword naming one of them is a second
        // value.
        if (index < nargs) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         spec.name, keyword);
            return false;
        }
        call.slot(static_cast<std::size_t>(index)) = borrow(values[k]);
    }
    return true;
}

}  // namespace

bool bind_arguments(const FunctionSpec& spec, PyObject* defaults, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, Call& call) {
    const auto total = static_cast<Py_ssize_t>(spec.param_count);
    if (nargs > total) {
        raise_count_error(spec, true, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        call.slot(static_cast<std::size_t>(i)) = borrow(args[i]);
    }
    const bool has_keywords = kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0;
    if (has_keywords && !bind_keywords(spec, args + nargs, nargs, kwnames, call)) {
        return false;
    }
    const auto required = static_cast<Py_ssize_t>(spec.required_count());
    for (Py_ssize_t i = nargs; i < total; ++i) {
        Ref& slot = call.slot(static_cast<std::size_t>(i));
        if (slot) {
            continue;
        }
        // With 3 required parameters, one positional argument and a keyword for the third, the gap
        // is at index 1, so the message says 1 given.
        if (i < required) {
            // With keywords the count given is the position of the first gap.
            raise_count_error(spec, false, has_keywords ? i : nargs);
            return false;
        }
        // Defaults belong to the last parameters: with 2 required, parameter 3 takes defaults[1].
        // When every parameter is required this line is not reached, so defaults may then be None.
        slot = borrow(PyTuple_GET_ITEM(defaults, i - required));
    }
    return true;
}

}  // namespace lorvane
