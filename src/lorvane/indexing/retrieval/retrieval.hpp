// The query side: loading a saved index folder and recalling the entries
// nearest to a query.
#pragma once

#include <Python.h>

#include "../call.hpp"

namespace lorvane::retrieval {

PyObject* load_faiss(Call& call);
PyObject* recall_faiss(Call& call);

}  // namespace lorvane::retrieval
