"""Arbitrary calls of the seven functions: every argument count, keyword and
value type either succeeds or raises what the module's contract names, with
the right traceback entries, and never takes the process down.

The outside world is fake here (store, bars, clock, file system), so a run
is quick and touches no disk. `--hypothesis-show-statistics` prints how many
calls ran; LORVANE_CALL_EXAMPLES sets how many are tried per function.
"""

import os
import re

import numpy as np
import pytest
from binding_model import check_refusal, expected_refusal
from fake_world import Console, Model
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st
from lines import entry
from reliability_support import (
    CALLS,
    HEAD,
    HOSTILE,
    HOSTILE_HOW,
    Boom,
    FloatOnly,
    IntReturnsText,
    Items,
    Mapping,
    Mutator,
    Number,
    RaisingModel,
    ShiftingModel,
    Text,
    check_entry_chain,
    hostile_calls,
)
from support import module_entries

EXAMPLES = int(os.environ.get("LORVANE_CALL_EXAMPLES", "400"))
CALLS_RUN = {}

FIELDS = ["title", "body", "tag", "../up", "a/b", "", "None"]

hostile = st.sampled_from(sorted(HOSTILE)).map(lambda dunder: HOSTILE[dunder]())
scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(-3, 12),
    st.integers(),
    st.floats(),
    st.text(max_size=6),
    st.builds(Text, st.text(max_size=4)),
    st.builds(Number, st.integers(-5, 5)),
    st.binary(max_size=3),
    st.complex_numbers(max_magnitude=10),
    hostile,
    st.builds(FloatOnly),
    st.builds(IntReturnsText),
    st.builds(Model),
    st.builds(RaisingModel),
    st.builds(object),
)
anything = st.recursive(
    scalars,
    lambda inner: st.one_of(
        st.lists(inner, max_size=4),
        st.lists(inner, max_size=3).map(tuple),
        st.lists(inner, max_size=3).map(Items),
        st.dictionaries(st.sampled_from(FIELDS), inner, max_size=3),
        st.dictionaries(st.sampled_from(FIELDS), inner, max_size=2).map(Mapping),
    ),
    max_leaves=6,
)

words = st.text(alphabet="abc xyz", max_size=8)
field_names = (
    st.sampled_from(FIELDS) | st.none() | hostile | st.builds(Text, st.sampled_from(FIELDS))
)

vectors = st.lists(st.floats(-1, 1), min_size=3, max_size=3)
record_values = st.one_of(words, st.none(), st.floats(), st.integers(), hostile)
records = st.dictionaries(st.sampled_from(FIELDS), record_values, max_size=4)
label_sets = st.one_of(
    st.dictionaries(words, st.just(1), max_size=3),
    st.lists(words, max_size=3),
    st.none(),
    anything,
)
paths = st.sampled_from(["idx", "out/tmp", "../up", "/abs", "", "a\0b"]) | words
# Batch k's answer: a width, the kind of answer, and whether one vector is
# longer than the others.
plans = st.lists(
    st.tuples(
        st.integers(0, 3),
        st.sampled_from(ShiftingModel.KINDS),
        st.sampled_from([False, False, False, True]),
    ),
    min_size=1,
    max_size=3,
)
shifting_models = st.builds(ShiftingModel, plans, st.sampled_from(ShiftingModel.ACTIONS))
models = st.one_of(st.builds(Model), st.builds(Model, short_by=st.integers(0, 2)))
models = models | st.builds(RaisingModel) | shifting_models

# Values that get past the checks often enough for the bodies to run.
PLAUSIBLE = {
    "total_num": st.one_of(st.integers(), st.floats(), st.sampled_from([100000, 100001, 999999])),
    "faiss_path": paths,
    "embedding_model": models,
    "user_content": words,
    "topk": st.integers(-2, 10) | st.floats(-3, 20),
    "with_score": st.booleans() | st.none() | st.integers(0, 1),
    "text_embeddings": st.lists(st.tuples(words, vectors), max_size=6),
    "metadatas": st.one_of(
        st.none(), st.lists(st.dictionaries(words, words, max_size=2), max_size=6)
    ),
    "chunk_size": st.none() | st.integers(-1, 4),
    "output_dir": paths,
    "tmp_output_dir": paths,
    "save_path": paths,
    "save_dir": paths,
    "src_data_save_path": paths,
    "temp_dir": paths,
    "texts": st.none() | st.lists(words, max_size=6),
    "batch": st.integers(-1, 4) | st.floats(0.5, 5),
    "output_fields": st.lists(field_names, max_size=3),
    "input_fieldnames": st.lists(field_names, max_size=3),
    "labels": st.none()
    | st.dictionaries(st.sampled_from(FIELDS) | st.none(), label_sets, max_size=3),
    "datas": st.lists(records, max_size=4),
    "is_save_each_field": st.booleans() | st.none(),
}

