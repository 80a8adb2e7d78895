// The chunked build: one store per chunk of pairs, each saved in the
// scratch folder, then merged in memory into the first, with a console
// report throughout.
#include <cstdio>

#include "../frame/call.hpp"
#include "../frame/functions.hpp"
#include "../frame/lines.hpp"
#include "../outside/host.hpp"
#include "../outside/store.hpp"
#include "chunk_report.hpp"
#include "chunk_size.hpp"
#include "scratch_folder.hpp"
#include "slicing.hpp"

namespace lorvane::construction {
namespace {

// The parameters of build_faiss_in_chunks, in order; a body reads each as arg::<name>.
namespace arg {
// The enumerators are indices in the same order as kParams, so a parameter added to one goes at
// the same place in the other.
enum : std::size_t { text_embeddings, metadatas, embedding_model, chunk_size, output_dir };
}

// A chunk_size left out arrives as None, which choose_chunk_size answers by asking auto_chunksize.
constexpr Param kParams[] = {
    LORVANE_PARAM(text_embeddings),
    LORVANE_PARAM(metadatas),
    LORVANE_PARAM(embedding_model),
    LORVANE_PARAM(chunk_size).defaults_to_none(),
    LORVANE_PARAM(output_dir).defaults_to_str("faiss_chunks"),
};

namespace line = lines::build_faiss_in_chunks;
constexpr int kHeadLine = line::head;
constexpr const char kDoc[] =
    "\n"
    "    分批构建FAISS数据库并合并\n"
    "\n"
    "    Args:\n"
    "        text_embeddings: (text, embedding) 元组列表\n"
    "        metadatas: 元数据字典列表\n"
    "        embedding_model: 嵌入模型\n"
    "        chunk_size: 每个分块的大小\n"
    "        output_dir: 临时分块保存目录\n"
    "    ";

// A merge is reported when its index is a multiple of this and at the last index. With 12 stores
// the indices run from 1 to 11, and reports come at 5, 10 and 11.
constexpr int kMergeReportEvery = 5;

// Everything one chunked build works with; the phases below fill it in order.
struct Build {
    explicit Build(Call& c)
        : call(c),
          text_embeddings(c.arg(arg::text_embeddings)),
          metadatas(c.arg(arg::metadatas)),
          embedding_model(c.arg(arg::embedding_model)),
          output_dir(c.arg(arg::output_dir)),
          scratch(output_dir) {}

    Call& call;
    // These four pointers are not released here: they lean on the call keeping its arguments alive
    // for as long as the Build exists.
    PyObject* text_embeddings;
    PyObject* metadatas;
    PyObject* embedding_model;
    PyObject* output_dir;
    // Declared after output_dir because members are initialised in declaration order and this one
    // is constructed from it.
    ScratchFolder scratch;
    Py_ssize_t total_items = 0;
    ChunkSize chunk_size;
    Py_ssize_t num_chunks = 0;
    // Null until open_build makes the list. Stores are appended in chunk order, and entry 0 is the
    // one the others are merged into.
    Ref chunk_dbs;
    double start_time = 0;
};

// Iterates `bar`, calling `step(item)` for each item; `bar_line` is the
// line of the loop head, which also reports a failing advance.
template <typename Step>
bool for_each_of(Build& build, Ref bar, int bar_line, Step step) {
    // A null bar means that making it failed with the exception already set, so callers pass the
    // bar on unchecked and the failure is recorded here.
    Ref iterator = bar ? steal(PyObject_GetIter(bar.get())) : Ref();
    if (!iterator) {
        return build.call.record_failure(bar_line);
    }
    while (Ref item = steal(PyIter_Next(iterator.get()))) {
        // The step has recorded its own line by now; recording the loop's line as well would
        // misplace the error.
        if (!step(item.get())) {
            return false;
        }
    }
    // PyIter_Next gives null both at the end and on an error, and only the pending exception tells
    // the two apart.
    if (PyErr_Occurred()) {
        return build.call.record_failure(bar_line);
    }
    return true;
}

// Half-open like Python's own range: (0, 3) yields 0, 1 and 2, and (0, 0) yields nothing, so a
// loop over it never calls its step.
Ref range_of(Py_ssize_t start, Py_ssize_t stop) {
    return steal(
        PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyRange_Type), "nn", start, stop));
}

