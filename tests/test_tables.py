"""Reading the inputs of `lorvane-index build` (tables.read_table): malformed
files refused with the file and the line (or row and column), well-formed
ones read exactly, each record with the line where it starts; and the
command's own refusal of a malformed file, through the console script.
"""

import codecs
import csv
from pathlib import Path

import pytest
from test_cli import MODEL, run, run_script, stored

from lorvane.indexing import tables
from lorvane.indexing.tables import InputError, read_table

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

BIG_FILE = b"x,y\n" * 100_000 + b"1,caf\xe9\n"
BIG_OFFSET = BIG_FILE.index(b"\xe9")


def parquet(**columns):
    """A Parquet file's bytes from {name: pyarrow array}."""
    sink = pa.BufferOutputStream()
    pq.write_table(pa.table(columns), sink)
    return sink.getvalue().to_pybytes()


def parquet_with_names(names, arrays):
    """A Parquet file whose columns may repeat a name (pa.table would not)."""
    sink = pa.BufferOutputStream()
    pq.write_table(pa.Table.from_arrays(arrays, names=names), sink)
    return sink.getvalue().to_pybytes()


def invalid_utf8_strings():
    """A string column (marked UTF-8) whose second value is not UTF-8."""
    return pa.array([b"ok", b"caf\xe9"], pa.binary()).view(pa.string())


def write(folder, name, content):
    path = folder / name
    path.write_bytes(content.encode("utf-8") if isinstance(content, str) else content)
    return path


