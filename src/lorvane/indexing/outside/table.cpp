#include "table.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "../frame/identifier.hpp"
#include "invoke.hpp"

namespace lorvane::outside {

// ---- table ---------------------------------------------------------------

Ref table_row(PyObject* table, PyObject* position) {
    Ref rows = attribute(table, name::iloc);
    return rows ? steal(PyObject_GetItem(rows.get(), position)) : Ref();
}

// ---- table columns -------------------------------------------------------
namespace {

Identifier kArrays{"arrays"};
Identifier kColumns{"columns"};
Identifier kCopy{"copy"};
Identifier kGetLoc{"get_loc"};
Identifier kIsUnique{"is_unique"};
Identifier kKind{"kind"};
Identifier kNlevels{"nlevels"};
Identifier kArrowStringArray{"ArrowStringArray"};
Identifier kStringArray{"StringArray"};
Identifier kToList{"tolist"};
Identifier kToNumpy{"to_numpy"};

// After a failed step whose failure only means "read by the row": drops an
// ordinary exception; an interrupt or exit stays pending.
bool only_ordinary() {
    if (PyErr_Occurred() != nullptr && !PyErr_ExceptionMatches(PyExc_Exception)) {
        return false;
    }
    PyErr_Clear();
    return true;
}

// A module the caller has imported already (never imported here).
Ref loaded(const char* name) {
    Ref text = steal(PyUnicode_FromString(name));
    return text ? steal(PyImport_GetModule(text.get())) : Ref();
}

// The one-letter kind of a numpy dtype ('O', 'i', 'f', ...); 0 for anything
// else, -1 with an exception set.
int numpy_kind(PyObject* dtype) {
    Ref numpy = loaded("numpy");
    if (!numpy) {
        return PyErr_Occurred() ? -1 : 0;
    }
    Ref dtype_type = attribute(numpy.get(), name::dtype);
    if (!dtype_type) {
        return -1;
    }
    const int is_numpy = PyObject_IsInstance(dtype, dtype_type.get());
    if (is_numpy <= 0) {
        return is_numpy;
    }
    Ref kind = attribute(dtype, kKind);
    if (!kind) {
        return -1;
    }
    const char* text = PyUnicode_Check(kind.get()) ? PyUnicode_AsUTF8(kind.get()) : nullptr;
    if (text == nullptr || std::strlen(text) != 1) {
        return PyErr_Occurred() ? -1 : 0;
    }
    return static_cast<unsigned char>(text[0]);
}

bool is_numeric_kind(int kind) noexcept {
    return kind != 0 && std::strchr("biufc", kind) != nullptr;
}

enum class StrArray { none, python, arrow };

// Which of pandas.arrays.StringArray (strs kept as objects) and
// ArrowStringArray (the str columns of pandas 3 where pyarrow is installed:
// strs made from pyarrow's buffers) type(array) is. Their to_numpy() gives,
// element by element, what indexing them gives (the str, or the dtype's own
// missing value). False with an exception set.
bool str_array_kind(PyObject* array, StrArray& kind) {
    kind = StrArray::none;
    Ref pandas = loaded("pandas");
    Ref arrays = pandas ? attribute(pandas.get(), kArrays) : Ref();
    if (!arrays) {
        return false;
    }
    const std::pair<Identifier*, StrArray> known_types[] = {{&kStringArray, StrArray::python},
                                                            {&kArrowStringArray, StrArray::arrow}};
    for (const auto& [name, type_kind] : known_types) {
        Ref known = attribute(arrays.get(), *name);
        if (!known) {
            // A pandas without this array type holds no array of it.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
                return false;
            }
            PyErr_Clear();
            continue;
        }
        // The array's type is read after the lookup, which may run code.
        if (reinterpret_cast<PyObject*>(Py_TYPE(array)) == known.get()) {
            kind = type_kind;
            return true;
        }
    }
    return true;
}

// A column of strs stored by pyarrow is converted this many rows at a time:
// its strs are made anew from pyarrow's buffers, and made a block at a time
// those of a field that only goes into the texts take one block's memory,
// reused from block to block, where the whole column would take hundreds of
// MB for a million rows (and as much fresh memory for the kernel to map).
constexpr Py_ssize_t kBlockRows = 4096;

// A block entry is the tuple (array, start, values of rows start...).
enum BlockItem : Py_ssize_t { block_array, block_start, block_values, block_items };

bool is_block(PyObject* entry) {
    return PyTuple_CheckExact(entry) && PyTuple_GET_SIZE(entry) == block_items;
}

// The block of `array` that holds `row`; False when the array does not give a
// block's worth of values.
Ref str_block(PyObject* array, Py_ssize_t row, Py_ssize_t rows) {
    const Py_ssize_t start = row - row % kBlockRows;
    const Py_ssize_t stop = std::min(start + kBlockRows, rows);
    Ref first = steal(PyLong_FromSsize_t(start));
    Ref last = first ? steal(PyLong_FromSsize_t(stop)) : Ref();
    Ref range = last ? steal(PySlice_New(first.get(), last.get(), nullptr)) : Ref();
    Ref part = range ? steal(PyObject_GetItem(array, range.get())) : Ref();
    Ref as_numpy = part ? invoke_method(part.get(), kToNumpy, {}) : Ref();
    Ref values = as_numpy ? invoke_method(as_numpy.get(), kToList, {}) : Ref();
    if (!values) {
        return Ref();
    }
    if (!PyList_CheckExact(values.get()) || PyList_GET_SIZE(values.get()) != stop - start) {
        return borrow(Py_False);
    }
    // Only this reader sees the list (see make_entry).
    PyObject_GC_UnTrack(values.get());
    return steal(PyTuple_Pack(block_items, array, first.get(), values.get()));
}

// The values of an extension array: all at once for an array of strs kept
// as objects, its first block for one stored by pyarrow, else the array
// itself (in a 1-tuple), indexed per row.
Ref extension_values(PyObject* column, Py_ssize_t rows) {
    Ref array = attribute(column, name::array);
    StrArray kind = StrArray::none;
    if (!array || !str_array_kind(array.get(), kind)) {
        return Ref();
    }
    switch (kind) {
        case StrArray::python: {
            Ref values = invoke_method(array.get(), kToNumpy, {});
            return values ? invoke_method(values.get(), kToList, {}) : Ref();
        }
        case StrArray::arrow: {
            // Its copy shares pyarrow's data, which never changes: later
            // blocks show the column as it was now, as a whole conversion
            // would.
            Ref held = invoke_method(array.get(), kCopy, {});
            return held ? str_block(held.get(), 0, rows) : Ref();
        }
        case StrArray::none:
            break;
    }
    return steal(PyTuple_Pack(1, array.get()));
}

// Indexing a numpy array gives a numpy scalar for a numeric dtype and the
// stored object for dtype object; `list()` gives the same, tolist() does
// only for dtype object (it makes Python numbers of numpy ones).
Ref array_values(PyObject* array, int kind) {
    if (kind == 'O') {
        return invoke_method(array, kToList, {});
    }
    return steal(PySequence_List(array));
}

}  // namespace

