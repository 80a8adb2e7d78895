#include "../frame/call.hpp"
#include "../frame/functions.hpp"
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

constexpr int kHeadLine = 20;
constexpr const char* kDoc = nullptr;

namespace line {
constexpr int load = 22;
}

PyObject* load_faiss(Call& call) {
    Ref store =
        outside::load_store(call, call.arg(arg::faiss_path), call.arg(arg::embedding_model));
    return store ? store.release() : call.fail(line::load);
}

}  // namespace
}  // namespace lorvane::retrieval

LORVANE_DECLARE(retrieval, load_faiss);
