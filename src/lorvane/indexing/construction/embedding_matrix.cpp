#include "embedding_matrix.hpp"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "../frame/identifier.hpp"
#include "../frame/ref.hpp"
#include "../outside/invoke.hpp"
#include "../outside/numpy.hpp"
#include "slicing.hpp"

namespace lorvane::construction {
namespace {

Identifier kNdim{"ndim"};
Identifier kShape{"shape"};

// Asks the kernel to map the matrix's pages now, in one go. Each text's row
// gets written, so this takes no memory the build would not take anyway; page
// faults spread over the copy instead cost several times more (each one
// interrupts the float reads and evicts the batch's floats from the cache).
// Where the request is not known the pages come as they are first written.
void map_pages_now([[maybe_unused]] void* start, [[maybe_unused]] std::size_t bytes) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    const long page_size = sysconf(_SC_PAGESIZE);
    if (page_size <= 0) {
        return;
    }
    const auto page = static_cast<std::uintptr_t>(page_size);
    const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(start) + page - 1) & ~(page - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(start) + bytes) & ~(page - 1);
    if (end > first) {
        // Older kernels refuse the request; the pages then come as written.
        (void)madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
    }
#endif
}

}  // namespace

Ref taken_vectors(PyObject* answer) {
    // Any iterable serves, as for a list's +=; an exact list is read as it is.
    Ref list = PyList_CheckExact(answer) ? borrow(answer) : steal(PySequence_List(answer));
    if (!list) {
        return Ref();
    }
    // The item pointers are copied and held before anything can run Python
    // code: making the tuple may start a collection, whose callbacks may
    // change the list.
    const Py_ssize_t count = PyList_GET_SIZE(list.get());
    RefVector<Ref> items;
    try {
        items.reserve(static_cast<std::size_t>(count));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return Ref();
    }
    for (Py_ssize_t index = 0; index < count; ++index) {
        items.push_back(borrow(PyList_GET_ITEM(list.get(), index)));
    }
    Ref vectors = steal(PyTuple_New(count));
    if (!vectors) {
        return Ref();
    }
    for (Py_ssize_t index = 0; index < count; ++index) {
        PyTuple_SET_ITEM(vectors.get(), index, items[static_cast<std::size_t>(index)].release());
    }
    return vectors;
}

namespace {

// The common length of the vectors when every one is an exact list; -1
// otherwise. Nothing here runs Python code.
Py_ssize_t plain_width(PyObject* vectors) {
    const Py_ssize_t count = PyTuple_GET_SIZE(vectors);
    Py_ssize_t width = -1;
    for (Py_ssize_t row = 0; row < count; ++row) {
        PyObject* vector = PyTuple_GET_ITEM(vectors, row);
        if (!PyList_CheckExact(vector) || (width >= 0 && PyList_GET_SIZE(vector) != width)) {
            return -1;
        }
        width = PyList_GET_SIZE(vector);
    }
    return width;
}

// shape[index] of an array, as a size.
Py_ssize_t dimension(PyObject* shape, Py_ssize_t index) {
    Ref value = steal(PySequence_GetItem(shape, index));
    return value ? PyNumber_AsSsize_t(value.get(), PyExc_OverflowError) : -1;
}

}  // namespace

bool EmbeddingMatrix::append(PyObject* vectors, PyObject* batch_start) {
    const Py_ssize_t count = PyTuple_GET_SIZE(vectors);
    if (count == 0) {
        return true;
    }
    if (columns_ < 0) {
        // The first batch sets the width. The matrix is made only once the
        // whole batch is known to have it: lists of one length here, or else
        // numpy's conversion of the batch.
        const Py_ssize_t width = plain_width(vectors);
        if (width < 0) {
            return convert_with_numpy(vectors, count, batch_start);
        }
        if (!allocate(capacity_ > count ? capacity_ : count, width)) {
            return false;
        }
    }
    if (!make_room(count)) {
        return false;
    }
    if (has_view_ && copy_plain_floats(vectors, count)) {
        filled_ += count;
        return true;
    }
    return convert_with_numpy(vectors, count, batch_start);
}

bool EmbeddingMatrix::allocate(Py_ssize_t rows, Py_ssize_t columns, bool map_now) {
    release_view();
    matrix_ = outside::empty_float32_matrix(call_, rows, columns);
    if (!matrix_) {
        return false;
    }
    capacity_ = rows;
    columns_ = columns;
    if (PyObject_GetBuffer(matrix_.get(), &view_,
                           PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE | PyBUF_FORMAT) != 0) {
        // Not plain memory: every batch goes through numpy. Only the errors
        // that say so are dropped.
        if (!PyErr_ExceptionMatches(PyExc_TypeError) &&
            !PyErr_ExceptionMatches(PyExc_BufferError)) {
            return false;
        }
        PyErr_Clear();
        return true;
    }
    has_view_ = true;
    const bool plain = view_.ndim == 2 && view_.itemsize == sizeof(float) &&
                       view_.format != nullptr && std::strcmp(view_.format, "f") == 0 &&
                       view_.shape[0] == rows && view_.shape[1] == columns;
    if (!plain) {
        release_view();
        return true;
    }
    if (map_now) {
        map_pages_now(view_.buf, static_cast<std::size_t>(rows) *
                                     static_cast<std::size_t>(columns) * sizeof(float));
    }
    return true;
}

