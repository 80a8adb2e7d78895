"""Argument binding, conversions and exact-type checks of the seven functions."""

import pytest
from lines import at
from support import module_entries

NOTE = (
    ". This module is stricter than PEP 484 and refuses subclasses of built-in types. "
    "Build it with the CMake option LORVANE_ADMIT_SUBCLASSES=ON to admit them."
)

RECORDS = ([], [], None, [], None, "records", "fields")


class Str(str):
    pass


class List(list):
    pass


class Dict(dict):
    pass


class FailingTruth:
    def __bool__(self):
        raise ZeroDivisionError("no truth here")


class FailingInt:
    def __int__(self):
        raise ArithmeticError("no int here")


@pytest.mark.parametrize(
    "name, args, kwargs, message",
    [
        ("load_faiss", ("a",), {}, "load_faiss() takes exactly 2 positional arguments (1 given)"),
        (
            "auto_chunksize",
            (),
            {},
            "auto_chunksize() takes exactly 1 positional argument (0 given)",
        ),
        (
            "auto_chunksize",
            (1, 2),
            {},
            "auto_chunksize() takes exactly 1 positional argument (2 given)",
        ),
        (
            "build_faiss",
            (1,) * 5,
            {},
            "build_faiss() takes exactly 6 positional arguments (5 given)",
        ),
        (
            "recall_faiss",
            (1,) * 6,
            {},
            "recall_faiss() takes at most 5 positional arguments (6 given)",
        ),
        (
            "recall_faiss",
            ("q",),
            {},
            "recall_faiss() takes at least 3 positional arguments (1 given)",
        ),
        (
            "save2faiss",
            (1,) * 11,
            {},
            "save2faiss() takes at most 10 positional arguments (11 given)",
        ),
        (
            "save_list2faiss",
            (1,) * 9,
            {},
            "save_list2faiss() takes at most 8 positional arguments (9 given)",
        ),
        (
            "save_list2faiss",
            (None,),
            {},
            "save_list2faiss() takes at least 3 positional arguments (1 given)",
        ),
        # With keywords the count is the position of the first missing required parameter.
        (
            "recall_faiss",
            (),
            {"user_content": "q", "embedding_model": None},
            "recall_faiss() takes at least 3 positional arguments (1 given)",
        ),
        (
            "recall_faiss",
            (),
            {"faiss_path": "p", "embedding_model": None},
            "recall_faiss() takes at least 3 positional arguments (0 given)",
        ),
        (
            "build_faiss_in_chunks",
            (),
            {"text_embeddings": [], "metadatas": None},
            "build_faiss_in_chunks() takes at least 3 positional arguments (2 given)",
        ),
        (
            "load_faiss",
            (),
            {"embedding_model": None},
            "load_faiss() takes exactly 2 positional arguments (0 given)",
        ),
        (
            "load_faiss",
            ("a", "b"),
            {"faiss_path": "c"},
            "load_faiss() got multiple values for keyword argument 'faiss_path'",
        ),
        ("load_faiss", ("a", "b"), {"k": 1}, "load_faiss() got an unexpected keyword argument 'k'"),
        # The first bad keyword ends the call, in the order given.
        (
            "load_faiss",
            ("a",),
            {"zz": 1, "faiss_path": 2},
            "load_faiss() got an unexpected keyword argument 'zz'",
        ),
        (
            "load_faiss",
            ("a",),
            {"faiss_path": 2, "zz": 1},
            "load_faiss() got multiple values for keyword argument 'faiss_path'",
        ),
        # Too many positional arguments are reported before any keyword is read.
        (
            "load_faiss",
            ("a", "b", "c"),
            {"k": 1},
            "load_faiss() takes exactly 2 positional arguments (3 given)",
        ),
        (
            "recall_faiss",
            ("q", "p"),
            {"topk\0": 1},
            "recall_faiss() got an unexpected keyword argument 'topk\0'",
        ),
    ],
)
def test_binding_errors(fb, name, args, kwargs, message):
    function = getattr(fb, name)
    with pytest.raises(TypeError) as info:
        function(*args, **kwargs)
    assert str(info.value) == message
    assert module_entries(info.value) == [(name, function.__code__.co_firstlineno)]


