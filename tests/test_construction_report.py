"""The chunked build's console report, byte for byte, with a deterministic
clock, a recording store and a progress library that shows which lines went
through tqdm.write."""

import pytest
from construction_support import (
    WRITE_MARK,
    RecordingStore,
    RecordingTqdm,
    StepClock,
    expected_report,
)


@pytest.fixture
def bars(fb, monkeypatch):
    recording = RecordingTqdm()
    monkeypatch.setattr(fb, "tqdm", recording)
    return recording


def pairs_of(count):
    return [(f"text {k}", [float(k), 0.5]) for k in range(count)]


# Steps chosen so that durations land on and between .05 boundaries.
CLOCK_STEPS = (0.25, 1.05, 0.35, 2.125, 0.04999)


@pytest.mark.parametrize(
    "count, chunk_size, chunks",
    [(0, 3, 0), (3, 3, 1), (5, 3, 2), (20, 3, 7), (34, 3, 12), (12, 1, 12)],
)
def test_report_byte_for_byte(fb, store, bars, monkeypatch, capsys, count, chunk_size, chunks):
    clock = StepClock(steps=CLOCK_STEPS)
    monkeypatch.setattr(fb, "time", clock)
    pairs = pairs_of(count)
    result = fb.build_faiss_in_chunks(pairs, [{"k": k} for k in range(count)], "model", chunk_size)
    expected = expected_report(pairs, chunk_size, StepClock(steps=CLOCK_STEPS))
    assert capsys.readouterr().out == expected
    assert len(store.built) == chunks
    if chunks:
        assert result is store.built[0][0]
    else:
        assert result is None
    # Two lines per chunk and one per reported merge went through tqdm.write.
    reported_merges = [i for i in range(1, chunks) if i % 5 == 0 or i == chunks - 1]
    assert len(bars.lines) == 2 * chunks + len(reported_merges)
    assert [desc for _, desc, _ in bars.bars] == ["构建分块"] + (["合并分块"] if chunks > 1 else [])
    assert all(unit == "chunk" for _, _, unit in bars.bars)


def test_two_chunks_literal(fb, store, bars, monkeypatch, capsys):
    monkeypatch.setattr(fb, "time", StepClock(start=0.0, steps=(0.25,)))
    pairs = [("a", [1.0]), ("b", [2.0]), ("c", [3.0])]
    fb.build_faiss_in_chunks(pairs, [{}, {}, {}], "model", 2, "scratch")
    w = WRITE_MARK
    assert capsys.readouterr().out == (
        "[('a', [1.0]), ('b', [2.0])]\n"
        "total_items: 3 chunk_size: 2\n" + "=" * 60 + "\n🔧 开始分批构建FAISS数据库\n"
        "   总文档数: 3\n"
        "   分块大小: 2\n"
        "   分块数量: 2\n" + "=" * 60 + "\n"
        "\n📦 步骤1: 分批构建...\n"
        "  分块 1/2: [0:2]\n"
        f"{w}    ✓ 本块耗时: 0.2s, 进度: 2/3 (66.7%)\n"
        f"{w}    ⏱️ 总耗时: 0.8s, 速度: 2.7 doc/s, 预计剩余: 0.0分钟\n"
        "  分块 2/2: [2:3]\n"
        f"{w}    ✓ 本块耗时: 0.2s, 进度: 3/3 (100.0%)\n"
        f"{w}    ⏱️ 总耗时: 1.5s, 速度: 2.0 doc/s, 预计剩余: 0.0分钟\n"
        "\n🔄 步骤2: 合并 2 个分块...\n"
        f"{w}   已合并 2/2 个分块, 预计剩余: 0.0s\n"
        "\n✅ 合并完成!\n"
        "   合并耗时: 0.5秒\n"
        "   总耗时: 2.5秒 (0.0分钟)\n"
        "   最终文档数: 3\n"
        "\n🗑️ 清理临时文件...\n"
        "   临时目录已清理: scratch\n"
    )


def test_empty_input_literal(fb, store, bars, monkeypatch, capsys, in_tmp_dir):
    monkeypatch.setattr(fb, "time", StepClock())
    assert fb.build_faiss_in_chunks([], [], "model") is None
    out = capsys.readouterr().out
    assert out.startswith("[]\ntotal_items: 0 chunk_size: 5000\n")
    assert "   总文档数: 0\n   分块大小: 5000\n   分块数量: 0\n" in out
    assert out.endswith(
        "\n📦 步骤1: 分批构建...\n\n🔄 步骤2: 合并 0 个分块...\n❌ 没有分块可合并\n"
    )
    assert bars.bars == [([], "构建分块", "chunk")]
    assert (in_tmp_dir / "faiss_chunks").is_dir()


@pytest.mark.parametrize("steps", [(0.0,), (-1.0,)], ids=["frozen", "backwards"])
def test_clock_without_progress_shows_zero_speed(fb, store, bars, monkeypatch, capsys, steps):
    monkeypatch.setattr(fb, "time", StepClock(steps=steps))
    fb.build_faiss_in_chunks(pairs_of(4), None, "model", 2)
    paces = [line for line in bars.lines if "速度" in line]
    assert len(paces) == 2
    assert all("速度: 0.0 doc/s, 预计剩余: 0.0分钟" in line for line in paces)
    assert capsys.readouterr().out == expected_report(pairs_of(4), 2, StepClock(steps=steps))


def test_grouped_total_and_large_counts(fb, store, bars, monkeypatch, capsys):
    RecordingStore.reset(write_folders=False)
    monkeypatch.setattr(fb, "time", StepClock())
    fb.build_faiss_in_chunks(range(1234567), None, "model", 1000000)
    out = capsys.readouterr().out
    assert "   总文档数: 1,234,567\n" in out
    assert "total_items: 1234567 chunk_size: 1000000\n" in out
    assert "  分块 2/2: [1000000:1234567]\n" in out


@pytest.mark.parametrize(
    "value, text",
    [
        (0.05, "0.1"),
        (0.25, "0.2"),
        (0.35, "0.3"),
        (2.675, "2.7"),
        (float("nan"), "nan"),
        (float("inf"), "inf"),
        (-0.04, "-0.0"),
    ],
)
def test_durations_format_as_python_does(fb, store, bars, monkeypatch, capsys, value, text):
    # The second reading minus the first is the chunk time.
    monkeypatch.setattr(fb, "time", StepClock(start=0.0, steps=(0.0, value, 0.0)))
    fb.build_faiss_in_chunks(pairs_of(1), None, "model", 1)
    assert bars.lines[0].startswith(f"    ✓ 本块耗时: {text}s, ")
    assert f"{value:.1f}" == text
