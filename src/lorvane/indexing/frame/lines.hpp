// The lines of lines.def as constants: lines::<function>::head and
// lines::<function>::<step>. A body names its function's lines with
// `namespace line = lines::<function>;`.
#pragma once

namespace lorvane::lines {

#define LORVANE_LINES_OF(function, head_line) \
    namespace function {                      \
    inline constexpr int head = head_line;
#define LORVANE_STEP(step, number) inline constexpr int step = number;
#define LORVANE_END_LINES }

#include "lines.def"

#undef LORVANE_LINES_OF
#undef LORVANE_STEP
#undef LORVANE_END_LINES

}  // namespace lorvane::lines