@pytest.mark.parametrize(
    "call, error, message, line",
    [
        (
            lambda fb: fb.recall_faiss("q", "p", None, "5"),
            TypeError,
            "Argument 'topk' has incorrect type (expected int, got str)",
            at("recall_faiss", "head"),
        ),
        (
            lambda fb: fb.recall_faiss("q", "p", None, None),
            TypeError,
            "Argument 'topk' has incorrect type (expected int, got NoneType)",
            at("recall_faiss", "head"),
        ),
        # Conversions come before the type checks: the bad query is not reported.
        (
            lambda fb: fb.recall_faiss(None, "p", None, [5]),
            TypeError,
            "Argument 'topk' has incorrect type (expected int, got list)",
            at("recall_faiss", "head"),
        ),
        (
            lambda fb: fb.recall_faiss("q", "p", None, float("nan")),
            ValueError,
            "cannot convert float NaN to integer",
            at("recall_faiss", "head"),
        ),
        (
            lambda fb: fb.recall_faiss("q", "p", None, FailingInt()),
            ArithmeticError,
            "no int here",
            at("recall_faiss", "head"),
        ),
        (
            lambda fb: fb.recall_faiss("q", "p", None, with_score=FailingTruth()),
            ZeroDivisionError,
            "no truth here",
            at("recall_faiss", "head"),
        ),
        (
            lambda fb: fb.save_list2faiss(None, [], "d", batch="400"),
            TypeError,
            "Argument 'batch' has incorrect type (expected int, got str)",
            at("save_list2faiss", "batch"),
        ),
        (
            lambda fb: fb.save_list2faiss(None, [], "d", batch=float("inf")),
            OverflowError,
            "cannot convert float infinity to integer",
            at("save_list2faiss", "batch"),
        ),
        (
            lambda fb: fb.save2faiss(*RECORDS, batch=b"400"),
            TypeError,
            "Argument 'batch' has incorrect type (expected int, got bytes)",
            at("save2faiss", "head"),
        ),
        (
            lambda fb: fb.save2faiss(*RECORDS, is_save_each_field=FailingTruth()),
            ZeroDivisionError,
            "no truth here",
            at("save2faiss", "head"),
        ),
    ],
)
def test_conversion_errors_carry_the_head_line(fb, call, error, message, line, in_tmp_dir):
    with pytest.raises(error) as info:
        call(fb)
    assert str(info.value) == message
    assert [entry[1] for entry in module_entries(info.value)] == [line]
    assert list(in_tmp_dir.iterdir()) == []


def expected(param, wanted, given, note=""):
    return f"Argument '{param}' has incorrect type (expected {wanted}, got {given}){note}"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda fb: fb.recall_faiss(None, "p", None), expected("user_content", "str", "NoneType")),
        (
            lambda fb: fb.recall_faiss(Str("q"), "p", None),
            expected("user_content", "str", "Str", NOTE),
        ),
        (lambda fb: fb.save_list2faiss(None, (), "d"), expected("output_fields", "list", "tuple")),
        (
            lambda fb: fb.save_list2faiss(None, List(), "d"),
            expected("output_fields", "list", "List", NOTE),
        ),
        (lambda fb: fb.save_list2faiss(None, [], None), expected("save_dir", "str", "NoneType")),
        (
            lambda fb: fb.save_list2faiss(None, [], "d", labels=[]),
            expected("labels", "dict", "list"),
        ),
        (
            lambda fb: fb.save_list2faiss(None, [], "d", labels=Dict()),
            expected("labels", "dict", "Dict", NOTE),
        ),
        (
            lambda fb: fb.save_list2faiss(None, [], "d", texts=()),
            expected("texts", "list", "tuple"),
        ),
        (
            lambda fb: fb.save_list2faiss(None, [], "d", metadatas={}),
            expected("metadatas", "list", "dict"),
        ),
        (lambda fb: fb.save2faiss((), *RECORDS[1:]), expected("datas", "list", "tuple")),
        # Checks run in parameter order.
        (
            lambda fb: fb.save2faiss([], (), None, (), None, None, None),
            expected("input_fieldnames", "list", "tuple"),
        ),
        (
            lambda fb: fb.save2faiss([], [], None, {}, None, None, None),
            expected("output_fields", "list", "dict"),
        ),
        (
            lambda fb: fb.save2faiss(*RECORDS[:5], None, "d"),
            expected("src_data_save_path", "str", "NoneType"),
        ),
        (lambda fb: fb.save2faiss(*RECORDS[:6], None), expected("save_dir", "str", "NoneType")),
    ],
)
def test_type_checks_add_no_entry_and_touch_nothing(fb, call, message, in_tmp_dir):
    with pytest.raises(TypeError) as info:
        call(fb)
    assert str(info.value) == message
    assert module_entries(info.value) == []
    assert list(in_tmp_dir.iterdir()) == []


def test_keyword_and_unpacked_calls_bind_alike(fb, monkeypatch):
    seen = []
    monkeypatch.setattr(
        fb, "load_faiss", lambda path, model: seen.append((path, model)) or _Store()
    )
    fb.recall_faiss(user_content="q", faiss_path="p", embedding_model="m", topk=2)
    fb.recall_faiss(
        **{"with_score": 0, "embedding_model": "m", "faiss_path": "p", "user_content": "q"}
    )
    assert seen == [("p", "m"), ("p", "m")]


class _Store:
    def similarity_search_with_score(self, query, k):
        return ("scored", query, k)

    def similarity_search(self, query, k):
        return ("plain", query, k)


@pytest.mark.parametrize(
    "with_score, kind",
    [
        (True, "scored"),
        (None, "plain"),
        (0, "plain"),
        ([], "plain"),
        ("x", "scored"),
        (2.5, "scored"),
    ],
)
def test_truth_of_with_score(fb, monkeypatch, with_score, kind):
    monkeypatch.setattr(fb, "load_faiss", lambda path, model: _Store())
    assert fb.recall_faiss("q", "p", None, 5.9, with_score) == (kind, "q", 5)
