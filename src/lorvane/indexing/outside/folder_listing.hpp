// What a folder holds, through `os` of the module namespace.
#pragma once

#include <Python.h>

#include "../call.hpp"
#include "../ref.hpp"

namespace lorvane::outside {

// os.listdir(path)
Ref list_folder(const Call& call, PyObject* path);

}  // namespace lorvane::outside