# (id, file name, content, read_table keywords, parts of the message)
MALFORMED = [
    # CSV
    ("csv repeated column", "t.csv", "a,b,a\n1,2,3\n", {}, ["line 1: the column name 'a' appears twice (columns 1 and 3)"]),
    ("csv repeated column after blank lines", "t.csv", "\n\na,a\n1,2\n", {}, ["line 3: the column name 'a'"]),
    ("csv row too wide", "t.csv", "a,b\n1,2\n1,2,3\n", {}, ["line 3: 3 values, but the header (line 1) names 2 columns"]),
    ("csv row too narrow", "t.csv", "a,b\n1,2\n\n1\n", {}, ["line 4: 1 value, but the header (line 1) names 2 columns"]),
    ("csv row too wide after a field of two lines", "t.csv", 'a,b\n"x\ny",1\n1,2,3\n', {}, ["line 4: 3 values"]),
    ("csv unclosed quote", "t.csv", 'a,b\n1,2\n3,"open\n4,5\n6,7\n', {}, ["line 3: a quoted field begins here and is never closed"]),
    ("csv unclosed quote in the first field", "t.csv", 'a,b\n"open,1\n2,3\n', {}, ["line 2: a quoted field begins"]),
    ("csv unclosed quote after a closed field of two lines", "t.csv", 'a,b\n"x ""y""\nz","w\nmore\n', {}, ["line 3: a quoted field begins"]),
    ("csv unclosed quote, CRLF", "t.csv", 'a,b\r\n"x\r\ny",1\r\n2,"z\r\n', {}, ["line 4: a quoted field begins"]),
    ("csv text after a closing quote", "t.csv", 'a,b\n1,2\n"x"y,1\n', {}, ["line 3: ',' expected after '\"'"]),
    # A NUL character: refused on every version (3.10's csv refuses it, 3.11's reads it).
    ("csv NUL in a field", "t.csv", "a,b\n1,2\n3,x\0y\n", {}, ["line 3: a NUL character, which a text file never holds"]),
    ("csv NUL in a quoted field's second line", "t.csv", 'a,b\n"x\ny\0",1\n', {}, ["line 3: a NUL character"]),
    ("csv NUL in the header", "t.csv", "a\0,b\n1,2\n", {}, ["line 1: a NUL character"]),
    ("csv UTF-16 read as UTF-8", "t.csv", "a,b\n1,2\n".encode("utf-16-le"), {}, ["line 1: a NUL character", "--encoding utf-16"]),
    # Decoding
    ("not utf-8", "t.csv", b"a,b\n1,2\n3,caf\xe9\n", {}, ["'utf-8' codec can't decode byte 0xe9 on line 3 (byte offset 13 in the file): invalid continuation byte", "--encoding"]),
    ("not utf-8 far into the file", "t.csv", BIG_FILE, {}, [f"byte 0xe9 on line 100001 (byte offset {BIG_OFFSET} in the file)"]),
    ("not utf-8 after a BOM", "t.csv", b"\xef\xbb\xbfa\n\xff\n", {}, ["on line 2 (byte offset 5 in the file): invalid start byte"]),
    ("not utf-8, CR line ends", "t.csv", b"a\r1\r\xff\r", {}, ["on line 3 (byte offset 4 in the file)"]),
    ("not utf-8, truncated at the end", "t.jsonl", b'{"a": "x"}\n{"a": "\xe4\xb8', {}, ["bytes 0xe4 0xb8 on line 2 (byte offset 18 in the file): unexpected end of data"]),
    ("not utf-8 inside a quoted field", "t.csv", b'a,b\n"x\ny\n\xff",1\n', {}, ["on line 4 (byte offset 9 in the file)"]),
    ("not utf-16", "t.csv", "a\nb\n".encode("utf-16") + b"\x00\xd8" + "x\n".encode("utf-16-le"), {"encoding": "utf-16"}, ["'utf-16' codec can't decode bytes 0x00 0xd8 on line 3 (byte offset 10 in the file)"]),
    ("not gbk", "t.csv", "名,值\n".encode("gbk") + b"\x81\x20\n", {"encoding": "gbk"}, ["'gbk' codec can't decode byte 0x81 on line 2 (byte offset 6 in the file)"]),
    ("cp1252 read as utf-8", "t.csv", "name\ncafé\n".encode("cp1252"), {}, ["on line 2 (byte offset 8 in the file)"]),
    # JSON Lines
    ("jsonl not an object", "t.jsonl", '{"a": 1}\n[1, 2]\n', {}, ["line 2: a JSON list, not an object"]),
    ("jsonl a string", "t.jsonl", '{"a": 1}\n\n"text"\n', {}, ["line 3: a JSON str, not an object"]),
    ("jsonl repeated key", "t.jsonl", '{"a": 1}\n\n{"a": 1, "a": 2}\n', {}, ["line 3: the record there has the key 'a' twice in one object"]),
    ("jsonl repeated key, nested", "t.jsonl", '{"a": {"b": 1, "b": 2}}\n', {}, ["line 1: the record there has the key 'b' twice"]),
    ("jsonl not JSON", "t.jsonl", '{"a": 1}\n{"a": \n', {}, ["line 2: not JSON: Expecting value"]),
    ("jsonl two objects on a line", "t.jsonl", '{"a": 1} {"a": 2}\n', {}, ["line 1: not JSON: Extra data"]),
    # A JSON array
    ("json element not an object", "t.json", '[\n {"a": 1},\n "text"\n]', {}, ["line 3: element 2 of the array is a JSON str, not an object"]),
    ("json an object", "t.json", '{"a": 1}', {}, ["line 1: not an array of records", "--format jsonl"]),
    ("json lines in a .json", "t.json", '\n{"a": 1}\n{"a": 2}\n', {}, ["line 2: not an array of records"]),
    ("json repeated key", "t.json", '[\n {"b": 0},\n {"a": 1,\n  "a": 2}\n]', {}, ["line 3: the record there has the key 'a' twice"]),
    ("json missing comma", "t.json", '[{"a": 1}\n{"a": 2}]', {}, ["line 2: not JSON: Expecting ',' delimiter"]),
    ("json trailing comma", "t.json", '[{"a": 1},\n]', {}, ["line 2: not JSON: Expecting value"]),
    ("json text after the array", "t.json", '[{"a": 1}]\n\n[]', {}, ["line 3: not JSON: Extra data"]),
    ("json array not closed", "t.json", '[{"a": 1},\n{"a": 2}\n', {}, ["line 3: not JSON: Expecting ',' delimiter"]),
    ("json broken element", "t.json", '[\n{"a": 1},\n{"a": tru}\n]', {}, ["line 3: not JSON: Expecting value"]),
    ("json empty file", "t.json", "\n", {}, ["line 2: not JSON: Expecting value"]),
    ("json not utf-8", "t.json", b'[\n{"a": "\xff"}]', {}, ["on line 2 (byte offset 9 in the file)"]),
    # Parquet
    ("parquet repeated column", "t.parquet", lambda: parquet_with_names(["x", "y", "x"], [pa.array(["a"]), pa.array(["b"]), pa.array(["c"])]), {}, ["the column name 'x' appears twice (columns 1 and 3)"]),
    ("parquet binary not utf-8", "t.parquet", lambda: parquet(t=pa.array([b"caf\xc3\xa9", None, b"caf\xe9"], pa.binary())), {}, ["row 3, column 't': not UTF-8 text (unexpected end of data at byte 3 of the value)"]),
    ("parquet large binary not utf-8", "t.parquet", lambda: parquet(n=pa.array([1, 2]), t=pa.array([b"ok", b"\xff"], pa.large_binary())), {}, ["row 2, column 't': not UTF-8 text"]),
    ("parquet string not utf-8", "t.parquet", lambda: parquet(s=invalid_utf8_strings()), {}, ["row 2, column 's': not UTF-8 text"]),
    ("parquet with an encoding", "t.parquet", lambda: parquet(s=pa.array(["a"])), {"encoding": "cp1252"}, ["Parquet holds its text as UTF-8"]),
    # No records
    ("csv header only", "t.csv", "a,b\n\n", {}, ["holds no records"]),
    ("json empty array", "t.json", " [ ] ", {}, ["holds no records"]),
]  # fmt: skip


