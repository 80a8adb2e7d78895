#include "field_folder.hpp"

namespace lorvane::ingestion {
namespace {

bool is_dot_name(PyObject* name, Py_ssize_t length) {
    for (Py_ssize_t i = 0; i < length; ++i) {
        if (PyUnicode_READ_CHAR(name, i) != '.') {
            return false;
        }
    }
    return true;
}

bool holds_char(PyObject* name, Py_ssize_t length, Py_UCS4 ch) {
    return PyUnicode_FindChar(name, ch, 0, length, 1) >= 0;
}

// A field name becomes one path component under save_dir; anything that
// would climb out of it or write into another folder is refused.
bool is_folder_name(PyObject* name) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(name);
    if (length == 0 || (length <= 2 && is_dot_name(name, length))) {
        return false;
    }
    return !holds_char(name, length, '/') && !holds_char(name, length, '\0');
}

}  // namespace

Ref field_name_text(PyObject* field) {
    if (field == Py_None) {
        return steal(PyUnicode_FromString("None"));
    }
    return borrow(field);
}

Ref field_folder(PyObject* save_dir, PyObject* name) {
    if (!is_folder_name(name)) {
        PyErr_Format(PyExc_ValueError,
                     "output field %R cannot be used as a folder name: it must be a single path "
                     "component other than '.' and '..'",
                     name);
        return Ref();
    }
    return steal(PyUnicode_FromFormat("%U/%U", save_dir, name));
}

}  // namespace lorvane::ingestion
