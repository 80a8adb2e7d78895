"""save2faiss over pandas DataFrames, whose records are read a column at a
time, against the same records as a list of the frame's rows
(`frame.iloc[i]`) and against the plain Python loop over the frame: the same
texts, the same metadata (values and their types), the same warnings showing
the same record, the same errors."""

import importlib.util
import math

import numpy as np
import pandas as pd
import pytest
from fake_world import StandIn
from ingestion_support import python_save2faiss

NAN = math.nan
WARN = " 存在nan。忽略"


class Plus:
    """An object value whose `+` gives a str."""

    def __add__(self, other):
        return "plus" + other

    def __repr__(self):
        return "Plus()"


class Frame(pd.DataFrame):
    pass


WIDTHS = ["ascii", "café", "中文", "😀", "", "x" * 300, "检" * 70 + "😀", NAN]


def mixed():
    return pd.DataFrame(
        {
            "s": ["a", None, NAN, "中", "😀", "é"],
            "i": range(6),
            "f": [0.5, NAN, 1.0, 2.0, 3.0, 4.0],
            "b": [True, False] * 3,
            "o": [Plus(), [1], {"k": 1}, b"x", 3, None],
        }
    )


# name: (frame, input fields, output fields)
FRAMES = {
    "mixed columns, a missing input column": (
        mixed,
        ["s", "i", "missing", "o", "f", "b"],
        ["s", "i", "f", "b", "o"],
    ),
    "numbers only (rows of float64)": (
        lambda: pd.DataFrame(
            {"i": range(5), "f": np.linspace(0, 1, 5), "i8": np.arange(5, dtype=np.int8)}
        ),
        ["i", "f"],
        ["i", "f", "i8"],
    ),
    "ints only": (lambda: pd.DataFrame({"i": range(4), "j": range(4)}), ["i"], ["i", "j"]),
    "bools and unsigned": (
        lambda: pd.DataFrame({"b": [True, False], "u": np.array([1, 2], dtype=np.uint64)}),
        ["b", "u"],
        ["b", "u"],
    ),
    "str of every character width": (
        lambda: pd.DataFrame(
            {
                "a": [WIDTHS[k % 8] for k in range(24)],
                "b": [WIDTHS[(k * 5 + 1) % 8] for k in range(24)],
                "c": [WIDTHS[(k * 3 + 2) % 8] for k in range(24)],
            }
        ),
        ["a", "b", "c", "a"],
        ["c", "a", "c"],
    ),
    "str and numbers": (
        lambda: pd.DataFrame({"a": [WIDTHS[k % 8] for k in range(16)], "n": range(16)}),
        ["n", "a"],
        ["a", "n"],
    ),
    "dates, categories and nullable columns": (
        lambda: pd.DataFrame(
            {
                "s": list("abcd"),
                "d": pd.date_range("2020", periods=4),
                "tz": pd.date_range("2020", periods=4, tz="UTC"),
                "cat": pd.Categorical(["x", "y", None, "x"]),
                "num_cat": pd.Categorical([1, 2, None, 1]),
                "n": pd.array([1, None, 3, 4], dtype="Int64"),
                "t": pd.array(["p", None, "q", "r"], dtype="string"),
            }
        ),
        ["s", "cat", "t"],
        ["d", "tz", "cat", "num_cat", "n", "t"],
    ),
    "one categorical column": (
        lambda: pd.DataFrame({"c": pd.Categorical([1, 2, None])}),
        ["c"],
        ["c"],
    ),
    "object columns only": (
        lambda: pd.DataFrame(
            {
                "s": pd.Series(list("abcdef"), dtype=object),
                "o": pd.Series([1, 2.5, None, "x", NAN, np.int64(3)], dtype=object),
            }
        ),
        ["o", "s"],
        ["o", "s"],
    ),
    "labelled rows, int and None column labels": (
        lambda: pd.DataFrame(
            {0: ["zero", "one"], None: ["n0", "n1"], "s": ["a", 1]}, index=["first", "second"]
        ),
        ["s", None],
        ["s", None],
    ),
    "repeated column labels": (
        lambda: pd.DataFrame([["a", "b", 1]] * 3, columns=["s", "s", "n"]),
        ["n"],
        ["n"],
    ),
    "two-level column labels": (
        lambda: pd.DataFrame(
            [["a", 1]] * 2, columns=pd.MultiIndex.from_tuples([("s", "x"), ("n", "y")])
        ),
        ["s", "n"],
        ["n"],
    ),
    "a DataFrame subclass": (lambda: Frame({"s": ["a", NAN], "n": [1, 2]}), ["s", "n"], ["n"]),
    "no rows": (lambda: pd.DataFrame({"s": pd.Series([], dtype=object)}), ["s"], ["s"]),
    "no fields": (mixed, [], []),
    "a missing output column": (mixed, ["s"], ["i", "missing"]),
}