BOGUS_KEYWORDS = ["k", "", "topK", "total_num", "texts", "datas", "é", "embedding_model ", "self"]

BINDING_MESSAGE = re.compile(r"^\w+\(\) (takes|got) |^Argument '")


@st.composite
def calls(draw, fn):
    """Arguments for one call of `fn`: some positional, some by keyword, some
    missing, maybe too many, maybe a keyword that names no parameter or one
    already given by position."""
    params = fn.__code__.co_varnames[: fn.__code__.co_argcount]

    def value(param):
        return draw(PLAUSIBLE[param] if draw(st.integers(0, 9)) else anything)

    npos = draw(st.integers(0, len(params) + 1))
    args = [value(p) for p in params[:npos]]
    if npos > len(params):
        args.append(draw(anything))
    keywords = {}
    for param in params[npos:]:
        if draw(st.integers(0, 9)):
            keywords[param] = value(param)
    if params[:npos] and draw(st.integers(0, 9)) == 0:
        keywords[draw(st.sampled_from(params[:npos]))] = draw(anything)
    if draw(st.integers(0, 9)) == 0:
        bogus = draw(st.sampled_from(BOGUS_KEYWORDS) | st.builds(Text, st.sampled_from(params)))
        keywords[bogus] = draw(anything)
    order = draw(st.permutations(list(keywords)))
    return tuple(args), {key: keywords[key] for key in order}


def run_one(fn, world, args, kwargs):
    name = fn.__name__
    refusal = expected_refusal(fn, args, kwargs)
    Boom.raised.clear()
    world.calls.clear()
    caught = None
    with Console() as out:
        try:
            fn(*args, **kwargs)
        except Exception as exc:
            caught = exc
    CALLS_RUN[name] = CALLS_RUN.get(name, 0) + 1
    if refusal is not None:
        assert caught is not None, f"{name}{args}{kwargs} should fail with {refusal}"
        check_refusal(refusal, caught, name)
        if refusal.type is Boom:
            assert any(caught is raised for raised in Boom.raised)
        # Refused before the body: nothing printed, nothing outside called.
        assert world.calls == [] and out.getvalue() == ""
        return "refused"
    if caught is None:
        return "ran"
    assert not isinstance(caught, SystemError), caught
    if isinstance(caught, Boom):
        assert any(caught is raised for raised in Boom.raised)
    entries = check_entry_chain(name, caught)
    if type(caught) is TypeError and BINDING_MESSAGE.search(str(caught)):
        # A binding or check refusal here comes from a nested module call: the
        # callee's head entry, or only the caller's entry at the call site.
        innermost = entries[-1]
        assert innermost in CALLS or (len(entries) > 1 and innermost[1] == HEAD[innermost[0]])
    return f"failed in body: {type(caught).__name__} at {entries[-1][0]}:{entries[-1][1]}"


@pytest.mark.parametrize("name", list(HEAD))
@settings(
    max_examples=EXAMPLES,
    deadline=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow],
)
@given(data=st.data())
def test_arbitrary_calls_succeed_or_raise_the_contract_error(fb, offline_world, name, data):
    fn = getattr(fb, name)
    args, kwargs = data.draw(calls(fn))
    event(run_one(fn, offline_world, args, kwargs))


