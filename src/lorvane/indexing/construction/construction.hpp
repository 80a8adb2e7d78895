// Index construction: the chunk size, the chunked build with its in-memory
// merge, and the batched embedding build in front of it.
#pragma once

#include <Python.h>

#include "../call.hpp"

namespace lorvane::construction {

PyObject* auto_chunksize(Call& call);
PyObject* build_faiss_in_chunks(Call& call);
PyObject* build_faiss(Call& call);

}  // namespace lorvane::construction
