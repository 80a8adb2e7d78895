// The chunked build's scratch folder. A folder that held nothing before the
// build is the build's own and goes away whole at the end; in a folder that
// already held entries only the chunk folders this build wrote are removed,
// so the caller's files survive. An entry that was there before and has a
// chunk folder's name is written to only when it is a chunk folder an
// earlier build left (a folder holding nothing but the store's own files);
// anything else of such a name stops the build before it writes anything.
#pragma once

#include <Python.h>

#include "../frame/call.hpp"
#include "../frame/ref.hpp"

namespace lorvane::construction {

class ScratchFolder {
  public:
    explicit ScratchFolder(PyObject* folder) : folder_(folder) {}

    // os.makedirs(folder, exist_ok=True), then a look at what it holds:
    // FileExistsError for an entry of a chunk folder's name that no earlier
    // build left.
    bool prepare(const Call& call);

    // Notes a chunk folder about to be saved.
    bool remember(PyObject* chunk_folder);

    // shutil.rmtree with errors ignored: of the whole folder, or of each
    // chunk folder written when the folder held entries before.
    bool clean(const Call& call);

  private:
    bool check_earlier_entry(const Call& call, PyObject* name);

    PyObject* folder_;
    bool had_entries_ = false;
    Ref written_;
};

}  // namespace lorvane::construction
