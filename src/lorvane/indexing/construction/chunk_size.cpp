/*
 * Settles the chunk size of a build. An equality test with None decides whether auto_chunksize is
 * asked or the caller's value is used, and both answers pass through take_integer, so an automatic
 * size is checked as strictly as a given one.
 */
#include "chunk_size.hpp"

#include "../frame/identifier.hpp"
#include "../outside/invoke.hpp"

namespace lorvane::construction {
namespace {

// The test is `chunk_size == None`, an equality, so an object that compares
// equal to None also asks for the automatic size.
int asks_for_automatic(PyObject* chunk_size) {
    Ref equal = steal(PyObject_RichCompare(chunk_size, Py_None, Py_EQ));
    return equal ? PyObject_IsTrue(equal.get()) : -1;
}

// The automatic flag only chooses the wording of the type error, so that it names the source of
// the bad value.
bool take_integer(PyObject* candidate, bool automatic, ChunkSize& chosen) {
    if (!PyIndex_Check(candidate)) {
        if (automatic) {
            PyErr_Format(PyExc_TypeError,
                         "auto_chunksize() gave chunk_size of type '%.200s'; chunk_size must be "
                         "an integer of at least 1",
                         Py_TYPE(candidate)->tp_name);
        } else {
            PyErr_Format(PyExc_TypeError,
                         "chunk_size must be None or an integer of at least 1, not '%.200s'",
                         Py_TYPE(candidate)->tp_name);
        }
        return false;
    }
    Ref index = steal(PyNumber_Index(candidate));
    if (!index) {
        return false;
    }
    // Without an exception type the conversion clips instead of raising: 10**30 becomes
    // PY_SSIZE_T_MAX, and a hugely negative number stays negative and is refused below.
    const Py_ssize_t value = PyNumber_AsSsize_t(index.get(), nullptr);
    if (value == -1 && PyErr_Occurred()) {
        return false;
    }
    if (value < 1) {
        PyErr_Format(PyExc_ValueError, "chunk_size must be at least 1, got %S", index.get());
        return false;
    }
    // Written only after every check, so a failure leaves chosen as it was.
    chosen.shown = index;
    chosen.value = value;
    return true;
}

}  // namespace

bool choose_chunk_size(const Call& call, PyObject* chunk_size, PyObject* total_items,
                       ChunkSize& chosen) {
    const int automatic = asks_for_automatic(chunk_size);
    if (automatic < 0) {
        return false;
    }
    if (automatic == 0) {
        return take_integer(chunk_size, false, chosen);
    }
    Ref size = outside::invoke_global(call, global::auto_chunksize, {total_items});
    return size && take_integer(size.get(), true, chosen);
}

}  // namespace lorvane::construction
