// The file system, through `os`, `shutil` and `Path` of the module namespace.
#pragma once

#include <Python.h>

#include "../call.hpp"
#include "../ref.hpp"

namespace lorvane::outside {

// os.makedirs(path, exist_ok=True)
bool make_dirs(const Call& call, PyObject* path);

// os.path.join(folder, name)
Ref join_path(const Call& call, PyObject* folder, PyObject* name);

// os.lstat(path).st_mode, the entry itself and not what a link points to;
// -1 with the exception set when it cannot be read.
long entry_mode(const Call& call, PyObject* path);

// shutil.rmtree(path, ignore_errors=True)
bool remove_tree(const Call& call, PyObject* path);

// Path(path).mkdir(parents=True, exist_ok=True)
bool make_folder(const Call& call, PyObject* path);

}  // namespace lorvane::outside
