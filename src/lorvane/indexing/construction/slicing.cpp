/*
 * Turns bounds into Python slice objects, so that the sequence's own type decides what a slice of
 * it is. The integer forms build Python ints first, and a failed step gives an empty Ref with its
 * exception set.
 */
#include "slicing.hpp"

namespace lorvane::construction {

Ref slice_of(PyObject* sequence, PyObject* start, PyObject* stop) {
    PyMappingMethods* mapping = Py_TYPE(sequence)->tp_as_mapping;
    if (mapping == nullptr || mapping->mp_subscript == nullptr) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is unsliceable", Py_TYPE(sequence)->tp_name);
        return Ref();
    }
    // PySlice_New reads nullptr as None, so the null start from slice_to() means an open start.
    Ref bounds = steal(PySlice_New(start, stop, nullptr));
    return bounds ? steal(PyObject_GetItem(sequence, bounds.get())) : Ref();
}

Ref slice_of(PyObject* sequence, Py_ssize_t start, Py_ssize_t stop) {
    Ref first = steal(PyLong_FromSsize_t(start));
    Ref last = steal(PyLong_FromSsize_t(stop));
    return first && last ? slice_of(sequence, first.get(), last.get()) : Ref();
}

Ref slice_between(Py_ssize_t start, Py_ssize_t stop) {
    Ref first = steal(PyLong_FromSsize_t(start));
    Ref last = steal(PyLong_FromSsize_t(stop));
    return first && last ? steal(PySlice_New(first.get(), last.get(), nullptr)) : Ref();
}

Ref slice_to(PyObject* sequence, Py_ssize_t stop) {
    Ref last = steal(PyLong_FromSsize_t(stop));
    return last ? slice_of(sequence, nullptr, last.get()) : Ref();
}

}  // namespace lorvane::construction
