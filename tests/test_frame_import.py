"""Import-time behaviour: one module object per process, the namespace it
binds, and how a failing import reports itself. Each case that changes the
import machinery runs in a fresh interpreter."""

import builtins
import importlib.util
import inspect
import json
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap
import time

import numpy
import pytest
import tqdm
from langchain_community.vectorstores import FAISS
from langchain_community.vectorstores.utils import DistanceStrategy
from lines import at, entry
from must_run import skip_or_fail

MODULE = "lorvane.indexing.faiss_builder"
FUNCTIONS = [
    entry(name, "head")
    for name in (
        "auto_chunksize",
        "load_faiss",
        "recall_faiss",
        "build_faiss_in_chunks",
        "build_faiss",
        "save_list2faiss",
        "save2faiss",
    )
]


def run_python(script: str, *flags: str):
    """Runs `script` in a new interpreter; it prints one JSON object last."""
    done = subprocess.run(
        [sys.executable, *flags, "-c", textwrap.dedent(script)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def test_namespace_holds_the_imports_functions_and_test_table_in_order(fb):
    # Order is read in a fresh interpreter: tests that take a name away and
    # put it back move it to the end of this process's namespace.
    names = run_python(
        """
        import json
        import lorvane.indexing.faiss_builder as fb
        print(json.dumps([n for n in vars(fb) if not (n.startswith("__") and n != "__test__")]))
        """
    )
    assert names == [
        "os", "time", "shutil", "np", "tqdm", "trange", "FAISS", "DistanceStrategy", "Path",
        *(name for name, _ in FUNCTIONS),
        "__test__",
    ]  # fmt: skip
    bound = {
        "os": os, "time": time, "shutil": shutil, "np": numpy, "tqdm": tqdm.tqdm,
        "trange": tqdm.trange, "FAISS": FAISS, "DistanceStrategy": DistanceStrategy,
        "Path": pathlib.Path,
    }  # fmt: skip
    for name, value in bound.items():
        assert getattr(fb, name) is value, name
    assert fb.__test__ == {}
    assert fb.__doc__ is None
    assert fb.__builtins__ is builtins
    assert fb.__name__ == MODULE
    assert fb.__package__ == "lorvane.indexing"
    assert fb.__spec__.origin == fb.__file__
    assert not hasattr(fb, "__path__")


DOC_IN_CHUNKS = (
    "\n    分批构建FAISS数据库并合并\n\n    Args:\n"
    "        text_embeddings: (text, embedding) 元组列表\n"
    "        metadatas: 元数据字典列表\n"
    "        embedding_model: 嵌入模型\n"
    "        chunk_size: 每个分块的大小\n"
    "        output_dir: 临时分块保存目录\n    "
)


@pytest.mark.parametrize(
    "name, signature, defaults, annotations, doc",
    [
        ("auto_chunksize", "(total_num)", None, {}, "\n    自适应选择chunk_size\n    "),
        ("load_faiss", "(faiss_path, embedding_model)", None, {}, None),
        (
            "recall_faiss",
            "(user_content: 'str', faiss_path, embedding_model, topk: 'int' = 8, "
            "with_score: 'bool' = True)",
            (8, True),
            {"user_content": "str", "topk": "int", "with_score": "bool"},
            "关键内容召回",
        ),
        (
            "build_faiss_in_chunks",
            "(text_embeddings, metadatas, embedding_model, chunk_size=None, "
            "output_dir='faiss_chunks')",
            (None, "faiss_chunks"),
            {},
            DOC_IN_CHUNKS,
        ),
        (
            "build_faiss",
            "(texts, metadatas, batch, embedding_model, tmp_output_dir, save_path)",
            None,
            {},
            None,
        ),
        (
            "save_list2faiss",
            "(embedding_model, output_fields: 'list[str]', save_dir: 'str', labels: 'dict' = None, "
            "texts: 'list' = None, metadatas: 'list' = None, batch: 'int' = 400, "
            "temp_dir='temp_faiss_chunks')",
            (None, None, None, 400, "temp_faiss_chunks"),
            {
                "output_fields": "list[str]",
                "save_dir": "str",
                "labels": "dict",
                "texts": "list",
                "metadatas": "list",
                "batch": "int",
            },  # fmt: skip
            None,
        ),
        (
            "save2faiss",
            "(datas: 'list[dict]', input_fieldnames: 'list[str]', labels, output_fields: "
            "'list[str]', embedding_model, src_data_save_path: 'str', save_dir: 'str', "
            "batch: 'int' = 400, temp_dir='temp_faiss_chunks', is_save_each_field: 'bool' = True)",
            (400, "temp_faiss_chunks", True),
            {
                "datas": "list[dict]",
                "input_fieldnames": "list[str]",
                "output_fields": "list[str]",
                "src_data_save_path": "str",
                "save_dir": "str",
                "batch": "int",
                "is_save_each_field": "bool",
            },  # fmt: skip
            None,
        ),
    ],
)
def test_function_attributes(fb, name, signature, defaults, annotations, doc):
    function = getattr(fb, name)
    assert function.__name__ == function.__qualname__ == name
    assert function.__module__ == MODULE
    assert function.__doc__ == doc
    assert function.__defaults__ == defaults
    assert function.__kwdefaults__ is None
    assert function.__annotations__ == annotations
    assert list(function.__annotations__) == list(annotations)
    assert function.__globals__ is vars(fb)
    assert function.__code__.co_firstlineno == dict(FUNCTIONS)[name]
    assert str(inspect.signature(function)) == signature
    assert all(
        p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        for p in inspect.signature(function).parameters.values()
    )
    assert inspect.isroutine(function)
    assert repr(function).startswith(f"<function {name} at 0x")


def test_functions_bind_as_methods_like_python_functions(fb):
    class Holder:
        describe = fb.auto_chunksize

    with pytest.raises(TypeError, match=r"takes exactly 1 positional argument \(2 given\)"):
        Holder().describe(1)
    assert Holder.describe is fb.auto_chunksize


def test_second_import_and_reload_keep_the_one_module_object():
    result = run_python(
        """
        import importlib, json, sys
        import lorvane.indexing.faiss_builder as first
        first.FAISS = "replaced"
        del sys.modules["lorvane.indexing.faiss_builder"]
        import lorvane.indexing.faiss_builder as second
        reloaded = importlib.reload(second)
        print(json.dumps({
            "same": first is second is reloaded,
            "registered": sys.modules["lorvane.indexing.faiss_builder"] is first,
            "kept": second.FAISS,
        }))
        """
    )
    assert result == {"same": True, "registered": True, "kept": "replaced"}


def test_loaded_under_another_name_it_registers_itself():
    result = run_python(
        """
        import importlib.util, json, sys
        import lorvane.indexing
        path = importlib.util.find_spec("lorvane.indexing.faiss_builder").origin
        spec = importlib.util.spec_from_file_location("alias.faiss_builder", path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        import lorvane.indexing.faiss_builder as imported
        print(json.dumps({
            "registered": sys.modules["lorvane.indexing.faiss_builder"] is module,
            "imported": imported is module,
            "name": module.__name__,
        }))
        """
    )
    assert result == {"registered": True, "imported": True, "name": "alias.faiss_builder"}


# Ways to start a second interpreter in this process, by the module that
# offers one (3.13: _interpreters; 3.10 to 3.12: _xxsubinterpreters). Each
# defines run(code) -> None, or "Type: message" of what the code raised. Both
# ask for the classic settings, a GIL shared with the main interpreter: with
# a GIL of its own (the default from 3.12) the host refuses the module before
# the module's own check runs.
SECOND_INTERPRETER = {
    "_interpreters": """
        import _interpreters

        def run(code):
            failure = _interpreters.exec(_interpreters.create("legacy"), code)
            return None if failure is None else f"{failure.type.__name__}: {failure.msg}"
    """,
    "_xxsubinterpreters": """
        import _xxsubinterpreters as interpreters

        def run(code):
            try:
                interpreters.run_string(interpreters.create(isolated=False), code)
            except interpreters.RunFailedError as error:
                kind, _, message = str(error).partition(": ")  # "<class 'X'>: message"
                return f"{kind.split(chr(39))[1]}: {message}"
            return None
    """,
}


@pytest.fixture
def second_interpreter():
    """The source that defines run(code) for this interpreter."""
    for name, source in SECOND_INTERPRETER.items():
        if importlib.util.find_spec(name) is not None:
            return textwrap.dedent(source)
    skip_or_fail(
        "subinterpreter",
        f"Python {sys.version.split()[0]} offers none of {', '.join(SECOND_INTERPRETER)}",
    )


def import_in_second_interpreter(runner: str):
    """Imports the module, then asks a second interpreter, started by the
    run(code) that `runner` defines, to import it too."""
    return run_python(
        runner
        + textwrap.dedent(
            """
            import json, sys
            import lorvane.indexing.faiss_builder as fb
            outcome = run("import lorvane.indexing.faiss_builder")
            import lorvane.indexing.faiss_builder as again
            print(json.dumps({"outcome": outcome, "kept": again is fb,
                              "works": fb.auto_chunksize(10)}))
            """
        )
    )


def test_second_interpreter_is_refused_and_the_first_keeps_the_module(second_interpreter):
    result = import_in_second_interpreter(second_interpreter)
    assert result == {
        "outcome": "ImportError: Interpreter change detected - this module can only be loaded "
        "into one interpreter per process.",
        "kept": True,
        "works": 5000,
    }


# An interpreter that shares the GIL but checks the extensions it loads, as
# one made with a config can (3.13's _interpreters.new_config): what it
# refuses is what the module declares of itself, not its own check.
CHECKING_INTERPRETER = """
    import _interpreters

    def run(code):
        config = _interpreters.new_config("legacy", check_multi_interp_extensions=True)
        failure = _interpreters.exec(_interpreters.create(config), code)
        return None if failure is None else f"{failure.type.__name__}: {failure.msg}"
"""


@pytest.mark.skipif(
    sys.version_info < (3, 13), reason="interpreters are made from a config from 3.13"
)
def test_an_interpreter_that_checks_extensions_refuses_the_module_itself():
    if importlib.util.find_spec("_interpreters") is None:
        skip_or_fail("subinterpreter", f"Python {sys.version.split()[0]} offers no _interpreters")
    result = import_in_second_interpreter(textwrap.dedent(CHECKING_INTERPRETER))
    assert result == {
        "outcome": "ImportError: module lorvane.indexing.faiss_builder does not support loading "
        "in subinterpreters",
        "kept": True,
        "works": 5000,
    }


BROKEN_IMPORT = """
    import json, sys, traceback, types
    {breakage}
    try:
        import lorvane.indexing.faiss_builder
        outcome = None
    except BaseException as error:
        outcome = [type(error).__name__, str(error), [
            (f.name, f.lineno) for f in traceback.extract_tb(error.__traceback__)
            if f.name.startswith("init lorvane")
        ]]
    dropped = "lorvane.indexing.faiss_builder" not in sys.modules
    {repair}
    import lorvane.indexing.faiss_builder as fresh
    print(json.dumps({{"outcome": outcome, "dropped": dropped,
                       "fresh": hasattr(fresh, "save2faiss")}}))
"""


# Everything the module imports, loaded before a name is taken away.
PRELOADED = (
    "import numpy, tqdm, langchain_community.vectorstores as stores; "
    "stores.FAISS; import langchain_community.vectorstores.utils; "
)


@pytest.mark.parametrize(
    "breakage, repair, error, message, step",
    [
        ('sys.modules["shutil"] = None', 'del sys.modules["shutil"]', "ModuleNotFoundError",
         "import of shutil halted; None in sys.modules", "import_shutil"),
        ('sys.modules["numpy"] = None', 'del sys.modules["numpy"]', "ModuleNotFoundError",
         "import of numpy halted; None in sys.modules", "import_numpy"),
        ('real = __import__("tqdm"); sys.modules["tqdm"] = types.ModuleType("tqdm")',
         'sys.modules["tqdm"] = real', "ImportError", "cannot import name tqdm", "import_tqdm"),
        ('real = __import__("tqdm"); fake = types.ModuleType("tqdm"); fake.tqdm = real.tqdm; '
         'sys.modules["tqdm"] = fake', 'sys.modules["tqdm"] = real', "ImportError",
         "cannot import name trange", "import_tqdm"),
        ('sys.modules["langchain_community.vectorstores"] = None',
         'del sys.modules["langchain_community.vectorstores"]', "ModuleNotFoundError",
         "import of langchain_community.vectorstores halted; None in sys.modules", "import_vectorstores"),
        (PRELOADED + 'real = sys.modules["langchain_community.vectorstores.utils"]; '
         'sys.modules["langchain_community.vectorstores.utils"] = types.ModuleType("u")',
         'sys.modules["langchain_community.vectorstores.utils"] = real', "ImportError",
         "cannot import name DistanceStrategy", "import_vectorstores_utils"),
        (PRELOADED + 'real = sys.modules["pathlib"]; sys.modules["pathlib"] = types.ModuleType("p")',
         'sys.modules["pathlib"] = real', "ImportError", "cannot import name Path", "import_pathlib"),
    ],
)  # fmt: skip
def test_failed_import_reports_the_statement_and_drops_the_module(
    breakage, repair, error, message, step
):
    result = run_python(BROKEN_IMPORT.format(breakage=breakage, repair=repair))
    assert result == {
        "outcome": [error, message, [["init lorvane.indexing.faiss_builder", at("init", step)]]],
        "dropped": True,
        "fresh": True,
    }


def test_matching_build_gives_no_version_warning():
    result = run_python(
        """
        import json
        import lorvane.indexing.faiss_builder
        print(json.dumps({"ok": True}))
        """,
        "-W",
        "error::RuntimeWarning",
    )
    assert result == {"ok": True}


def test_print_is_the_one_found_at_import(fb, world, monkeypatch, capsys):
    build = world.stand_in("build_faiss", printed=False)
    monkeypatch.setattr(builtins, "print", lambda *a, **k: pytest.fail("late print used"))
    fb.save_list2faiss(None, ["title"], "folders", texts=["a"], metadatas=None)
    monkeypatch.undo()
    assert "title 文本构建索引： ['a']" in capsys.readouterr().out
    assert len(build.calls) == 1


def test_zip_is_the_one_found_at_import(fb, model, chunked, monkeypatch, capsys):
    monkeypatch.setattr(builtins, "zip", lambda *a: pytest.fail("late zip used"))
    store = fb.build_faiss(["a b", "c d"], None, 400, model, "scratch", "index")
    monkeypatch.undo()
    assert store is chunked.result and store.saved == ["index"]
    [(_, handed)] = chunked.calls
    assert [text for text, _ in handed["text_embeddings"]] == ["a b", "c d"]
