/*
 * Resolves names and records failures against the one namespace the call was made with.
 */
#include "call.hpp"

#include "namespace.hpp"
#include "traceback.hpp"

namespace lorvane {

Ref Call::lookup(Identifier& name) const { return lookup_name(globals_, name); }

PyObject* Call::fail(int line) const {
    add_function_entry(spec_.name, line, globals_);
    return nullptr;
}

}  // namespace lorvane
