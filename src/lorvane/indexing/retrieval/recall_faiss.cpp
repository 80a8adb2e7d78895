#include "../identifier.hpp"
#include "../outside/invoke.hpp"
#include "../outside/vector_store.hpp"
#include "../signatures.hpp"
#include "retrieval.hpp"

namespace lorvane::retrieval {
namespace {

namespace line {
constexpr int load = 32;
constexpr int search_with_score = 34;
constexpr int search = 36;
}  // namespace line

}  // namespace

PyObject* recall_faiss(Call& call) {
    using namespace arg::recall_faiss;
    // Every query loads the folder afresh, through whatever the namespace
    // holds as load_faiss now.
    Ref loader = call.lookup(global::load_faiss);
    Ref store =
        loader ? outside::invoke(loader.get(), {call.arg(faiss_path), call.arg(embedding_model)})
               : Ref();
    if (!store) {
        return call.fail(line::load);
    }
    const bool with_scores = call.flag(with_score);
    Ref answer =
        outside::search_store(store.get(), with_scores, call.arg(user_content), call.arg(topk));
    if (!answer) {
        return call.fail(with_scores ? line::search_with_score : line::search);
    }
    return answer.release();
}

}  // namespace lorvane::retrieval
