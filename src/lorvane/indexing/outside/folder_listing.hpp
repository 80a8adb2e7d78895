// What a folder holds, through `os` of the module namespace.
#pragma once

#include <Python.h>

#include "../call.hpp"

namespace lorvane::outside {

// Whether os.listdir(path) names any entry: 1 when it does, 0 when not,
// -1 with the exception set.
int folder_has_entries(const Call& call, PyObject* path) noexcept;

// os.path.lexists(path): 1, 0, or -1 with the exception set.
int path_exists(const Call& call, PyObject* path) noexcept;

}  // namespace lorvane::outside
