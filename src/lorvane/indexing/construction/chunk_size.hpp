// The chunk size of one chunked build: auto_chunksize's choice when the
// caller leaves chunk_size at None, the caller's integer otherwise.
#pragma once

#include <Python.h>

#include "../frame/call.hpp"
#include "../frame/ref.hpp"

namespace lorvane::construction {

struct ChunkSize {
    // The size as an int, for the console lines.
    Ref shown;
    // The same for the arithmetic, capped at PY_SSIZE_T_MAX: a larger size
    // still means one chunk.
    Py_ssize_t value = 0;
};

// TypeError or ValueError naming chunk_size when the size is not an integer
// of at least 1; false with the exception set on any failure.
bool choose_chunk_size(const Call& call, PyObject* chunk_size, PyObject* total_items,
                       ChunkSize& chosen);

}  // namespace lorvane::construction
