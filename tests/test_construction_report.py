"""The chunked build's console report, byte for byte, with a deterministic
clock, a recording store and a progress library that shows which lines went
through tqdm.write."""

import pytest
from fake_world import WRITE_MARK, Clock


def pairs_of(count):
    return [(f"text {k}", [float(k), 0.5]) for k in range(count)]


def expected_report(pairs, chunk_size, clock, output_dir="faiss_chunks", removed=True):
    """The console report of the chunked build over `pairs`, rendered with
    Python's own formatting from the same clock readings; lines written with
    tqdm.write carry WRITE_MARK."""
    out = []
    total_items = len(pairs)
    out.append(str(pairs[:2]))
    out.append(f"total_items: {total_items} chunk_size: {chunk_size}")
    num_chunks = (total_items + chunk_size - 1) // chunk_size
    out += [
        "=" * 60,
        "🔧 开始分批构建FAISS数据库",
        f"   总文档数: {total_items:,}",
        f"   分块大小: {chunk_size}",
        f"   分块数量: {num_chunks}",
        "=" * 60,
        "\n📦 步骤1: 分批构建...",
    ]
    start_time = clock.time()
    for chunk_idx in range(num_chunks):
        chunk_start = chunk_idx * chunk_size
        chunk_end = min(chunk_start + chunk_size, total_items)
        out.append(f"  分块 {chunk_idx + 1}/{num_chunks}: [{chunk_start}:{chunk_end}]")
        chunk_start_time = clock.time()
        chunk_time = clock.time() - chunk_start_time
        processed = chunk_end
        elapsed = clock.time() - start_time
        speed = processed / elapsed if elapsed > 0 else 0
        remaining = (total_items - processed) / speed if speed > 0 else 0
        out.append(
            f"{WRITE_MARK}    ✓ 本块耗时: {chunk_time:.1f}s, 进度: {processed}/{total_items} "
            f"({processed / total_items * 100:.1f}%)"
        )
        out.append(
            f"{WRITE_MARK}    ⏱️ 总耗时: {elapsed:.1f}s, 速度: {speed:.1f} doc/s, "
            f"预计剩余: {remaining / 60:.1f}分钟"
        )
    out.append(f"\n🔄 步骤2: 合并 {num_chunks} 个分块...")
    merge_start_time = clock.time()
    if num_chunks == 0:
        out.append("❌ 没有分块可合并")
        return "\n".join(out) + "\n"
    for i in range(1, num_chunks):
        if i % 5 == 0 or i == num_chunks - 1:
            elapsed = clock.time() - merge_start_time
            remaining_chunks = num_chunks - i - 1
            estimated_remaining = elapsed / (i + 1) * remaining_chunks
            out.append(
                f"{WRITE_MARK}   已合并 {i + 1}/{num_chunks} 个分块, "
                f"预计剩余: {estimated_remaining:.1f}s"
            )
    merge_time = clock.time() - merge_start_time
    total_time = clock.time() - start_time
    out += [
        "\n✅ 合并完成!",
        f"   合并耗时: {merge_time:.1f}秒",
        f"   总耗时: {total_time:.1f}秒 ({total_time / 60:.1f}分钟)",
        f"   最终文档数: {total_items}",
        "\n🗑️ 清理临时文件...",
        f"   临时目录已清理: {output_dir}",
    ]
    return "\n".join(out) + "\n"


# Steps chosen so that durations land on and between .05 boundaries.
CLOCK_STEPS = (0.25, 1.05, 0.35, 2.125, 0.04999)


@pytest.mark.parametrize(
    "count, chunk_size, chunks",
    [(0, 3, 0), (3, 3, 1), (5, 3, 2), (20, 3, 7), (34, 3, 12), (12, 1, 12)],
)
def test_report_byte_for_byte(fb, world, store, capsys, count, chunk_size, chunks):
    world.install(time=Clock(steps=CLOCK_STEPS))
    pairs = pairs_of(count)
    result = fb.build_faiss_in_chunks(pairs, [{"k": k} for k in range(count)], "model", chunk_size)
    expected = expected_report(pairs, chunk_size, Clock(steps=CLOCK_STEPS))
    assert capsys.readouterr().out == expected
    assert len(store.built) == chunks
    if chunks:
        assert result is store.built[0][0]
    else:
        assert result is None
    # Two lines per chunk and one per reported merge went through tqdm.write.
    reported_merges = [i for i in range(1, chunks) if i % 5 == 0 or i == chunks - 1]
    assert len(world.bars.lines) == 2 * chunks + len(reported_merges)
    assert [desc for _, desc, _ in world.bars.bars] == ["构建分块"] + (
        ["合并分块"] if chunks > 1 else []
    )
    assert all(unit == "chunk" for _, _, unit in world.bars.bars)


def test_two_chunks_literal(fb, world, store, capsys):
    world.install(time=Clock(start=0.0, steps=(0.25,)))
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


def test_empty_input_literal(fb, world, store, capsys, in_tmp_dir):
    assert fb.build_faiss_in_chunks([], [], "model") is None
    out = capsys.readouterr().out
    assert out.startswith("[]\ntotal_items: 0 chunk_size: 5000\n")
    assert "   总文档数: 0\n   分块大小: 5000\n   分块数量: 0\n" in out
    assert out.endswith(
        "\n📦 步骤1: 分批构建...\n\n🔄 步骤2: 合并 0 个分块...\n❌ 没有分块可合并\n"
    )
    assert world.bars.bars == [([], "构建分块", "chunk")]
    assert (in_tmp_dir / "faiss_chunks").is_dir()


@pytest.mark.parametrize("steps", [(0.0,), (-1.0,)], ids=["frozen", "backwards"])
def test_clock_without_progress_shows_zero_speed(fb, world, store, capsys, steps):
    world.install(time=Clock(steps=steps))
    fb.build_faiss_in_chunks(pairs_of(4), None, "model", 2)
    paces = [line for line in world.bars.lines if "速度" in line]
    assert len(paces) == 2
    assert all("速度: 0.0 doc/s, 预计剩余: 0.0分钟" in line for line in paces)
    assert capsys.readouterr().out == expected_report(pairs_of(4), 2, Clock(steps=steps))


def test_grouped_total_and_large_counts(fb, store, capsys):
    store.reset(write_folders=False)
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
def test_durations_format_as_python_does(fb, world, store, value, text):
    # The second reading minus the first is the chunk time.
    world.install(time=Clock(start=0.0, steps=(0.0, value, 0.0)))
    fb.build_faiss_in_chunks(pairs_of(1), None, "model", 1)
    assert world.bars.lines[0].startswith(f"    ✓ 本块耗时: {text}s, ")
    assert f"{value:.1f}" == text
