// One running call of a module function: its bound and checked arguments,
// the namespace it resolves names in, and the way a failing step adds its
// traceback entry.
#pragma once

#include <Python.h>

#include <array>

#include "identifier.hpp"
#include "ref.hpp"
#include "signature.hpp"

namespace lorvane {

class Call {
  public:
    Call(const FunctionSpec& spec, PyObject* globals) : spec_(spec), globals_(globals) {}

    // Borrowed; valid for the whole call.
    PyObject* arg(std::size_t index) const { return args_[index].get(); }
    // The truth of a parameter annotated "bool", taken at binding.
    bool flag(std::size_t index) const { return args_[index].get() == Py_True; }

    // Looks `name` up in the module namespace, then in the builtins module.
    Ref lookup(Identifier& name) const;

    // Adds this function's traceback entry at `line` to the pending
    // exception; returns nullptr so that a body can `return call.fail(n)`.
    PyObject* fail(int line) const;
    // The same for steps that report success as a bool: records the entry
    // and returns false.
    bool record_failure(int line) const {
        fail(line);
        return false;
    }

    Ref& slot(std::size_t index) { return args_[index]; }

  private:
    const FunctionSpec& spec_;
    PyObject* globals_;
    std::array<Ref, kMaxParams> args_;
};

}  // namespace lorvane
