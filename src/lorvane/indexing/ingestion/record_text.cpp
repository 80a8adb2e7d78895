#include "record_text.hpp"

#include <cstring>
#include <utility>

#include "../identifier.hpp"

namespace lorvane::ingestion {
namespace {

Identifier kNewline{"\n"};

bool ready(PyObject* text) noexcept {
#if PY_VERSION_HEX < 0x030C0000
    return PyUnicode_READY(text) == 0;
#else
    (void)text;
    return true;
#endif
}

}  // namespace

void RecordText::reset() noexcept {
    pieces_.clear();
    length_ = 0;
    max_char_ = 0;
    object_.reset();
}

bool RecordText::reserve(Py_ssize_t length) noexcept {
    if (length > PY_SSIZE_T_MAX - length_) {
        PyErr_SetString(PyExc_OverflowError, "strings are too large to concat");
        return false;
    }
    return true;
}

void RecordText::push(PyObject* piece, Py_ssize_t length) noexcept {
    if (length == 0) {
        return;
    }
    // std::bad_alloc from the vector is turned into MemoryError by the
    // frame around the body; the pieces are released on the way out.
    pieces_.push_back(borrow(piece));
    length_ += length;
    const Py_UCS4 max_char = PyUnicode_MAX_CHAR_VALUE(piece);
    if (max_char > max_char_) {
        max_char_ = max_char;
    }
}

bool RecordText::append(PyObject* piece) noexcept {
    if (collecting() && PyUnicode_CheckExact(piece)) {
        if (!ready(piece)) {
            return false;
        }
        const Py_ssize_t length = PyUnicode_GET_LENGTH(piece);
        if (!reserve(length)) {
            return false;
        }
        push(piece, length);
        return true;
    }
    if (collecting()) {
        Ref text = joined();
        if (!text) {
            return false;
        }
        pieces_.clear();
        length_ = 0;
        max_char_ = 0;
        object_ = text;
    }
    Ref result = steal(PyNumber_InPlaceAdd(object_.get(), piece));
    if (!result) {
        return false;
    }
    object_ = result;
    if (PyUnicode_CheckExact(object_.get()) && ready(object_.get())) {
        // Back to an exact str: collect again, starting from it.
        Ref text = std::move(object_);
        push(text.get(), PyUnicode_GET_LENGTH(text.get()));
    }
    return true;
}

bool RecordText::append_joined(PyObject* first, PyObject* second) noexcept {
    if (!collecting()) {
        Ref both = steal(PyUnicode_Concat(first, second));
        return both && append(both.get());
    }
    if (!ready(first) || !ready(second)) {
        return false;
    }
    const Py_ssize_t first_length = PyUnicode_GET_LENGTH(first);
    const Py_ssize_t second_length = PyUnicode_GET_LENGTH(second);
    if (first_length > PY_SSIZE_T_MAX - second_length) {
        PyErr_SetString(PyExc_OverflowError, "strings are too large to concat");
        return false;
    }
    if (!reserve(first_length + second_length)) {
        return false;
    }
    push(first, first_length);
    push(second, second_length);
    return true;
}

Ref RecordText::joined() noexcept {
    if (pieces_.empty()) {
        return steal(PyUnicode_New(0, 0));
    }
    if (pieces_.size() == 1) {
        return pieces_.front();
    }
    Ref text = steal(PyUnicode_New(length_, max_char_));
    if (!text) {
        return Ref();
    }
    const int kind = PyUnicode_KIND(text.get());
    char* data = static_cast<char*>(PyUnicode_DATA(text.get()));
    Py_ssize_t at = 0;
    for (const Ref& piece : pieces_) {
        const Py_ssize_t length = PyUnicode_GET_LENGTH(piece.get());
        if (PyUnicode_KIND(piece.get()) == kind) {
            std::memcpy(data + at * kind, PyUnicode_DATA(piece.get()),
                        static_cast<std::size_t>(length) * static_cast<std::size_t>(kind));
        } else if (PyUnicode_CopyCharacters(text.get(), at, piece.get(), 0, length) < 0) {
            return Ref();
        }
        at += length;
    }
    return text;
}

Ref RecordText::take() noexcept {
    Ref text = collecting() ? joined() : std::move(object_);
    reset();
    return text;
}

Ref field_value(PyObject* row, PyObject* field) noexcept {
    if (PyDict_CheckExact(row) && PyUnicode_CheckExact(field)) {
        PyObject* value = PyDict_GetItemWithError(row, field);
        if (value != nullptr) {
            return borrow(value);
        }
        if (PyErr_Occurred()) {
            return Ref();
        }
        // Missing: let the dict raise its own KeyError.
    }
    return steal(PyObject_GetItem(row, field));
}

bool append_field_value(RecordText& text, PyObject* row, PyObject* field) noexcept {
    PyObject* newline = kNewline.get();
    if (newline == nullptr) {
        return false;
    }
    Ref value;
    if (PyDict_CheckExact(row) && PyUnicode_CheckExact(field)) {
        PyObject* found = PyDict_GetItemWithError(row, field);
        if (found == nullptr) {
            // A missing field, with no KeyError made only to be dropped.
            return false;
        }
        value = borrow(found);
    } else {
        value = steal(PyObject_GetItem(row, field));
        if (!value) {
            return false;
        }
    }
    if (PyUnicode_CheckExact(value.get())) {
        return text.append_joined(value.get(), newline);
    }
    Ref line = steal(PyNumber_Add(value.get(), newline));
    return line && text.append(line.get());
}

}  // namespace lorvane::ingestion
