// One console line put together from pieces, formatted the way Python's
// f-strings format them, then handed out as a str.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "../frame/ref.hpp"

namespace lorvane::construction {

class LineText {
  public:
    // Literal UTF-8 text.
    LineText& text(std::string_view utf8);
    // An integer in plain decimal: f"{n}".
    LineText& count(Py_ssize_t value);
    // An integer with commas between groups of three digits: f"{n:,}".
    LineText& grouped(Py_ssize_t value);
    // Fixed point with one decimal: f"{x:.1f}".
    LineText& fixed1(double value);
    // Any object as format(obj, "") writes it: f"{obj}".
    LineText& value(PyObject* object);

    // The line as a str; an empty Ref with the exception set when a piece
    // failed (the first failure is the one reported).
    Ref finish();

  private:
    bool flush();

    Ref done_;
    std::string pending_;
    bool failed_ = false;
};

}  // namespace lorvane::construction
