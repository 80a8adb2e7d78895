"""Build options of the extension, each checked on a build of its own."""

import json
import os
import shlex
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from lines import at
from must_run import skip_or_fail

ROOT = Path(__file__).resolve().parents[1]
TOOLS = os.pathsep.join([str(Path(sys.executable).parent), os.environ.get("PATH", "")])
VARIANTS = {
    "subclasses": ["-DLORVANE_ADMIT_SUBCLASSES=ON"],
    "old_headers": ["-DLORVANE_COMPILE_PY_VERSION=3.9"],
}


def find_cmake():
    cmake = shutil.which("cmake", path=TOOLS)
    if cmake is None:
        skip_or_fail("build", "cmake is not installed beside this interpreter")
    return cmake


@pytest.fixture(scope="module")
def variants(tmp_path_factory):
    """Builds every variant side by side; maps its name to a folder for PYTHONPATH."""
    cmake = find_cmake()
    env = dict(os.environ, PATH=TOOLS)
    base = tmp_path_factory.mktemp("variants")
    builds = {}
    for name, defines in VARIANTS.items():
        build = base / name / "build"
        configure = [cmake, "-S", str(ROOT), "-B", str(build), "-G", "Ninja",
                     f"-DPython_EXECUTABLE={sys.executable}", "-DCMAKE_BUILD_TYPE=Release",
                     "-DLORVANE_WERROR=ON", *defines]  # fmt: skip
        script = f"{shlex.join(configure)} && {shlex.join([cmake, '--build', str(build)])}"
        builds[name] = subprocess.Popen(
            script, shell=True, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT
        )
    roots = {}
    for name, process in builds.items():
        output, _ = process.communicate(timeout=600)
        assert process.returncode == 0, output.decode()
        site = base / name / "site"
        package = site / "lorvane" / "indexing"
        package.mkdir(parents=True)
        shutil.copy(ROOT / "src" / "lorvane" / "__init__.py", site / "lorvane")
        shutil.copy(ROOT / "src" / "lorvane" / "indexing" / "__init__.py", package)
        (extension,) = (base / name / "build").glob("faiss_builder*.so")
        shutil.copy(extension, package)
        roots[name] = site
    return roots


def run_variant(site, script, *flags):
    done = subprocess.run(
        [sys.executable, *flags, "-c", textwrap.dedent(script)],
        capture_output=True,
        text=True,
        timeout=120,
        env=dict(os.environ, PYTHONPATH=str(site)),
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def test_subclass_option_admits_subclasses_and_still_refuses_other_types(variants):
    result = run_variant(
        variants["subclasses"],
        """
        import json
        import lorvane.indexing.faiss_builder as fb

        class Text(str): pass
        class Fields(list): pass

        class Store:
            def similarity_search_with_score(self, query, k):
                return [type(query).__name__, k]

        fb.load_faiss = lambda path, model: Store()
        answer = fb.recall_faiss(Text("q"), "p", None)
        try:
            fb.save_list2faiss(None, (), "d")
            refused = None
        except TypeError as error:
            refused = str(error)
        fb.save_list2faiss(None, Fields(), Text("folder"))
        print(json.dumps({"answer": answer, "refused": refused, "file": fb.__file__}))
        """,
    )
    assert result.pop("file").startswith(str(variants["subclasses"]))
    assert result == {
        "answer": ["Text", 8],
        "refused": "Argument 'output_fields' has incorrect type (expected list, got tuple)",
    }


def test_version_mismatch_warns_and_the_import_goes_on(variants):
    result = run_variant(
        variants["old_headers"],
        """
        import json, warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import lorvane.indexing.faiss_builder as fb
        print(json.dumps({
            "warnings": [(w.category.__name__, str(w.message)) for w in caught
                         if "compile time" in str(w.message)],
            "works": fb.auto_chunksize.__name__,
        }))
        """,
    )
    runtime = "{}.{}".format(*sys.version_info[:2])
    assert result == {
        "warnings": [
            [
                "RuntimeWarning",
                "compile time Python version 3.9 of module 'lorvane.indexing.faiss_builder' "
                f"does not match runtime version {runtime}",
            ]
        ],
        "works": "auto_chunksize",
    }


def test_version_warning_as_error_fails_the_import(variants):
    result = run_variant(
        variants["old_headers"],
        """
        import json, sys, traceback
        try:
            import lorvane.indexing.faiss_builder
            outcome = None
        except RuntimeWarning as error:
            outcome = [(f.name, f.lineno) for f in traceback.extract_tb(error.__traceback__)
                       if f.name.startswith("init")]
        print(json.dumps({"outcome": outcome,
                          "dropped": "lorvane.indexing.faiss_builder" not in sys.modules}))
        """,
        "-W",
        "error::RuntimeWarning",
    )
    assert result == {
        "outcome": [["init lorvane.indexing.faiss_builder", at("init", "preamble")]],
        "dropped": True,
    }


@pytest.mark.parametrize(
    "change, report",
    [
        ("add construction/stray.cpp", "Under src/ but not listed:\n  {src}/construction/stray.cpp\n"),
        ("remove retrieval/load_faiss.cpp", "Listed but not under src/:\n  {src}/retrieval/load_faiss.cpp"),
    ],
)  # fmt: skip
def test_configure_fails_when_the_source_list_and_the_tree_differ(tmp_path, change, report):
    cmake = find_cmake()
    tree = tmp_path / "tree"
    shutil.copytree(ROOT / "src", tree / "src")
    shutil.copy(ROOT / "CMakeLists.txt", tree)
    src = tree / "src" / "lorvane" / "indexing"
    verb, name = change.split()
    if verb == "add":
        (src / name).write_text("// not listed\n")
    else:
        (src / name).unlink()
    done = subprocess.run(
        [cmake, "-S", str(tree), "-B", str(tmp_path / "build"), "-G", "Ninja",
         f"-DPython_EXECUTABLE={sys.executable}"],
        capture_output=True, text=True, timeout=120, env=dict(os.environ, PATH=TOOLS),
    )  # fmt: skip
    assert done.returncode != 0
    message = " ".join(done.stderr.split())
    assert "LORVANE_SOURCES in CMakeLists.txt does not match the .cpp files under src/." in message
    assert " ".join(report.format(src=src).split()) in message
