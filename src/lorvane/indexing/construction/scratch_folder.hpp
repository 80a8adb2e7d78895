// The chunked build's scratch folder. A folder that held nothing before the
// build is the build's own and goes away whole at the end; in a folder that
// already held entries only the chunk folders this build created are
// removed, so the caller's files survive, in a folder of a chunk folder's
// name too.
#pragma once

#include <Python.h>

#include "../call.hpp"
#include "../ref.hpp"

namespace lorvane::construction {

class ScratchFolder {
  public:
    explicit ScratchFolder(PyObject* folder) noexcept : folder_(folder) {}

    // os.makedirs(folder, exist_ok=True), then a look at what it holds.
    bool prepare(const Call& call) noexcept;

    // Notes a chunk folder, `name` inside the folder, about to be saved.
    bool remember(PyObject* chunk_folder, PyObject* name) noexcept;

    // shutil.rmtree with errors ignored: of the whole folder, or of each
    // chunk folder created when the folder held entries before.
    bool clean(const Call& call) noexcept;

  private:
    PyObject* folder_;
    bool had_entries_ = false;
    Ref earlier_entries_;  // a set of names, when there were any
    Ref written_;
};

}  // namespace lorvane::construction