// Steps 1 to 10: the scratch folder, the sizes and the header.
bool open_build(Build& build) {
    Call& call = build.call;
    if (!build.scratch.prepare(call)) {
        return call.record_failure(line::make_folder);
    }
    build.total_items = PyObject_Length(build.text_embeddings);
    if (build.total_items < 0) {
        return call.record_failure(line::count_pairs);
    }
    if (build.metadatas != Py_None) {
        // Metadata that does not pair up one to one would be silently cut
        // or dropped by the slicing below.
        const Py_ssize_t metadata_count = PyObject_Length(build.metadatas);
        if (metadata_count < 0) {
            return call.record_failure(line::count_pairs);
        }
        if (metadata_count != build.total_items) {
            PyErr_Format(PyExc_ValueError,
                         "metadatas has %zd entries but text_embeddings has %zd pairs; they must "
                         "pair up one to one",
                         metadata_count, build.total_items);
            return call.record_failure(line::count_pairs);
        }
    }
    Ref first_pairs = slice_to(build.text_embeddings, 2);
    if (!first_pairs || !outside::print_values({first_pairs.get()})) {
        return call.record_failure(line::show_first_pairs);
    }
    // The count is needed as a Python int too, both as the argument of auto_chunksize and for
    // printing.
    Ref total_items = steal(PyLong_FromSsize_t(build.total_items));
    if (!total_items ||
        !choose_chunk_size(call, call.arg(arg::chunk_size), total_items.get(), build.chunk_size)) {
        return call.record_failure(line::choose_chunk_size);
    }
    if (!report::sizes(total_items.get(), build.chunk_size.shown.get())) {
        return call.record_failure(line::show_sizes);
    }
    // The ceiling of the quotient, written so that a huge chunk size cannot
    // overflow.
    const Py_ssize_t size = build.chunk_size.value;
    // The size is at least 1 once choose_chunk_size has succeeded. With a size of 4, 8 pairs give
    // 7 / 4 + 1 = 2 chunks and 10 pairs give 9 / 4 + 1 = 3. Zero pairs are handled apart because
    // -1 / 4 truncates to 0 and would yield one empty chunk.
    build.num_chunks = build.total_items == 0 ? 0 : (build.total_items - 1) / size + 1;
    if (!report::rule()) {
        return call.record_failure(line::header_rule);
    }
    if (!report::title()) {
        return call.record_failure(line::header_title);
    }
    if (!report::total_documents(build.total_items)) {
        return call.record_failure(line::header_total);
    }
    if (!report::chunk_size(build.chunk_size.shown.get())) {
        return call.record_failure(line::header_chunk_size);
    }
    if (!report::chunk_count(build.num_chunks)) {
        return call.record_failure(line::header_chunk_count);
    }
    if (!report::rule()) {
        return call.record_failure(line::header_closing_rule);
    }
    build.chunk_dbs = steal(PyList_New(0));
    if (!build.chunk_dbs) {
        return call.record_failure(line::make_chunk_list);
    }
    // Read after the header and before the first chunk, so the total time covers building and
    // merging but not the preparation.
    if (!outside::read_clock(call, build.start_time)) {
        return call.record_failure(line::start_clock);
    }
    if (!report::build_heading()) {
        return call.record_failure(line::build_heading);
    }
    return true;
}

