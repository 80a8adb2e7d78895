// The store and the model: the class bound as `FAISS` in the module
// namespace, the stores it makes, and the caller's embedding model.
#pragma once

#include <Python.h>

#include "../frame/call.hpp"
#include "../frame/ref.hpp"

namespace lorvane::outside {

// The vector store: the class bound as `FAISS` in the module namespace and
// the stores it makes. Every call returns an empty Ref or false with the
// store's exception set; the caller attributes the failure.

// FAISS.load_local(folder, model, allow_dangerous_deserialization=True)
Ref load_store(const Call& call, PyObject* folder, PyObject* model);

// DistanceStrategy.COSINE, read anew at each use.
Ref cosine_strategy(const Call& call);

// FAISS.from_embeddings(text_embeddings=..., embedding=..., metadatas=...,
// distance_strategy=...), keywords only.
Ref store_from_embeddings(const Call& call, PyObject* text_embeddings, PyObject* model,
                          PyObject* metadatas, PyObject* distance_strategy);

// store.save_local(folder); the result is dropped.
bool save_store(PyObject* store, PyObject* folder);

// store.merge_from(other); the result is dropped.
bool merge_store(PyObject* store, PyObject* other);

// store.similarity_search_with_score(query, k=k) or store.similarity_search(query, k=k).
Ref search_store(PyObject* store, bool with_score, PyObject* query, PyObject* k);

// len(store.docstore._dict); -1 with an exception set on failure.
Py_ssize_t store_document_count(PyObject* store);

// The caller's embedding model: the module calls only its embed_documents.

// model.embed_documents(texts)
Ref embed_documents(PyObject* model, PyObject* texts);

}  // namespace lorvane::outside
