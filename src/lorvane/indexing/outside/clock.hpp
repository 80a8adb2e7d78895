// The clock: `time.time()` of the module namespace.
#pragma once

#include "../call.hpp"

namespace lorvane::outside {

// Seconds from time.time(); false with an exception set on failure.
bool read_clock(const Call& call, double& seconds);

}  // namespace lorvane::outside
