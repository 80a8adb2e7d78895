/*
 * Composes the console lines of the chunked build and sends them out by one of two ways. Lines
 * with values are assembled in a LineText and handed to print_line or, for the chunk results and
 * merge progress, to write_line, which goes through the progress bar's writer; fixed lines go
 * straight to print_text. Nothing is remembered between calls, so the order on the console is the
 * order in which the build calls these functions.
 */
#include "chunk_report.hpp"

#include "../outside/host.hpp"
#include "line_text.hpp"

namespace lorvane::construction::report {
namespace {

constexpr const char* kRule = "============================================================";

// The chained calls that fill a line are not checked one by one: a null from finish stands for a
// failure, and nothing is printed then.
bool print_line(LineText& line) {
    Ref text = line.finish();
    return text && outside::print_values({text.get()});
}

// A plain print would land in the middle of a drawn bar; tqdm's writer clears the bar, writes the
// text and draws the bar again.
bool write_line(const Call& call, LineText& line) {
    Ref text = line.finish();
    return text && outside::progress_write(call, text.get());
}

// f"{label}{count}"
bool print_count(const char* label, Py_ssize_t count) {
    LineText line;
    line.text(label).count(count);
    return print_line(line);
}

// f"{label}{value}"
bool print_value(const char* label, PyObject* value) {
    LineText line;
    line.text(label).value(value);
    return print_line(line);
}

}  // namespace

// The labels carry no trailing space because print puts one between its arguments.
bool sizes(PyObject* total_items, PyObject* chunk_size) {
    Ref total_label = steal(PyUnicode_FromString("total_items:"));
    Ref size_label = steal(PyUnicode_FromString("chunk_size:"));
    return total_label && size_label &&
           outside::print_values({total_label.get(), total_items, size_label.get(), chunk_size});
}

bool rule() { return outside::print_text(kRule); }

bool title() { return outside::print_text("🔧 开始分批构建FAISS数据库"); }

bool total_documents(Py_ssize_t total_items) {
    LineText line;
    line.text("   总文档数: ").grouped(total_items);
    return print_line(line);
}

// Takes the object and not a Py_ssize_t, since the caller's size may exceed the capped value used
// for arithmetic.
bool chunk_size(PyObject* chunk_size) { return print_value("   分块大小: ", chunk_size); }

bool chunk_count(Py_ssize_t num_chunks) { return print_count("   分块数量: ", num_chunks); }

bool build_heading() { return outside::print_text("\n📦 步骤1: 分批构建..."); }

bool chunk_log(Py_ssize_t chunk_idx, Py_ssize_t num_chunks, Py_ssize_t chunk_start,
               Py_ssize_t chunk_end) {
    LineText line;
    // The index counts from zero and the line from one, with a half-open range: index 2 of 3 over
    // 8 to 10 shows 3/3 and [8:10].
    line.text("  分块 ").count(chunk_idx + 1).text("/").count(num_chunks).text(": [");
    line.count(chunk_start).text(":").count(chunk_end).text("]");
    return print_line(line);
}

bool chunk_done(const Call& call, double chunk_time, Py_ssize_t processed, Py_ssize_t total_items) {
    // A chunk exists only when there is at least one pair, so the divisor is not zero in the
    // build. The casts keep the fraction: 8 of 10 gives 80, where integers would give 0.
    const double percent = static_cast<double>(processed) / static_cast<double>(total_items) * 100;
    LineText line;
    line.text("    ✓ 本块耗时: ").fixed1(chunk_time).text("s, 进度: ").count(processed);
    line.text("/").count(total_items).text(" (").fixed1(percent).text("%)");
    return write_line(call, line);
}

bool chunk_pace(const Call& call, double elapsed, double speed, double remaining) {
    LineText line;
    line.text("    ⏱️ 总耗时: ").fixed1(elapsed).text("s, 速度: ").fixed1(speed);
    // The remaining time arrives in seconds and is shown in minutes, so 150 becomes 2.5; the
    // elapsed time stays in seconds.
    line.text(" doc/s, 预计剩余: ").fixed1(remaining / 60).text("分钟");
    return write_line(call, line);
}

bool merge_heading(Py_ssize_t chunk_count) {
    LineText line;
    line.text("\n🔄 步骤2: 合并 ").count(chunk_count).text(" 个分块...");
    return print_line(line);
}

bool nothing_to_merge() { return outside::print_text("❌ 没有分块可合并"); }

// The caller counts the first store as merged, so the report for index 5 says 6.
bool merge_progress(const Call& call, Py_ssize_t merged, Py_ssize_t chunk_count,
                    double estimated_remaining) {
    LineText line;
    line.text("   已合并 ").count(merged).text("/").count(chunk_count);
    line.text(" 个分块, 预计剩余: ").fixed1(estimated_remaining).text("s");
    return write_line(call, line);
}

bool merge_done() { return outside::print_text("\n✅ 合并完成!"); }

bool merge_time(double merge_time) {
    LineText line;
    line.text("   合并耗时: ").fixed1(merge_time).text("秒");
    return print_line(line);
}

bool total_time(double total_time) {
    LineText line;
    line.text("   总耗时: ").fixed1(total_time).text("秒 (").fixed1(total_time / 60).text("分钟)");
    return print_line(line);
}

bool document_count(Py_ssize_t documents) { return print_count("   最终文档数: ", documents); }

bool cleanup_heading() { return outside::print_text("\n🗑️ 清理临时文件..."); }

bool folder_removed(PyObject* output_dir) { return print_value("   临时目录已清理: ", output_dir); }

}  // namespace lorvane::construction::report
