// Interned names for attribute and namespace look-ups. Each is made on first
// use and kept for the life of the process, like the interpreter's own.
#pragma once

#include <Python.h>

#include "ref.hpp"

namespace lorvane {

class Identifier {
  public:
    constexpr explicit Identifier(const char* text) noexcept : text_(text) {}
    Identifier(const Identifier&) = delete;
    Identifier& operator=(const Identifier&) = delete;

    // Borrowed; nullptr with an exception set when it cannot be made.
    PyObject* get() {
        if (!object_) {
            object_.set(steal(PyUnicode_InternFromString(text_)));
        }
        return object_.get();
    }

  private:
    const char* text_;
    ProcessRef object_;
};

// Names bound in the module namespace and looked up there at each use.
namespace global {
inline Identifier os{"os"};
inline Identifier time{"time"};
inline Identifier shutil{"shutil"};
inline Identifier np{"np"};
inline Identifier tqdm{"tqdm"};
inline Identifier trange{"trange"};
inline Identifier FAISS{"FAISS"};
inline Identifier DistanceStrategy{"DistanceStrategy"};
inline Identifier Path{"Path"};
inline Identifier auto_chunksize{"auto_chunksize"};
inline Identifier load_faiss{"load_faiss"};
inline Identifier build_faiss_in_chunks{"build_faiss_in_chunks"};
inline Identifier build_faiss{"build_faiss"};
inline Identifier save_list2faiss{"save_list2faiss"};
}  // namespace global

// Attribute and keyword names that more than one file uses.
namespace name {
inline Identifier text_embeddings{"text_embeddings"};
inline Identifier metadatas{"metadatas"};
inline Identifier DataFrame{"DataFrame"};
inline Identifier array{"array"};
inline Identifier dtype{"dtype"};
inline Identifier iloc{"iloc"};
}  // namespace name

}  // namespace lorvane
