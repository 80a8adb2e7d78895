// Bodies still to be built.
#include "construction.hpp"

namespace lorvane::construction {

// Sets NotImplementedError without reading an argument. The exception must be pending before
// fail(), which adds the traceback entry to it and returns nullptr.
PyObject* auto_chunksize(Call& call) {
    PyErr_SetString(PyExc_NotImplementedError, "auto_chunksize");
    return call.fail(call.spec().line);
}
PyObject* build_faiss_in_chunks(Call& call) {
    PyErr_SetString(PyExc_NotImplementedError, "build_faiss_in_chunks");
    return call.fail(call.spec().line);
}
PyObject* build_faiss(Call& call) {
    PyErr_SetString(PyExc_NotImplementedError, "build_faiss");
    return call.fail(call.spec().line);
}

}  // namespace lorvane::construction
