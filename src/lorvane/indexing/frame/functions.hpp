// The seven module functions. Each is declared beside its body, in the
// folder of its concern; the frame sees them only through this header.
#pragma once

#include "signature.hpp"

namespace lorvane {

// Defined, each by LORVANE_DECLARE (signature.hpp) at the end of its body's file.
namespace declared {
extern const FunctionSpec auto_chunksize;
extern const FunctionSpec load_faiss;
extern const FunctionSpec recall_faiss;
extern const FunctionSpec build_faiss_in_chunks;
extern const FunctionSpec build_faiss;
extern const FunctionSpec save_list2faiss;
extern const FunctionSpec save2faiss;
}  // namespace declared

struct FunctionRange {
    const FunctionSpec* const* first;
    const FunctionSpec* const* last;
    const FunctionSpec* const* begin() const { return first; }
    const FunctionSpec* const* end() const { return last; }
};

// In the order the namespace binds them.
FunctionRange module_functions();

}  // namespace lorvane
