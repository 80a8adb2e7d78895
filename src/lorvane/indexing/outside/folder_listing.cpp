#include "folder_listing.hpp"

#include "../identifier.hpp"
#include "invoke.hpp"

namespace lorvane::outside {
namespace {

Identifier kListdir{"listdir"};
Identifier kPath{"path"};
Identifier kLexists{"lexists"};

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

int path_exists(const Call& call, PyObject* path) noexcept {
    Ref os = call.lookup(global::os);
    PyObject* path_name = kPath.get();
    Ref os_path = os && path_name != nullptr ? steal(PyObject_GetAttr(os.get(), path_name)) : Ref();
    Ref exists = os_path ? invoke_method(os_path.get(), kLexists, {path}) : Ref();
    return exists ? PyObject_IsTrue(exists.get()) : -1;
}

}  // namespace lorvane::outside
