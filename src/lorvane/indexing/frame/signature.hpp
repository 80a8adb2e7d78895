// What a module function is, as data: its name, head line, parameters with
// defaults and annotations, docstring and body. Each function declares
// itself beside its body (see functions.hpp); the binding, the checks and the
// function objects are all driven by these declarations.
#pragma once

#include <Python.h>

#include <cstddef>

namespace lorvane {

class Call;
using Body = PyObject* (*)(Call& call);

// The annotation text of a parameter decides its conversion and check.
enum class Annotation { none, str, int_, bool_, list, list_str, list_dict, dict };

// What an annotation stands for: the text `__annotations__` shows (nullptr
// for none) and the type the argument check asks for (nullptr for no check).
struct AnnotationMeaning {
    const char* text;
    PyTypeObject* checked_type;
};

inline AnnotationMeaning meaning_of(Annotation annotation) noexcept {
    switch (annotation) {
        case Annotation::str:
            return {"str", &PyUnicode_Type};
        case Annotation::int_:
            return {"int", &PyLong_Type};
        case Annotation::bool_:
            // Converted by truth, never refused.
            return {"bool", nullptr};
        case Annotation::list:
            return {"list", &PyList_Type};
        case Annotation::list_str:
            return {"list[str]", &PyList_Type};
        case Annotation::list_dict:
            return {"list[dict]", &PyList_Type};
        case Annotation::dict:
            return {"dict", &PyDict_Type};
        case Annotation::none:
            break;
    }
    return {nullptr, nullptr};
}

enum class Default { required, none, int_, str, true_ };

// One parameter row, written by name:
//   LORVANE_PARAM(topk).annotated(Annotation::int_).defaults_to_int(8)
struct Param {
    const char* name;
    // The body's index of this parameter; declare() checks it is the row's
    // position, so the index a body reads and the row cannot drift apart.
    std::size_t index;
    Annotation annotation = Annotation::none;
    Default default_kind = Default::required;
    long default_int = 0;
    const char* default_str = nullptr;
    // Line a failed conversion reports; 0 means the function's head line.
    int conversion_line = 0;
    // Also admits a pandas DataFrame where a list is expected.
    bool admits_table = false;

    static constexpr Param named(const char* name, std::size_t index) { return {name, index}; }

    constexpr Param annotated(Annotation value) const {
        Param row = *this;
        row.annotation = value;
        return row;
    }
    constexpr Param defaults_to_none() const { return with_default(Default::none); }
    constexpr Param defaults_to_true() const { return with_default(Default::true_); }
    constexpr Param defaults_to_int(long value) const {
        Param row = with_default(Default::int_);
        row.default_int = value;
        return row;
    }
    constexpr Param defaults_to_str(const char* value) const {
        Param row = with_default(Default::str);
        row.default_str = value;
        return row;
    }
    constexpr Param converted_at(int line) const {
        Param row = *this;
        row.conversion_line = line;
        return row;
    }
    constexpr Param or_table() const {
        Param row = *this;
        row.admits_table = true;
        return row;
    }

  private:
    constexpr Param with_default(Default kind) const {
        Param row = *this;
        row.default_kind = kind;
        return row;
    }
};

// A row whose name and index come from the same enumerator of the body's
// `arg` enum.
#define LORVANE_PARAM(arg_name) ::lorvane::Param::named(#arg_name, arg::arg_name)

inline constexpr std::size_t kMaxParams = 10;

struct FunctionSpec {
    const char* name;
    // The source line of the head; binding failures report it.
    int line;
    const Param* params;
    std::size_t param_count;
    const char* doc;  // nullptr: no docstring
    Body body;

    constexpr std::size_t required_count() const noexcept {
        std::size_t count = 0;
        while (count < param_count && params[count].default_kind == Default::required) {
            ++count;
        }
        return count;
    }
    constexpr bool has_defaults() const noexcept { return required_count() < param_count; }
};

// A function's declaration. Used to initialise a constexpr FunctionSpec, so
// that a row out of place, a required parameter after a default or too many
// parameters stop the build.
template <std::size_t N>
constexpr FunctionSpec declare(const char* name, int line, const Param (&params)[N],
                               const char* doc, Body body) {
    static_assert(N <= kMaxParams, "a call holds at most kMaxParams arguments");
    bool defaulted = false;
    for (std::size_t i = 0; i < N; ++i) {
        if (params[i].index != i) {
            throw "a parameter row stands at another position than its index";
        }
        if (params[i].default_kind == Default::required && defaulted) {
            throw "a required parameter follows a default";
        }
        defaulted = params[i].default_kind != Default::required;
    }
    return {name, line, params, N, doc, body};
}

}  // namespace lorvane

// Defines declared::<name> (see functions.hpp), written once at the end of a
// body's file, after its namespaces close: the function <name>, whose body is
// <folder>::<name>, with the file's kHeadLine, kParams and kDoc (nullptr for
// no docstring). The name the function shows is the body's, so the two
// cannot differ.
#define LORVANE_DECLARE(folder, name)                                                       \
    constexpr ::lorvane::FunctionSpec lorvane::declared::name =                             \
        ::lorvane::declare(#name, ::lorvane::folder::kHeadLine, ::lorvane::folder::kParams, \
                           ::lorvane::folder::kDoc, ::lorvane::folder::name)
