// The chunk size chosen from the number of pairs: larger chunks for the
// middle range, where fewer merges pay off.
#include "../frame/call.hpp"
#include "../frame/functions.hpp"
#include "../frame/lines.hpp"

namespace lorvane::construction {
namespace {

// The parameters of auto_chunksize, in order; a body reads each as arg::<name>.
namespace arg {
enum : std::size_t { total_num };
}

constexpr Param kParams[] = {
    LORVANE_PARAM(total_num),
};

namespace line = lines::auto_chunksize;
constexpr int kHeadLine = line::head;
constexpr const char kDoc[] = "\n    自适应选择chunk_size\n    ";

constexpr long kLowerBound = 100000;
constexpr long kUpperBound = 1000000;
constexpr long kMiddleChunk = 10000;
constexpr long kOtherChunk = 5000;

// The truth of `value <op> bound`; -1 with the exception set.
int compares(PyObject* value, long bound, int op) {
    Ref limit = steal(PyLong_FromLong(bound));
    Ref outcome = limit ? steal(PyObject_RichCompare(value, limit.get(), op)) : Ref();
    return outcome ? PyObject_IsTrue(outcome.get()) : -1;
}

PyObject* auto_chunksize(Call& call) {
    PyObject* total_num = call.arg(arg::total_num);
    // The upper test runs only when the lower one holds, as `and` does.
    const int above = compares(total_num, kLowerBound, Py_GT);
    if (above < 0) {
        return call.fail(line::compare);
    }
    if (above == 1) {
        const int below = compares(total_num, kUpperBound, Py_LT);
        if (below < 0) {
            return call.fail(line::compare);
        }
        if (below == 1) {
            return PyLong_FromLong(kMiddleChunk);
        }
    }
    return PyLong_FromLong(kOtherChunk);
}

}  // namespace
}  // namespace lorvane::construction

LORVANE_DECLARE(construction, auto_chunksize);
