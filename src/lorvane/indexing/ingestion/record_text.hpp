// Composing one record's text.
//
// A record's text is built by `+=` on a str. While every piece is an exact
// str, `+=` can only mean concatenation, so the pieces are only kept (with a
// reference each) and their characters are copied once, into a str made at
// the end with the exact length and character size. A piece of any other
// type (a value whose `+` returned something else) hands over to the host's
// in-place `+`, with the same results as the plain statements.
#pragma once

#include <Python.h>

#include <cstddef>
#include <string_view>

#include "../frame/identifier.hpp"
#include "../frame/ref.hpp"

namespace lorvane::ingestion {

// An ASCII constant of the record text, as characters and as a str.
class AsciiText {
  public:
    constexpr explicit AsciiText(std::string_view text) noexcept
        : text_(text), object_(text.data()) {}
    std::string_view chars() const noexcept { return text_; }
    // Borrowed; nullptr with an exception set when it cannot be made.
    PyObject* get() { return object_.get(); }

  private:
    std::string_view text_;
    Identifier object_;
};

class RecordText {
  public:
    RecordText() = default;
    RecordText(const RecordText&) = delete;
    RecordText& operator=(const RecordText&) = delete;

    // Starts a new text: the empty string.
    void reset();

    // text += piece
    bool append(PyObject* piece);

    // text += head + tail, for an exact str `head` and an ASCII `tail`:
    // both or neither.
    bool append_joined(PyObject* head, AsciiText& tail);

    // text += name + ": " + value + "\n" for exact str name and value, in
    // one step; false, with or without an exception set, and the text as it
    // was, when the pieces are not simply kept.
    bool append_line(PyObject* name, PyObject* value);

    // The finished text; the object starts afresh.
    Ref take();

    // An exact str of the text, then an ASCII tail. The text holds its own
    // reference, since a later piece's code may drop the record's.
    struct Piece {
        Ref text;
        std::string_view tail;
    };

  private:
    bool collecting() const noexcept { return !object_; }
    // Keeps an exact str and then an ASCII tail as the next piece: both, or
    // neither.
    bool write(PyObject* text, std::string_view ascii_tail = {});
    // The pieces so far as one str; they are dropped once it is made.
    Ref made();
    // Room for `count` more pieces; false with MemoryError set, the text as
    // it was.
    bool make_room(std::size_t count);
    bool hand_over();

    // The pieces, in storage kept from one record to the next.
    RefVector<Piece> pieces_;
    // The length of the pieces and the largest of their characters' bounds.
    Py_ssize_t length_ = 0;
    Py_UCS4 max_char_ = 0;
    // The text once it is no longer collected as pieces.
    Ref object_;
};

// text += value + "\n", the guarded step once the value is found. False
// with an exception set.
bool append_value(RecordText& text, PyObject* value);

}  // namespace lorvane::ingestion
