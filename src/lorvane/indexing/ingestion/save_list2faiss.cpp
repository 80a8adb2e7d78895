// One index per output field, from the field's label collection or from the
// caller's texts.
#include "../frame/call.hpp"
#include "../frame/functions.hpp"
#include "../frame/identifier.hpp"
#include "../frame/lines.hpp"
#include "../outside/host.hpp"
#include "../outside/invoke.hpp"
#include "expected_type.hpp"
#include "field_folder.hpp"
#include "guarded.hpp"
#include "index_build.hpp"

namespace lorvane::ingestion {
namespace {

// The parameters of save_list2faiss, in order; a body reads each as arg::<name>.
namespace arg {
enum : std::size_t {
    embedding_model,
    output_fields,
    save_dir,
    labels,
    texts,
    metadatas,
    batch,
    temp_dir
};
}

constexpr Param kParams[] = {
    LORVANE_PARAM(embedding_model),
    LORVANE_PARAM(output_fields).annotated(Annotation::list_str),
    LORVANE_PARAM(save_dir).annotated(Annotation::str),
    LORVANE_PARAM(labels).annotated(Annotation::dict).defaults_to_none(),
    LORVANE_PARAM(texts).annotated(Annotation::list).defaults_to_none(),
    LORVANE_PARAM(metadatas).annotated(Annotation::list).defaults_to_none(),
    LORVANE_PARAM(batch)
        .annotated(Annotation::int_)
        .defaults_to_int(400)
        .converted_at(lines::save_list2faiss::batch),
    LORVANE_PARAM(temp_dir).defaults_to_str("temp_faiss_chunks"),
};

namespace line = lines::save_list2faiss;
constexpr int kHeadLine = line::head;
constexpr const char* kDoc = nullptr;

Identifier kKeys{"keys"};
constexpr const char kFieldLineTail[] = " 文本构建索引：";

// print(f"labels: {labels.keys()}")
bool print_labels_line(PyObject* labels) {
    Ref keys = outside::invoke_method(labels, kKeys, {});
    Ref text = keys ? steal(PyUnicode_FromFormat("labels: %S", keys.get())) : Ref();
    return text && outside::print_values({text.get()});
}

// list(labels[field].keys()); a missing field fails with no exception made.
Ref label_keys(PyObject* labels, PyObject* field) {
    PyObject* found = PyDict_GetItemWithError(labels, field);
    if (found == nullptr) {
        return Ref();
    }
    Ref collection = borrow(found);
    Ref keys = outside::invoke_method(collection.get(), kKeys, {});
    return keys ? steal(PySequence_List(keys.get())) : Ref();
}

// The field's texts: the keys of its label collection, or else the
// collection itself when it is a list (or None). Sets `failed_line` when
// neither works.
Ref label_texts(PyObject* labels, PyObject* field, int& failed_line) {
    Ref keys = label_keys(labels, field);
    if (keys) {
        return keys;
    }
    if (!discard_failure()) {
        failed_line = line::label_keys;
        return Ref();
    }
    Ref collection = steal(PyObject_GetItem(labels, field));
    if (!collection || !expect_list_or_none(collection.get())) {
        failed_line = line::label_fallback;
        return Ref();
    }
    return collection;
}

// One metadata dictionary per document, holding only the document's own
// text: a dictionary shared by all documents of the field would be copied
// into every document by the store, square in the number of labels.
bool fill_label_metadatas(PyObject* texts, PyObject* metadatas, int& failed_line) {
    if (texts == Py_None) {
        // The host's "'NoneType' object is not iterable".
        Ref none_iter = steal(PyObject_GetIter(texts));
        failed_line = line::label_texts;
        return false;
    }
    Ref empty = steal(PyUnicode_FromStringAndSize("", 0));
    if (!empty) {
        failed_line = line::insert_text;
        return false;
    }
    // The list's length is read again at each step: hashing a text may run
    // code that changes it.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(texts); ++i) {
        Ref text = borrow(PyList_GET_ITEM(texts, i));
        Ref metadata = steal(PyDict_New());
        if (!metadata) {
            failed_line = line::new_metadata;
            return false;
        }
        if (PyDict_SetItem(metadata.get(), text.get(), empty.get()) < 0) {
            failed_line = line::insert_text;
            return false;
        }
        if (PyList_Append(metadatas, metadata.get()) < 0) {
            failed_line = line::append_metadata;
            return false;
        }
    }
    return true;
}

// texts[:3]
Ref first_texts(PyObject* texts) {
    if (PyList_CheckExact(texts)) {
        return steal(PyList_GetSlice(texts, 0, 3));
    }
    Ref stop = steal(PyLong_FromLong(3));
    Ref slice = stop ? steal(PySlice_New(nullptr, stop.get(), nullptr)) : Ref();
    return slice ? steal(PyObject_GetItem(texts, slice.get())) : Ref();
}

// print(f"{field} 文本构建索引：", texts[:3])
bool print_field_line(PyObject* name, PyObject* texts) {
    Ref tail = steal(PyUnicode_FromString(kFieldLineTail));
    Ref head = tail ? steal(PyUnicode_Concat(name, tail.get())) : Ref();
    Ref first = head ? first_texts(texts) : Ref();
    return first && outside::print_values({head.get(), first.get()});
}

PyObject* save_list2faiss(Call& call) {
    PyObject* const fields = call.arg(arg::output_fields);
    PyObject* const save_dir = call.arg(arg::save_dir);
    PyObject* const labels = call.arg(arg::labels);
    if (!outside::make_folder(call, save_dir)) {
        return call.fail(line::make_save_dir);
    }
    // Without labels every field is built from the caller's texts and
    // metadata; with labels each field replaces them with its own.
    Ref texts = borrow(call.arg(arg::texts));
    Ref metadatas = borrow(call.arg(arg::metadatas));
    // By position, the length read again before each field: a build may
    // run code that changes the list.
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(fields); ++k) {
        Ref field = borrow(PyList_GET_ITEM(fields, k));
        if (!expect_str_or_none(field.get())) {
            return call.fail(line::field_type);
        }
        if (labels != Py_None && PyDict_GET_SIZE(labels) > 0) {
            if (!print_labels_line(labels)) {
                return call.fail(line::labels_line);
            }
            metadatas = steal(PyList_New(0));
            if (!metadatas) {
                return call.fail(line::new_lists);
            }
            int failed_line = 0;
            texts = label_texts(labels, field.get(), failed_line);
            if (!texts || !fill_label_metadatas(texts.get(), metadatas.get(), failed_line)) {
                return call.fail(failed_line);
            }
        }
        Ref name = field_name_text(field.get());
        Ref save_path = name ? field_folder(save_dir, name.get()) : Ref();
        if (!save_path) {
            return call.fail(line::save_path);
        }
        if (!print_field_line(name.get(), texts.get())) {
            return call.fail(line::field_line);
        }
        if (!build_index(call, texts.get(), metadatas.get(), call.arg(arg::batch),
                         call.arg(arg::embedding_model), call.arg(arg::temp_dir),
                         save_path.get())) {
            return call.fail(line::build);
        }
    }
    Py_RETURN_NONE;
}

}  // namespace
}  // namespace lorvane::ingestion

LORVANE_DECLARE(ingestion, save_list2faiss);
