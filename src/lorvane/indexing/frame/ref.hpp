// Ownership rules for every PyObject* in this module:
//  - A raw PyObject* is borrowed. It is never kept past the call that lent it.
//  - A Ref owns one reference. It is made with steal() from a new reference
//    (a C API result) or with borrow() from a borrowed one, and releases the
//    reference when it goes out of scope, on error paths too. A container
//    of owned references holds Refs.
//  - release() hands the reference back to C (a return value or a stealing
//    API); after it the Ref is empty.
//  - Besides Ref, only three things own references: a ProcessRef (a static
//    held for the life of the process), an ErrorStash (the pending exception
//    set aside), and the fields of a function object, which its type's
//    traverse, clear and dealloc slots own, as for any object.
// A C API call that fails returns NULL with the exception set; steal(NULL)
// gives an empty Ref, so `if (!ref)` is the error test everywhere.
//
// Releasing a reference can run Python code (a finaliser), and a thread that
// asks for the GIL back once finalisation has begun is ended by a forced
// unwind from inside it. So whatever releases a reference is not noexcept:
// the unwind must pass. While it runs the destructors on its way the thread
// holds no GIL, and the references are left as they are.
//
// That is also why Refs in a container live in a RefVector (or a plain
// struct or std::array, whose destructors take Ref's), never in a
// std::vector, std::variant or std::optional: the standard library declares
// their destructors, and vector's clear() and pop_back(), noexcept, so an
// unwind started by a release inside them would end in std::terminate. A
// RefVector moves each element out and lets it go in its own frame, which
// the unwind may leave; nothing else releases a contained Ref by hand.
#pragma once

#include <Python.h>

#include <cstddef>
#include <utility>
#include <vector>

namespace lorvane {

// False only on a thread being unwound after finalisation took the GIL
// from it for good.
inline bool may_touch_objects() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return !Py_IsFinalizing() || PyGILState_Check();
#else
    return !_Py_IsFinalizing() || PyGILState_Check();
#endif
}

inline void release_reference(PyObject* ptr) noexcept(false) {
    if (ptr != nullptr && may_touch_objects()) {
        Py_DECREF(ptr);
    }
}

class Ref {
  public:
    Ref() noexcept = default;
    Ref(const Ref& other) noexcept : ptr_(other.ptr_) { Py_XINCREF(ptr_); }
    Ref(Ref&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
    ~Ref() noexcept(false) { release_reference(ptr_); }

    Ref& operator=(Ref other) {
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

    void reset() {
        PyObject* ptr = ptr_;
        ptr_ = nullptr;
        release_reference(ptr);
    }

  private:
    explicit Ref(PyObject* ptr) noexcept : ptr_(ptr) {}
    PyObject* ptr_ = nullptr;
};

inline Ref steal(PyObject* ptr) noexcept { return Ref::steal(ptr); }
inline Ref borrow(PyObject* ptr) noexcept { return Ref::borrow(ptr); }

// A vector of Refs, or of structs that hold them, whose releases may be
// left by a forced unwind (see the top of this file). T's move must leave
// nothing to release behind, as Ref's does.
template <typename T>
class RefVector {
  public:
    RefVector() = default;
    RefVector(const RefVector&) = delete;
    RefVector& operator=(const RefVector&) = delete;
    ~RefVector() noexcept(false) { clear(); }

    // Releases every element, first to last; the storage is kept.
    void clear() {
        for (T& each : items_) {
            T released = std::move(each);
        }
        items_.clear();
    }

    // May throw std::bad_alloc, with the vector as it was.
    void reserve(std::size_t count) { items_.reserve(count); }
    void push_back(T item) { items_.push_back(std::move(item)); }

    std::size_t size() const noexcept { return items_.size(); }
    std::size_t capacity() const noexcept { return items_.capacity(); }
    T& operator[](std::size_t index) noexcept { return items_[index]; }
    const T& operator[](std::size_t index) const noexcept { return items_[index]; }
    auto begin() const noexcept { return items_.begin(); }
    auto end() const noexcept { return items_.end(); }

  private:
    std::vector<T> items_;
};

// A reference held for the life of the process by a static variable. It has
// no destructor: static destructors run after the interpreter is gone.
class ProcessRef {
  public:
    PyObject* get() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }
    void set(Ref value) {
        PyObject* old = ptr_;
        ptr_ = value.release();
        release_reference(old);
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
    ~ErrorStash() noexcept(false) { restore(); }
    ErrorStash(const ErrorStash&) = delete;
    ErrorStash& operator=(const ErrorStash&) = delete;

    // Discards whatever was raised meanwhile and sets the stashed exception.
    void restore() {
        if (restored_ || !may_touch_objects()) {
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
