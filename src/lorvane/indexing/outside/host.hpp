// The host's modules, as the module namespace binds them: print, time,
// os, shutil and Path, and tqdm's bars.
#pragma once

#include <Python.h>

#include <initializer_list>
#include <string_view>

#include "../frame/call.hpp"
#include "../frame/ref.hpp"

namespace lorvane::outside {

// Standard output through the built-in `print` found at import.

// print(*args)
bool print_values(std::initializer_list<PyObject*> args);

// print(text), the text given as UTF-8.
bool print_text(std::string_view utf8);

// The clock: `time.time()` of the module namespace.

// Seconds from time.time(); false with an exception set on failure.
bool read_clock(const Call& call, double& seconds);

// The file system, through `os`, `shutil` and `Path` of the module namespace.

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

// What a folder holds, through `os` of the module namespace.

// os.listdir(path)
Ref list_folder(const Call& call, PyObject* path);

// Progress bars and the lines written while one is active, through the
// names `tqdm` and `trange` of the module namespace.

// tqdm(iterable, desc=desc, unit=unit)
Ref progress_over(const Call& call, PyObject* iterable, const char* desc, const char* unit);

// trange(*args, desc=desc)
Ref progress_range(const Call& call, std::initializer_list<PyObject*> args, const char* desc);

// tqdm.write(line)
bool progress_write(const Call& call, PyObject* line);

}  // namespace lorvane::outside