# The storages of a column of strs: "str" is the default one (an object
# array in pandas 2, pyarrow's where pandas 3 has it).
STR_DTYPES = ["str", "string[python]"]
if importlib.util.find_spec("pyarrow"):
    STR_DTYPES.append("string[pyarrow]")
for _dtype in STR_DTYPES:
    FRAMES[f"str of dtype {_dtype}, NaN and None"] = (
        lambda dtype=_dtype: pd.DataFrame(
            {"a": pd.Series(WIDTHS + [None], dtype=dtype), "n": range(len(WIDTHS) + 1)}
        ),
        ["a", "n"],
        ["n", "a"],
    )


def typed(value):
    """A value with its type, NaN made comparable."""
    if isinstance(value, float) and math.isnan(value):
        return (type(value), "nan")
    if isinstance(value, dict):
        return [(key, typed(item)) for key, item in value.items()]
    if isinstance(value, list):
        return [typed(item) for item in value]
    if value is pd.NaT or value is pd.NA or isinstance(value, pd.Series):
        return (type(value), repr(value))
    return (type(value), value)


def outcome(world, capsys, run, datas, inputs, outputs):
    """What a call shows: the build's texts and metadata, or the error; and
    the console output."""
    build = StandIn(world, "build_faiss")
    try:
        run(build, datas, inputs, outputs)
        [(texts, metadatas, *rest)] = build.calls
        shown = (typed(texts), typed(metadatas), rest)
    except Exception as error:
        shown = (type(error), str(error))
    return shown, capsys.readouterr().out


def module_run(fb, world):
    def run(build, datas, inputs, outputs):
        world.install(build_faiss=build)
        fb.save2faiss(datas, inputs, None, outputs, "m", "src", "dir", is_save_each_field=False)

    return run


def python_run(fb):
    def run(build, datas, inputs, outputs):
        ns = type("Namespace", (), {"trange": fb.trange, "build_faiss": build})
        python_save2faiss(
            ns, datas, inputs, None, outputs, "m", "src", "dir", is_save_each_field=False
        )

    return run


@pytest.mark.parametrize("case", FRAMES)
def test_frame_records_as_its_rows(fb, world, capsys, case):
    make, inputs, outputs = FRAMES[case]
    frame = make()
    got = outcome(world, capsys, module_run(fb, world), frame, inputs, outputs)
    rows = [frame.iloc[i] for i in range(len(frame))]
    as_list = outcome(world, capsys, module_run(fb, world), rows, inputs, outputs)
    plain = outcome(world, capsys, python_run(fb), frame, inputs, outputs)
    assert got == as_list
    assert got == plain


def test_metadata_types_follow_the_row(fb, build):
    """A row of a mixed frame holds numpy scalars for numeric columns and the
    stored objects otherwise; a row of numbers only is one numeric dtype, so
    an int column next to a float one gives floats."""
    frame = mixed()
    fb.save2faiss(frame, [], None, ["s", "i", "f", "b", "o"], "m", "s", "d", 400, "t", False)
    first, second = build.calls[0][1][:2]
    assert [type(v) for v in first.values()] == [str, np.int64, np.float64, np.bool_, Plus]
    assert type(second["o"]) is list
    # None in a str column: kept by an object column, NaN in a str dtype one.
    assert typed(second["s"]) == typed(frame.iloc[1]["s"])
    numbers = pd.DataFrame({"i": [1, 2], "f": [0.5, 1.5]})
    fb.save2faiss(numbers, [], None, ["i"], "m", "s", "d", 400, "t", False)
    assert [(type(m["i"]), m["i"]) for m in build.calls[1][1]] == [
        (np.float64, 1.0),
        (np.float64, 2.0),
    ]


