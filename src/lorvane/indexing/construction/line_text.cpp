/*
 * Gathers text and numbers as UTF-8 bytes in pending_ and finished str pieces in done_. When a
 * Python object arrives, flush() first decodes the waiting bytes onto done_, so the pieces keep
 * the order of the calls. The first failure sets failed_; later pieces are then skipped and
 * finish() returns an empty Ref with that exception still set.
 */
#include "line_text.hpp"

#include <cstdio>

namespace lorvane::construction {

LineText& LineText::text(std::string_view utf8) {
    if (!failed_) {
        pending_.append(utf8);
    }
    return *this;
}

LineText& LineText::count(Py_ssize_t value) {
    if (!failed_) {
        char digits[32];
        const int length = std::snprintf(digits, sizeof digits, "%zd", value);
        pending_.append(digits, static_cast<std::size_t>(length));
    }
    return *this;
}

LineText& LineText::grouped(Py_ssize_t value) {
    if (failed_) {
        return *this;
    }
    char digits[32];
    const int length = std::snprintf(digits, sizeof digits, "%zd", value);
    const int sign = value < 0 ? 1 : 0;
    pending_.append(digits, static_cast<std::size_t>(sign));
    for (int at = sign; at < length; ++at) {
        // A comma goes in where the digits left are a multiple of three: 1234567 has 6 left at
        // index 1 and 3 at index 4, giving 1,234,567. Testing at > sign keeps -123456 from
        // starting "-,".
        if (at > sign && (length - at) % 3 == 0) {
            pending_.push_back(',');
        }
        pending_.push_back(digits[at]);
    }
    return *this;
}

LineText& LineText::fixed1(double value) {
    if (failed_) {
        return *this;
    }
    // The interpreter's own float formatting, so nan, inf and -0.0 read as
    // they do in Python.
    char* digits = PyOS_double_to_string(value, 'f', 1, 0, nullptr);
    if (digits == nullptr) {
        failed_ = true;
        return *this;
    }
    pending_.append(digits);
    // PyOS_double_to_string hands over memory the caller must release with PyMem_Free.
    PyMem_Free(digits);
    return *this;
}

LineText& LineText::value(PyObject* object) {
    if (failed_ || !flush()) {
        return *this;
    }
    Ref empty = steal(PyUnicode_FromStringAndSize("", 0));
    Ref formatted = empty ? steal(PyObject_Format(object, empty.get())) : Ref();
    if (!formatted) {
        failed_ = true;
        return *this;
    }
    // done_ is empty until the first piece, which then becomes the line itself.
    done_ = done_ ? steal(PyUnicode_Concat(done_.get(), formatted.get())) : formatted;
    failed_ = !done_;
    return *this;
}

bool LineText::flush() {
    if (pending_.empty()) {
        return true;
    }
    Ref piece = steal(
        PyUnicode_DecodeUTF8(pending_.data(), static_cast<Py_ssize_t>(pending_.size()), nullptr));
    pending_.clear();
    if (!piece) {
        failed_ = true;
        return false;
    }
    done_ = done_ ? steal(PyUnicode_Concat(done_.get(), piece.get())) : piece;
    failed_ = !done_;
    return !failed_;
}

Ref LineText::finish() {
    if (failed_ || !flush()) {
        return Ref();
    }
    return done_ ? done_ : steal(PyUnicode_FromStringAndSize("", 0));
}

}  // namespace lorvane::construction
