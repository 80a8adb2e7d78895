// One index over records: each record's text is composed from the input
// fields and its metadata from the output fields.
#include "../frame/call.hpp"
#include "../frame/functions.hpp"
#include "../frame/identifier.hpp"
#include "../frame/lines.hpp"
#include "../outside/host.hpp"
#include "../outside/invoke.hpp"
#include "expected_type.hpp"
#include "guarded.hpp"
#include "index_build.hpp"
#include "record_text.hpp"
#include "records.hpp"

namespace lorvane::ingestion {
namespace {

// The parameters of save2faiss, in order; a body reads each as arg::<name>.
namespace arg {
// The values index call.arg() and call.flag(), so their order must stay that of kParams.
enum : std::size_t {
    datas,
    input_fieldnames,
    labels,
    output_fields,
    embedding_model,
    src_data_save_path,
    save_dir,
    batch,
    temp_dir,
    is_save_each_field
};
}

// With is_save_each_field left at its default of true, a plain call also builds the indexes per
// field.
constexpr Param kParams[] = {
    LORVANE_PARAM(datas).annotated(Annotation::list_dict).or_table(),
    LORVANE_PARAM(input_fieldnames).annotated(Annotation::list_str),
    LORVANE_PARAM(labels),
    LORVANE_PARAM(output_fields).annotated(Annotation::list_str),
    LORVANE_PARAM(embedding_model),
    LORVANE_PARAM(src_data_save_path).annotated(Annotation::str),
    LORVANE_PARAM(save_dir).annotated(Annotation::str),
    LORVANE_PARAM(batch).annotated(Annotation::int_).defaults_to_int(400),
    LORVANE_PARAM(temp_dir).defaults_to_str("temp_faiss_chunks"),
    LORVANE_PARAM(is_save_each_field).annotated(Annotation::bool_).defaults_to_true(),
};

namespace line = lines::save2faiss;
constexpr int kHeadLine = line::head;
constexpr const char* kDoc = nullptr;

constexpr const char kProgressDesc[] = "构建文档中";

AsciiText kNameSeparator{": "};
constexpr const char kBlankValue[] = " \n";
constexpr const char kWarningTail[] = " 存在nan。忽略";

// print(f"{row} 存在nan。忽略")
bool print_warning(Records& records) {
    // Each step runs only if the one before gave an object, so the first exception is still set
    // when false is returned.
    Ref tail = steal(PyUnicode_FromString(kWarningTail));
    Ref row = tail ? records.row() : Ref();
    Ref shown = row ? steal(PyObject_Format(row.get(), nullptr)) : Ref();
    Ref message = shown ? steal(PyUnicode_Concat(shown.get(), tail.get())) : Ref();
    return message && outside::print_values({message.get()});
}

// The record's text, line by line over the input fields. Returns the line
// of the failing step, or 0.
int compose_text(RecordText& text, Records& records, PyObject* fields) {
    // One text object serves all records; what the last one left must go first.
    text.reset();
    // The list's length is read again at each step: a record's own code
    // (a lookup, a value's `+`) may change it.
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(fields); ++k) {
        // Held for the whole step, since a lookup may drop the field from the list.
        Ref field = borrow(PyList_GET_ITEM(fields, k));
        if (!expect_str_or_none(field.get())) {
            return line::field_type;
        }
        // Where it shows nothing, the value for a str name is looked up
        // first, so that the name and a str value go in as one line.
        Ref value;
        // Asked for each field: a dict record or one read from columns allows the early lookup,
        // any other must have the name appended first, so that its code runs in the expected
        // order.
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
            // Reached by None and by a str subclass, whose own addition may run here and decide
            // what is appended.
            PyObject* separator = kNameSeparator.get();
            Ref head = separator == nullptr ? Ref() : steal(PyNumber_Add(field.get(), separator));
            if (!head || !text.append(head.get())) {
                return line::field_name;
            }
        }
        // Skipped after an early lookup even if it found nothing, so that a record is not asked
        // twice for one field.
        if (!looked_up) {
            value = records.text_value(field.get());
        }
        if (value && append_value(text, value.get())) {
            continue;
        }
        // Covers a failed lookup and a value that could not be appended. There may be no exception
        // to discard: a field the record lacks sets none, and an early lookup has dropped its own.
        if (!discard_failure()) {
            return line::field_value;
        }
        if (!print_warning(records)) {
            return line::warning;
        }
        // The name is in the text already, so this closes its line: a field "title" without a
        // usable value leaves "title: " plus " \n", and the next field starts on a new line.
        Ref blank = steal(PyUnicode_FromString(kBlankValue));
        if (!blank || !text.append(blank.get())) {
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
        // Unlike in the text, a missing field is not replaced by a blank: the record's error is
        // left set and ends the call. A name listed twice is looked up twice but keeps one key,
        // with the later value.
        Ref value = records.value(field.get());
        if (!value || PyDict_SetItem(metadata.get(), field.get(), value.get()) < 0) {
            return Ref();
        }
    }
    return metadata;
}

PyObject* save2faiss(Call& call) {
    PyObject* const datas = call.arg(arg::datas);
    PyObject* const input_fields = call.arg(arg::input_fieldnames);
    PyObject* const output_fields = call.arg(arg::output_fields);
    Ref metadatas = steal(PyList_New(0));
    if (!metadatas) {
        return call.fail(line::new_metadatas);
    }
    Ref texts = steal(PyList_New(0));
    if (!texts) {
        return call.fail(line::new_texts);
    }
    // Runs before any record is read, so a failure here leaves the records untouched. The
    // arguments follow the parameter order of save_list2faiss, and its texts, metadatas, batch and
    // temp_dir are left to their defaults.
    if (call.flag(arg::is_save_each_field)) {
        Ref done = outside::invoke_global(call, global::save_list2faiss,
                                          {call.arg(arg::embedding_model), output_fields,
                                           call.arg(arg::save_dir), call.arg(arg::labels)});
        if (!done) {
            return call.fail(line::save_each_field);
        }
    }
    // A count of -1 comes with an exception set; it passes through the empty Refs below to the
    // single check on positions.
    const Py_ssize_t count = record_count(datas);
    Ref total = count < 0 ? Ref() : steal(PyLong_FromSsize_t(count));
    Ref bar = total ? outside::progress_range(call, {total.get()}, kProgressDesc) : Ref();
    Ref positions = bar ? steal(PyObject_GetIter(bar.get())) : Ref();
    if (!positions) {
        return call.fail(line::progress);
    }
    RecordText text;
    // Lives outside the loop because it remembers whether the table is read by columns and keeps
    // the columns already converted; made per record, it would convert them again each time.
    Records records(datas);
    while (true) {
        Ref position = steal(PyIter_Next(positions.get()));
        if (!position) {
            // PyIter_Next returns null both at the end and on an error; only the exception tells
            // them apart.
            if (PyErr_Occurred()) {
                return call.fail(line::progress);
            }
            break;
        }
        if (!records.take(position.get())) {
            return call.fail(line::record);
        }
        // Zero means the text is complete; anything else is the line to report.
        if (const int failed_line = compose_text(text, records, input_fields)) {
            return call.fail(failed_line);
        }
        Ref record_text = text.take();
        if (!record_text || PyList_Append(texts.get(), record_text.get()) < 0) {
            return call.fail(line::append_text);
        }
        // Composed after the text is appended; if it fails, texts is one longer than metadatas,
        // but the call ends before either is used.
        Ref metadata = compose_metadata(records, output_fields);
        if (!metadata) {
            return call.fail(line::metadata);
        }
        if (PyList_Append(metadatas.get(), metadata.get()) < 0) {
            return call.fail(line::append_metadata);
        }
    }
    // Also reached with two empty lists when there are no records.
    if (!build_index(call, texts.get(), metadatas.get(), call.arg(arg::batch),
                     call.arg(arg::embedding_model), call.arg(arg::temp_dir),
                     call.arg(arg::src_data_save_path))) {
        return call.fail(line::build);
    }
    Py_RETURN_NONE;
}

}  // namespace
}  // namespace lorvane::ingestion

LORVANE_DECLARE(ingestion, save2faiss);
