#include "table_columns.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "../frame/identifier.hpp"
#include "../outside/invoke.hpp"
#include "guarded.hpp"

namespace lorvane::ingestion {
namespace {

using outside::attribute;
using outside::invoke_method;

Column failure() { return Column::of(Column::Kind::failed); }
Column by_row() { return Column::of(Column::Kind::by_row); }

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

// The block of `array` that holds `row`; by_row when the array does not give
// a block's worth of values, failed with an exception set.
Column str_block(PyObject* array, Py_ssize_t row, Py_ssize_t rows) {
    const Py_ssize_t start = row - row % kBlockRows;
    const Py_ssize_t stop = std::min(start + kBlockRows, rows);
    Ref first = steal(PyLong_FromSsize_t(start));
    Ref last = first ? steal(PyLong_FromSsize_t(stop)) : Ref();
    Ref range = last ? steal(PySlice_New(first.get(), last.get(), nullptr)) : Ref();
    Ref part = range ? steal(PyObject_GetItem(array, range.get())) : Ref();
    Ref as_numpy = part ? invoke_method(part.get(), kToNumpy, {}) : Ref();
    Ref values = as_numpy ? invoke_method(as_numpy.get(), kToList, {}) : Ref();
    if (!values) {
        return failure();
    }
    if (!PyList_CheckExact(values.get()) || PyList_GET_SIZE(values.get()) != stop - start) {
        return by_row();
    }
    // Only this reader sees the list (see make_column).
    PyObject_GC_UnTrack(values.get());
    return Column::block(borrow(array), start, std::move(values));
}

// A list of every row's value from `values`, what a conversion gave
// (failed when it gave nothing); by_row when it gave no list.
Column from_list(Ref values) {
    if (!values) {
        return failure();
    }
    if (!PyList_CheckExact(values.get())) {
        return by_row();
    }
    return Column::listed(std::move(values));
}

// The values of an extension array: all at once for an array of strs kept
// as objects, its first block for one stored by pyarrow, else the array
// itself, indexed per row.
Column extension_values(PyObject* column, Py_ssize_t rows) {
    Ref array = attribute(column, name::array);
    StrArray kind = StrArray::none;
    if (!array || !str_array_kind(array.get(), kind)) {
        return failure();
    }
    switch (kind) {
        case StrArray::python: {
            Ref values = invoke_method(array.get(), kToNumpy, {});
            return from_list(values ? invoke_method(values.get(), kToList, {}) : Ref());
        }
        case StrArray::arrow: {
            // Its copy shares pyarrow's data, which never changes: later
            // blocks show the column as it was now, as a whole conversion
            // would.
            Ref held = invoke_method(array.get(), kCopy, {});
            return held ? str_block(held.get(), 0, rows) : failure();
        }
        case StrArray::none:
            break;
    }
    return Column::indexed(std::move(array));
}

// Indexing a numpy array gives a numpy scalar for a numeric dtype and the
// stored object for dtype object; `list()` gives the same, tolist() does
// only for dtype object (it makes Python numbers of numpy ones).
Column array_values(PyObject* array, int kind) {
    if (kind == 'O') {
        return from_list(invoke_method(array, kToList, {}));
    }
    return from_list(steal(PySequence_List(array)));
}

}  // namespace

int TableColumns::open(PyObject* table) {
    Ref pandas = loaded("pandas");
    Ref frame_type = pandas ? attribute(pandas.get(), name::DataFrame) : Ref();
    if (!frame_type) {
        return discard_failure() ? 0 : -1;
    }
    // A subclass may shape its rows its own way.
    if (reinterpret_cast<PyObject*>(Py_TYPE(table)) != frame_type.get()) {
        return 0;
    }
    rows_ = PyObject_Size(table);
    if (rows_ <= 0) {
        return rows_ == 0 || discard_failure() ? 0 : -1;
    }
    labels_ = attribute(table, kColumns);
    Ref unique = labels_ ? attribute(labels_.get(), kIsUnique) : Ref();
    Ref levels = unique ? attribute(labels_.get(), kNlevels) : Ref();
    if (!levels) {
        return discard_failure() ? 0 : -1;
    }
    // Repeated labels make `row[name]` a Series; several levels, a part of one.
    if (unique.get() != Py_True || !PyLong_CheckExact(levels.get()) ||
        PyLong_AsLong(levels.get()) != 1) {
        return discard_failure() ? 0 : -1;
    }
    iloc_ = attribute(table, name::iloc);
    Ref zero = iloc_ ? steal(PyLong_FromLong(0)) : Ref();
    first_row_ = zero ? steal(PyObject_GetItem(iloc_.get(), zero.get())) : Ref();
    row_dtype_ = first_row_ ? attribute(first_row_.get(), name::dtype) : Ref();
    const int kind = row_dtype_ ? numpy_kind(row_dtype_.get()) : -1;
    if (kind < 0) {
        return discard_failure() ? 0 : -1;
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
    positions_ = steal(PyDict_New());
    return positions_ ? 1 : -1;
}

Column TableColumns::column_values(PyObject* column) {
    Ref dtype = attribute(column, name::dtype);
    const int kind = dtype ? numpy_kind(dtype.get()) : -1;
    if (kind < 0) {
        return failure();
    }
    switch (kind_) {
        case Rows::object:
            // The row holds each column's own values; dates as the array's
            // own (Timestamp) elements.
            if (kind == 0 || kind == 'M' || kind == 'm') {
                return extension_values(column, rows_);
            } else {
                Ref array = invoke_method(column, kToNumpy, {});
                return array ? array_values(array.get(), kind) : failure();
            }
        case Rows::numeric: {
            // The row is one numeric array: each column cast to its dtype.
            if (!is_numeric_kind(kind)) {
                return by_row();
            }
            Ref array = invoke_method(column, kToNumpy, {}, {{name::dtype, row_dtype_.get()}});
            return array ? array_values(array.get(), kind) : failure();
        }
        case Rows::extension: {
            // The row is an array of the same extension dtype as each column.
            const int same = PyObject_RichCompareBool(dtype.get(), row_dtype_.get(), Py_EQ);
            if (same < 0) {
                return failure();
            }
            return same == 1 ? extension_values(column, rows_) : by_row();
        }
    }
    return by_row();
}

Column TableColumns::make_column(PyObject* name) {
    // The row's own label lookup: row[name] raises when this raises, and
    // reads position `loc` of the row when it gives an int.
    Ref loc = invoke_method(labels_.get(), kGetLoc, {name});
    if (!loc) {
        return discard_failure() ? Column::of(Column::Kind::missing) : failure();
    }
    if (!PyLong_CheckExact(loc.get())) {
        return by_row();
    }
    Ref all = steal(PySlice_New(nullptr, nullptr, nullptr));
    Ref key = all ? steal(PyTuple_Pack(2, all.get(), loc.get())) : Ref();
    Ref frame_column = key ? steal(PyObject_GetItem(iloc_.get(), key.get())) : Ref();
    Column values = frame_column ? column_values(frame_column.get()) : failure();
    if (values.failed()) {
        return discard_failure() ? by_row() : failure();
    }
    // Checked against the first row: a type there other than the column's
    // first value's means the row is made some other way.
    Ref first;
    switch (values.kind) {
        case Column::Kind::listed:
            if (PyList_GET_SIZE(values.values.get()) != rows_) {
                return by_row();
            }
            // Only this reader sees the list, so it is in no cycle the
            // collector must find; untracked, it is not walked at every full
            // collection.
            PyObject_GC_UnTrack(values.values.get());
            first = borrow(PyList_GET_ITEM(values.values.get(), 0));
            break;
        case Column::Kind::block:
            first = borrow(PyList_GET_ITEM(values.values.get(), 0));
            break;
        case Column::Kind::indexed: {
            Ref zero = steal(PyLong_FromLong(0));
            first = zero ? steal(PyObject_GetItem(values.array.get(), zero.get())) : Ref();
            break;
        }
        default:
            return values;
    }
    Ref expected = first ? steal(PyObject_GetItem(first_row_.get(), name)) : Ref();
    if (!expected) {
        return discard_failure() ? by_row() : failure();
    }
    if (Py_TYPE(expected.get()) != Py_TYPE(first.get())) {
        return by_row();
    }
    return values;
}

bool TableColumns::column_of(PyObject* name, std::size_t& index) {
    if (Recent& recent = recent_slot(name); recent.name.get() == name) {
        index = recent.column;
        return true;
    }
    PyObject* found = PyDict_GetItemWithError(positions_.get(), name);
    if (found != nullptr) {
        // One of this reader's own ints.
        index = PyLong_AsSize_t(found);
    } else {
        if (PyErr_Occurred()) {
            return false;
        }
        Column made = make_column(name);
        if (made.failed()) {
            return false;
        }
        Ref position = steal(PyLong_FromSize_t(columns_.size()));
        if (!position || PyDict_SetItem(positions_.get(), name, position.get()) < 0) {
            return false;
        }
        index = columns_.size();
        columns_.push_back(std::move(made));
    }
    // Held here, so the address cannot come back as another name's.
    Recent& recent = recent_slot(name);
    recent.name = borrow(name);
    recent.column = index;
    return true;
}

TableColumns::Found TableColumns::get(Py_ssize_t row, PyObject* name, Ref& value) {
    std::size_t index = 0;
    if (!column_of(name, index)) {
        return Found::failed;
    }
    if (const Column& listed = columns_[index]; listed.kind == Column::Kind::listed) {
        // Read with no code run in between. The list is this reader's own,
        // but its length is checked anyway.
        PyObject* values = listed.values.get();
        if (row < 0 || row >= PyList_GET_SIZE(values)) {
            return Found::by_row;
        }
        value = borrow(PyList_GET_ITEM(values, row));
        return Found::value;
    }
    // A copy: what follows may run code, which may replace the reading.
    Column column = columns_[index];
    switch (column.kind) {
        case Column::Kind::block:
            return block_value(row, index, std::move(column), value);
        case Column::Kind::indexed: {
            Ref position = steal(PyLong_FromSsize_t(row));
            value = position ? steal(PyObject_GetItem(column.array.get(), position.get())) : Ref();
            return value ? Found::value : Found::failed;
        }
        case Column::Kind::missing:
            return Found::missing;
        default:
            return Found::by_row;
    }
}

TableColumns::Found TableColumns::block_value(Py_ssize_t row, std::size_t index, Column block,
                                              Ref& value) {
    if (row < block.start || row >= block.start + PyList_GET_SIZE(block.values.get())) {
        if (row < 0 || row >= rows_) {
            return Found::by_row;
        }
        Column next = str_block(block.array.get(), row, rows_);
        if (next.failed()) {
            return discard_failure() ? Found::by_row : Found::failed;
        }
        if (next.kind != Column::Kind::block) {
            return Found::by_row;
        }
        // The block read last replaces the one before.
        block = next;
        columns_[index] = std::move(next);
    }
    value = borrow(PyList_GET_ITEM(block.values.get(), row - block.start));
    return Found::value;
}

}  // namespace lorvane::ingestion
