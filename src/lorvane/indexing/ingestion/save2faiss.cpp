// One index over records: each record's text is composed from the input
// fields and its metadata from the output fields.
#include "../identifier.hpp"
#include "../outside/console.hpp"
#include "../outside/invoke.hpp"
#include "../outside/progress.hpp"
#include "../signatures.hpp"
#include "expected_type.hpp"
#include "guarded.hpp"
#include "ingestion.hpp"
#include "record_text.hpp"
#include "records.hpp"

namespace lorvane::ingestion {
namespace {

namespace line {
constexpr int new_metadatas = 209;
constexpr int new_texts = 210;
constexpr int save_each_field = 212;
constexpr int progress = 214;
constexpr int record = 215;
constexpr int field_type = 217;
constexpr int field_name = 218;
// Only an interrupt leaves the guarded value step.
constexpr int field_value = 220;
constexpr int warning = 222;
constexpr int blank_value = 223;
constexpr int append_text = 225;
constexpr int metadata = 226;
constexpr int append_metadata = 227;
constexpr int build = 229;
}  // namespace line

constexpr const char kProgressDesc[] = "构建文档中";

AsciiText kNameSeparator{": "};
Identifier kBlankValue{" \n"};
Identifier kWarningTail{" 存在nan。忽略"};

// print(f"{row} 存在nan。忽略")
bool print_warning(Records& records) {
    PyObject* tail = kWarningTail.get();
    Ref row = tail == nullptr ? Ref() : records.row();
    Ref shown = row ? steal(PyObject_Format(row.get(), nullptr)) : Ref();
    Ref message = shown ? steal(PyUnicode_Concat(shown.get(), tail)) : Ref();
    return message && outside::print_values({message.get()});
}

// The record's text, line by line over the input fields. Returns the line
// of the failing step, or 0.
int compose_text(RecordText& text, Records& records, PyObject* fields) {
    text.reset();
    // The list's length is read again at each step: a record's own code
    // (a lookup, a value's `+`) may change it.
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(fields); ++k) {
        Ref field = borrow(PyList_GET_ITEM(fields, k));
        if (!expect_str_or_none(field.get())) {
            return line::field_type;
        }
        // Where it shows nothing, the value for a str name is looked up
        // first, so that the name and a str value go in as one line.
        Ref value;
        const bool looked_up = PyUnicode_CheckExact(field.get()) && records.quiet_lookup();
        if (looked_up) {
            value = records.text_value(field.get());
            if (value && PyUnicode_CheckExact(value.get())) {
                if (text.append_line(field.get(), value.get())) {
                    continue;
                }
                // Kept apart from here on, with the errors of each step.
                PyErr_Clear();
            } else if (!value && !discard_failure()) {
                return line::field_value;
            }
        }
        // text += field + ": "; None fails with the host's TypeError.
        if (PyUnicode_CheckExact(field.get())) {
            if (!text.append_joined(field.get(), kNameSeparator)) {
                return line::field_name;
            }
        } else {
            PyObject* separator = kNameSeparator.get();
            Ref head = separator == nullptr ? Ref() : steal(PyNumber_Add(field.get(), separator));
            if (!head || !text.append(head.get())) {
                return line::field_name;
            }
        }
        if (!looked_up) {
            value = records.text_value(field.get());
        }
        if (value && append_value(text, value.get())) {
            continue;
        }
        if (!discard_failure()) {
            return line::field_value;
        }
        if (!print_warning(records)) {
            return line::warning;
        }
        PyObject* blank = kBlankValue.get();
        if (blank == nullptr || !text.append(blank)) {
            return line::blank_value;
        }
    }
    return 0;
}

// {f: row[f] for f in output_fields}, each name checked as it comes.
Ref compose_metadata(Records& records, PyObject* fields) {
    Ref metadata = steal(PyDict_New());
    if (!metadata) {
        return Ref();
    }
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(fields); ++k) {
        Ref field = borrow(PyList_GET_ITEM(fields, k));
        if (!expect_str_or_none(field.get())) {
            return Ref();
        }
        Ref value = records.value(field.get());
        if (!value || PyDict_SetItem(metadata.get(), field.get(), value.get()) < 0) {
            return Ref();
        }
    }
    return metadata;
}

}  // namespace

PyObject* save2faiss(Call& call) {
    namespace a = arg::save2faiss;
    PyObject* const datas = call.arg(a::datas);
    PyObject* const input_fields = call.arg(a::input_fieldnames);
    PyObject* const output_fields = call.arg(a::output_fields);
    Ref metadatas = steal(PyList_New(0));
    if (!metadatas) {
        return call.fail(line::new_metadatas);
    }
    Ref texts = steal(PyList_New(0));
    if (!texts) {
        return call.fail(line::new_texts);
    }
    if (call.flag(a::is_save_each_field)) {
        Ref each_field = call.lookup(global::save_list2faiss);
        Ref done = each_field ? outside::invoke(each_field.get(),
                                                {call.arg(a::embedding_model), output_fields,
                                                 call.arg(a::save_dir), call.arg(a::labels)})
                              : Ref();
        if (!done) {
            return call.fail(line::save_each_field);
        }
    }
    const Py_ssize_t count = record_count(datas);
    Ref total = count < 0 ? Ref() : steal(PyLong_FromSsize_t(count));
    Ref bar = total ? outside::progress_range(call, {total.get()}, kProgressDesc) : Ref();
    Ref positions = bar ? steal(PyObject_GetIter(bar.get())) : Ref();
    if (!positions) {
        return call.fail(line::progress);
    }
    RecordText text;
    Records records(datas);
    while (true) {
        Ref position = steal(PyIter_Next(positions.get()));
        if (!position) {
            if (PyErr_Occurred()) {
                return call.fail(line::progress);
            }
            break;
        }
        if (!records.take(position.get())) {
            return call.fail(line::record);
        }
        if (const int failed_line = compose_text(text, records, input_fields)) {
            return call.fail(failed_line);
        }
        Ref record_text = text.take();
        if (!record_text || PyList_Append(texts.get(), record_text.get()) < 0) {
            return call.fail(line::append_text);
        }
        Ref metadata = compose_metadata(records, output_fields);
        if (!metadata) {
            return call.fail(line::metadata);
        }
        if (PyList_Append(metadatas.get(), metadata.get()) < 0) {
            return call.fail(line::append_metadata);
        }
    }
    Ref build = call.lookup(global::build_faiss);
    Ref db =
        build ? outside::invoke(build.get(), {texts.get(), metadatas.get(), call.arg(a::batch),
                                              call.arg(a::embedding_model), call.arg(a::temp_dir),
                                              call.arg(a::src_data_save_path)})
              : Ref();
    if (!db) {
        return call.fail(line::build);
    }
    Py_RETURN_NONE;
}

}  // namespace lorvane::ingestion
