// Composing one record's text.
//
// A record's text is built by `+=` on a str. While every piece is an exact
// str, `+=` can only mean concatenation, so the characters are copied
// straight into one buffer (widened when a piece needs a larger character
// size) and the str is made once at the end. A piece of any other type (a
// value whose `+` returned something else) hands over to the host's
// in-place `+`, with the same results as the plain statements.
#pragma once

#include <Python.h>

#include <cstddef>
#include <string_view>

#include "../identifier.hpp"
#include "../ref.hpp"

namespace lorvane::ingestion {

// An ASCII constant of the record text, as characters and as a str.
class AsciiText {
  public:
    constexpr explicit AsciiText(std::string_view text) noexcept
        : text_(text), object_(text.data()) {}
    std::string_view chars() const noexcept { return text_; }
    // Borrowed; nullptr with an exception set when it cannot be made.
    PyObject* get() noexcept { return object_.get(); }

  private:
    std::string_view text_;
    Identifier object_;
};

class RecordText {
  public:
    RecordText() noexcept = default;
    ~RecordText() { PyMem_Free(data_); }
    RecordText(const RecordText&) = delete;
    RecordText& operator=(const RecordText&) = delete;

    // Starts a new text: the empty string.
    void reset() noexcept;

    // text += piece
    bool append(PyObject* piece) noexcept;

    // text += head + tail, for an exact str `head` and an ASCII `tail`:
    // both or neither.
    bool append_joined(PyObject* head, AsciiText& tail) noexcept;

    // The finished text; the object starts afresh.
    Ref take() noexcept;

  private:
    bool collecting() const noexcept { return !object_; }
    // Copies the characters of an exact str and then of an ASCII tail: all
    // of them, or none.
    bool write(PyObject* text, std::string_view ascii_tail = {}) noexcept;
    Ref made() noexcept;
    bool hand_over() noexcept;

    // The characters so far, `kind_` bytes each, in a buffer kept from one
    // record to the next.
    char* data_ = nullptr;
    std::size_t capacity_ = 0;
    Py_ssize_t length_ = 0;
    int kind_ = PyUnicode_1BYTE_KIND;
    Py_UCS4 max_char_ = 0;
    // The text once it is no longer collected in the buffer.
    Ref object_;
};

// text += row[field] + "\n", the guarded step. False with an exception set,
// or without one when an exact dict simply lacks the field.
bool append_field_value(RecordText& text, PyObject* row, PyObject* field) noexcept;

// row[field], as the record holds it; fast for an exact dict and a str key.
Ref field_value(PyObject* row, PyObject* field) noexcept;

}  // namespace lorvane::ingestion
