// A pandas table: its rows by position, and its records read a column at
// a time.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "../frame/ref.hpp"

namespace lorvane::outside {

// Rows of a table object (a pandas DataFrame) by position.

// table.iloc[position]
Ref table_row(PyObject* table, PyObject* position);

// The records of a pandas DataFrame read a column at a time.
//
// `table.iloc[i]` makes a new Series per row (tens of microseconds), while
// the record loop only needs `row[name]` for a few names. So each needed
// column is turned once into the values that `table.iloc[i][name]` gives for
// every i, with the same types:
//  - rows of object dtype (a frame of mixed column types): each value as the
//    column holds it, a numpy scalar for a numeric column (np.int64,
//    np.float64, np.bool_), the stored object for an object column, the
//    array's own element (str or its NA value, a Timestamp, ...) for an
//    extension column;
//  - rows of one numeric dtype (a frame of numbers only): the column cast to
//    that dtype, as numpy scalars (an int column next to a float one gives
//    np.float64);
//  - rows of one extension dtype (a frame of str columns only): the column's
//    own elements.
// Anything else (a subclass of DataFrame, repeated or multi-level labels,
// other row dtypes, a column whose first value does not have the type the
// first row shows) is read through the row, as before.

class TableColumns {
  public:
    enum class Found {
        value,    // the value is set
        missing,  // no such column: `row[name]` raises, for every row
        by_row,   // this name is read through the row
        failed,   // an exception is set
    };

    // Prepares the reading of `table`: 1 when its records are read by
    // columns, 0 when by rows, -1 with an exception set (an interrupt; an
    // ordinary exception while preparing only means reading by rows).
    int open(PyObject* table);

    // The number of rows when the table was opened.
    Py_ssize_t rows() const noexcept { return rows_; }

    // table.iloc[row][name], for 0 <= row < rows().
    Found get(Py_ssize_t row, PyObject* name, Ref& value);

  private:
    // The entries of the last names asked for, by the name's address: the
    // names are the same objects from one record to the next.
    struct Recent {
        Ref name;
        Ref entry;
    };
    static constexpr std::size_t kRecent = 16;
    Recent& recent_slot(PyObject* name) noexcept {
        return recent_[(reinterpret_cast<std::uintptr_t>(name) >> 4) % kRecent];
    }

    // The reading of one column, made at its name's first use: a list of the
    // values, a 1-tuple of an array to index per row, a 3-tuple (array,
    // start, values) of the block of a column of strs stored by pyarrow read
    // last, None for a missing column, False for a name read by the row.
    Ref entry(PyObject* name);
    // The value at `row` of a column read by blocks, whose entry is `block`.
    Found block_value(Py_ssize_t row, PyObject* name, Ref block, Ref& value);
    Ref make_entry(PyObject* name);
    Ref column_values(PyObject* column);

    enum class Rows { object, numeric, extension };

    Ref iloc_;
    Ref labels_;
    Ref first_row_;
    Ref row_dtype_;
    Ref entries_;
    Recent recent_[kRecent];
    Rows kind_ = Rows::object;
    Py_ssize_t rows_ = 0;
};

}  // namespace lorvane::outside