int TableColumns::open(PyObject* table) {
    Ref pandas = loaded("pandas");
    Ref frame_type = pandas ? attribute(pandas.get(), name::DataFrame) : Ref();
    if (!frame_type) {
        return only_ordinary() ? 0 : -1;
    }
    // A subclass may shape its rows its own way.
    if (reinterpret_cast<PyObject*>(Py_TYPE(table)) != frame_type.get()) {
        return 0;
    }
    rows_ = PyObject_Size(table);
    if (rows_ <= 0) {
        return rows_ == 0 || only_ordinary() ? 0 : -1;
    }
    labels_ = attribute(table, kColumns);
    Ref unique = labels_ ? attribute(labels_.get(), kIsUnique) : Ref();
    Ref levels = unique ? attribute(labels_.get(), kNlevels) : Ref();
    if (!levels) {
        return only_ordinary() ? 0 : -1;
    }
    // Repeated labels make `row[name]` a Series; several levels, a part of one.
    if (unique.get() != Py_True || !PyLong_CheckExact(levels.get()) ||
        PyLong_AsLong(levels.get()) != 1) {
        return only_ordinary() ? 0 : -1;
    }
    iloc_ = attribute(table, name::iloc);
    Ref zero = iloc_ ? steal(PyLong_FromLong(0)) : Ref();
    first_row_ = zero ? steal(PyObject_GetItem(iloc_.get(), zero.get())) : Ref();
    row_dtype_ = first_row_ ? attribute(first_row_.get(), name::dtype) : Ref();
    const int kind = row_dtype_ ? numpy_kind(row_dtype_.get()) : -1;
    if (kind < 0) {
        return only_ordinary() ? 0 : -1;
    }
    if (kind == 'O') {
        kind_ = Rows::object;
    } else if (is_numeric_kind(kind)) {
        kind_ = Rows::numeric;
    } else if (kind == 0) {
        kind_ = Rows::extension;
    } else {
        // Dates and the like: rows of datetime64 are read by the row.
        return 0;
    }
    entries_ = steal(PyDict_New());
    return entries_ ? 1 : -1;
}

