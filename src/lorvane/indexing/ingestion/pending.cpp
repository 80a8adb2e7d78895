// Bodies still to be built.
#include "ingestion.hpp"

namespace lorvane::ingestion {

PyObject* save_list2faiss(Call& call) {
    PyErr_SetString(PyExc_NotImplementedError, "save_list2faiss");
    // The line comes from the function's own declaration: its head line, the same one that binding
    // failures report.
    return call.fail(call.spec().line);
}
PyObject* save2faiss(Call& call) {
    PyErr_SetString(PyExc_NotImplementedError, "save2faiss");
    return call.fail(call.spec().line);
}

}  // namespace lorvane::ingestion
