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
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "../frame/ref.hpp"

namespace lorvane::ingestion {

// How one column is read, settled at its name's first use. One struct with
// a kind rather than a std::variant: the standard library's variant and
// optional end their lives in noexcept destructors (see frame/ref.hpp).
struct Column {
    enum class Kind {
        failed,   // an exception is set
        by_row,   // through the row
        missing,  // not at all: no such column, `row[name]` raises for every row
        listed,   // from `values`, a list of every row's value, only this reader's
        indexed,  // by indexing `array` per row
        // A column of strs stored by pyarrow, a block of rows at a time:
        // `values` holds rows start, start + 1, ... of `array`, the block
        // read last.
        block,
    };
    Kind kind = Kind::failed;
    Ref array;
    Ref values;
    Py_ssize_t start = 0;

    static Column of(Kind kind) { return {kind, Ref(), Ref(), 0}; }
    static Column listed(Ref values) { return {Kind::listed, Ref(), std::move(values), 0}; }
    static Column indexed(Ref array) { return {Kind::indexed, std::move(array), Ref(), 0}; }
    static Column block(Ref array, Py_ssize_t start, Ref values) {
        return {Kind::block, std::move(array), std::move(values), start};
    }
    bool failed() const noexcept { return kind == Kind::failed; }
};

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
    // The columns of the last names asked for, by the name's address: the
    // names are the same objects from one record to the next.
    struct Recent {
        Ref name;
        std::size_t column = 0;
    };
    static constexpr std::size_t kRecent = 16;
    Recent& recent_slot(PyObject* name) noexcept {
        return recent_[(reinterpret_cast<std::uintptr_t>(name) >> 4) % kRecent];
    }

    // Sets `index` to the position in columns_ of the reading of `name`,
    // made at the name's first use; false with an exception set.
    bool column_of(PyObject* name, std::size_t& index);
    // The value at `row` of the column at `index`, read by blocks.
    Found block_value(Py_ssize_t row, std::size_t index, Column block, Ref& value);
    Column make_column(PyObject* name);
    Column column_values(PyObject* column);

    enum class Rows { object, numeric, extension };

    Ref iloc_;
    Ref labels_;
    Ref first_row_;
    Ref row_dtype_;
    // name -> its position in columns_, so that names equal as keys share
    // one reading, as the row's own lookup would find one column.
    Ref positions_;
    RefVector<Column> columns_;
    Recent recent_[kRecent];
    Rows kind_ = Rows::object;
    Py_ssize_t rows_ = 0;
};

}  // namespace lorvane::ingestion
