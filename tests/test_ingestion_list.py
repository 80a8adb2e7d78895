"""save_list2faiss with build_faiss replaced by a recorder: the console lines,
the texts and metadata each field's build receives, the label paths, the
field folders, and the failures with their traceback lines."""

import os

import pytest
from lines import entry
from support import module_entries


def test_console_output_with_labels(fb, build, capsys):
    labels = {"title": {"t1": 1, "t2": 2, "t3": 3, "t4": 4}, "body": ["b1"]}
    assert fb.save_list2faiss("model", ["title", "body"], "out", labels) is None
    assert capsys.readouterr().out == (
        "labels: dict_keys(['title', 'body'])\n"
        "title 文本构建索引： ['t1', 't2', 't3']\n"
        "<build_faiss>\n"
        "labels: dict_keys(['title', 'body'])\n"
        "body 文本构建索引： ['b1']\n"
        "<build_faiss>\n"
    )
    assert os.path.isdir("out")


@pytest.mark.parametrize("labels", [None, {}])
def test_without_labels_every_field_gets_the_callers_texts(fb, build, capsys, labels):
    texts, metadatas = ["a", "b", "c", "d"], [{"n": 1}] * 4
    fb.save_list2faiss("model", ["f1", "f2"], "out", labels, texts, metadatas, 7, "tmp")
    assert capsys.readouterr().out == (
        "f1 文本构建索引： ['a', 'b', 'c']\n<build_faiss>\n"
        "f2 文本构建索引： ['a', 'b', 'c']\n<build_faiss>\n"
    )
    assert build.calls == [
        (texts, metadatas, 7, "model", "tmp", "out/f1"),
        (texts, metadatas, 7, "model", "tmp", "out/f2"),
    ]
    # The very lists of the caller, not copies.
    assert all(call[0] is texts and call[1] is metadatas for call in build.calls)


class KeysOnly:
    """A label collection that is no dict but offers keys()."""

    def keys(self):
        return iter(["k2", "k1"])


class FailingKeys:
    def __init__(self, exc):
        self.exc = exc

    def keys(self):
        raise self.exc


@pytest.mark.parametrize(
    "collection, texts",
    [
        ({"b": 1, "a": 2, "c": 3}, ["b", "a", "c"]),
        ({}, []),
        (KeysOnly(), ["k2", "k1"]),
        (["x", "y", "x"], ["x", "y", "x"]),
        ([], []),
        ([1, 2.5, None], [1, 2.5, None]),
    ],
)
def test_label_collections_give_texts_and_one_metadata_per_document(fb, build, collection, texts):
    fb.save_list2faiss("model", ["f"], "out", {"f": collection}, ["ignored"], [{"i": 1}])
    [(got_texts, metadatas, batch, model, temp_dir, save_path)] = build.calls
    assert got_texts == texts
    if isinstance(collection, list):
        assert got_texts is collection  # used without copying
    # Each document has its own dictionary holding only its own text.
    assert metadatas == [{t: ""} for t in texts]
    assert len({id(m) for m in metadatas}) == len(metadatas)
    assert (batch, model, temp_dir, save_path) == (400, "model", "temp_faiss_chunks", "out/f")


@pytest.mark.parametrize(
    "collection, exc, message, step",
    [
        ((1, 2), TypeError, "Expected list, got tuple", "label_fallback"),
        ("abc", TypeError, "Expected list, got str", "label_fallback"),
        ({1, 2}, TypeError, "Expected list, got set", "label_fallback"),
        (3, TypeError, "Expected list, got int", "label_fallback"),
        (
            FailingKeys(ValueError("no keys")),
            TypeError,
            "Expected list, got FailingKeys",
            "label_fallback",
        ),
        (None, TypeError, "'NoneType' object is not iterable", "label_texts"),
        ([[1]], TypeError, "unhashable type: 'list'", "insert_text"),
    ],
)
def test_label_collections_that_fail(fb, build, capsys, collection, exc, message, step):
    with pytest.raises(exc, match=message) as info:
        fb.save_list2faiss("model", ["f"], "out", {"f": collection})
    assert str(info.value) == message
    assert module_entries(info.value) == [entry("save_list2faiss", step)]
    # The labels line came first; the field line and the build did not.
    assert capsys.readouterr().out == "labels: dict_keys(['f'])\n"
    assert build.calls == []


