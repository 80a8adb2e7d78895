#include "folder_listing.hpp"

#include "../identifier.hpp"
#include "invoke.hpp"

namespace lorvane::outside {
namespace {

Identifier kListdir{"listdir"};

}  // namespace

int folder_has_entries(const Call& call, PyObject* path) noexcept {
    Ref os = call.lookup(global::os);
    Ref entries = os ? invoke_method(os.get(), kListdir, {path}) : Ref();
    if (!entries) {
        return -1;
    }
    const Py_ssize_t count = PyObject_Length(entries.get());
    return count < 0 ? -1 : (count > 0 ? 1 : 0);
}

}  // namespace lorvane::outside
