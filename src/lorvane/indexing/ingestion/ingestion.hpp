// Ingestion front ends: per-field indexes from label collections or a text
// list, and one index over records.
#pragma once

#include <Python.h>

#include "../call.hpp"

namespace lorvane::ingestion {

PyObject* save_list2faiss(Call& call);
PyObject* save2faiss(Call& call);

}  // namespace lorvane::ingestion
