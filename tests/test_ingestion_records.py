"""save2faiss with build_faiss (and where it matters save_list2faiss and
trange) replaced by recorders: record texts and metadata for lists and
DataFrames, the console output, the per-field step, and the failures with
their traceback lines. Each record-shape case is also run through the same
loop written in plain Python, which must agree."""

import math
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
from fake_world import StandIn
from ingestion_support import python_save2faiss
from lines import entry
from support import module_entries

NAN = math.nan
WARN = " 存在nan。忽略"


@pytest.fixture
def trange(world):
    world.install("trange")
    return world.ranges


def records_only(fb, datas, inputs, outputs, **kwargs):
    fb.save2faiss(
        datas, inputs, None, outputs, "model", "src", "out", is_save_each_field=False, **kwargs
    )


class Plus:
    """A value whose `+` gives a str of its own."""

    def __add__(self, other):
        return "plus" + other


class Wrapped:
    """A value whose `+` gives an object that absorbs the text it is added
    to, so the record's text stops being a str."""

    def __add__(self, other):
        return Absorber("w" + other)


class Absorber:
    def __init__(self, text):
        self.text = text

    def __radd__(self, other):
        return Absorber(other + self.text)

    def __iadd__(self, other):
        return Absorber(self.text + other)

    def __eq__(self, other):
        return isinstance(other, Absorber) and other.text == self.text

    def __repr__(self):
        return f"Absorber({self.text!r})"


class Sub(str):
    pass


class LoudSub(str):
    def __add__(self, other):
        return "loud:" + str.__add__(self, other)


# (records, input names, output names, expected texts, expected metadatas,
#  number of warnings)
SHAPES = {
    "str values": (
        [{"a": "x", "b": "y"}, {"a": "中文", "b": "😀"}],
        ["a", "b"],
        ["b"],
        ["a: x\nb: y\n", "a: 中文\nb: 😀\n"],
        [{"b": "y"}, {"b": "😀"}],
        0,
    ),
    "nan, numbers and None": (
        [{"a": NAN, "b": 3, "c": 2.5, "d": None, "e": "ok"}],
        ["a", "b", "c", "d", "e"],
        [],
        ["a:  \nb:  \nc:  \nd:  \ne: ok\n"],
        [{}],
        4,
    ),
    "missing input field": (
        [{"a": "x"}, {"b": "y"}],
        ["a", "b"],
        [],
        ["a: x\nb:  \n", "a:  \nb: y\n"],
        [{}, {}],
        2,
    ),
    "duplicated names": (
        [{"a": "x", "n": NAN}],
        ["a", "a", "n", "n"],
        ["a", "a", "n"],
        ["a: x\na: x\nn:  \nn:  \n"],
        [{"a": "x", "n": NAN}],
        2,
    ),
    "empty name lists": ([{"a": "x"}, {}], [], [], ["", ""], [{}, {}], 0),
    "metadata values kept as they are": (
        [{"t": "x", "n": NAN, "i": 7, "l": [1, 2], "o": None}],
        ["t"],
        ["n", "i", "l", "o"],
        ["t: x\n"],
        [{"n": NAN, "i": 7, "l": [1, 2], "o": None}],
        0,
    ),
    "str subclass values": (
        [{"a": Sub("s"), "b": LoudSub("l")}],
        ["a", "b"],
        [],
        ["a: s\nb: loud:l\n"],
        [{}],
        0,
    ),
    "values with their own plus": (
        [{"a": Plus(), "b": ["list"], "c": "z"}],
        ["a", "b", "c"],
        [],
        ["a: plus\nb:  \nc: z\n"],
        [{}],
        1,
    ),
    "text that stops being a str": (
        [{"a": "x", "b": Wrapped(), "c": "z", "d": NAN}],
        ["a", "b", "c", "d"],
        [],
        [Absorber("a: x\nb: w\nc: z\nd:  \n")],
        [{}],
        1,
    ),
    "records that are no dicts": (
        [pd.Series({"a": "x", "b": NAN}), "ab"],
        ["a", "b"],
        [],
        ["a: x\nb:  \n", "a:  \nb:  \n"],
        [{}, {}],
        3,
    ),
}


