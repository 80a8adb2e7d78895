"""The reader of the traceback line table (tests/lines.py): the file the C++
includes is read whole, and a line outside its grammar is refused with its
place rather than skipped."""

import re

import pytest
from lines import LINE, TABLE, read_table


def test_the_table_holds_the_import_and_each_function(fb):
    functions = {name for name, value in vars(fb).items() if type(value) is type(fb.load_faiss)}
    assert list(LINE)[0] == "init" and set(LINE) - {"init"} == functions
    assert all("head" in steps for steps in LINE.values())
    assert read_table(TABLE) == LINE


GOOD = "LORVANE_LINES_OF(f, 3)\n    // a note\n    LORVANE_STEP(a, 4)\nLORVANE_END_LINES\n"


@pytest.mark.parametrize(
    "text, place",
    [
        (GOOD.replace("LORVANE_STEP(a, 4)", "LORVANE_STEP(a 4)"), ":3:"),
        (GOOD.replace("LORVANE_STEP(a, 4)", "LORVANE_STEP(a, 4) // late"), ":3:"),
        (GOOD + "    LORVANE_STEP(b, 5)\n", ":5:"),
        (GOOD.replace("LORVANE_END_LINES\n", ""), "not closed"),
        (GOOD.replace("LORVANE_END_LINES", "LORVANE_LINES_OF(g, 9)"), ":4:"),
        (GOOD + GOOD, ":5:"),
        (GOOD.replace("(a, 4)", "(head, 4)"), ":3:"),
    ],
    ids=["syntax", "trailing", "outside", "unclosed", "nested", "repeated", "head"],
)
def test_a_malformed_table_is_refused_with_its_place(tmp_path, text, place):
    path = tmp_path / "lines.def"
    path.write_text(text, encoding="utf-8")
    with pytest.raises(ValueError, match=re.escape(place)) as caught:
        read_table(path)
    assert str(caught.value).startswith(str(path))


def test_a_wellformed_table_is_read_with_its_head(tmp_path):
    path = tmp_path / "lines.def"
    path.write_text(GOOD, encoding="utf-8")
    assert read_table(path) == {"f": {"head": 3, "a": 4}}