def test_warnings_show_the_whole_row(fb, build, capsys):
    frame = pd.DataFrame({"s": ["a", NAN], "n": [1, 2]}, index=["p", "q"])
    fb.save2faiss(frame, ["s", "n", "gone"], None, [], "m", "s", "d", 400, "t", False)
    assert build.calls[0][0] == ["s: a\nn:  \ngone:  \n", "s:  \nn:  \ngone:  \n"]
    out = capsys.readouterr().out
    assert out == (
        f"{frame.iloc[0]}{WARN}\n" * 2 + f"{frame.iloc[1]}{WARN}\n" * 3 + "<build_faiss>\n"
    )
    assert "Name: q" in out


@pytest.mark.parametrize("positions", [[1, 0, 1], [-1, 0], [0, 5], [0, 1.0]])
def test_positions_from_the_bar(fb, world, capsys, positions):
    """Positions other than 0 to n-1 in order (repeated, negative, out of
    range, not an int) give what the row does."""
    world.install(trange=lambda n, desc: positions)
    frame = pd.DataFrame({"s": ["a", "b"], "n": [1, 2]})
    got = outcome(world, capsys, module_run(fb, world), frame, ["s"], ["n"])
    assert got == outcome(world, capsys, python_run(fb), frame, ["s"], ["n"])


def test_texts_match_the_records_as_dicts(fb, build):
    """The records as the list of dicts a caller would pass instead."""
    make, inputs, outputs = FRAMES["str of every character width"]
    frame = make()
    for datas in (frame, frame.to_dict("records")):
        fb.save2faiss(datas, inputs, None, outputs, "m", "s", "d", 400, "t", False)
    assert typed(build.calls[0][:2]) == typed(build.calls[1][:2])


@pytest.fixture
def rows_made(monkeypatch):
    """The rows made through `frame.iloc[position]` (column reads, whose key
    is a pair, are not rows)."""
    made = []
    iloc = pd.DataFrame.iloc

    class Counting:
        def __init__(self, inner):
            self.inner = inner

        def __getitem__(self, key):
            if not isinstance(key, tuple):
                made.append(key)
            return self.inner[key]

    monkeypatch.setattr(pd.DataFrame, "iloc", property(lambda frame: Counting(iloc.fget(frame))))
    return made


@pytest.fixture
def elements_read(monkeypatch):
    """The positions read one at a time from pandas' arrays of strs."""
    read = []
    for array_type in (pd.arrays.StringArray, pd.arrays.ArrowStringArray):

        def counting(array, key, getitem=array_type.__getitem__):
            if isinstance(key, int):
                read.append(key)
            return getitem(array, key)

        monkeypatch.setattr(array_type, "__getitem__", counting)
    return read


@pytest.mark.parametrize("dtype", STR_DTYPES)
def test_str_columns_are_converted_whole(fb, build, elements_read, dtype):
    """A column of strs, whatever its storage, is converted once for the
    whole frame: what is read an element at a time (the first row, the
    labels) does not grow with the rows."""
    counts = []
    for rows in (10, 40):
        frame = pd.DataFrame(
            {"a": pd.Series([f"v{k}" for k in range(rows)], dtype=dtype), "n": range(rows)}
        )
        elements_read.clear()
        fb.save2faiss(frame, ["a"], None, ["a", "n"], "m", "s", "d", 400, "t", False)
        counts.append(len(elements_read))
    assert counts[0] == counts[1]


def no_nan_widths():
    return FRAMES["str of every character width"][0]().fillna("n")