@pytest.mark.parametrize(
    "name, content, options, parts", [m[1:] for m in MALFORMED], ids=[m[0] for m in MALFORMED]
)
def test_malformed_input_is_refused_with_the_file_and_line(tmp_path, name, content, options, parts):
    path = write(tmp_path, name, content() if callable(content) else content)
    with pytest.raises(InputError) as refused:
        read_table(path, **options)
    message = str(refused.value)
    assert "\n" not in message and str(path) in message
    for part in parts:
        assert part in message


@pytest.mark.parametrize("chunk", [1, 2, 3, 5, 64, 1 << 16])
def test_a_decoding_error_is_placed_the_same_whatever_the_chunk(tmp_path, monkeypatch, chunk):
    # CRLF pairs and multi-byte characters split across chunks of every size.
    content = "名,值\r\n中文,é\r\n\r\n".encode() + b"x,\xff\r\n"
    path = write(tmp_path, "t.csv", content)
    monkeypatch.setattr(tables, "DECODE_CHUNK", chunk)
    with pytest.raises(InputError, match=r"on line 4 \(byte offset 24 in the file\)"):
        read_table(path)
    assert content.index(b"\xff") == 24


@pytest.mark.parametrize(
    "encoding, message",
    [("no-such-codec", "unknown text encoding 'no-such-codec'"), ("base64", "'base64'")],
)
def test_an_unknown_encoding_is_refused_before_reading(tmp_path, encoding, message):
    # The file need not exist: the name is checked first.
    with pytest.raises(InputError, match=message):
        read_table(tmp_path / "missing.csv", encoding=encoding)


