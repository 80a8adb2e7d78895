#include "records.hpp"

#include "../outside/table.hpp"

namespace lorvane::ingestion {

Py_ssize_t record_count(PyObject* datas) {
    return PyList_CheckExact(datas) ? PyList_GET_SIZE(datas) : PyObject_Size(datas);
}

Ref record_at(PyObject* datas, PyObject* position) {
    if (PyList_CheckExact(datas) && PyLong_CheckExact(position)) {
        const Py_ssize_t index = PyLong_AsSsize_t(position);
        if (index >= 0 && index < PyList_GET_SIZE(datas)) {
            return borrow(PyList_GET_ITEM(datas, index));
        }
        // Negative, out of range or too large: the list says what it means.
        PyErr_Clear();
    }
    if (PyList_Check(datas)) {
        return steal(PyObject_GetItem(datas, position));
    }
    return outside::table_row(datas, position);
}

}  // namespace lorvane::ingestion