def test_field_missing_from_labels_fails_after_earlier_fields(fb, build, capsys):
    with pytest.raises(KeyError) as info:
        fb.save_list2faiss("model", ["a", "b"], "out", {"a": ["x"]})
    assert info.value.args == ("b",)
    assert module_entries(info.value) == [entry("save_list2faiss", "label_fallback")]
    assert [call[5] for call in build.calls] == ["out/a"]
    assert capsys.readouterr().out.splitlines() == [
        "labels: dict_keys(['a'])",
        "a 文本构建索引： ['x']",
        "<build_faiss>",
        "labels: dict_keys(['a'])",
    ]


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_interrupts_in_the_label_step_are_not_swallowed(fb, build, capsys, interrupt):
    with pytest.raises(interrupt) as info:
        fb.save_list2faiss("model", ["f"], "out", {"f": FailingKeys(interrupt())})
    assert module_entries(info.value) == [entry("save_list2faiss", "label_keys")]
    assert build.calls == []


def test_none_field_names_folder_none(fb, build, capsys):
    fb.save_list2faiss("model", [None], "out", {None: {"n1": 0}})
    assert capsys.readouterr().out == (
        "labels: dict_keys([None])\nNone 文本构建索引： ['n1']\n<build_faiss>\n"
    )
    assert build.calls[0][5] == "out/None"


def test_save_dir_is_concatenated_as_given(fb, build):
    fb.save_list2faiss("model", ["f"], "out/", None, ["t"])
    assert build.calls[0][5] == "out//f"
    assert os.path.isdir("out")


def test_empty_output_fields_only_creates_the_folder(fb, build, capsys):
    assert fb.save_list2faiss("model", [], "a/b/c") is None
    assert os.path.isdir("a/b/c")
    assert capsys.readouterr().out == ""
    assert build.calls == []


def test_no_texts_and_no_labels_fails_at_the_field_line(fb, build, capsys):
    with pytest.raises(TypeError, match="'NoneType' object is not subscriptable") as info:
        fb.save_list2faiss("model", ["f"], "out")
    assert module_entries(info.value) == [entry("save_list2faiss", "field_line")]
    assert os.path.isdir("out")
    assert capsys.readouterr().out == ""
    assert build.calls == []


class Name(str):
    pass


@pytest.mark.parametrize("bad, type_name", [(3, "int"), (Name("g"), "Name"), (b"g", "bytes")])
def test_field_name_of_wrong_type_fails_when_reached(fb, build, bad, type_name):
    with pytest.raises(TypeError, match=f"^Expected str, got {type_name}$") as info:
        fb.save_list2faiss("model", ["f", bad], "out", None, ["t"])
    assert module_entries(info.value) == [entry("save_list2faiss", "field_type")]
    assert [call[5] for call in build.calls] == ["out/f"]


@pytest.mark.parametrize("bad", ["", ".", "..", "a/b", "/", "../up", "a\0b"])
def test_field_names_that_leave_save_dir_are_refused(fb, build, capsys, bad):
    with pytest.raises(ValueError) as info:
        fb.save_list2faiss("model", ["ok", bad], "out", None, ["t"])
    assert repr(bad) in str(info.value)
    assert module_entries(info.value) == [entry("save_list2faiss", "save_path")]
    # The field before it is built; the refused one prints no field line.
    assert [call[5] for call in build.calls] == ["out/ok"]
    assert capsys.readouterr().out == "ok 文本构建索引： ['t']\n<build_faiss>\n"


@pytest.mark.parametrize("good", ["...", ".hidden", "a.b", "名字", " ", "None"])
def test_other_field_names_are_folders(fb, build, good):
    fb.save_list2faiss("model", [good], "out", None, ["t"])
    assert build.calls[0][5] == "out/" + good


def test_labels_are_tested_again_for_each_field(fb, monkeypatch, capsys):
    labels = {"a": ["x"]}

    def build_and_empty(*args):
        labels.clear()

    monkeypatch.setattr(fb, "build_faiss", build_and_empty)
    fb.save_list2faiss("model", ["a", "b"], "out", labels, ["caller"])
    # The second field no longer sees labels and keeps the texts the first
    # field left behind.
    assert capsys.readouterr().out == "labels: dict_keys(['a'])\na 文本构建索引： ['x']\n" + (
        "b 文本构建索引： ['x']\n"
    )


def test_output_fields_are_read_by_position_while_they_change(fb, monkeypatch):
    fields = ["a", "b"]
    seen = []

    def build_and_grow(texts, metadatas, batch, model, temp_dir, save_path):
        seen.append(save_path)
        if len(fields) < 4:
            fields.append(f"x{len(fields)}")

    monkeypatch.setattr(fb, "build_faiss", build_and_grow)
    fb.save_list2faiss("model", fields, "out", None, ["t"])
    assert seen == ["out/a", "out/b", "out/x2", "out/x3"]