// Step 11, one chunk: build its store, save it, report the pace.
bool build_chunk(Build& build, PyObject* chunk_idx_object) {
    Call& call = build.call;
    const Py_ssize_t size = build.chunk_size.value;
    const Py_ssize_t chunk_idx = PyNumber_AsSsize_t(chunk_idx_object, PyExc_OverflowError);
    Py_ssize_t chunk_start = 0;
    // An index of -1 is also the conversion's error mark, hence the look at the pending exception.
    // The multiplication builtin only returns a flag, so an overflow found by it needs its
    // exception set by hand.
    if ((chunk_idx == -1 && PyErr_Occurred()) ||
        __builtin_mul_overflow(chunk_idx, size, &chunk_start)) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_OverflowError, "chunk start does not fit in an index");
        }
        return call.record_failure(line::chunk_start);
    }
    // min(chunk_start + chunk_size, total_items), without overflowing.
    const Py_ssize_t chunk_end =
        size >= build.total_items - chunk_start ? build.total_items : chunk_start + size;

    // With 10 pairs and a size of 4, chunk 2 starts at 8; since 4 >= 10 - 8 it ends at 10 and
    // holds two pairs. The metadata is cut with the same bounds, which keeps each entry beside its
    // pair.
    Ref chunk_text_embeddings = slice_of(build.text_embeddings, chunk_start, chunk_end);
    if (!chunk_text_embeddings) {
        return call.record_failure(line::slice_pairs);
    }
    // No metadata at all is handed on as None, which the store accepts.
    Ref chunk_metadatas = build.metadatas == Py_None
                              ? borrow(Py_None)
                              : slice_of(build.metadatas, chunk_start, chunk_end);
    if (!chunk_metadatas) {
        return call.record_failure(line::slice_metadatas);
    }
    if (!report::chunk_log(chunk_idx, build.num_chunks, chunk_start, chunk_end)) {
        return call.record_failure(line::chunk_log);
    }
    double chunk_start_time = 0;
    if (!outside::read_clock(call, chunk_start_time)) {
        return call.record_failure(line::chunk_clock);
    }
    // The store class is looked up before the distance strategy: with both
    // names gone, the NameError is FAISS's, at the store's line.
    if (!call.lookup(global::FAISS)) {
        return call.record_failure(line::build_store);
    }
    Ref cosine = outside::cosine_strategy(call);
    if (!cosine) {
        return call.record_failure(line::cosine);
    }
    Ref chunk_db =
        outside::store_from_embeddings(call, chunk_text_embeddings.get(), build.embedding_model,
                                       chunk_metadatas.get(), cosine.get());
    if (!chunk_db) {
        return call.record_failure(line::build_store);
    }
    double now = 0;
    if (!outside::read_clock(call, now)) {
        return call.record_failure(line::chunk_time);
    }
    // The clock was read before the store is saved, so the time shown for a chunk leaves out
    // writing it to disk, while the elapsed time below includes it.
    const double chunk_time = now - chunk_start_time;

    char name[48];
    // The number is padded to at least four digits, so chunk 7 becomes chunk_0007.faiss. Larger
    // indices simply take more digits, and the buffer has room for the longest Py_ssize_t.
    std::snprintf(name, sizeof name, "chunk_%04zd.faiss", chunk_idx);
    Ref name_text = steal(PyUnicode_FromString(name));
    Ref chunk_file =
        name_text ? outside::join_path(call, build.output_dir, name_text.get()) : Ref();
    if (!chunk_file) {
        return call.record_failure(line::chunk_file);
    }
    // The path is remembered before the store is written, so even a save that fails halfway
    // concerns a file the scratch folder has been told about.
    if (!build.scratch.remember(chunk_file.get()) ||
        !outside::save_store(chunk_db.get(), chunk_file.get())) {
        return call.record_failure(line::save_chunk);
    }
    // The list takes its own reference, which keeps the store alive for the merge after chunk_db
    // goes out of scope.
    if (PyList_Append(build.chunk_dbs.get(), chunk_db.get()) != 0) {
        return call.record_failure(line::keep_chunk);
    }

    // Chunks follow one another without gaps, so the end of this one is also the number of pairs
    // handled so far.
    const Py_ssize_t processed = chunk_end;
    if (!outside::read_clock(call, now)) {
        return call.record_failure(line::elapsed);
    }
    const double elapsed = now - build.start_time;
    // A coarse clock may show no time passed; speed and remaining are then 0 instead of the result
    // of a division by zero. Otherwise 10000 of 40000 pairs in 50 s make 200 pairs per second, and
    // the other 30000 need 150 s.
    const double speed = elapsed > 0 ? static_cast<double>(processed) / elapsed : 0;
    const double remaining =
        speed > 0 ? static_cast<double>(build.total_items - processed) / speed : 0;
    if (!report::chunk_done(call, chunk_time, processed, build.total_items)) {
        return call.record_failure(line::chunk_done);
    }
    if (!report::chunk_pace(call, elapsed, speed, remaining)) {
        return call.record_failure(line::chunk_pace);
    }
    return true;
}

// Step 16, one merge into the first store, with an estimate at every fifth
// merge and at the last.
bool merge_chunk(Build& build, PyObject* main_db, double merge_start_time, PyObject* i_object) {
    Call& call = build.call;
    // The item from the bar is used directly as the list index. The store is merged into main_db
    // in place, so the running result needs no storing back.
    Ref other = steal(PyObject_GetItem(build.chunk_dbs.get(), i_object));
    if (!other || !outside::merge_store(main_db, other.get())) {
        return call.record_failure(line::merge);
    }
    const Py_ssize_t chunk_count = PyList_GET_SIZE(build.chunk_dbs.get());
    const Py_ssize_t i = PyNumber_AsSsize_t(i_object, PyExc_OverflowError);
    if (i == -1 && PyErr_Occurred()) {
        return call.record_failure(line::merge_report_test);
    }
    if (i % kMergeReportEvery != 0 && i != chunk_count - 1) {
        return true;
    }
    double now = 0;
    if (!outside::read_clock(call, now)) {
        return call.record_failure(line::merge_elapsed);
    }
    const double elapsed = now - merge_start_time;
    // The main store counts as merged, so at index 5 of 12 stores 6 are done and 6 remain; with 12
    // s elapsed the estimate is 12 / 6 * 6 = 12 s.
    const Py_ssize_t remaining_chunks = chunk_count - i - 1;
    // The range starts at 1, so its own items never give a zero here. The check raises what
    // Python's division would, where a C++ division of doubles would quietly yield an infinity or
    // a NaN.
    if (i + 1 == 0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
        return call.record_failure(line::merge_estimate);
    }
    const double estimated_remaining =
        elapsed / static_cast<double>(i + 1) * static_cast<double>(remaining_chunks);
    if (!report::merge_progress(call, i + 1, chunk_count, estimated_remaining)) {
        return call.record_failure(line::merge_progress);
    }
    return true;
}

