// Gathers the vectors of every embedding batch into one float32 matrix as
// the batches arrive, so that a build holds the matrix and one batch at a
// time rather than every vector as the model's own objects.
#pragma once

#include <Python.h>

#include "../frame/call.hpp"
#include "../frame/ref.hpp"

namespace lorvane::construction {

// The vectors of a model's answer as a tuple the module owns, read as a
// list's `+=` reads any iterable. Code run later (a collection, a finaliser,
// a replaced name) may empty or refill the model's own list; the tuple keeps
// what was taken.
Ref taken_vectors(PyObject* answer);

class EmbeddingMatrix {
  public:
    // `expected_rows`: the number of texts, the rows the matrix is made for
    // once the first batch gives its width.
    EmbeddingMatrix(const Call& call, Py_ssize_t expected_rows)
        : call_(call), capacity_(expected_rows) {}
    ~EmbeddingMatrix() { release_view(); }
    EmbeddingMatrix(const EmbeddingMatrix&) = delete;
    EmbeddingMatrix& operator=(const EmbeddingMatrix&) = delete;

    // Adds the rows of one batch, `vectors` being a tuple from
    // taken_vectors(). A batch is taken as np.array(vectors,
    // dtype=np.float32) would take it, and must make a matrix of one row per
    // vector and as many columns as the first batch: anything else fails
    // with ValueError naming `batch_start`, never by broadcasting. The
    // matrix is made once the first batch's shape is known.
    bool append(PyObject* vectors, PyObject* batch_start);

    // The gathered rows: the matrix itself when every row was filled, a view
    // of the filled rows otherwise, and np.array([], dtype=np.float32) when
    // no vector came at all.
    Ref finish();

  private:
    // `map_now`: every row will be written (one row per text, of a width
    // already checked), so the pages may be mapped at once.
    bool allocate(Py_ssize_t rows, Py_ssize_t columns, bool map_now = true);
    bool make_room(Py_ssize_t count);
    bool copy_plain_floats(PyObject* vectors, Py_ssize_t count);
    bool convert_with_numpy(PyObject* vectors, Py_ssize_t count, PyObject* batch_start);
    bool write_rows(PyObject* rows, Py_ssize_t count);
    void release_view();

    const Call& call_;
    Py_ssize_t capacity_;
    Py_ssize_t filled_ = 0;
    Py_ssize_t columns_ = -1;  // unknown until the first batch
    Ref matrix_;
    // The matrix's memory, when numpy lends it as plain C-ordered float32.
    // The view keeps the memory in place until it is released.
    Py_buffer view_{};
    bool has_view_ = false;
};

}  // namespace lorvane::construction
