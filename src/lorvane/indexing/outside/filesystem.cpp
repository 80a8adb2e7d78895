/*
 * Does its file system work through Python objects looked up by call, each function being a chain
 * of lookup, attribute read and call. A step that fails gives an empty Ref, the steps after it are
 * skipped, and its exception stays pending for the caller.
 */
#include "filesystem.hpp"

#include "../identifier.hpp"
#include "invoke.hpp"

namespace lorvane::outside {
namespace {

Identifier kMakedirs{"makedirs"};
Identifier kExistOk{"exist_ok"};
Identifier kPath{"path"};
Identifier kJoin{"join"};
Identifier kLstat{"lstat"};
Identifier kStMode{"st_mode"};
Identifier kRmtree{"rmtree"};
Identifier kIgnoreErrors{"ignore_errors"};
Identifier kMkdir{"mkdir"};
Identifier kParents{"parents"};

}  // namespace

bool make_dirs(const Call& call, PyObject* path) {
    Ref os = call.lookup(global::os);
    // The test is on the result pointer, not on its truth value: makedirs returns None, and that
    // counts as success.
    return os && invoke_method(os.get(), kMakedirs, {path}, {{kExistOk, Py_True}});
}

Ref join_path(const Call& call, PyObject* folder, PyObject* name) {
    Ref os = call.lookup(global::os);
    if (!os) {
        return Ref();
    }
    Ref os_path = attribute(os.get(), kPath);
    return os_path ? invoke_method(os_path.get(), kJoin, {folder, name}) : Ref();
}

long entry_mode(const Call& call, PyObject* path) {
    Ref os = call.lookup(global::os);
    Ref status = os ? invoke_method(os.get(), kLstat, {path}) : Ref();
    Ref mode = status ? attribute(status.get(), kStMode) : Ref();
    // PyLong_AsLong also gives -1 when it fails, so each failing step ends in the same value.
    return mode ? PyLong_AsLong(mode.get()) : -1;
}

bool remove_tree(const Call& call, PyObject* path) {
    Ref shutil = call.lookup(global::shutil);
    return shutil && invoke_method(shutil.get(), kRmtree, {path}, {{kIgnoreErrors, Py_True}});
}

bool make_folder(const Call& call, PyObject* path) {
    Ref path_class = call.lookup(global::Path);
    if (!path_class) {
        return false;
    }
    Ref folder = invoke(path_class.get(), {path});
    // Building the Path can itself raise, and then mkdir is not tried.
    return folder &&
           invoke_method(folder.get(), kMkdir, {}, {{kParents, Py_True}, {kExistOk, Py_True}});
}

}  // namespace lorvane::outside
