#include "record_text.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace lorvane::ingestion {
namespace {

AsciiText kNewline{"\n"};
constexpr std::string_view kLineSeparator{": "};
constexpr std::string_view kLineEnd{"\n"};

bool ready(PyObject* text) {
#if PY_VERSION_HEX < 0x030C0000
    return PyUnicode_READY(text) == 0;
#else
    (void)text;
    return true;
#endif
}

// Copies `length` characters into wider or same-size ones; the pointers
// never overlap (the target is a new str), which lets the widening loop be
// vectorised.
template <typename From, typename To>
To* copy_chars(const From* __restrict from, Py_ssize_t length, To* __restrict to) noexcept {
    if constexpr (sizeof(From) == sizeof(To)) {
        std::memcpy(to, from, static_cast<std::size_t>(length) * sizeof(To));
    } else {
        for (Py_ssize_t i = 0; i < length; ++i) {
            to[i] = from[i];
        }
    }
    return to + length;
}

// Writes the pieces into the characters of a str of size To, which every
// piece fits.
template <typename To>
void write_pieces(const RefVector<RecordText::Piece>& pieces, To* at) noexcept {
    for (const RecordText::Piece& each : pieces) {
        PyObject* piece = each.text.get();
        const Py_ssize_t length = PyUnicode_GET_LENGTH(piece);
        const void* data = PyUnicode_DATA(piece);
        switch (PyUnicode_KIND(piece)) {
            case PyUnicode_1BYTE_KIND:
                at = copy_chars(static_cast<const Py_UCS1*>(data), length, at);
                break;
            case PyUnicode_2BYTE_KIND:
                if constexpr (sizeof(To) >= sizeof(Py_UCS2)) {
                    at = copy_chars(static_cast<const Py_UCS2*>(data), length, at);
                }
                break;
            default:
                if constexpr (sizeof(To) == sizeof(Py_UCS4)) {
                    at = copy_chars(static_cast<const Py_UCS4*>(data), length, at);
                }
                break;
        }
        for (const char ch : each.tail) {
            *at++ = static_cast<To>(static_cast<unsigned char>(ch));
        }
    }
}

}  // namespace

bool RecordText::make_room(std::size_t count) {
    if (pieces_.capacity() - pieces_.size() >= count) {
        return true;
    }
    try {
        pieces_.reserve(std::max<std::size_t>(2 * pieces_.capacity(), 16));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    return true;
}

void RecordText::reset() {
    pieces_.clear();
    length_ = 0;
    max_char_ = 0;
    object_.reset();
}

bool RecordText::write(PyObject* text, std::string_view ascii_tail) {
    if (!ready(text)) {
        return false;
    }
    const Py_ssize_t text_length = PyUnicode_GET_LENGTH(text);
    const Py_ssize_t tail_length = static_cast<Py_ssize_t>(ascii_tail.size());
    // Four bytes a character at most: the str's size stays representable.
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
    // Grown before anything changes, so that a failure leaves the text as
    // it was.
    if (!make_room(1)) {
        return false;
    }
    pieces_.push_back(Piece{borrow(text), ascii_tail});
    length_ += added;
    max_char_ = max_char;
    return true;
}

bool RecordText::append_line(PyObject* name, PyObject* value) {
    if (!collecting() || !ready(name) || !ready(value)) {
        return false;
    }
    const Py_ssize_t name_length = PyUnicode_GET_LENGTH(name);
    const Py_ssize_t value_length = PyUnicode_GET_LENGTH(value);
    // As in write(): the str's size stays representable.
    const Py_ssize_t room = PY_SSIZE_T_MAX / 4 - length_ - 3;
    if (value_length > room || name_length > room - value_length) {
        PyErr_SetString(PyExc_OverflowError, "strings are too large to concat");
        return false;
    }
    if (!make_room(2)) {
        return false;
    }
    // The tails are ASCII, and an empty str counts as ASCII too.
    const Py_UCS4 max_char =
        std::max({max_char_, static_cast<Py_UCS4>(127), PyUnicode_MAX_CHAR_VALUE(name),
                  PyUnicode_MAX_CHAR_VALUE(value)});
    pieces_.push_back(Piece{borrow(name), kLineSeparator});
    pieces_.push_back(Piece{borrow(value), kLineEnd});
    length_ += name_length + value_length + 3;
    max_char_ = max_char;
    return true;
}

Ref RecordText::made() {
    // max_char_ is the largest of the pieces' own bounds, so the new str has
    // the character size its content needs, and every piece fits it.
    Ref text = steal(PyUnicode_New(length_, max_char_));
    if (!text) {
        return Ref();
    }
    void* data = PyUnicode_DATA(text.get());
    switch (PyUnicode_KIND(text.get())) {
        case PyUnicode_1BYTE_KIND:
            write_pieces(pieces_, static_cast<Py_UCS1*>(data));
            break;
        case PyUnicode_2BYTE_KIND:
            write_pieces(pieces_, static_cast<Py_UCS2*>(data));
            break;
        default:
            write_pieces(pieces_, static_cast<Py_UCS4*>(data));
            break;
    }
    pieces_.clear();
    return text;
}

// From here on the text is an object that `+=` is applied to.
bool RecordText::hand_over() {
    Ref text = made();
    if (!text) {
        return false;
    }
    length_ = 0;
    max_char_ = 0;
    object_ = std::move(text);
    return true;
}

bool RecordText::append(PyObject* piece) {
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

bool RecordText::append_joined(PyObject* head, AsciiText& tail) {
    if (collecting()) {
        return write(head, tail.chars());
    }
    PyObject* tail_text = tail.get();
    Ref both = tail_text == nullptr ? Ref() : steal(PyUnicode_Concat(head, tail_text));
    return both && append(both.get());
}

Ref RecordText::take() {
    Ref text = collecting() ? made() : std::move(object_);
    reset();
    return text;
}

bool append_value(RecordText& text, PyObject* value) {
    if (PyUnicode_CheckExact(value)) {
        return text.append_joined(value, kNewline);
    }
    PyObject* newline = kNewline.get();
    Ref line = newline == nullptr ? Ref() : steal(PyNumber_Add(value, newline));
    return line && text.append(line.get());
}

}  // namespace lorvane::ingestion
