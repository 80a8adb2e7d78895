/*
 * Starts tqdm bars and writes lines beside them, looking up the bar's class or function through
 * call each time and labelling it by keyword.
 */
#include "progress.hpp"

#include "../identifier.hpp"
#include "invoke.hpp"

namespace lorvane::outside {
namespace {

Identifier kDesc{"desc"};
Identifier kUnit{"unit"};
Identifier kWrite{"write"};

}  // namespace

Ref progress_over(const Call& call, PyObject* iterable, const char* desc, const char* unit) {
    Ref bar = call.lookup(global::tqdm);
    Ref desc_text = steal(PyUnicode_FromString(desc));
    Ref unit_text = steal(PyUnicode_FromString(unit));
    if (!bar || !desc_text || !unit_text) {
        return Ref();
    }
    // The two label Refs own the strings that the keyword list only points to, so they must
    // outlive this call.
    return invoke(bar.get(), {iterable}, {{kDesc, desc_text.get()}, {kUnit, unit_text.get()}});
}

Ref progress_range(const Call& call, std::initializer_list<PyObject*> args, const char* desc) {
    Ref range_bar = call.lookup(global::trange);
    Ref desc_text = steal(PyUnicode_FromString(desc));
    if (!range_bar || !desc_text) {
        return Ref();
    }
    // args is forwarded as it came, which leaves the choice between stop alone and start, stop,
    // step to the caller.
    return invoke(range_bar.get(), args, {{kDesc, desc_text.get()}});
}

bool progress_write(const Call& call, PyObject* line) {
    Ref bar = call.lookup(global::tqdm);
    return bar && invoke_method(bar.get(), kWrite, {line});
}

}  // namespace lorvane::outside
