/*
 * Tests a value's exact type and leaves a TypeError pending on refusal.
 */
#include "expected_type.hpp"

namespace lorvane::ingestion {
bool refuse_type(const char* expected, PyObject* value) {
    PyErr_Format(PyExc_TypeError, "Expected %.42s, got %.200s", expected, Py_TYPE(value)->tp_name);
    // Always false, so a check can end its || chain with this call.
    return false;
}

bool expect_list_or_none(PyObject* value) {
    return PyList_CheckExact(value) || value == Py_None || refuse_type("list", value);
}

}  // namespace lorvane::ingestion
