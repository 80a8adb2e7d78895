// The batched embedding build: embed the texts a batch at a time, pair each
// text with its float32 row, hand the pairs to the chunked build and save
// the merged store.
#include "../frame/call.hpp"
#include "../frame/functions.hpp"
#include "../frame/identifier.hpp"
#include "../frame/lines.hpp"
#include "../frame/namespace.hpp"
#include "../outside/host.hpp"
#include "../outside/invoke.hpp"
#include "../outside/store.hpp"
#include "embedding_matrix.hpp"
#include "line_text.hpp"
#include "slicing.hpp"

namespace lorvane::construction {
namespace {

// The parameters of build_faiss, in order; a body reads each as arg::<name>.
namespace arg {
enum : std::size_t { texts, metadatas, batch, embedding_model, tmp_output_dir, save_path };
}

constexpr Param kParams[] = {
    LORVANE_PARAM(texts),           LORVANE_PARAM(metadatas),      LORVANE_PARAM(batch),
    LORVANE_PARAM(embedding_model), LORVANE_PARAM(tmp_output_dir), LORVANE_PARAM(save_path),
};

namespace line = lines::build_faiss;
constexpr int kHeadLine = line::head;
constexpr const char* kDoc = nullptr;

Identifier kEmbeddingModel{"embedding_model"};
Identifier kOutputDir{"output_dir"};

// processing <i> ~ <i + batch>
bool print_progress(PyObject* i, PyObject* batch) {
    Ref upper = steal(PyNumber_Add(i, batch));
    if (!upper) {
        return false;
    }
    LineText text;
    text.text("processing ").value(i).text(" ~ ").value(upper.get());
    Ref line = text.finish();
    return line && outside::print_values({line.get()});
}

// One batch: embed texts[i:i + batch] and add its vectors to the matrix.
bool embed_batch(const Call& call, EmbeddingMatrix& matrix, PyObject* i) {
    PyObject* batch = call.arg(arg::batch);
    if (!print_progress(i, batch)) {
        return call.record_failure(line::progress);
    }
    Ref upper = steal(PyNumber_Add(i, batch));
    Ref batch_texts = upper ? slice_of(call.arg(arg::texts), i, upper.get()) : Ref();
    const Py_ssize_t text_count = batch_texts ? PyObject_Length(batch_texts.get()) : -1;
    if (text_count < 0) {
        return call.record_failure(line::embed);
    }
    Ref embeddings = outside::embed_documents(call.arg(arg::embedding_model), batch_texts.get());
    if (!embeddings) {
        return call.record_failure(line::embed);
    }
    Ref vectors = taken_vectors(embeddings.get());
    if (!vectors) {
        return call.record_failure(line::gather);
    }
    // The model's own answer goes now; what was taken stays in `vectors`.
    embeddings.reset();
    // A text without its vector would silently drop out of the index.
    const Py_ssize_t vector_count = PyTuple_GET_SIZE(vectors.get());
    if (vector_count != text_count) {
        PyErr_Format(PyExc_ValueError,
                     "embed_documents returned %zd vectors for the %zd texts of the batch "
                     "starting at %S",
                     vector_count, text_count, i);
        return call.record_failure(line::embed);
    }
    if (!matrix.append(vectors.get(), i)) {
        return call.record_failure(line::convert);
    }
    return true;
}

// trange(0, len(texts), batch, desc="构建embedding中"), each start embedded.
bool embed_all(const Call& call, EmbeddingMatrix& matrix, Py_ssize_t text_count) {
    Ref zero = steal(PyLong_FromLong(0));
    Ref count = steal(PyLong_FromSsize_t(text_count));
    Ref bar = zero && count
                  ? outside::progress_range(call, {zero.get(), count.get(), call.arg(arg::batch)},
                                            "构建embedding中")
                  : Ref();
    Ref starts = bar ? steal(PyObject_GetIter(bar.get())) : Ref();
    if (!starts) {
        return call.record_failure(line::batch_bar);
    }
    while (Ref i = steal(PyIter_Next(starts.get()))) {
        if (!embed_batch(call, matrix, i.get())) {
            return false;
        }
    }
    return !PyErr_Occurred() || call.record_failure(line::batch_bar);
}

PyObject* build_faiss(Call& call) {
    // The bar's name is looked up before the texts are measured: with
    // `trange` gone and the texts unsized, the caller hears of the name.
    if (!call.lookup(global::trange)) {
        return call.fail(line::batch_bar);
    }
    const Py_ssize_t text_count = PyObject_Length(call.arg(arg::texts));
    if (text_count < 0) {
        return call.fail(line::batch_bar);
    }
    EmbeddingMatrix matrix(call, text_count);
    if (!embed_all(call, matrix, text_count)) {
        return nullptr;
    }
    Ref rows = matrix.finish();
    if (!rows) {
        return call.fail(line::convert);
    }
    // Pair k holds text k and a view of row k; zip stops at the shorter.
    Ref zipped = outside::invoke(builtin_zip(), {call.arg(arg::texts), rows.get()});
    Ref text_embeddings = zipped ? steal(PySequence_List(zipped.get())) : Ref();
    if (!text_embeddings) {
        return call.fail(line::pair);
    }
    const Py_ssize_t pair_count = PyList_GET_SIZE(text_embeddings.get());
    zipped.reset();
    rows.reset();

    Ref db = outside::invoke_global(call, global::build_faiss_in_chunks, {},
                                    {{name::text_embeddings, text_embeddings.get()},
                                     {name::metadatas, call.arg(arg::metadatas)},
                                     {kEmbeddingModel, call.arg(arg::embedding_model)},
                                     {kOutputDir, call.arg(arg::tmp_output_dir)}});
    if (!db) {
        return call.fail(line::chunked_build);
    }
    if (db.get() == Py_None) {
        // Saving None would only fail with an AttributeError that hides why.
        PyErr_Format(PyExc_ValueError,
                     "nothing to save: the chunked build returned no store for %zd "
                     "text-vector pairs (no texts were embedded)",
                     pair_count);
        return call.fail(line::save);
    }
    if (!outside::save_store(db.get(), call.arg(arg::save_path))) {
        return call.fail(line::save);
    }
    return db.release();
}

}  // namespace
}  // namespace lorvane::construction

LORVANE_DECLARE(construction, build_faiss);
