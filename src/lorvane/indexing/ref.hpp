// Ownership rules for every PyObject* in this module:
//  - A raw PyObject* is borrowed. It is never kept past the call that lent it.
//  - A Ref owns one reference. It is made with steal() from a new reference
//    (a C API result) or with borrow() from a borrowed one, and releases the
//    reference when it goes out of scope, on error paths too.
//  - release() hands the reference back to C (a return value or a stealing
//    API); after it the Ref is empty.
// A C API call that fails returns NULL with the exception set; steal(NULL)
// gives an empty Ref, so `if (!ref)` is the error test everywhere.
#pragma once

#include <Python.h>

#include <utility>

namespace lorvane {

class Ref {
  public:
    Ref() noexcept = default;
    Ref(const Ref& other) noexcept : ptr_(other.ptr_) { Py_XINCREF(ptr_); }
    Ref(Ref&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
    ~Ref() { Py_XDECREF(ptr_); }

    Ref& operator=(Ref other) noexcept {
        std::swap(ptr_, other.ptr_);
        return *this;
    }

    static Ref steal(PyObject* ptr) noexcept { return Ref(ptr); }
    static Ref borrow(PyObject* ptr) noexcept {
        Py_XINCREF(ptr);
        return Ref(ptr);
    }

    PyObject* get() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

    PyObject* release() noexcept {
        PyObject* ptr = ptr_;
        ptr_ = nullptr;
        return ptr;
    }

    void reset() noexcept {
        PyObject* ptr = ptr_;
        ptr_ = nullptr;
        Py_XDECREF(ptr);
    }

  private:
    explicit Ref(PyObject* ptr) noexcept : ptr_(ptr) {}
    PyObject* ptr_ = nullptr;
};

inline Ref steal(PyObject* ptr) noexcept { return Ref::steal(ptr); }
inline Ref borrow(PyObject* ptr) noexcept { return Ref::borrow(ptr); }

// A reference held for the life of the process by a static variable. It has
// no destructor: static destructors run after the interpreter is gone.
class ProcessRef {
  public:
    PyObject* get() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }
    void set(Ref value) noexcept {
        PyObject* old = ptr_;
        ptr_ = value.release();
        Py_XDECREF(old);
    }

  private:
    PyObject* ptr_ = nullptr;
};

// Holds the pending exception aside while code that must not see it runs,
// and puts it back when the scope ends.
class ErrorStash {
  public:
    ErrorStash() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        exc_ = PyErr_GetRaisedException();
#else
        PyErr_Fetch(&type_, &value_, &traceback_);
#endif
    }
    ~ErrorStash() { restore(); }
    ErrorStash(const ErrorStash&) = delete;
    ErrorStash& operator=(const ErrorStash&) = delete;

    // Discards whatever was raised meanwhile and sets the stashed exception.
    void restore() noexcept {
        if (restored_) {
            return;
        }
        restored_ = true;
        PyErr_Clear();
#if PY_VERSION_HEX >= 0x030C0000
        PyErr_SetRaisedException(exc_);
#else
        PyErr_Restore(type_, value_, traceback_);
#endif
    }

  private:
    bool restored_ = false;
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* exc_ = nullptr;
#else
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
#endif
};

}  // namespace lorvane
