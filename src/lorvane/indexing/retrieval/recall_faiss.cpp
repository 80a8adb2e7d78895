/*
 * Answers one query against a saved index: it gets a store through the namespace's load_faiss,
 * searches it for user_content with topk, and passes ownership of the answer to the caller.
 */
#include "../frame/call.hpp"
#include "../frame/functions.hpp"
#include "../frame/identifier.hpp"
#include "../frame/lines.hpp"
#include "../outside/invoke.hpp"
#include "../outside/store.hpp"

namespace lorvane::retrieval {
namespace {

// The parameters of recall_faiss, in order; a body reads each as arg::<name>.
namespace arg {
// Positions must follow the order of kParams: topk is 3 here and the fourth entry there, so
// reordering one without the other makes the body read the wrong argument.
enum : std::size_t { user_content, faiss_path, embedding_model, topk, with_score };
}

constexpr Param kParams[] = {
    LORVANE_PARAM(user_content).annotated(Annotation::str),
    LORVANE_PARAM(faiss_path),
    LORVANE_PARAM(embedding_model),
    LORVANE_PARAM(topk).annotated(Annotation::int_).defaults_to_int(8),
    LORVANE_PARAM(with_score).annotated(Annotation::bool_).defaults_to_true(),
};

namespace line = lines::recall_faiss;
constexpr int kHeadLine = line::head;
constexpr const char kDoc[] = "关键内容召回";

PyObject* recall_faiss(Call& call) {
    // Every query loads the folder afresh, through whatever the namespace
    // holds as load_faiss now.
    Ref store = outside::invoke_global(call, global::load_faiss,
                                       {call.arg(arg::faiss_path), call.arg(arg::embedding_model)});
    if (!store) {
        return call.fail(line::load);
    }
    const bool with_scores = call.flag(arg::with_score);
    Ref answer = outside::search_store(store.get(), with_scores, call.arg(arg::user_content),
                                       call.arg(arg::topk));
    // One search call serves both modes, so the flag also picks the line a failure reports:
    // search_with_score when scores were asked for, search otherwise.
    if (!answer) {
        return call.fail(with_scores ? line::search_with_score : line::search);
    }
    return answer.release();
}

}  // namespace
}  // namespace lorvane::retrieval

LORVANE_DECLARE(retrieval, recall_faiss);
