#include "../frame/call.hpp"
#include "../frame/functions.hpp"
#include "../frame/lines.hpp"
#include "../outside/store.hpp"

namespace lorvane::retrieval {
namespace {

// The parameters of load_faiss, in order; a body reads each as arg::<name>.
namespace arg {
enum : std::size_t { faiss_path, embedding_model };
}

constexpr Param kParams[] = {
    LORVANE_PARAM(faiss_path),
    LORVANE_PARAM(embedding_model),
};

namespace line = lines::load_faiss;
constexpr int kHeadLine = line::head;
constexpr const char* kDoc = nullptr;

PyObject* load_faiss(Call& call) {
    Ref store =
        outside::load_store(call, call.arg(arg::faiss_path), call.arg(arg::embedding_model));
    return store ? store.release() : call.fail(line::load);
}

}  // namespace
}  // namespace lorvane::retrieval

LORVANE_DECLARE(retrieval, load_faiss);
