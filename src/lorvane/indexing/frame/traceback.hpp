// Traceback entries for failures inside the module. Each entry names a
// module function and the source line of the failing step, so a caller's
// traceback reads like one through ordinary Python code.
#pragma once

#include <Python.h>

namespace lorvane {

// The file every entry points at.
inline constexpr const char* kTracebackFile = "lorvane/indexing/faiss_builder";

// Adds the entry "<module>.<function>" at `line` to the pending exception.
// `globals` must hold `__builtins__`. When the entry cannot be made the
// exception stays as it was, without the entry.
void add_function_entry(const char* function, int line, PyObject* globals);

// The same for a statement of the module's import: "init <module>".
void add_init_entry(int line, PyObject* globals);

}  // namespace lorvane