bool EmbeddingMatrix::make_room(Py_ssize_t count) {
    if (count <= capacity_ - filled_) {
        return true;
    }
    // Only a bar that hands out more batch starts than the texts have gets
    // here; the rows gathered so far move to a larger matrix.
    Ref old = matrix_;
    const Py_ssize_t wanted = filled_ + count;
    // A doubled matrix may never be filled: its pages come as written.
    if (!allocate(wanted > 2 * capacity_ ? wanted : 2 * capacity_, columns_, false)) {
        return false;
    }
    Ref rows = slice_between(0, filled_);
    Ref old_rows = rows ? steal(PyObject_GetItem(old.get(), rows.get())) : Ref();
    return old_rows && PyObject_SetItem(matrix_.get(), rows.get(), old_rows.get()) == 0;
}

bool EmbeddingMatrix::copy_plain_floats(PyObject* vectors, Py_ssize_t count) {
    // Lists of exact floats, as most embedding wrappers return them, are read
    // straight into the matrix. Anything else, and any value whose float32
    // cast would overflow, is left to numpy, so its results and warnings
    // stay numpy's own. Rows written before such a value are written again.
    // No Python code runs in this loop, so each list's length and items, read
    // as the row is copied, hold for the copy.
    float* out = static_cast<float*>(view_.buf) + filled_ * columns_;
    for (Py_ssize_t row = 0; row < count; ++row) {
        PyObject* vector = PyTuple_GET_ITEM(vectors, row);
        if (!PyList_CheckExact(vector) || PyList_GET_SIZE(vector) != columns_) {
            return false;
        }
        PyObject** items = PySequence_Fast_ITEMS(vector);
        for (Py_ssize_t column = 0; column < columns_; ++column) {
            PyObject* item = items[column];
            if (!PyFloat_CheckExact(item)) {
                return false;
            }
            const double value = PyFloat_AS_DOUBLE(item);
            if (!(std::fabs(value) <= FLT_MAX)) {
                return false;
            }
            out[column] = static_cast<float>(value);
        }
        out += columns_;
    }
    return true;
}

bool EmbeddingMatrix::convert_with_numpy(PyObject* vectors, Py_ssize_t count,
                                         PyObject* batch_start) {
    Ref rows = outside::float32_array(call_, vectors);
    if (!rows) {
        return false;
    }
    Ref ndim = outside::attribute(rows.get(), kNdim);
    const long dimensions = ndim ? PyLong_AsLong(ndim.get()) : -1;
    if (dimensions == -1 && PyErr_Occurred()) {
        return false;
    }
    if (dimensions != 2) {
        PyErr_Format(PyExc_ValueError,
                     "the %zd vectors of the batch starting at %S make an array of %ld "
                     "dimensions, not a matrix of one vector per row",
                     count, batch_start, dimensions);
        return false;
    }
    Ref shape = outside::attribute(rows.get(), kShape);
    const Py_ssize_t height = shape ? dimension(shape.get(), 0) : -1;
    const Py_ssize_t width = height >= 0 ? dimension(shape.get(), 1) : -1;
    if (width < 0) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_ValueError, "the array of the batch starting at %S has no size",
                         batch_start);
        }
        return false;
    }
    if (height != count) {
        PyErr_Format(PyExc_ValueError,
                     "the %zd vectors of the batch starting at %S make %zd rows, not one per "
                     "vector",
                     count, batch_start, height);
        return false;
    }
    if (columns_ < 0) {
        if (!allocate(capacity_ > count ? capacity_ : count, width)) {
            return false;
        }
    } else if (width != columns_) {
        // Rows of another width would be broadcast over the matrix's rows.
        PyErr_Format(PyExc_ValueError,
                     "the vectors of the batch starting at %S have %zd numbers, but those of "
                     "the first batch have %zd numbers",
                     batch_start, width, columns_);
        return false;
    }
    return make_room(count) && write_rows(rows.get(), count);
}

bool EmbeddingMatrix::write_rows(PyObject* rows, Py_ssize_t count) {
    // numpy's own assignment, of an array whose shape was checked.
    Ref target = slice_between(filled_, filled_ + count);
    if (!target || PyObject_SetItem(matrix_.get(), target.get(), rows) != 0) {
        return false;
    }
    filled_ += count;
    return true;
}

Ref EmbeddingMatrix::finish() {
    release_view();
    if (!matrix_) {
        Ref nothing = steal(PyList_New(0));
        return nothing ? outside::float32_array(call_, nothing.get()) : Ref();
    }
    if (filled_ == capacity_) {
        return matrix_;
    }
    return slice_of(matrix_.get(), static_cast<Py_ssize_t>(0), filled_);
}

void EmbeddingMatrix::release_view() {
    if (has_view_) {
        has_view_ = false;
        // A thread ended at exit holds no GIL to release the view with.
        if (may_touch_objects()) {
            PyBuffer_Release(&view_);
        }
    }
}

}  // namespace lorvane::construction