@pytest.mark.parametrize(
    "name, args, kwargs",
    [
        # Each hostile dunder where a value is converted or has its truth taken.
        ("recall_faiss", ("q", "p", None, HOSTILE["__int__"]()), {}),
        ("recall_faiss", ("q", "p", None, HOSTILE["__index__"]()), {}),
        ("recall_faiss", ("q", "p", None, 3, HOSTILE["__bool__"]()), {}),
        ("recall_faiss", ("q", "p", None, 3, HOSTILE["__len__"]()), {}),
        ("save_list2faiss", (None, [], "d"), {"batch": HOSTILE["__int__"]()}),
        (
            "save2faiss",
            ([], [], None, [], None, "s", "d"),
            {"is_save_each_field": HOSTILE["__bool__"]()},
        ),
        ("recall_faiss", ("q", "p", None, float("nan")), {}),
        ("recall_faiss", ("q", "p", None, float("inf")), {}),
        ("recall_faiss", ("q", "p", None, IntReturnsText()), {}),
        ("recall_faiss", ("q", "p", None, FloatOnly()), {}),
        ("save_list2faiss", (None, [], "d"), {"batch": "400"}),
        # Exact-type checks, with and without the subclass note.
        ("recall_faiss", (Text("q"), "p", None), {}),
        ("recall_faiss", (HOSTILE["__eq__"](), "p", None), {}),
        ("save2faiss", (Items(), [], None, [], None, "s", "d"), {}),
        ("save_list2faiss", (None, [], "d"), {"labels": Mapping()}),
        ("save_list2faiss", (None, (), "d"), {}),
        # Keywords that are str subclasses match by their text.
        ("load_faiss", ("p",), {Text("embedding_model"): None, Text("x"): 1}),
    ],
)
def test_named_hostile_arguments_are_refused_as_the_contract_says(
    fb, offline_world, name, args, kwargs
):
    fn = getattr(fb, name)
    assert expected_refusal(fn, args, kwargs) is not None
    assert run_one(fn, offline_world, args, kwargs) == "refused"


def test_a_str_subclass_keyword_binds_its_parameter(fb, offline_world):
    fn = fb.load_faiss
    args, kwargs = ("p",), {Text("embedding_model"): None}
    assert expected_refusal(fn, args, kwargs) is None
    assert run_one(fn, offline_world, args, kwargs) == "ran"
    assert offline_world.calls == [("load_local", "p")]


@settings(
    max_examples=max(EXAMPLES // 4, 10),
    deadline=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow],
)
@given(
    texts=st.lists(words, max_size=7),
    batch=st.integers(1, 4),
    model=shifting_models,
    how=st.sampled_from(HOSTILE_HOW),
)
def test_answers_changed_under_the_build_give_the_rows_handed_out(
    fb, offline_world, monkeypatch, texts, batch, model, how
):
    """Whatever the model, a finaliser, a gc callback or a replaced name does to
    the answers once handed out, the build stores exactly the rows numpy makes
    of each batch as it was handed out, or fails at the batch that does not
    fit; it never reads past a list nor broadcasts a row."""
    caught = None
    with monkeypatch.context() as patch, hostile_calls(fb, patch, model.hook, how, model):
        with Console():
            try:
                db = fb.build_faiss(texts, None, batch, model, "tmp", "save")
            except ValueError as exc:
                caught = exc
    event(f"{how}: {'failed' if caught else 'built'}")
    expected = model.expected()
    if not texts:
        assert caught is not None and module_entries(caught) == [entry("build_faiss", "save")]
    elif expected is None:
        assert caught is not None, "a batch that does not fit was accepted"
        assert module_entries(caught) == [entry("build_faiss", "convert")], caught
    else:
        assert caught is None, caught
        got = np.array([row for _, row in db.pairs], dtype=np.float32)
        assert got.shape == expected.shape and got.tobytes() == expected.tobytes()


MUTATED = ["build_faiss_in_chunks", "build_faiss", "save_list2faiss", "save2faiss"]


@pytest.mark.parametrize("name", MUTATED)
@settings(
    max_examples=max(EXAMPLES // 4, 10),
    deadline=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow],
)
@given(
    data=st.data(),
    how=st.sampled_from(HOSTILE_HOW),
    action=st.sampled_from(["clear", "append", "pop"]),
)
def test_arguments_changed_in_the_middle_of_a_call(
    fb, offline_world, monkeypatch, name, data, how, action
):
    """The caller's lists and dicts emptied, grown or shortened while the
    module works on them, by a finaliser, a gc callback or a replaced name:
    the call still succeeds or raises what the contract names."""
    fn = getattr(fb, name)
    args, kwargs = data.draw(calls(fn))
    hook = Mutator([*args, *kwargs.values()], action)
    with monkeypatch.context() as patch, hostile_calls(fb, patch, hook, how):
        event(run_one(fn, offline_world, args, kwargs).split(":")[0])