# (id, file name, content, read_table keywords, records, lines, fields)
WELL_FORMED = [
    ("csv quoted newlines and commas", "t.csv", 'a,b\n"x\ny","1,2"\n\n"p",q\n', {}, [{"a": "x\ny", "b": "1,2"}, {"a": "p", "b": "q"}], [2, 5], ["a", "b"]),
    ("csv CRLF", "t.csv", 'a,b\r\n"x\r\ny",1\r\nz,"say ""hi"""\r\n', {}, [{"a": "x\r\ny", "b": "1"}, {"a": "z", "b": 'say "hi"'}], [2, 4], ["a", "b"]),
    ("csv CR", "t.csv", "a\rx\r\ry\r", {}, [{"a": "x"}, {"a": "y"}], [2, 4], ["a"]),
    ("csv empty values", "t.csv", 'a,b,c\n,,\n"",x,\n', {}, [{"a": "", "b": "", "c": ""}, {"a": "", "b": "x", "c": ""}], [2, 3], ["a", "b", "c"]),
    ("csv no line end at the end", "t.csv", "a,b\n1,2", {}, [{"a": "1", "b": "2"}], [2], ["a", "b"]),
    ("csv a quote inside a field", "t.csv", 'a\n5" pan\n', {}, [{"a": '5" pan'}], [2], ["a"]),
    ("csv BOM", "t.csv", "\ufeffa,b\n1,2\n", {}, [{"a": "1", "b": "2"}], [2], ["a", "b"]),
    ("csv Chinese", "t.csv", "菜名,做法\n麻婆豆腐,\"先炒肉末，\n再下豆腐\"\n", {}, [{"菜名": "麻婆豆腐", "做法": "先炒肉末，\n再下豆腐"}], [2], ["菜名", "做法"]),
    ("csv cp1252", "t.csv", "name,price\ncafé,€5\n".encode("cp1252"), {"encoding": "cp1252"}, [{"name": "café", "price": "€5"}], [2], ["name", "price"]),
    ("csv gbk", "t.csv", "菜名,菜系\n宫保鸡丁,川菜\n".encode("gbk"), {"encoding": "gbk"}, [{"菜名": "宫保鸡丁", "菜系": "川菜"}], [2], ["菜名", "菜系"]),
    ("csv utf-16 with BOM", "t.csv", "a,b\r\nü,中\r\n".encode("utf-16"), {"encoding": "utf-16"}, [{"a": "ü", "b": "中"}], [2], ["a", "b"]),
    ("csv utf-8 spelled otherwise, BOM", "t.csv", "\ufeffa\n1\n", {"encoding": "UTF8"}, [{"a": "1"}], [2], ["a"]),
    ("jsonl", "t.jsonl", '\n{"a": "中文", "n": 1.5}\r\n\n{"b": null, "a": [1, {"k": true}]}\n', {}, [{"a": "中文", "n": 1.5}, {"b": None, "a": [1, {"k": True}]}], [2, 4], ["a", "n", "b"]),
    ("jsonl BOM", "t.jsonl", '\ufeff{"a": 1}\n', {}, [{"a": 1}], [1], ["a"]),
    ("jsonl cp1252", "t.jsonl", '{"a": "crème"}\n'.encode("cp1252"), {"encoding": "cp1252"}, [{"a": "crème"}], [1], ["a"]),
    ("json array over lines", "t.json", '[\n  {"a": 1,\n   "b": [1, 2]},\n\n  {"a": "x"}\n]\n', {}, [{"a": 1, "b": [1, 2]}, {"a": "x"}], [2, 5], ["a", "b"]),
    ("json array on one line", "t.json", '[{"a": 1}, {"a": 2}]', {}, [{"a": 1}, {"a": 2}], [1, 1], ["a"]),
    ("json BOM and CRLF", "t.json", '\ufeff[\r\n{"a": "é"},\r\n{"b": ""}\r\n]\r\n', {}, [{"a": "é"}, {"b": ""}], [2, 3], ["a", "b"]),
    ("json gbk", "t.json", '[{"名": "豆腐"}]'.encode("gbk"), {"encoding": "gbk"}, [{"名": "豆腐"}], [1], ["名"]),
    ("json nested object keeps its keys", "t.json", '[{"a": {"b": 1, "c": 2}}]', {}, [{"a": {"b": 1, "c": 2}}], [1], ["a"]),
    ("parquet binary as text", "t.parquet", lambda: parquet(t=pa.array([b"caf\xc3\xa9 menu", None], pa.binary()), l=pa.array([b"\xe4\xb8\xad", b""], pa.large_binary()), n=pa.array([1, None]), s=pa.array(["x", "中"])), {}, [{"t": "café menu", "l": "中", "n": 1, "s": "x"}, {"t": None, "l": "", "n": None, "s": "中"}], [1, 2], ["t", "l", "n", "s"]),
    ("parquet other types as they are", "t.parquet", lambda: parquet(f=pa.array([2.5]), b=pa.array([True]), xs=pa.array([["a", "b"]]), fixed=pa.array([b"ab"], pa.binary(2))), {}, [{"f": 2.5, "b": True, "xs": ["a", "b"], "fixed": b"ab"}], [1], ["f", "b", "xs", "fixed"]),
]  # fmt: skip


