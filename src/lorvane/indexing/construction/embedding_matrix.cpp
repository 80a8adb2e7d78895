#include "embedding_matrix.hpp"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "../identifier.hpp"
#include "../outside/invoke.hpp"
#include "../outside/numpy_arrays.hpp"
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

bool EmbeddingMatrix::append(PyObject* vectors, PyObject* batch_start) noexcept {
    const Py_ssize_t count = PyList_GET_SIZE(vectors);
    if (count == 0) {
        return true;
    }
    if (columns_ < 0) {
        PyObject* first = PyList_GET_ITEM(vectors, 0);
        if (PyList_CheckExact(first) &&
            !allocate(capacity_ > count ? capacity_ : count, PyList_GET_SIZE(first))) {
            return false;
        }
    }
    if (columns_ >= 0 && !make_room(count)) {
        return false;
    }
    if (has_view_ && copy_plain_floats(vectors, count)) {
        filled_ += count;
        return true;
    }
    return convert_with_numpy(vectors, count, batch_start);
}

bool EmbeddingMatrix::allocate(Py_ssize_t rows, Py_ssize_t columns, bool map_now) noexcept {
    release_view();
    matrix_ = outside::empty_float32_matrix(call_, rows, columns);
    if (!matrix_) {
        return false;
    }
    capacity_ = rows;
    columns_ = columns;
    if (PyObject_GetBuffer(matrix_.get(), &view_,
                           PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE | PyBUF_FORMAT) != 0) {
        // Not plain memory: every batch goes through numpy.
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

bool EmbeddingMatrix::make_room(Py_ssize_t count) noexcept {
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

bool EmbeddingMatrix::copy_plain_floats(PyObject* vectors, Py_ssize_t count) noexcept {
    // Lists of exact floats, as most embedding wrappers return them, are read
    // straight into the matrix. Anything else, and any value whose float32
    // cast would overflow, is left to numpy, so its results and warnings
    // stay numpy's own. Rows written before such a value are written again.
    float* out = static_cast<float*>(view_.buf) + filled_ * columns_;
    for (Py_ssize_t row = 0; row < count; ++row) {
        PyObject* vector = PyList_GET_ITEM(vectors, row);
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
                                         PyObject* batch_start) noexcept {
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
    if (columns_ < 0) {
        Ref shape = outside::attribute(rows.get(), kShape);
        Ref width = shape ? steal(PySequence_GetItem(shape.get(), 1)) : Ref();
        const Py_ssize_t columns = width ? PyNumber_AsSsize_t(width.get(), nullptr) : -1;
        if (columns < 0 || !allocate(capacity_ > count ? capacity_ : count, columns)) {
            return false;
        }
    }
    return make_room(count) && write_rows(rows.get());
}

bool EmbeddingMatrix::write_rows(PyObject* rows) noexcept {
    // numpy's own assignment: rows of another width fail with its
    // broadcasting error.
    const Py_ssize_t count = PyObject_Length(rows);
    Ref target = count < 0 ? Ref() : slice_between(filled_, filled_ + count);
    if (!target || PyObject_SetItem(matrix_.get(), target.get(), rows) != 0) {
        return false;
    }
    filled_ += count;
    return true;
}

Ref EmbeddingMatrix::finish() noexcept {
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

void EmbeddingMatrix::release_view() noexcept {
    if (has_view_) {
        PyBuffer_Release(&view_);
        has_view_ = false;
    }
}

}  // namespace lorvane::construction
