#include "traceback.hpp"

#include <frameobject.h>

#include "ref.hpp"

namespace lorvane {

void add_traceback_entry(const char* entry_name, int line, PyObject* globals) {
    if (!PyErr_Occurred()) {
        return;
    }
    Ref frame;
    {
        // Making a frame looks builtins up, which must not meet the pending
        // exception; a failure here only loses the entry.
        ErrorStash pending;
        Ref code =
            steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(kTracebackFile, entry_name, line)));
        if (code) {
            frame = steal(reinterpret_cast<PyObject*>(
                PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()),
                            globals, nullptr)));
        }
    }
    if (frame) {
        PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
    }
}

}  // namespace lorvane
