// Composing one record's text and metadata.
//
// A record's text is built by `+=` on a str. While every piece is an exact
// str that can only mean concatenation, so the pieces are collected and
// copied once into the finished str. A piece of any other type (a value
// whose `+` returned something else) hands over to the host's in-place `+`
// from then on, with the same results as the plain statements.
#pragma once

#include <Python.h>

#include <vector>

#include "../ref.hpp"

namespace lorvane::ingestion {

class RecordText {
  public:
    // Starts a new text: the empty string.
    void reset() noexcept;

    // text += piece
    bool append(PyObject* piece) noexcept;

    // text += first + second, for two exact str: either both are appended or
    // neither.
    bool append_joined(PyObject* first, PyObject* second) noexcept;

    // Whether the text is still an exact str being collected.
    bool collecting() const noexcept { return !object_; }

    // The finished text; the object is left empty.
    Ref take() noexcept;

  private:
    bool reserve(Py_ssize_t length) noexcept;
    void push(PyObject* piece, Py_ssize_t length) noexcept;
    Ref joined() noexcept;

    std::vector<Ref> pieces_;
    Py_ssize_t length_ = 0;
    Py_UCS4 max_char_ = 0;
    // The text once it is no longer collected as pieces.
    Ref object_;
};

// text += row[field] + "\n", the step whose failure is reported as a
// missing or unusable value. False with an exception set, or without one
// when an exact dict simply lacks the field.
bool append_field_value(RecordText& text, PyObject* row, PyObject* field) noexcept;

// row[field], as the record holds it. Fast for an exact dict and a str key.
Ref field_value(PyObject* row, PyObject* field) noexcept;

}  // namespace lorvane::ingestion
