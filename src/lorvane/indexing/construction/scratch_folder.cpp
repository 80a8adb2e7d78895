#include "scratch_folder.hpp"

#include <sys/stat.h>

#include <string_view>

#include "../outside/host.hpp"

namespace lorvane::construction {
namespace {

// 1 for "chunk_" + the chunk number with at least four digits + ".faiss",
// as the build names its chunk folders, 0 for any other name, -1 with the
// exception set.
int is_chunk_folder_name(PyObject* name) {
    if (!PyUnicode_Check(name)) {
        return 0;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name, &size);
    if (text == nullptr) {
        // A name that is no UTF-8 (a lone surrogate) is none the build writes.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
            return -1;
        }
        PyErr_Clear();
        return 0;
    }
    constexpr std::string_view prefix = "chunk_";
    constexpr std::string_view suffix = ".faiss";
    const std::string_view whole(text, static_cast<std::size_t>(size));
    if (whole.size() < prefix.size() + 4 + suffix.size() ||
        whole.substr(0, prefix.size()) != prefix ||
        whole.substr(whole.size() - suffix.size()) != suffix) {
        return 0;
    }
    const std::string_view digits =
        whole.substr(prefix.size(), whole.size() - prefix.size() - suffix.size());
    for (const char digit : digits) {
        if (digit < '0' || digit > '9') {
            return 0;
        }
    }
    // Past four digits the number has no leading zero.
    return digits.size() == 4 || digits[0] != '0' ? 1 : 0;
}

bool is_store_file_name(PyObject* name) {
    return PyUnicode_Check(name) && (PyUnicode_CompareWithASCIIString(name, "index.faiss") == 0 ||
                                     PyUnicode_CompareWithASCIIString(name, "index.pkl") == 0);
}

// 1 when `path` is a folder (not a link) holding nothing but regular files
// named as the store names its two files, 0 when it is anything else, -1
// with the exception set.
int is_left_chunk_folder(const Call& call, PyObject* path) {
    const long mode = outside::entry_mode(call, path);
    if (mode == -1) {
        return -1;
    }
    if (!S_ISDIR(mode)) {
        return 0;
    }
    Ref listed = outside::list_folder(call, path);
    // The module's own copy of the names, whatever the listing is.
    Ref names = listed ? steal(PySequence_Tuple(listed.get())) : Ref();
    if (!names) {
        return -1;
    }
    for (Py_ssize_t index = 0; index < PyTuple_GET_SIZE(names.get()); ++index) {
        PyObject* name = PyTuple_GET_ITEM(names.get(), index);
        if (!is_store_file_name(name)) {
            return 0;
        }
        Ref file = outside::join_path(call, path, name);
        const long file_mode = file ? outside::entry_mode(call, file.get()) : -1;
        if (file_mode == -1) {
            return -1;
        }
        if (!S_ISREG(file_mode)) {
            return 0;
        }
    }
    return 1;
}

}  // namespace

bool ScratchFolder::prepare(const Call& call) {
    written_ = steal(PyList_New(0));
    if (!written_ || !outside::make_dirs(call, folder_)) {
        return false;
    }
    // makedirs adds nothing inside, so what the folder holds now it held
    // before the build.
    Ref listed = outside::list_folder(call, folder_);
    Ref entries = listed ? steal(PySequence_Tuple(listed.get())) : Ref();
    if (!entries) {
        return false;
    }
    had_entries_ = PyTuple_GET_SIZE(entries.get()) > 0;
    for (Py_ssize_t index = 0; index < PyTuple_GET_SIZE(entries.get()); ++index) {
        if (!check_earlier_entry(call, PyTuple_GET_ITEM(entries.get(), index))) {
            return false;
        }
    }
    return true;
}

bool ScratchFolder::check_earlier_entry(const Call& call, PyObject* name) {
    const int chunk_name = is_chunk_folder_name(name);
    if (chunk_name <= 0) {
        return chunk_name == 0;
    }
    Ref path = outside::join_path(call, folder_, name);
    const int left = path ? is_left_chunk_folder(call, path.get()) : -1;
    if (left < 0) {
        return false;
    }
    if (left == 0) {
        // save_local would write into the caller's entry.
        PyErr_Format(PyExc_FileExistsError,
                     "the scratch folder %R already holds %R, which is not a chunk folder left "
                     "by an earlier build; the build would write into it",
                     folder_, name);
        return false;
    }
    return true;
}

bool ScratchFolder::remember(PyObject* chunk_folder) {
    // Into a folder that held entries before, every chunk folder is written
    // by this build: an earlier build's left one too.
    return !had_entries_ || PyList_Append(written_.get(), chunk_folder) == 0;
}

bool ScratchFolder::clean(const Call& call) {
    if (!had_entries_) {
        return outside::remove_tree(call, folder_);
    }
    for (Py_ssize_t index = 0; index < PyList_GET_SIZE(written_.get()); ++index) {
        Ref chunk_folder = borrow(PyList_GET_ITEM(written_.get(), index));
        if (!outside::remove_tree(call, chunk_folder.get())) {
            return false;
        }
    }
    return true;
}

}  // namespace lorvane::construction