@pytest.mark.parametrize(
    "make, inputs, outputs, rows",
    [
        # One row, the first, to learn what a row holds.
        (no_nan_widths, ["a", "b", "c"], ["c", "a"], [0]),
        (FRAMES["str and numbers"][0], [], ["a", "n"], [0]),
        (FRAMES["numbers only (rows of float64)"][0], [], ["i", "f", "i8"], [0]),
        # And a row for each record where a warning shows it.
        (mixed, ["s", "i"], ["o"], [0, 0, 1, 2, 3, 4, 5]),
    ],
)
def test_rows_are_made_only_to_be_shown(fb, build, rows_made, make, inputs, outputs, rows):
    fb.save2faiss(make(), inputs, None, outputs, "m", "s", "d", 400, "t", False)
    assert rows_made == rows


@pytest.mark.parametrize(
    "missing, dtype",
    [("ArrowStringArray", "string[python]")]
    + [("StringArray", "string[pyarrow]")] * ("string[pyarrow]" in STR_DTYPES),
)
def test_a_pandas_without_one_array_type_reads_the_other_by_columns(
    fb, world, capsys, monkeypatch, rows_made, missing, dtype
):
    """Older pandas lack some of the str array types: the others are still
    read a column at a time, giving what the rows give."""
    frame = pd.DataFrame({"a": pd.Series(["x", NAN, "中文", None], dtype=dtype), "n": [1, 2, 3, 4]})
    monkeypatch.delattr(pd.arrays, missing)
    got = outcome(world, capsys, module_run(fb, world), frame, ["a"], ["a", "n"])
    assert rows_made == [0]  # the first row only: the columns are read whole
    rows = [frame.iloc[i] for i in range(len(frame))]
    assert got == outcome(world, capsys, module_run(fb, world), rows, ["a"], ["a", "n"])
    assert len(got[0]) == 3, got  # built, not refused


needs_pyarrow = pytest.mark.skipif(
    "string[pyarrow]" not in STR_DTYPES, reason="str columns stored by pyarrow need pyarrow"
)
BLOCK = 4096  # the rows of a pyarrow-stored str column converted at a time


def long_frame(rows):
    """str columns stored by pyarrow over several blocks, with missing
    values and every character width, beside a number column."""
    texts = [None if i % 997 == 5 else f"{WIDTHS[i % 7]}{i}" for i in range(rows)]
    return pd.DataFrame(
        {
            "a": pd.Series(texts, dtype="string[pyarrow]"),
            "b": pd.Series(texts[::-1], dtype="string[pyarrow]"),
            "n": range(rows),
        }
    )


@needs_pyarrow
@pytest.mark.parametrize(
    "positions",
    [
        None,
        [3 * BLOCK, 0, BLOCK, BLOCK - 1, 2 * BLOCK + 1, 1, 3 * BLOCK + 2, -1, -BLOCK, 0],
    ],
    ids=["in order", "back and forth across blocks"],
)
def test_long_str_columns_read_by_blocks_give_the_rows(fb, world, capsys, positions):
    frame = long_frame(3 * BLOCK + 3)
    if positions is not None:
        world.install(trange=lambda n, desc: positions)
    got = outcome(world, capsys, module_run(fb, world), frame, ["a", "b"], ["b", "n", "a"])
    assert len(got[0]) == 3, got  # built, not refused
    assert got == outcome(world, capsys, python_run(fb), frame, ["a", "b"], ["b", "n", "a"])


@needs_pyarrow
def test_a_frame_changed_during_the_loop_is_read_as_it_was(fb, world, build):
    """Blocks read later show the column as it was at its first use."""
    rows = 2 * BLOCK + 1
    frame = long_frame(rows)
    unchanged = frame.copy()

    def bar(n, desc):
        yield 0
        frame.iloc[rows - 1, 0] = "changed"
        frame.iloc[BLOCK, 0] = "changed"
        yield from range(1, n)

    world.install(trange=bar)
    fb.save2faiss(frame, ["a"], None, ["a"], "m", "s", "d", 400, "t", False)
    assert frame.iloc[rows - 1, 0] == "changed"  # the change did happen
    world.install(trange=lambda n, desc: range(n))
    fb.save2faiss(unchanged, ["a"], None, ["a"], "m", "s", "d", 400, "t", False)
    assert typed(build.calls[0][:2]) == typed(build.calls[1][:2])
