// The C++ exception boundary. Every entry from the interpreter runs its body
// through it: no C++ exception reaches the interpreter's C frames, each one
// becoming a Python exception instead. The forced unwind that ends a thread
// at interpreter exit is not an error and is not caught: it must reach the
// thread's start, so it passes through every frame on its way.
#pragma once

#include <Python.h>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

// The handler of a forced unwind binds its reference to no object (the
// unwind carries none), which UndefinedBehaviorSanitizer takes for a null
// reference; the functions that hold such a handler are not checked for it,
// and are not inlined into functions that are.
#if defined(__GLIBCXX__)
#define LORVANE_FORCED_UNWIND_HANDLER __attribute__((no_sanitize("null"), noinline))
#else
#define LORVANE_FORCED_UNWIND_HANDLER
#endif

namespace lorvane {

// Sets the Python exception for the C++ exception being handled. Only
// inside a catch block.
void raise_caught_exception();

// `body()`, or `failure` with a Python exception set when it throws.
template <typename Result, typename Body>
LORVANE_FORCED_UNWIND_HANDLER Result at_boundary(Result failure, Body&& body) {
    try {
        return body();
#if defined(__GLIBCXX__)
    } catch (abi::__forced_unwind&) {
        throw;
#endif
    } catch (...) {
        raise_caught_exception();
        return failure;
    }
}

}  // namespace lorvane
