/*
 * Prints by passing borrowed arguments to builtin_print() through invoke; text is decoded into a
 * str first, and a failed decoding skips the print.
 */
#include "console.hpp"

#include "../namespace.hpp"
#include "invoke.hpp"

namespace lorvane::outside {

bool print_values(std::initializer_list<PyObject*> args) {
    return static_cast<bool>(invoke(builtin_print(), args));
}

bool print_text(std::string_view utf8) {
    Ref text =
        steal(PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size())));
    return text && print_values({text.get()});
}

}  // namespace lorvane::outside
