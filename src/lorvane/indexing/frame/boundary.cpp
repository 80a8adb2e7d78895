#include "boundary.hpp"

#include <exception>
#include <new>

namespace lorvane {

void raise_caught_exception() {
    // One exception can be pending; the C++ one says what went wrong last.
    PyErr_Clear();
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_Format(PyExc_SystemError, "faiss_builder: C++ exception: %.500s", error.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "faiss_builder: unknown C++ exception");
    }
}

}  // namespace lorvane