@pytest.mark.parametrize(
    "name, content, options, records, lines, fields",
    [w[1:] for w in WELL_FORMED],
    ids=[w[0] for w in WELL_FORMED],
)
def test_well_formed_input_reads_exactly(tmp_path, name, content, options, records, lines, fields):
    path = write(tmp_path, name, content() if callable(content) else content)
    table = read_table(path, **options)
    assert table.records == records
    assert table.lines == lines
    assert table.fields == fields
    assert table.format == tables.FORMATS[path.suffix]


@pytest.mark.parametrize(
    "name, content, where",
    [
        ("data.csv", "a\n1\n\n2\n", ["data.csv, line 2", "data.csv, line 4"]),
        ("data.json", '[{"a": 1},\n\n {"a": 2}]', ["data.json, line 1", "data.json, line 3"]),
        ("data.parquet", lambda: parquet(a=pa.array([1, 2])), ["data.parquet, row 1", "data.parquet, row 2"]),
    ],
)  # fmt: skip
def test_where_names_the_file_and_the_line_or_row(in_tmp_dir, name, content, where):
    write(in_tmp_dir, name, content() if callable(content) else content)
    table = read_table(Path(name))
    assert [table.where(i) for i in range(len(table.records))] == where


def test_a_given_format_overrides_the_extension(tmp_path):
    path = write(tmp_path, "export.txt", '[{"a": 1}]')
    assert read_table(path, "json").records == [{"a": 1}]
    with pytest.raises(InputError, match="cannot tell the format"):
        read_table(path)


@pytest.fixture
def field_size_limit():
    """A field size limit of the process's own, restored afterwards."""
    before = csv.field_size_limit(50_000)
    yield 50_000
    csv.field_size_limit(before)


@pytest.mark.parametrize("good", [True, False], ids=["read", "refused"])
def test_a_long_field_reads_whole_and_the_limit_is_restored(tmp_path, field_size_limit, good):
    long = "é" * 1_000_000 + '"quoted"\n, and more'
    quoted = long.replace('"', '""')
    content = f'a,b\nshort,"{quoted}"\n' + ("" if good else "x,y,z\n")
    path = write(tmp_path, "t.csv", content)
    if good:
        assert read_table(path).records == [{"a": "short", "b": long}]
    else:
        with pytest.raises(InputError, match="line 4: 3 values"):
            read_table(path)
    assert csv.field_size_limit() == field_size_limit


def test_json_lines_take_a_long_line(tmp_path):
    path = write(tmp_path, "t.jsonl", '{"a": "' + "x" * 2_000_000 + '"}\n')
    assert len(read_table(path).records[0]["a"]) == 2_000_000


