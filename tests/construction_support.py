"""Fakes for the construction tests: a clock, a progress library that shows
which lines reach tqdm.write, a recording vector store, and a Python
rendering of the chunked build's console report to compare against."""

import contextlib
import os
import sys


@contextlib.contextmanager
def without_name(module, name):
    """Removes `name` from the module namespace for the block, then puts the
    namespace back in its original order (other tests check that order)."""
    namespace = vars(module)
    saved = dict(namespace)
    del namespace[name]
    try:
        yield
    finally:
        namespace.clear()
        namespace.update(saved)


class StepClock:
    """A `time` module whose time() goes up by the next step at each reading.

    `fail_at` makes the reading with that (1-based) number raise.
    """

    def __init__(self, start=1000.0, steps=(0.25,), fail_at=None):
        self.now = start
        self.steps = list(steps)
        self.readings = 0
        self.fail_at = fail_at

    def time(self):
        self.readings += 1
        if self.readings == self.fail_at:
            raise OSError("clock failed")
        value = self.now
        self.now += self.steps[(self.readings - 1) % len(self.steps)]
        return value


WRITE_MARK = "[tqdm.write] "


class RecordingTqdm:
    """`tqdm` that draws nothing: it records each bar and writes each
    tqdm.write line to stdout behind WRITE_MARK, so the captured output shows
    both the order of all lines and which of them went through tqdm.write."""

    def __init__(self, fail_desc=None, fail_write=None):
        self.bars = []
        self.lines = []
        self.fail_desc = fail_desc
        self.fail_write = fail_write

    def __call__(self, iterable, desc=None, unit=None):
        if desc == self.fail_desc:
            raise RuntimeError(f"bar {desc} failed")
        self.bars.append((list(iterable), desc, unit))
        return iter(iterable)

    def write(self, line):
        if self.fail_write is not None and line.startswith(self.fail_write):
            raise RuntimeError("write failed")
        self.lines.append(line)
        sys.stdout.write(WRITE_MARK + line + "\n")


class _Sized(dict):
    """A stand-in document dictionary that only knows its length."""

    def __init__(self, count):
        super().__init__()
        self.count = count

    def __len__(self):
        return self.count

    def update(self, other):
        for _ in other:
            self.count += 1


class Docstore:
    def __init__(self, documents):
        self._dict = documents


class RecordingStore:
    """`FAISS` stand-in. The class records every from_embeddings call; each
    store records its saves and merges; save_local makes the folder (with an
    index file) when `write_folders` is true."""

    built = []
    saves = 0
    merges = 0
    write_folders = True
    fail = {}

    def __init__(self, text_embeddings, metadatas):
        self.pairs = list(text_embeddings) if not isinstance(text_embeddings, range) else None
        self.bounds = (
            (text_embeddings.start, text_embeddings.stop)
            if isinstance(text_embeddings, range)
            else None
        )
        self.count = len(text_embeddings)
        self.metadatas = metadatas
        self.saved = []
        self.merged = []
        self.docstore = Docstore(
            {(k,): None for k in range(self.count)} if self.count < 20000 else _Sized(self.count)
        )

    @classmethod
    def reset(cls, write_folders=True, **fail):
        RecordingStore.saves = 0
        RecordingStore.merges = 0
        cls.built = []
        cls.write_folders = write_folders
        cls.fail = fail

    @classmethod
    def from_embeddings(cls, **kwargs):
        if len(cls.built) == cls.fail.get("build"):
            raise RuntimeError("store build failed")
        store = cls(kwargs["text_embeddings"], kwargs["metadatas"])
        cls.built.append((store, kwargs))
        return store

    def save_local(self, folder):
        if RecordingStore.saves == self.fail.get("save"):
            raise RuntimeError("store save failed")
        RecordingStore.saves += 1
        self.saved.append(folder)
        if self.write_folders:
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "index.faiss"), "w") as handle:
                handle.write("index")

    def merge_from(self, other):
        if RecordingStore.merges == self.fail.get("merge"):
            raise RuntimeError("store merge failed")
        RecordingStore.merges += 1
        self.merged.append(other)
        self.count += other.count
        self.docstore._dict.update(
            (key + (len(self.merged),), doc) for key, doc in other.docstore._dict.items()
        )

    @classmethod
    def saved_everywhere(cls):
        return [folder for store, _ in cls.built for folder in store.saved]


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
