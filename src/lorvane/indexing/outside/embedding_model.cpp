/*
 * Passes the texts on to whatever object the caller supplies as model, finding embed_documents by
 * name at each call.
 */
#include "embedding_model.hpp"

#include "../identifier.hpp"
#include "invoke.hpp"

namespace lorvane::outside {
namespace {

Identifier kEmbedDocuments{"embed_documents"};

}  // namespace

Ref embed_documents(PyObject* model, PyObject* texts) {
    return invoke_method(model, kEmbedDocuments, {texts});
}

}  // namespace lorvane::outside
