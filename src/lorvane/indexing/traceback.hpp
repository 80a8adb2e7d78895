// Traceback entries for failures inside the module. Each entry names a
// module function and the source line of the failing step, so a caller's
// traceback reads like one through ordinary Python code.
#pragma once

#include <Python.h>

namespace lorvane {

// The file every entry points at.
inline constexpr const char* kTracebackFile = "lorvane/indexing/faiss_builder";

// Adds an entry `entry_name` at `line` to the pending exception. `globals`
// must hold `__builtins__`. When the entry cannot be made the exception stays
// as it was, without the entry.
void add_traceback_entry(const char* entry_name, int line, PyObject* globals);

}  // namespace lorvane
