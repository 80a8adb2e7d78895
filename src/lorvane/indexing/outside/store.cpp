/*
 * Reaches the vector store and the embedding model by attribute name alone, with no knowledge of
 * their types. Loading and building start from the class that call looks up and return a store as
 * an owned Ref; saving, merging, searching and counting then take that store as a borrowed
 * pointer. The result of cosine_strategy can be passed to store_from_embeddings as its distance
 * strategy.
 */
#include "store.hpp"

#include "../frame/identifier.hpp"
#include "invoke.hpp"

namespace lorvane::outside {

// ---- vector store --------------------------------------------------------
namespace {

Identifier kLoadLocal{"load_local"};
Identifier kAllowDangerousDeserialization{"allow_dangerous_deserialization"};
Identifier kCosine{"COSINE"};
Identifier kFromEmbeddings{"from_embeddings"};
Identifier kEmbedding{"embedding"};
Identifier kDistanceStrategy{"distance_strategy"};
Identifier kSaveLocal{"save_local"};
Identifier kMergeFrom{"merge_from"};
Identifier kSimilaritySearchWithScore{"similarity_search_with_score"};
Identifier kSimilaritySearch{"similarity_search"};
Identifier kK{"k"};
Identifier kDocstore{"docstore"};
Identifier kDict{"_dict"};

}  // namespace

Ref load_store(const Call& call, PyObject* folder, PyObject* model) {
    Ref store_class = call.lookup(global::FAISS);
    if (!store_class) {
        return Ref();
    }
    // load_local is read from the class itself, as no store exists yet.
    return invoke_method(store_class.get(), kLoadLocal, {folder, model},
                         {{kAllowDangerousDeserialization, Py_True}});
}

Ref cosine_strategy(const Call& call) {
    Ref strategies = call.lookup(global::DistanceStrategy);
    return strategies ? attribute(strategies.get(), kCosine) : Ref();
}

Ref store_from_embeddings(const Call& call, PyObject* text_embeddings, PyObject* model,
                          PyObject* metadatas, PyObject* distance_strategy) {
    Ref store_class = call.lookup(global::FAISS);
    if (!store_class) {
        return Ref();
    }
    // The empty list means no positional arguments; the four keywords stay within the limit of
    // eight that invoke sets.
    return invoke_method(store_class.get(), kFromEmbeddings, {},
                         {{name::text_embeddings, text_embeddings},
                          {kEmbedding, model},
                          {name::metadatas, metadatas},
                          {kDistanceStrategy, distance_strategy}});
}

bool save_store(PyObject* store, PyObject* folder) {
    // Only the pointer is tested, so a None result is success and false means that an exception
    // was raised.
    return static_cast<bool>(invoke_method(store, kSaveLocal, {folder}));
}

bool merge_store(PyObject* store, PyObject* other) {
    return static_cast<bool>(invoke_method(store, kMergeFrom, {other}));
}

Ref search_store(PyObject* store, bool with_score, PyObject* query, PyObject* k) {
    // Both branches name an Identifier variable, so the choice is itself an lvalue and can bind to
    // the non-const reference that invoke_method takes. k is a Python object and is passed on
    // without a range check.
    return invoke_method(store, with_score ? kSimilaritySearchWithScore : kSimilaritySearch,
                         {query}, {{kK, k}});
}

Py_ssize_t store_document_count(PyObject* store) {
    Ref docstore = attribute(store, kDocstore);
    if (!docstore) {
        return -1;
    }
    Ref documents = attribute(docstore.get(), kDict);
    // PyObject_Length gives -1 on failure as well, so -1 covers all three steps, while an empty
    // store gives 0.
    return documents ? PyObject_Length(documents.get()) : -1;
}

// ---- embedding model -----------------------------------------------------
namespace {

Identifier kEmbedDocuments{"embed_documents"};

}  // namespace

// The result is returned as the model gave it; its type and length are not checked here.
Ref embed_documents(PyObject* model, PyObject* texts) {
    return invoke_method(model, kEmbedDocuments, {texts});
}

}  // namespace lorvane::outside
