// The caller's embedding model: the module calls only its embed_documents.
#pragma once

#include <Python.h>

#include "../ref.hpp"

namespace lorvane::outside {

// model.embed_documents(texts)
Ref embed_documents(PyObject* model, PyObject* texts);

}  // namespace lorvane::outside
