// Gathers the vectors of every embedding batch into one float32 matrix as
// the batches arrive, so that a build holds the matrix and one batch at a
// time rather than every vector as the model's own objects.
#pragma once

#include <Python.h>

#include "../call.hpp"
#include "../ref.hpp"

namespace lorvane::construction {

class EmbeddingMatrix {
  public:
    // `expected_rows`: the number of texts, the rows the matrix is made for
    // once the first vector gives its width.
    EmbeddingMatrix(const Call& call, Py_ssize_t expected_rows) noexcept
        : call_(call), capacity_(expected_rows) {}
    ~EmbeddingMatrix() { release_view(); }
    EmbeddingMatrix(const EmbeddingMatrix&) = delete;
    EmbeddingMatrix& operator=(const EmbeddingMatrix&) = delete;

    // Adds the rows of one batch, `vectors` being a list. Vectors that do
    // not fit the matrix fail with numpy's error; a batch that is not one
    // vector per text fails with ValueError naming `batch_start`.
    bool append(PyObject* vectors, PyObject* batch_start) noexcept;

    // The gathered rows: the matrix itself when every row was filled, a view
    // of the filled rows otherwise, and np.array([], dtype=np.float32) when
    // no vector came at all.
    Ref finish() noexcept;

  private:
    // `map_now`: every row will be written (one row per text), so the
    // pages may be mapped at once.
    bool allocate(Py_ssize_t rows, Py_ssize_t columns, bool map_now = true) noexcept;
    bool make_room(Py_ssize_t count) noexcept;
    bool copy_plain_floats(PyObject* vectors, Py_ssize_t count) noexcept;
    bool convert_with_numpy(PyObject* vectors, Py_ssize_t count, PyObject* batch_start) noexcept;
    bool write_rows(PyObject* rows) noexcept;
    void release_view() noexcept;

    const Call& call_;
    Py_ssize_t capacity_;
    Py_ssize_t filled_ = 0;
    Py_ssize_t columns_ = -1;  // unknown until the first vector
    Ref matrix_;
    // The matrix's memory, when numpy lends it as plain C-ordered float32.
    Py_buffer view_{};
    bool has_view_ = false;
};

}  // namespace lorvane::construction