class UnprintableKey:
    def __repr__(self):
        raise RuntimeError("no repr")


class UnprintableText(str):
    def __repr__(self):
        raise RuntimeError("no repr")


@pytest.mark.parametrize(
    "call_args, step",
    [
        # The labels line cannot show a key.
        ((["f"], "out", {UnprintableKey(): 1, "f": ["t"]}), "labels_line"),
        # The field line cannot show a text.
        ((["f"], "out", None, [UnprintableText("t")]), "field_line"),
    ],
)
def test_console_lines_that_fail(fb, build, call_args, step):
    with pytest.raises(RuntimeError, match="no repr") as info:
        fb.save_list2faiss("model", *call_args)
    assert module_entries(info.value) == [entry("save_list2faiss", step)]
    assert build.calls == []


def test_save_dir_that_is_a_file_fails_at_the_folder(fb, build, tmp_path):
    (tmp_path / "file").write_text("")
    with pytest.raises(FileExistsError) as info:
        fb.save_list2faiss("model", ["f"], "file", None, ["t"])
    assert module_entries(info.value) == [entry("save_list2faiss", "make_save_dir")]


def test_build_failure_and_missing_build_carry_line_206(fb, monkeypatch):
    def failing_build(*args):
        raise OSError("disk full")

    monkeypatch.setattr(fb, "build_faiss", failing_build)
    with pytest.raises(OSError, match="disk full") as info:
        fb.save_list2faiss("model", ["f"], "out", None, ["t"])
    assert module_entries(info.value) == [entry("save_list2faiss", "build")]
    monkeypatch.delattr(fb, "build_faiss")
    with pytest.raises(NameError, match="name 'build_faiss' is not defined") as info:
        fb.save_list2faiss("model", ["f"], "out", None, ["t"])
    assert module_entries(info.value) == [entry("save_list2faiss", "build")]


def test_path_is_looked_up_in_the_namespace(fb, world, build):
    world.install("Path")
    fb.save_list2faiss("model", [], "somewhere")
    assert world.calls == [("mkdir", "somewhere", {"parents": True, "exist_ok": True})]
    assert not os.path.exists("somewhere")


@pytest.mark.parametrize("batch, bound", [(400.9, 400), (True, 1), (12, 12)])
def test_batch_is_converted(fb, build, batch, bound):
    fb.save_list2faiss("model", ["f"], "out", None, ["t"], None, batch)
    assert build.calls[0][2] == bound
    assert type(build.calls[0][2]) is int


@pytest.mark.parametrize(
    "kwargs, message, entries",
    [
        (
            {"batch": "400"},
            "Argument 'batch' has incorrect type (expected int, got str)",
            [entry("save_list2faiss", "batch")],
        ),
        (
            {"save_dir": None},
            "Argument 'save_dir' has incorrect type (expected str, got NoneType)",
            [],
        ),
        (
            {"output_fields": ("f",)},
            "Argument 'output_fields' has incorrect type (expected list, got tuple)",
            [],
        ),
        (
            {"labels": [("f", ["t"])]},
            "Argument 'labels' has incorrect type (expected dict, got list)",
            [],
        ),
        ({"texts": ("t",)}, "Argument 'texts' has incorrect type (expected list, got tuple)", []),
        (
            {"metadatas": {}},
            "Argument 'metadatas' has incorrect type (expected list, got dict)",
            [],
        ),
    ],
)
def test_binding_checks_fail_before_anything_happens(fb, build, capsys, kwargs, message, entries):
    args = {"embedding_model": "m", "output_fields": ["f"], "save_dir": "out", "texts": ["t"]}
    args.update(kwargs)
    with pytest.raises(TypeError) as info:
        fb.save_list2faiss(**args)
    assert str(info.value) == message
    assert module_entries(info.value) == entries
    assert not os.path.exists("out")
    assert capsys.readouterr().out == ""
    assert build.calls == []


def test_binding_count_errors_carry_the_head_line(fb, build):
    with pytest.raises(
        TypeError, match=r"takes at least 3 positional arguments \(2 given\)"
    ) as info:
        fb.save_list2faiss("m", ["f"])
    assert module_entries(info.value) == [entry("save_list2faiss", "head")]
    with pytest.raises(TypeError, match="unexpected keyword argument 'label'") as info:
        fb.save_list2faiss("m", ["f"], "out", label={})
    assert module_entries(info.value) == [entry("save_list2faiss", "head")]
