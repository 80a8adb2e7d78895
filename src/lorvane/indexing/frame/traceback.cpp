#include "traceback.hpp"

#include <frameobject.h>

#include <cstdio>

#include "module_name.hpp"
#include "ref.hpp"

namespace lorvane {
namespace {

// Longer names are cut; the function names are far shorter.
constexpr std::size_t kMaxEntryName = 128;

void add_entry(const char* entry_name, int line, PyObject* globals) {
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

}  // namespace

void add_function_entry(const char* function, int line, PyObject* globals) {
    char entry_name[kMaxEntryName];
    std::snprintf(entry_name, sizeof entry_name, "%s.%s", kModuleName, function);
    add_entry(entry_name, line, globals);
}

void add_init_entry(int line, PyObject* globals) {
    char entry_name[kMaxEntryName];
    std::snprintf(entry_name, sizeof entry_name, "init %s", kModuleName);
    add_entry(entry_name, line, globals);
}

}  // namespace lorvane
