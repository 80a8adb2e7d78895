/*
 * Gives C++ code plain functions for printing, time, files, folder listings and progress bars,
 * each carried out by a Python call. Except for printing, which uses builtin_print(), a function
 * first looks up its module or class through call and then goes through invoke or invoke_method.
 * The results come back as an owned Ref, a number or a bool, and failure is told by an empty Ref,
 * -1 or false.
 */
#include "host.hpp"

#include "../frame/identifier.hpp"
#include "../frame/namespace.hpp"
#include "invoke.hpp"

namespace lorvane::outside {

// ---- console -------------------------------------------------------------

bool print_values(std::initializer_list<PyObject*> args) {
    // Ref converts to bool only explicitly, hence the cast; the None that print returns is a
    // non-null pointer and so means success.
    return static_cast<bool>(invoke(builtin_print(), args));
}

bool print_text(std::string_view utf8) {
    // The length is passed along because a string_view need not end in a NUL; bytes that are not
    // valid UTF-8 raise here, before anything is printed.
    Ref text =
        steal(PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size())));
    return text && print_values({text.get()});
}

// ---- clock ---------------------------------------------------------------
namespace {

Identifier kTime{"time"};

}  // namespace

bool read_clock(const Call& call, double& seconds) {
    Ref time_module = call.lookup(global::time);
    if (!time_module) {
        return false;
    }
    Ref reading = invoke_method(time_module.get(), kTime, {});
    if (!reading) {
        return false;
    }
    seconds = PyFloat_AsDouble(reading.get());
    // The value alone cannot show an error, since -1.0 is a valid double; the pending exception
    // decides.
    return !(seconds == -1.0 && PyErr_Occurred());
}

// ---- filesystem ----------------------------------------------------------
namespace {

Identifier kMakedirs{"makedirs"};
Identifier kExistOk{"exist_ok"};
Identifier kPath{"path"};
Identifier kJoin{"join"};
Identifier kLstat{"lstat"};
Identifier kStMode{"st_mode"};
Identifier kRmtree{"rmtree"};
Identifier kIgnoreErrors{"ignore_errors"};
Identifier kMkdir{"mkdir"};
Identifier kParents{"parents"};

}  // namespace

bool make_dirs(const Call& call, PyObject* path) {
    Ref os = call.lookup(global::os);
    return os && invoke_method(os.get(), kMakedirs, {path}, {{kExistOk, Py_True}});
}

Ref join_path(const Call& call, PyObject* folder, PyObject* name) {
    Ref os = call.lookup(global::os);
    if (!os) {
        return Ref();
    }
    // `path` is read from os first and `join` from that result, so each of the two reads can fail
    // on its own.
    Ref os_path = attribute(os.get(), kPath);
    return os_path ? invoke_method(os_path.get(), kJoin, {folder, name}) : Ref();
}

long entry_mode(const Call& call, PyObject* path) {
    Ref os = call.lookup(global::os);
    // An empty Ref passes down the chain: without os there is no status, without status no mode,
    // and the last line turns that into -1.
    Ref status = os ? invoke_method(os.get(), kLstat, {path}) : Ref();
    Ref mode = status ? attribute(status.get(), kStMode) : Ref();
    return mode ? PyLong_AsLong(mode.get()) : -1;
}

bool remove_tree(const Call& call, PyObject* path) {
    Ref shutil = call.lookup(global::shutil);
    // With ignore_errors set, rmtree keeps quiet about entries it could not delete, so true means
    // that the call returned, not that the tree is gone.
    return shutil && invoke_method(shutil.get(), kRmtree, {path}, {{kIgnoreErrors, Py_True}});
}

bool make_folder(const Call& call, PyObject* path) {
    Ref path_class = call.lookup(global::Path);
    if (!path_class) {
        return false;
    }
    Ref folder = invoke(path_class.get(), {path});
    // folder owns the Path object until mkdir has returned.
    return folder &&
           invoke_method(folder.get(), kMkdir, {}, {{kParents, Py_True}, {kExistOk, Py_True}});
}

// ---- folder listing ------------------------------------------------------
namespace {

Identifier kListdir{"listdir"};

}  // namespace

Ref list_folder(const Call& call, PyObject* path) {
    Ref os = call.lookup(global::os);
    return os ? invoke_method(os.get(), kListdir, {path}) : Ref();
}

// ---- progress ------------------------------------------------------------
namespace {

Identifier kDesc{"desc"};
Identifier kUnit{"unit"};
Identifier kWrite{"write"};

}  // namespace

Ref progress_over(const Call& call, PyObject* iterable, const char* desc, const char* unit) {
    Ref bar = call.lookup(global::tqdm);
    Ref desc_text = steal(PyUnicode_FromString(desc));
    Ref unit_text = steal(PyUnicode_FromString(unit));
    if (!bar || !desc_text || !unit_text) {
        return Ref();
    }
    // Keyword holds raw pointers, so desc_text and unit_text must stay in scope until invoke
    // returns.
    return invoke(bar.get(), {iterable}, {{kDesc, desc_text.get()}, {kUnit, unit_text.get()}});
}

Ref progress_range(const Call& call, std::initializer_list<PyObject*> args, const char* desc) {
    Ref range_bar = call.lookup(global::trange);
    Ref desc_text = steal(PyUnicode_FromString(desc));
    if (!range_bar || !desc_text) {
        return Ref();
    }
    // The positional arguments go through unchanged: three values arrive as start, stop and step,
    // a single one as stop.
    return invoke(range_bar.get(), args, {{kDesc, desc_text.get()}});
}

bool progress_write(const Call& call, PyObject* line) {
    Ref bar = call.lookup(global::tqdm);
    // `write` is called on the looked-up object itself, so the caller needs no bar at hand.
    return bar && invoke_method(bar.get(), kWrite, {line});
}

}  // namespace lorvane::outside
