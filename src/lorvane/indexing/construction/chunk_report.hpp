// The console lines of the chunked build, in the order they appear. Each
// returns false with the exception set when the line cannot be written.
// Lines written while a progress bar runs go through `tqdm.write`, so they
// take the call to find `tqdm` in its namespace.
#pragma once

#include <Python.h>

#include "../frame/call.hpp"

namespace lorvane::construction::report {

// total_items: N chunk_size: M, as four arguments of one print.
bool sizes(PyObject* total_items, PyObject* chunk_size);

// The header between two rules.
bool rule();
bool title();
bool total_documents(Py_ssize_t total_items);
bool chunk_size(PyObject* chunk_size);
bool chunk_count(Py_ssize_t num_chunks);

bool build_heading();
bool chunk_log(Py_ssize_t chunk_idx, Py_ssize_t num_chunks, Py_ssize_t chunk_start,
               Py_ssize_t chunk_end);
bool chunk_done(const Call& call, double chunk_time, Py_ssize_t processed, Py_ssize_t total_items);
bool chunk_pace(const Call& call, double elapsed, double speed, double remaining);

bool merge_heading(Py_ssize_t chunk_count);
bool nothing_to_merge();
bool merge_progress(const Call& call, Py_ssize_t merged, Py_ssize_t chunk_count,
                    double estimated_remaining);

bool merge_done();
bool merge_time(double merge_time);
bool total_time(double total_time);
bool document_count(Py_ssize_t documents);

bool cleanup_heading();
bool folder_removed(PyObject* output_dir);

}  // namespace lorvane::construction::report