Ref TableColumns::column_values(PyObject* column) {
    Ref dtype = attribute(column, name::dtype);
    const int kind = dtype ? numpy_kind(dtype.get()) : -1;
    if (kind < 0) {
        return Ref();
    }
    switch (kind_) {
        case Rows::object:
            // The row holds each column's own values; dates as the array's
            // own (Timestamp) elements.
            if (kind == 0 || kind == 'M' || kind == 'm') {
                return extension_values(column, rows_);
            } else {
                Ref array = invoke_method(column, kToNumpy, {});
                return array ? array_values(array.get(), kind) : Ref();
            }
        case Rows::numeric: {
            // The row is one numeric array: each column cast to its dtype.
            if (!is_numeric_kind(kind)) {
                return borrow(Py_False);
            }
            Ref array = invoke_method(column, kToNumpy, {}, {{name::dtype, row_dtype_.get()}});
            return array ? array_values(array.get(), kind) : Ref();
        }
        case Rows::extension: {
            // The row is an array of the same extension dtype as each column.
            const int same = PyObject_RichCompareBool(dtype.get(), row_dtype_.get(), Py_EQ);
            if (same < 0) {
                return Ref();
            }
            return same == 1 ? extension_values(column, rows_) : borrow(Py_False);
        }
    }
    return borrow(Py_False);
}

Ref TableColumns::make_entry(PyObject* name) {
    // The row's own label lookup: row[name] raises when this raises, and
    // reads position `loc` of the row when it gives an int.
    Ref loc = invoke_method(labels_.get(), kGetLoc, {name});
    if (!loc) {
        return only_ordinary() ? borrow(Py_None) : Ref();
    }
    if (!PyLong_CheckExact(loc.get())) {
        return borrow(Py_False);
    }
    Ref all = steal(PySlice_New(nullptr, nullptr, nullptr));
    Ref key = all ? steal(PyTuple_Pack(2, all.get(), loc.get())) : Ref();
    Ref column = key ? steal(PyObject_GetItem(iloc_.get(), key.get())) : Ref();
    Ref values = column ? column_values(column.get()) : Ref();
    if (!values) {
        return only_ordinary() ? borrow(Py_False) : Ref();
    }
    // Checked against the first row: a type there other than the column's
    // first value's means the row is made some other way.
    PyObject* first = nullptr;
    Ref first_item;
    if (PyList_CheckExact(values.get())) {
        if (PyList_GET_SIZE(values.get()) != rows_) {
            return borrow(Py_False);
        }
        // Only this reader sees the list, so it is in no cycle the
        // collector must find; untracked, it is not walked at every full
        // collection.
        PyObject_GC_UnTrack(values.get());
        first_item = borrow(PyList_GET_ITEM(values.get(), 0));
    } else if (is_block(values.get())) {
        first_item = borrow(PyList_GET_ITEM(PyTuple_GET_ITEM(values.get(), block_values), 0));
    } else if (PyTuple_CheckExact(values.get())) {
        Ref zero = steal(PyLong_FromLong(0));
        first_item =
            zero ? steal(PyObject_GetItem(PyTuple_GET_ITEM(values.get(), 0), zero.get())) : Ref();
    } else {
        return values;
    }
    first = first_item.get();
    Ref expected = first == nullptr ? Ref() : steal(PyObject_GetItem(first_row_.get(), name));
    if (!expected) {
        return only_ordinary() ? borrow(Py_False) : Ref();
    }
    if (Py_TYPE(expected.get()) != Py_TYPE(first)) {
        return borrow(Py_False);
    }
    return values;
}

