// What a module function is, as data: its name, head line, parameters with
// defaults and annotations, docstring and body. The binding, the checks and
// the function objects are all driven by these tables.
#pragma once

#include <Python.h>

#include <cstddef>

namespace lorvane {

class Call;
using Body = PyObject* (*)(Call& call);

// The annotation text of a parameter decides its conversion and check.
enum class Annotation { none, str, int_, bool_, list, list_str, list_dict, dict };

enum class Default { required, none, int_, str, true_ };

struct Param {
    const char* name;
    Annotation annotation = Annotation::none;
    Default default_kind = Default::required;
    long default_int = 0;
    const char* default_str = nullptr;
    // Line a failed conversion reports; 0 means the function's head line.
    int conversion_line = 0;
    // Also admits a pandas DataFrame where a list is expected.
    bool admits_table = false;
};

struct FunctionSpec {
    const char* name;
    // The qualified name used in traceback entries.
    const char* entry_name;
    int line;
    const Param* params;
    std::size_t param_count;
    const char* doc;  // nullptr: no docstring
    Body body;

    std::size_t required_count() const noexcept {
        std::size_t count = 0;
        while (count < param_count && params[count].default_kind == Default::required) {
            ++count;
        }
        return count;
    }
    bool has_defaults() const noexcept { return required_count() < param_count; }
};

inline constexpr std::size_t kMaxParams = 10;

// The text of an annotation, as `__annotations__` shows it; nullptr for none.
const char* annotation_text(Annotation annotation) noexcept;

}  // namespace lorvane
