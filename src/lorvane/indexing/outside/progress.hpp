// Progress bars and the lines written while one is active, through the
// names `tqdm` and `trange` of the module namespace.
#pragma once

#include <Python.h>

#include <initializer_list>

#include "../call.hpp"
#include "../ref.hpp"

namespace lorvane::outside {

// tqdm(iterable, desc=desc, unit=unit)
Ref progress_over(const Call& call, PyObject* iterable, const char* desc, const char* unit);

// trange(*args, desc=desc)
Ref progress_range(const Call& call, std::initializer_list<PyObject*> args, const char* desc);

// tqdm.write(line)
bool progress_write(const Call& call, PyObject* line);

}  // namespace lorvane::outside
