// Standard output through the built-in `print` found at import.
#pragma once

#include <Python.h>

#include <initializer_list>
#include <string_view>

namespace lorvane::outside {

// print(*args)
bool print_values(std::initializer_list<PyObject*> args);

// print(text), the text given as UTF-8.
bool print_text(std::string_view utf8);

}  // namespace lorvane::outside
