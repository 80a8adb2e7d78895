// The conversions and exact-type checks that annotated parameters go
// through after binding and before a body runs.
#pragma once

#include "call.hpp"
#include "signature.hpp"

namespace lorvane {

// Converts "int" parameters with int() and takes the truth of "bool"
// parameters, in parameter order. On failure sets `failed_line` to the line
// the failure is reported at and returns false.
bool convert_arguments(const FunctionSpec& spec, Call& call, int& failed_line);

// Exact-type checks of the annotated parameters, in parameter order. False
// with TypeError set for the first argument of the wrong type.
bool check_argument_types(const FunctionSpec& spec, const Call& call);

}  // namespace lorvane
