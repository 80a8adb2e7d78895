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

template <typename From, typename To>
void widen_chars(const void* from, void* to, Py_ssize_t length) noexcept {
    const From* source = static_cast<const From*>(from);
    To* target = static_cast<To*>(to);
    for (Py_ssize_t i = 0; i < length; ++i) {
        target[i] = source[i];
    }
}

// Copies `length` characters of size `from_kind` into characters of size
// `to_kind`, which is the same or larger.
void copy_chars(const void* from, int from_kind, void* to, int to_kind,
                Py_ssize_t length) noexcept {
    if (from_kind == to_kind) {
        std::memcpy(to, from, static_cast<std::size_t>(length) * static_cast<std::size_t>(to_kind));
    } else if (from_kind == PyUnicode_1BYTE_KIND && to_kind == PyUnicode_2BYTE_KIND) {
        widen_chars<Py_UCS1, Py_UCS2>(from, to, length);
    } else if (from_kind == PyUnicode_1BYTE_KIND) {
        widen_chars<Py_UCS1, Py_UCS4>(from, to, length);
    } else {
        widen_chars<Py_UCS2, Py_UCS4>(from, to, length);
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

}  // namespace

RecordText::~RecordText() {
    drop_pieces();
    PyMem_Free(pieces_);
}

void RecordText::drop_pieces() noexcept {
    for (Py_ssize_t i = 0; i < piece_count_; ++i) {
        Py_DECREF(pieces_[i].text);
    }
    piece_count_ = 0;
}

void RecordText::reset() noexcept {
    drop_pieces();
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
    if (piece_count_ == piece_capacity_) {
        // Grown before anything changes, so that a failure leaves the text
        // as it was.
        const Py_ssize_t capacity = std::max<Py_ssize_t>(2 * piece_capacity_, 16);
        void* grown = PyMem_Realloc(pieces_, static_cast<std::size_t>(capacity) * sizeof(Piece));
        if (grown == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        pieces_ = static_cast<Piece*>(grown);
        piece_capacity_ = capacity;
    }
    // A reference, since a later piece's own code may drop the record's.
    Py_INCREF(text);
    pieces_[piece_count_++] = Piece{text, ascii_tail};
    length_ += added;
    max_char_ = max_char;
    return true;
}

Ref RecordText::made() noexcept {
    // max_char_ is the largest of the pieces' own bounds, so the new str has
    // the character size its content needs, and every piece fits it.
    Ref text = steal(PyUnicode_New(length_, max_char_));
    if (!text) {
        return Ref();
    }
    const int kind = PyUnicode_KIND(text.get());
    char* at = static_cast<char*>(PyUnicode_DATA(text.get()));
    for (Py_ssize_t i = 0; i < piece_count_; ++i) {
        PyObject* piece = pieces_[i].text;
        const Py_ssize_t length = PyUnicode_GET_LENGTH(piece);
        copy_chars(PyUnicode_DATA(piece), PyUnicode_KIND(piece), at, kind, length);
        at += static_cast<std::size_t>(length) * static_cast<std::size_t>(kind);
        for (const char ch : pieces_[i].tail) {
            store_char(at, kind, static_cast<Py_UCS4>(static_cast<unsigned char>(ch)));
            at += kind;
        }
    }
    drop_pieces();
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
    Ref text = collecting() ? made() : std::move(object_);
    reset();
    return text;
}

bool append_value(RecordText& text, PyObject* value) noexcept {
    if (PyUnicode_CheckExact(value)) {
        return text.append_joined(value, kNewline);
    }
    PyObject* newline = kNewline.get();
    Ref line = newline == nullptr ? Ref() : steal(PyNumber_Add(value, newline));
    return line && text.append(line.get());
}

}  // namespace lorvane::ingestion