def test_utf8_with_and_without_bom_reads_the_same(tmp_path):
    text = "a,b\n中,é\n"
    plain = read_table(write(tmp_path, "plain.csv", text))
    marked = read_table(write(tmp_path, "marked.csv", codecs.BOM_UTF8 + text.encode()))
    assert plain.records == marked.records and plain.fields == marked.fields == ["a", "b"]


# --- the command ---------------------------------------------------------------

BAD_INPUTS = [
    ("unclosed quote", "bad.csv", 'a,b\n1,2\n3,"four\n5,6\n', [], "bad.csv, line 3: a quoted field begins here and is never closed"),
    ("cp1252 without --encoding", "bad.csv", "a\nok\ncafé\n".encode("cp1252"), [], "bad.csv: 'utf-8' codec can't decode byte 0xe9 on line 3 (byte offset 8 in the file)"),
    ("json element", "bad.json", '[{"a": "x"},\n 3]', [], "bad.json, line 2: element 2 of the array is a JSON int"),
    ("repeated column", "bad.txt", "a,a\n1,2\n", ["--format", "csv"], "bad.txt, line 1: the column name 'a' appears twice"),
]  # fmt: skip


@pytest.mark.parametrize(
    "name, content, extra, message",
    [b[1:] for b in BAD_INPUTS[:2]],
    ids=[b[0] for b in BAD_INPUTS[:2]],
)
def test_the_script_refuses_a_malformed_file_in_one_line(tmp_path, name, content, extra, message):
    source = write(tmp_path, name, content)
    out = tmp_path / "OUT"
    done = run_script("build", source, "--text-fields", "a", "--out", out, "--model", MODEL, *extra)
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr.endswith("\n") and done.stderr.count("\n") == 1, done.stderr
    assert done.stderr.startswith("lorvane-index: error: ") and message in done.stderr
    assert str(source) in done.stderr
    assert not out.exists() and sorted(p.name for p in tmp_path.iterdir()) == [name]


@pytest.mark.parametrize(
    "name, content, extra, message", [b[1:] for b in BAD_INPUTS], ids=[b[0] for b in BAD_INPUTS]
)
def test_the_command_refuses_a_malformed_file(in_tmp_dir, capsys, name, content, extra, message):
    write(in_tmp_dir, name, content)
    status, out, err = run(
        ["build", name, "--text-fields", "a", "--out", "out", "--model", MODEL, *extra], capsys
    )
    assert (status, out) == (1, "")
    assert err.startswith("lorvane-index: error: ") and err.count("\n") == 1
    assert err.endswith("\n") and message in err
    assert not (in_tmp_dir / "out").exists()


def test_the_command_reads_another_encoding_and_a_json_array(in_tmp_dir, capsys):
    write(in_tmp_dir, "menu.csv", "a,b\ncafé,crème brûlée\n".encode("cp1252"))
    write(in_tmp_dir, "menu.txt", '[\n{"a": "café", "b": "crème brûlée"}\n]'.encode("cp1252"))
    built = []
    for source, extra in [("menu.csv", []), ("menu.txt", ["--format", "json"])]:
        args = ["build", source, "--text-fields", "a,b", "--out", source + ".out"]
        status, out, err = run(args + ["--model", MODEL, "--encoding", "cp1252", *extra], capsys)
        assert status == 0, err
        built.append(stored(in_tmp_dir / (source + ".out") / "records"))
    expected = ("a: café\nb: crème brûlée\n", {"a": "café", "b": "crème brûlée"})
    assert built[0] == built[1] == [expected]


def test_the_command_refuses_an_unknown_encoding(in_tmp_dir, capsys):
    write(in_tmp_dir, "menu.csv", "a\nx\n")
    args = ["build", "menu.csv", "--text-fields", "a", "--out", "out", "--model", MODEL]
    status, out, err = run(args + ["--encoding", "klingon"], capsys)
    assert (status, out) == (1, "")
    assert err == "lorvane-index: error: unknown text encoding 'klingon'\n"
    assert not (in_tmp_dir / "out").exists()