// The phases record their own failing line and only null is passed on after them; steps done
// directly in this body report through call.fail. Build holds the stores until the return,
// whichever way the function ends.
PyObject* build_faiss_in_chunks(Call& call) {
    Build build(call);
    if (!open_build(build)) {
        return nullptr;
    }

    // With no pairs this range is empty, no chunk is built and chunk_dbs stays empty for the test
    // below.
    Ref chunks = range_of(0, build.num_chunks);
    Ref build_bar =
        chunks ? outside::progress_over(call, chunks.get(), "构建分块", "chunk") : Ref();
    if (!for_each_of(build, build_bar, line::build_bar,
                     [&build](PyObject* chunk_idx) { return build_chunk(build, chunk_idx); })) {
        return nullptr;
    }

    // Counts the stores really kept in the list, which is what the merge indexes, and not the
    // planned num_chunks.
    const Py_ssize_t chunk_count = PyList_GET_SIZE(build.chunk_dbs.get());
    if (!report::merge_heading(chunk_count)) {
        return call.fail(line::merge_heading);
    }
    double merge_start_time = 0;
    if (!outside::read_clock(call, merge_start_time)) {
        return call.fail(line::merge_clock);
    }
    // The result is None without an exception, so a caller has to test for it; build_faiss turns
    // it into a ValueError.
    if (chunk_count == 0) {
        // Nothing was built: the scratch folder stays as it is.
        if (!report::nothing_to_merge()) {
            return call.fail(line::nothing_to_merge);
        }
        Py_RETURN_NONE;
    }
    // The list only lends its item. Taking a reference of its own lets the merged store outlive
    // the list, which goes with build at the return.
    Ref main_db = borrow(PyList_GET_ITEM(build.chunk_dbs.get(), 0));
    if (chunk_count > 1) {
        Ref others = range_of(1, chunk_count);
        Ref merge_bar =
            others ? outside::progress_over(call, others.get(), "合并分块", "chunk") : Ref();
        // The lambda holds a plain pointer, which stays valid because main_db is kept for the
        // whole loop.
        PyObject* into = main_db.get();
        if (!for_each_of(build, merge_bar, line::merge_bar,
                         [&build, into, merge_start_time](PyObject* i) {
                             return merge_chunk(build, into, merge_start_time, i);
                         })) {
            return nullptr;
        }
    }

    double now = 0;
    if (!outside::read_clock(call, now)) {
        return call.fail(line::merge_time);
    }
    const double merge_time = now - merge_start_time;
    if (!outside::read_clock(call, now)) {
        return call.fail(line::total_time);
    }
    const double total_time = now - build.start_time;
    if (!report::merge_done()) {
        return call.fail(line::report_done);
    }
    if (!report::merge_time(merge_time)) {
        return call.fail(line::report_merge_time);
    }
    if (!report::total_time(total_time)) {
        return call.fail(line::report_total_time);
    }
    // The number is asked of the merged store instead of repeating total_items, so the report
    // shows what the index holds. A negative answer is a failure.
    const Py_ssize_t documents = outside::store_document_count(main_db.get());
    if (documents < 0 || !report::document_count(documents)) {
        return call.fail(line::report_documents);
    }
    if (!report::cleanup_heading()) {
        return call.fail(line::cleanup_heading);
    }
    // This call comes only after every merge has succeeded and been reported. The merged store is
    // in memory and is not saved here; that is left to the caller.
    if (!build.scratch.clean(call)) {
        return call.fail(line::remove_folder);
    }
    if (!report::folder_removed(build.output_dir)) {
        return call.fail(line::folder_removed);
    }
    // The reference passes to the caller, while the other stores lose the list's references as
    // build is destroyed.
    return main_db.release();
}

}  // namespace
}  // namespace lorvane::construction

LORVANE_DECLARE(construction, build_faiss_in_chunks);
