#include "expected_type.hpp"

namespace lorvane::ingestion {
namespace {

bool refuse(const char* expected, PyObject* value) noexcept {
    PyErr_Format(PyExc_TypeError, "Expected %.42s, got %.200s", expected, Py_TYPE(value)->tp_name);
    return false;
}

}  // namespace

bool expect_str_or_none(PyObject* value) noexcept {
    return PyUnicode_CheckExact(value) || value == Py_None || refuse("str", value);
}

bool expect_list_or_none(PyObject* value) noexcept {
    return PyList_CheckExact(value) || value == Py_None || refuse("list", value);
}

}  // namespace lorvane::ingestion