def same(a, b):
    """Equality that counts two NaNs as equal."""
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    if isinstance(a, dict) and isinstance(b, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return bool(a == b)


@pytest.mark.parametrize("shape", SHAPES)
def test_record_shapes(fb, world, build, capsys, shape):
    records, inputs, outputs, texts, metadatas, warnings = SHAPES[shape]
    records_only(fb, records, inputs, outputs)
    out = capsys.readouterr().out
    [(got_texts, got_metadatas, *rest)] = build.calls
    assert same(got_texts, texts)
    assert same(got_metadatas, metadatas)
    assert rest == [400, "model", "temp_faiss_chunks", "src"]
    assert out.count(WARN) == warnings

    # The plain Python loop gives the same texts, metadata and output.
    python_build = StandIn(world, "build_faiss")
    ns = type("Namespace", (), {"trange": fb.trange, "build_faiss": python_build})
    python_save2faiss(
        ns, records, inputs, None, outputs, "model", "src", "out", is_save_each_field=False
    )
    assert capsys.readouterr().out == out
    assert same(python_build.calls, build.calls)


def test_texts_of_every_character_size_in_any_order(fb, build):
    """Values of one-, two- and four-byte characters, short and long, mixed
    within records and from record to record. A str compares equal only to a
    str of the same character size, so this also checks each text is made in
    the narrowest size that holds it."""
    values = ["ascii", "café", "中文", "😀", "", "x" * 300, "检" * 700, "é" * 260]
    records = [
        {"a": values[i % 8], "b": values[(i * 5 + 1) % 8], "c": values[(i * 3 + 2) % 8]}
        for i in range(80)
    ]
    records_only(fb, records, ["a", "b", "c"], [])
    assert build.calls[0][0] == [f"a: {r['a']}\nb: {r['b']}\nc: {r['c']}\n" for r in records]


def test_metadata_dicts_are_new_per_record_and_texts_are_exact_str(fb, build):
    records = [{"a": "x", "m": 1}, {"a": "y", "m": 2}]
    records_only(fb, records, ["a"], ["m"])
    texts, metadatas = build.calls[0][:2]
    assert all(type(t) is str for t in texts)
    assert metadatas[0] is not metadatas[1]
    assert all(m is not r for m, r in zip(metadatas, records))


def test_console_output_in_order(fb, world, build, trange, capsys):
    each_field = world.stand_in("save_list2faiss")
    records = [{"a": "x", "b": NAN, "c": None}, {"a": "y", "b": "ok", "c": "ok"}, {"b": 1}]
    fb.save2faiss(records, ["a", "b", "c"], {"labels": 1}, ["b"], "model", "src", "dir")
    assert capsys.readouterr().out == (
        "<save_list2faiss>\n"
        "<trange (3,) {'desc': '构建文档中'}>\n"
        "{'a': 'x', 'b': nan, 'c': None}" + WARN + "\n"
        "{'a': 'x', 'b': nan, 'c': None}" + WARN + "\n"
        "{'b': 1}" + WARN + "\n"
        "{'b': 1}" + WARN + "\n"
        "{'b': 1}" + WARN + "\n"
        "<build_faiss>\n"
    )
    assert world.names() == ["save_list2faiss", "trange", "build_faiss"]
    # The per-field step gets four positional arguments, nothing else.
    assert each_field.calls == [("model", ["b"], "dir", {"labels": 1})]


def test_per_field_build_runs_with_the_real_save_list2faiss(fb, build, trange, capsys):
    records = [{"t": "x", "f": "v"}]
    fb.save2faiss(records, ["t"], {"f": ["l1"]}, ["f"], "m", "src", "dir", 9, "tmp")
    assert capsys.readouterr().out == (
        "labels: dict_keys(['f'])\n"
        "f 文本构建索引： ['l1']\n"
        "<build_faiss>\n"
        "<trange (1,) {'desc': '构建文档中'}>\n"
        "<build_faiss>\n"
    )
    # The per-field build keeps its own batch and temporary folder.
    assert build.calls == [
        (["l1"], [{"l1": ""}], 400, "m", "temp_faiss_chunks", "dir/f"),
        (["t: x\n"], [{"f": "v"}], 9, "m", "tmp", "src"),
    ]


@pytest.mark.parametrize("flag", [None, False, 0, [], ""])
def test_per_field_build_skipped(fb, build, monkeypatch, flag):
    monkeypatch.setattr(fb, "save_list2faiss", lambda *a: pytest.fail("per-field build ran"))
    fb.save2faiss([{"a": "x"}], ["a"], object(), ["a"], "m", "src", "dir", is_save_each_field=flag)
    assert build.calls == [(["a: x\n"], [{"a": "x"}], 400, "m", "temp_faiss_chunks", "src")]


def test_empty_records(fb, world, build, trange, capsys):
    each_field = world.stand_in("save_list2faiss")
    # No name is tested when there is no record.
    fb.save2faiss([], [1], None, [2], "m", "src", "dir")
    assert len(each_field.calls) == 1
    assert trange.calls == [((0,), {"desc": "构建文档中"})]
    assert build.calls == [([], [], 400, "m", "temp_faiss_chunks", "src")]


def test_batch_and_temp_dir_reach_the_build(fb, build):
    records_only(fb, [{"a": "x"}], ["a"], [], batch=400.9, temp_dir=None)
    assert build.calls[0][2:5] == (400, "model", None)
    assert type(build.calls[0][2]) is int


def test_real_trange_shows_the_bar(fb, build, capsys):
    records_only(fb, [{"a": "x"}] * 3, ["a"], [])
    err = capsys.readouterr().err
    assert "构建文档中" in err and "3/3" in err


# ---- DataFrames -------------------------------------------------------------


def test_dataframe_records(fb, build, capsys):
    frame = pd.DataFrame(
        {
            "title": ["t0", "t1", NAN],
            "count": [1, 2, 3],
            "score": [0.5, NAN, 1.5],
            "tag": ["x", "y", "z"],
        }
    )
    records_only(fb, frame, ["title", "tag", "count"], ["count", "score", "title"])
    texts, metadatas = build.calls[0][:2]
    assert texts == [
        "title: t0\ntag: x\ncount:  \n",
        "title: t1\ntag: y\ncount:  \n",
        "title:  \ntag: z\ncount:  \n",
    ]
    assert [m["count"] for m in metadatas] == [1, 2, 3]
    assert isinstance(metadatas[0]["count"], np.integer)
    assert metadatas[0]["score"] == 0.5 and math.isnan(metadatas[1]["score"])
    assert math.isnan(metadatas[2]["title"])
    assert all(list(m) == ["count", "score", "title"] for m in metadatas)
    # One warning per failing field, each showing the whole row.
    out = capsys.readouterr().out
    assert (
        out
        == "".join(
            f"{frame.iloc[i]}{WARN}\n" for i, fails in enumerate([1, 1, 2]) for _ in range(fails)
        )
        + "<build_faiss>\n"
    )


def test_dataframe_of_strings_matches_the_list_of_dicts(fb, build):
    rows = [{"a": f"a{i}", "b": f"b{i}", "c": f"c{i}"} for i in range(5)]
    records_only(fb, pd.DataFrame(rows), ["a", "c"], ["b"])
    records_only(fb, rows, ["a", "c"], ["b"])
    assert build.calls[0] == build.calls[1]


def test_dataframe_missing_output_column(fb, build):
    frame = pd.DataFrame({"a": ["x"]})
    with pytest.raises(KeyError) as info:
        records_only(fb, frame, ["a"], ["zz"])
    assert module_entries(info.value) == [entry("save2faiss", "metadata")]


def test_dataframe_subclass_is_admitted(fb, build):
    class Frame(pd.DataFrame):
        pass

    records_only(fb, Frame({"a": ["x"]}), ["a"], [])
    assert build.calls[0][0] == ["a: x\n"]


def test_a_refused_datas_does_not_import_pandas():
    """The table check looks for pandas among the loaded modules only."""
    code = (
        "import sys, warnings\n"
        "warnings.simplefilter('ignore')\n"
        "from lorvane.indexing import faiss_builder as fb\n"
        "assert 'pandas' not in sys.modules\n"
        "try:\n"
        "    fb.save2faiss((), [], None, [], None, 's', 'd')\n"
        "except TypeError as e:\n"
        "    print(e)\n"
        "print('pandas' in sys.modules)\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout == (
        "Argument 'datas' has incorrect type (expected list, got tuple)\nFalse\n"
    )


# ---- failures ---------------------------------------------------------------


class Unformattable(dict):
    def __format__(self, how):
        raise RuntimeError("no text form")


class RaisingRecord:
    def __init__(self, exc):
        self.exc = exc

    def __getitem__(self, name):
        raise self.exc


class Refusing(Absorber):
    """Absorbs the text, then refuses the space and line break."""

    def __iadd__(self, other):
        if other == " \n":
            raise RuntimeError("no blank")
        return Refusing(self.text + other)

    def __radd__(self, other):
        return Refusing(other + self.text)


class MakesRefusing:
    def __add__(self, other):
        return Refusing(other)


@pytest.mark.parametrize(
    "records, inputs, outputs, exc, message, step",
    [
        ([{"a": "x"}], ["a", 1], [], TypeError, "Expected str, got int", "field_type"),
        ([{"a": "x"}], [Sub("a")], [], TypeError, "Expected str, got Sub", "field_type"),
        (
            [{"a": "x"}],
            [None],
            [],
            TypeError,
            "unsupported operand type(s) for +: 'NoneType' and 'str'",
            "field_name",
        ),
        ([Unformattable(a=NAN)], ["a"], [], RuntimeError, "no text form", "warning"),
        (
            [{"a": MakesRefusing(), "b": NAN}],
            ["a", "b"],
            [],
            RuntimeError,
            "no blank",
            "blank_value",
        ),
        ([{"a": "x"}], [], ["a", 2.0], TypeError, "Expected str, got float", "metadata"),
        ([{"a": "x"}], [], [Sub("a")], TypeError, "Expected str, got Sub", "metadata"),
        ([{"a": "x"}], [], ["b"], KeyError, "'b'", "metadata"),
        ([{"a": "x"}], [], [None], KeyError, "None", "metadata"),
        ([RaisingRecord(ValueError("v"))], [], ["a"], ValueError, "v", "metadata"),
    ],
)
def test_record_failures(fb, build, records, inputs, outputs, exc, message, step):
    with pytest.raises(exc) as info:
        records_only(fb, records, inputs, outputs)
    assert str(info.value) == message
    assert module_entries(info.value) == [entry("save2faiss", step)]
    assert build.calls == []


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_interrupts_in_the_value_step_are_not_swallowed(fb, build, capsys, interrupt):
    with pytest.raises(interrupt) as info:
        records_only(fb, [RaisingRecord(interrupt())], ["a"], [])
    assert module_entries(info.value) == [entry("save2faiss", "field_value")]
    assert capsys.readouterr().out == ""
    assert build.calls == []

    class Interrupting:
        def __add__(self, other):
            raise interrupt()

    with pytest.raises(interrupt):
        records_only(fb, [{"a": Interrupting()}], ["a"], [])


def test_ordinary_exceptions_in_the_value_step_are_swallowed(fb, build, capsys):
    records_only(fb, [RaisingRecord(RuntimeError("x"))], ["a", "b"], [])
    assert build.calls[0][0] == ["a:  \nb:  \n"]
    assert capsys.readouterr().out.count(WARN) == 2


def test_a_record_position_out_of_range(fb, build, monkeypatch):
    monkeypatch.setattr(fb, "trange", lambda n, desc: [0, n])
    with pytest.raises(IndexError, match="list index out of range") as info:
        records_only(fb, [{"a": "x"}], ["a"], [])
    assert module_entries(info.value) == [entry("save2faiss", "record")]


def test_negative_positions_index_from_the_end(fb, build, monkeypatch):
    monkeypatch.setattr(fb, "trange", lambda n, desc: [-1, -2])
    records_only(fb, [{"a": "x"}, {"a": "y"}], ["a"], [])
    assert build.calls[0][0] == ["a: y\n", "a: x\n"]


def test_progress_failures(fb, build, monkeypatch):
    def broken(*args, **kwargs):
        raise RuntimeError("no bar")

    monkeypatch.setattr(fb, "trange", broken)
    with pytest.raises(RuntimeError) as info:
        records_only(fb, [{"a": "x"}], ["a"], [])
    assert module_entries(info.value) == [entry("save2faiss", "progress")]

    def failing_iteration(n, desc):
        yield 0
        raise RuntimeError("bar broke")

    monkeypatch.setattr(fb, "trange", failing_iteration)
    with pytest.raises(RuntimeError, match="bar broke") as info:
        records_only(fb, [{"a": "x"}], ["a"], [])
    assert module_entries(info.value) == [entry("save2faiss", "progress")]
    monkeypatch.delattr(fb, "trange")
    with pytest.raises(NameError, match="name 'trange' is not defined"):
        records_only(fb, [{"a": "x"}], ["a"], [])
    assert build.calls == []


def test_per_field_build_failure_stops_before_the_records(fb, build, monkeypatch):
    def no_field(*args):
        raise KeyError("f")

    monkeypatch.setattr(fb, "trange", lambda *a, **k: pytest.fail("records were read"))
    with pytest.raises(KeyError) as info:
        fb.save2faiss([{"a": "x"}], ["a"], {"g": []}, ["f"], "m", "src", "dir")
    assert module_entries(info.value) == [
        entry("save2faiss", "save_each_field"),
        entry("save_list2faiss", "label_fallback"),
    ]
    monkeypatch.setattr(fb, "save_list2faiss", no_field)
    with pytest.raises(KeyError) as info:
        fb.save2faiss([{"a": "x"}], ["a"], None, ["f"], "m", "src", "dir")
    assert module_entries(info.value) == [entry("save2faiss", "save_each_field")]
    assert build.calls == []


def test_build_failure_after_all_records(fb, monkeypatch, capsys):
    def failing_build(texts, *rest):
        print(len(texts))
        raise AttributeError("'NoneType' object has no attribute 'save_local'")

    monkeypatch.setattr(fb, "build_faiss", failing_build)
    with pytest.raises(AttributeError) as info:
        records_only(fb, [{"a": "x"}] * 3, ["a"], [])
    assert module_entries(info.value) == [entry("save2faiss", "build")]
    assert capsys.readouterr().out == "3\n"
    monkeypatch.delattr(fb, "build_faiss")
    with pytest.raises(NameError) as info:
        records_only(fb, [], [], [])
    assert module_entries(info.value) == [entry("save2faiss", "build")]


def test_lists_changed_while_records_are_read(fb, build):
    """A value whose `+` empties its own record and shrinks the name list: the
    loop holds what it uses and reads the list by position afresh."""
    inputs = ["a", "b", "c"]
    records = [{"b": "y", "c": "z"}, {"a": "x", "b": "y", "c": "z"}]

    class Shrinking:
        def __add__(self, other):
            del inputs[1:]
            records[0].clear()
            return "s" + other

    records[0]["a"] = Shrinking()
    fb.save2faiss(records, inputs, None, [], "m", "src", "dir", is_save_each_field=False)
    assert build.calls[0][:2] == (["a: s\n", "a: x\n"], [{}, {}])


def test_records_removed_while_read(fb, build):
    records = [{"a": None}, {"a": "x"}]

    class Removing:
        def __add__(self, other):
            records.pop()
            return "r" + other

    records[0]["a"] = Removing()
    with pytest.raises(IndexError, match="list index out of range") as info:
        records_only(fb, records, ["a"], [])
    assert module_entries(info.value) == [entry("save2faiss", "record")]
    assert build.calls == []


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (
            {"datas": ({"a": "x"},)},
            "Argument 'datas' has incorrect type (expected list, got tuple)",
        ),
        ({"datas": {"a": "x"}}, "Argument 'datas' has incorrect type (expected list, got dict)"),
        (
            {"datas": pd.Series(["x"])},
            "Argument 'datas' has incorrect type (expected list, got Series)",
        ),
        (
            {"input_fieldnames": ("a",)},
            "Argument 'input_fieldnames' has incorrect type (expected list, got tuple)",
        ),
        (
            {"output_fields": None},
            "Argument 'output_fields' has incorrect type (expected list, got NoneType)",
        ),
        (
            {"src_data_save_path": b"src"},
            "Argument 'src_data_save_path' has incorrect type (expected str, got bytes)",
        ),
        ({"save_dir": None}, "Argument 'save_dir' has incorrect type (expected str, got NoneType)"),
    ],
)
def test_binding_checks(fb, build, capsys, monkeypatch, kwargs, message):
    monkeypatch.setattr(fb, "save_list2faiss", lambda *a: pytest.fail("per-field build ran"))
    args = dict(
        datas=[{"a": "x"}],
        input_fieldnames=["a"],
        labels=None,
        output_fields=["a"],
        embedding_model="m",
        src_data_save_path="src",
        save_dir="dir",
    )
    args.update(kwargs)
    with pytest.raises(TypeError) as info:
        fb.save2faiss(**args)
    assert str(info.value) == message
    assert module_entries(info.value) == []
    assert capsys.readouterr() == ("", "")
    assert build.calls == []


def test_binding_errors_at_the_head_line(fb, build):
    with pytest.raises(TypeError, match="expected int, got str") as info:
        fb.save2faiss([], [], None, [], "m", "src", "dir", "400")
    assert module_entries(info.value) == [entry("save2faiss", "head")]

    class NoTruth:
        def __bool__(self):
            raise ValueError("no truth")

    with pytest.raises(ValueError, match="no truth") as info:
        fb.save2faiss([], [], None, [], "m", "src", "dir", is_save_each_field=NoTruth())
    assert module_entries(info.value) == [entry("save2faiss", "head")]
    with pytest.raises(TypeError, match=r"takes at least 7 positional arguments \(6 given\)"):
        fb.save2faiss([], [], None, [], "m", "src")
    assert build.calls == []
