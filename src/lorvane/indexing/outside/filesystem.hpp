// The file system, through `os`, `shutil` and `Path` of the module namespace.
#pragma once

#include <Python.h>

#include "../call.hpp"
#include "../ref.hpp"

namespace lorvane::outside {

// os.makedirs(path, exist_ok=True)
bool make_dirs(const Call& call, PyObject* path) noexcept;

// os.path.join(folder, name)
Ref join_path(const Call& call, PyObject* folder, PyObject* name) noexcept;

// shutil.rmtree(path, ignore_errors=True)
bool remove_tree(const Call& call, PyObject* path) noexcept;

// Path(path).mkdir(parents=True, exist_ok=True)
bool make_folder(const Call& call, PyObject* path) noexcept;

}  // namespace lorvane::outside
