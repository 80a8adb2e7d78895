#include "scratch_folder.hpp"

#include "../outside/filesystem.hpp"
#include "../outside/folder_listing.hpp"

namespace lorvane::construction {

bool ScratchFolder::prepare(const Call& call) noexcept {
    written_ = steal(PyList_New(0));
    if (!written_ || !outside::make_dirs(call, folder_)) {
        return false;
    }
    // makedirs adds nothing inside, so what the folder holds now it held
    // before the build.
    Ref entries = outside::list_folder(call, folder_);
    earlier_entries_ = entries ? steal(PyFrozenSet_New(entries.get())) : Ref();
    if (!earlier_entries_) {
        return false;
    }
    had_entries_ = PySet_GET_SIZE(earlier_entries_.get()) > 0;
    return true;
}

bool ScratchFolder::remember(PyObject* chunk_folder, PyObject* name) noexcept {
    if (!had_entries_) {
        return true;
    }
    // An entry of that name that was there before is the caller's.
    const int existed = PySet_Contains(earlier_entries_.get(), name);
    return existed == 0 ? PyList_Append(written_.get(), chunk_folder) == 0 : existed > 0;
}

bool ScratchFolder::clean(const Call& call) noexcept {
    if (!had_entries_) {
        return outside::remove_tree(call, folder_);
    }
    const Py_ssize_t count = PyList_GET_SIZE(written_.get());
    for (Py_ssize_t index = 0; index < count; ++index) {
        Ref chunk_folder = borrow(PyList_GET_ITEM(written_.get(), index));
        if (!outside::remove_tree(call, chunk_folder.get())) {
            return false;
        }
    }
    return true;
}

}  // namespace lorvane::construction
