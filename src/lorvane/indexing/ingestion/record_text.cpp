#include "record_text.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace lorvane::ingestion {
namespace {

AsciiText kNewline{"\n"};

bool ready(PyObject* text) noexcept {
#if PY_VERSION_HEX < 0x030C0000
    return PyUnicode_READY(text) == 0;
#else
    (void)text;
    return true;
#endif
}

int kind_for(Py_UCS4 max_char) noexcept {
    if (max_char < 256) {
        return PyUnicode_1BYTE_KIND;
    }
    return max_char < 65536 ? PyUnicode_2BYTE_KIND : PyUnicode_4BYTE_KIND;
}

// Widens the first `length` characters of `data` from `From` to `To`, last
// character first: each wider character lands on bytes whose narrower
// characters have been read already. Byte copies, since both views share
// the same memory.
template <typename From, typename To>
void widen_back(char* data, Py_ssize_t length) noexcept {
    for (Py_ssize_t i = length - 1; i >= 0; --i) {
        From narrow;
        std::memcpy(&narrow, data + i * static_cast<Py_ssize_t>(sizeof(From)), sizeof(From));
        const To wide = narrow;
        std::memcpy(data + i * static_cast<Py_ssize_t>(sizeof(To)), &wide, sizeof(To));
    }
}

void widen_in_place(char* data, int from_kind, int to_kind, Py_ssize_t length) noexcept {
    if (from_kind == PyUnicode_1BYTE_KIND && to_kind == PyUnicode_2BYTE_KIND) {
        widen_back<Py_UCS1, Py_UCS2>(data, length);
    } else if (from_kind == PyUnicode_1BYTE_KIND) {
        widen_back<Py_UCS1, Py_UCS4>(data, length);
    } else {
        widen_back<Py_UCS2, Py_UCS4>(data, length);
    }
}

template <typename From, typename To>
void widen_chars(const void* from, void* to, Py_ssize_t length) noexcept {
    const From* source = static_cast<const From*>(from);
    To* target = static_cast<To*>(to);
    for (Py_ssize_t i = 0; i < length; ++i) {
        target[i] = source[i];
    }
}

void store_char(char* at, int kind, Py_UCS4 ch) noexcept {
    if (kind == PyUnicode_1BYTE_KIND) {
        *at = static_cast<char>(ch);
    } else if (kind == PyUnicode_2BYTE_KIND) {
        const Py_UCS2 wide = static_cast<Py_UCS2>(ch);
        std::memcpy(at, &wide, sizeof wide);
    } else {
        std::memcpy(at, &ch, sizeof ch);
    }
}

template <typename From, typename To>
void narrow_chars(const void* from, void* to, Py_ssize_t length) noexcept {
    const From* source = static_cast<const From*>(from);
    To* target = static_cast<To*>(to);
    for (Py_ssize_t i = 0; i < length; ++i) {
        target[i] = static_cast<To>(source[i]);
    }
}

// Copies `length` characters of size `from_kind` into characters of size
// `to_kind`; when that is smaller, every character fits in it.
void copy_chars(const void* from, int from_kind, void* to, int to_kind,
                Py_ssize_t length) noexcept {
    if (from_kind == to_kind) {
        std::memcpy(to, from, static_cast<std::size_t>(length) * static_cast<std::size_t>(to_kind));
    } else if (from_kind == PyUnicode_1BYTE_KIND && to_kind == PyUnicode_2BYTE_KIND) {
        widen_chars<Py_UCS1, Py_UCS2>(from, to, length);
    } else if (from_kind == PyUnicode_1BYTE_KIND) {
        widen_chars<Py_UCS1, Py_UCS4>(from, to, length);
    } else if (from_kind == PyUnicode_2BYTE_KIND && to_kind == PyUnicode_4BYTE_KIND) {
        widen_chars<Py_UCS2, Py_UCS4>(from, to, length);
    } else if (from_kind == PyUnicode_2BYTE_KIND) {
        narrow_chars<Py_UCS2, Py_UCS1>(from, to, length);
    } else if (to_kind == PyUnicode_1BYTE_KIND) {
        narrow_chars<Py_UCS4, Py_UCS1>(from, to, length);
    } else {
        narrow_chars<Py_UCS4, Py_UCS2>(from, to, length);
    }
}

}  // namespace

void RecordText::reset() noexcept {
    // The buffer's character size stays: records tend to need the same one.
    length_ = 0;
    max_char_ = 0;
    object_.reset();
}

