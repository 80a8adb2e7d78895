// The last step of both ingestion functions: the texts and their metadata
// handed to build_faiss.
#pragma once

#include <Python.h>

#include "../frame/call.hpp"
#include "../frame/identifier.hpp"
#include "../outside/invoke.hpp"

namespace lorvane::ingestion {

// build_faiss(texts, metadatas, batch, embedding_model, temp_dir, save_path),
// through whatever the namespace holds as build_faiss now. The store it
// returns is not kept. False with the exception set.
inline bool build_index(const Call& call, PyObject* texts, PyObject* metadatas, PyObject* batch,
                        PyObject* embedding_model, PyObject* temp_dir, PyObject* save_path) {
    Ref db = outside::invoke_global(
        call, global::build_faiss, {texts, metadatas, batch, embedding_model, temp_dir, save_path});
    return static_cast<bool>(db);
}

}  // namespace lorvane::ingestion
