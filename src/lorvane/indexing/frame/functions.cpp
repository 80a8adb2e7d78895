/*
 * Holds the static table of function specs and hands it out as a pointer range, which
 * populate_namespace walks to create the functions.
 */
#include "functions.hpp"

#include <iterator>

namespace lorvane {
namespace {

const FunctionSpec* const kFunctions[] = {
    &declared::auto_chunksize, &declared::load_faiss,
    &declared::recall_faiss,   &declared::build_faiss_in_chunks,
    &declared::build_faiss,    &declared::save_list2faiss,
    &declared::save2faiss,
};

}  // namespace

FunctionRange module_functions() { return {std::begin(kFunctions), std::end(kFunctions)}; }

}  // namespace lorvane
