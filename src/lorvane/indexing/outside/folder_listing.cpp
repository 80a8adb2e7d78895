/*
 * Looks up os through call and returns the result of its listdir, or an empty Ref when either step
 * fails.
 */
#include "folder_listing.hpp"

#include "../identifier.hpp"
#include "invoke.hpp"

namespace lorvane::outside {
namespace {

Identifier kListdir{"listdir"};

}  // namespace

Ref list_folder(const Call& call, PyObject* path) {
    Ref os = call.lookup(global::os);
    return os ? invoke_method(os.get(), kListdir, {path}) : Ref();
}

}  // namespace lorvane::outside