bool RecordText::write(PyObject* text, std::string_view ascii_tail) noexcept {
    if (!ready(text)) {
        return false;
    }
    const Py_ssize_t text_length = PyUnicode_GET_LENGTH(text);
    const Py_ssize_t tail_length = static_cast<Py_ssize_t>(ascii_tail.size());
    // Four bytes a character at most: the buffer size stays representable.
    if (text_length > PY_SSIZE_T_MAX / 4 - length_ - tail_length) {
        PyErr_SetString(PyExc_OverflowError, "strings are too large to concat");
        return false;
    }
    const Py_ssize_t added = text_length + tail_length;
    if (added == 0) {
        return true;
    }
    // The bound of the characters' class (127, 255, 65535, 0x10FFFF), so
    // that the finished str gets the size its content needs.
    Py_UCS4 max_char = max_char_;
    if (text_length > 0 && PyUnicode_MAX_CHAR_VALUE(text) > max_char) {
        max_char = PyUnicode_MAX_CHAR_VALUE(text);
    }
    if (tail_length > 0 && max_char < 127) {
        max_char = 127;
    }
    const int kind = std::max(kind_, kind_for(max_char));
    const std::size_t size =
        static_cast<std::size_t>(length_ + added) * static_cast<std::size_t>(kind);
    if (size > capacity_) {
        // Grown before anything changes, so that a failure leaves the text
        // as it was.
        const std::size_t capacity = std::max({size, 2 * capacity_, std::size_t{256}});
        char* grown = static_cast<char*>(PyMem_Realloc(data_, capacity));
        if (grown == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        data_ = grown;
        capacity_ = capacity;
    }
    if (kind != kind_) {
        widen_in_place(data_, kind_, kind, length_);
    }
    char* at = data_ + static_cast<std::size_t>(length_) * static_cast<std::size_t>(kind);
    copy_chars(PyUnicode_DATA(text), PyUnicode_KIND(text), at, kind, text_length);
    at += static_cast<std::size_t>(text_length) * static_cast<std::size_t>(kind);
    for (const char ch : ascii_tail) {
        store_char(at, kind, static_cast<Py_UCS4>(static_cast<unsigned char>(ch)));
        at += kind;
    }
    length_ += added;
    kind_ = kind;
    max_char_ = max_char;
    return true;
}

Ref RecordText::made() noexcept {
    // max_char_ is the largest of the pieces' own bounds, so the new str has
    // the character size its content needs, which may be smaller than the
    // buffer's.
    Ref text = steal(PyUnicode_New(length_, max_char_));
    if (text && length_ > 0) {
        copy_chars(data_, kind_, PyUnicode_DATA(text.get()), PyUnicode_KIND(text.get()), length_);
    }
    return text;
}

// From here on the text is an object that `+=` is applied to.
bool RecordText::hand_over() noexcept {
    Ref text = made();
    if (!text) {
        return false;
    }
    length_ = 0;
    max_char_ = 0;
    object_ = std::move(text);
    return true;
}

bool RecordText::append(PyObject* piece) noexcept {
    if (collecting() && PyUnicode_CheckExact(piece)) {
        return write(piece);
    }
    if (collecting() && !hand_over()) {
        return false;
    }
    Ref result = steal(PyNumber_InPlaceAdd(object_.get(), piece));
    if (!result) {
        return false;
    }
    // Back to an exact str: collect again, starting from it (or, when that
    // cannot be had, go on with the str as an object).
    if (PyUnicode_CheckExact(result.get()) && write(result.get())) {
        object_.reset();
        return true;
    }
    PyErr_Clear();
    object_ = std::move(result);
    return true;
}

bool RecordText::append_joined(PyObject* head, AsciiText& tail) noexcept {
    if (collecting()) {
        return write(head, tail.chars());
    }
    PyObject* tail_text = tail.get();
    Ref both = tail_text == nullptr ? Ref() : steal(PyUnicode_Concat(head, tail_text));
    return both && append(both.get());
}

Ref RecordText::take() noexcept {
    if (!collecting()) {
        Ref text = std::move(object_);
        reset();
        return text;
    }
    Ref text = made();
    // The next record starts in the character size this one needed.
    kind_ = kind_for(max_char_);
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
        return text.append_joined(value.get(), kNewline);
    }
    PyObject* newline = kNewline.get();
    Ref line = newline == nullptr ? Ref() : steal(PyNumber_Add(value.get(), newline));
    return line && text.append(line.get());
}

}  // namespace lorvane::ingestion