Ref TableColumns::entry(PyObject* name) {
    Recent& recent = recent_slot(name);
    if (recent.name.get() == name) {
        return recent.entry;
    }
    Ref found = borrow(PyDict_GetItemWithError(entries_.get(), name));
    if (!found) {
        if (PyErr_Occurred()) {
            return Ref();
        }
        found = make_entry(name);
        if (!found || PyDict_SetItem(entries_.get(), name, found.get()) < 0) {
            return Ref();
        }
    }
    // Held here, so the address cannot come back as another name's.
    recent.name = borrow(name);
    recent.entry = found;
    return found;
}

TableColumns::Found TableColumns::get(Py_ssize_t row, PyObject* name, Ref& value) {
    Ref column = entry(name);
    if (!column) {
        return Found::failed;
    }
    PyObject* values = column.get();
    if (PyList_CheckExact(values)) {
        // The list is this reader's own, but its length is checked anyway.
        if (row < 0 || row >= PyList_GET_SIZE(values)) {
            return Found::by_row;
        }
        value = borrow(PyList_GET_ITEM(values, row));
        return Found::value;
    }
    if (is_block(values)) {
        return block_value(row, name, std::move(column), value);
    }
    if (PyTuple_CheckExact(values)) {
        Ref position = steal(PyLong_FromSsize_t(row));
        value =
            position ? steal(PyObject_GetItem(PyTuple_GET_ITEM(values, 0), position.get())) : Ref();
        return value ? Found::value : Found::failed;
    }
    return values == Py_None ? Found::missing : Found::by_row;
}

TableColumns::Found TableColumns::block_value(Py_ssize_t row, PyObject* name, Ref block,
                                              Ref& value) {
    Py_ssize_t start = PyLong_AsSsize_t(PyTuple_GET_ITEM(block.get(), block_start));
    if (row < start ||
        row >= start + PyList_GET_SIZE(PyTuple_GET_ITEM(block.get(), block_values))) {
        if (row < 0 || row >= rows_) {
            return Found::by_row;
        }
        Ref next = str_block(PyTuple_GET_ITEM(block.get(), block_array), row, rows_);
        if (!next) {
            return only_ordinary() ? Found::by_row : Found::failed;
        }
        if (next.get() == Py_False) {
            return Found::by_row;
        }
        // The block read last replaces the one before, here and in the
        // recent entries.
        if (PyDict_SetItem(entries_.get(), name, next.get()) < 0) {
            return Found::failed;
        }
        Recent& recent = recent_slot(name);
        if (recent.name.get() == name) {
            recent.entry = next;
        }
        block = std::move(next);
        start = PyLong_AsSsize_t(PyTuple_GET_ITEM(block.get(), block_start));
    }
    value = borrow(PyList_GET_ITEM(PyTuple_GET_ITEM(block.get(), block_values), row - start));
    return Found::value;
}

}  // namespace lorvane::outside
