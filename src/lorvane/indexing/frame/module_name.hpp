// The module's dotted name, written once: the traceback entries, the
// function objects' `__module__` and the type's name are all made from it.
#pragma once

#define LORVANE_MODULE_NAME "lorvane.indexing.faiss_builder"

namespace lorvane {

inline constexpr const char* kModuleName = LORVANE_MODULE_NAME;

}  // namespace lorvane
