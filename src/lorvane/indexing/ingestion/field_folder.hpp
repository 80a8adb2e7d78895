// The folder of one output field's index: save_dir + "/" + the field name.
#pragma once

#include <Python.h>

#include "../frame/ref.hpp"

namespace lorvane::ingestion {

// The field name as the folder and the field line write it: the str itself,
// or "None" for None. `field` is an exact str or None.
Ref field_name_text(PyObject* field);

// save_dir + "/" + name, by plain concatenation. A name that would leave
// save_dir or name no folder of its own (empty, ".", "..", holding "/" or a
// NUL character) raises ValueError naming the field.
Ref field_folder(PyObject* save_dir, PyObject* name);

}  // namespace lorvane::ingestion
