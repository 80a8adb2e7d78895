#include "../outside/vector_store.hpp"
#include "../signatures.hpp"
#include "retrieval.hpp"

namespace lorvane::retrieval {
namespace {

namespace line {
constexpr int load = 22;
}

}  // namespace

PyObject* load_faiss(Call& call) {
    using namespace arg::load_faiss;
    Ref store = outside::load_store(call, call.arg(faiss_path), call.arg(embedding_model));
    return store ? store.release() : call.fail(line::load);
}

}  // namespace lorvane::retrieval
