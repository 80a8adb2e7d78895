"""FanOutEmbeddings: the same vectors as the plain model, in the texts' order,
from a thread pool, a process pool and a Dask cluster of two worker processes
that these tests start on the loopback address; one model per worker process
and fan-out; failures that cancel what has not started and reach the caller
unchanged; a worker killed in the middle of its shard; fan_out's workers
dying every way, each ending the call with WorkerDied in bounded time."""

import concurrent.futures as cf
import multiprocessing
import os
import re
import signal
import threading
import time
from functools import partial
from pathlib import Path

import fanout_support as fs
import pytest
from support import WordHashEmbedding

from lorvane.indexing import fanout
from lorvane.indexing.errors import Interrupted
from lorvane.indexing.fanout import FanOutEmbeddings, WorkerDied

distributed = pytest.importorskip("distributed")

DEADLINE = 120  # seconds for any one fanned-out call; a hung pool fails the test instead

EXECUTORS = ["threads", "processes", "dask"]


def texts_of(count):
    return [f"text {i} about item {i % 5}" for i in range(count)]


def bounded(call, *args, timeout=DEADLINE):
    """call(*args) on a daemon thread, so that a pool that never answers fails
    the test after `timeout` seconds instead of hanging the run."""
    box = {}

    def run():
        try:
            box["value"] = call(*args)
        except BaseException as exc:
            box["error"] = exc

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(timeout)
    if thread.is_alive():
        pytest.fail(f"no answer within {timeout} s")
    if "error" in box:
        raise box["error"]
    return box["value"]


@pytest.fixture(scope="module")
def thread_pool():
    with cf.ThreadPoolExecutor(max_workers=3) as pool:
        yield pool


@pytest.fixture(scope="module")
def process_pool():
    # Spawned: the test process runs threads (the Dask client's among them).
    with cf.ProcessPoolExecutor(
        max_workers=2, mp_context=multiprocessing.get_context("spawn")
    ) as pool:
        yield pool


@pytest.fixture(scope="module")
def dask_client():
    cluster = fs.loopback_cluster()
    client = distributed.Client(cluster, timeout=60)
    try:
        yield client
    finally:
        client.close(timeout=30)
        cluster.close(timeout=30)


@pytest.fixture
def executor(request):
    kind = request.param
    if kind == "dask":
        return request.getfixturevalue("dask_client").get_executor()
    return request.getfixturevalue({"threads": "thread_pool", "processes": "process_pool"}[kind])


def worker_pids(kind, request):
    if kind == "threads":
        return {os.getpid()}
    if kind == "dask":
        return set(request.getfixturevalue("dask_client").run(os.getpid).values())
    return None  # a process pool does not say; its workers are not the test process


def stored(store):
    """The store's entries in index order: (text, metadata) and the index's vectors."""
    ids = [store.index_to_docstore_id[i] for i in range(store.index.ntotal)]
    entries = [
        (store.docstore.search(i).page_content, store.docstore.search(i).metadata) for i in ids
    ]
    return entries, store.index.reconstruct_n(0, store.index.ntotal).tolist()


@pytest.mark.parametrize("executor", EXECUTORS, indirect=True)
@pytest.mark.parametrize(
    ("count", "shard_size"), [(24, 4), (23, 4), (3, 4), (1, 1), (0, 4)], ids=str
)
def test_vectors_equal_the_plain_models_in_order(executor, count, shard_size):
    texts = texts_of(count)
    fanned = FanOutEmbeddings(fs.plain_model, executor, shard_size=shard_size)
    assert bounded(fanned.embed_documents, texts) == WordHashEmbedding().embed_documents(texts)


@pytest.mark.parametrize("executor", EXECUTORS, indirect=True)
@pytest.mark.parametrize("batch", [8, 10], ids=["batch-multiple", "batch-not-multiple"])
def test_build_faiss_through_the_fan_out_equals_the_plain_build(fb, executor, batch):
    texts = texts_of(21)
    metadatas = [{"n": i} for i in range(21)]
    plain = fb.build_faiss(texts, metadatas, batch, WordHashEmbedding(), "scratch", "plain")
    fanned = FanOutEmbeddings(fs.plain_model, executor, shard_size=4)
    store = bounded(fb.build_faiss, texts, metadatas, batch, fanned, "scratch", "fanned")
    assert stored(store) == stored(plain)
    assert Path("fanned/index.faiss").read_bytes() == Path("plain/index.faiss").read_bytes()
    assert stored(fb.load_faiss("fanned", fanned)) == stored(plain)


@pytest.mark.parametrize("executor", EXECUTORS, indirect=True)
def test_each_worker_process_makes_its_model_once_per_fan_out(executor, request, tmp_path):
    texts = texts_of(40)
    logs = [str(tmp_path / "first.log"), str(tmp_path / "second.log")]
    # A second fan-out with an equal factory makes its own models, as a
    # factory that reads its weights from a file would want.
    for log in logs:
        fanned = FanOutEmbeddings(partial(fs.counted_model, log), executor, shard_size=2)
        for _ in range(3):
            vectors = bounded(fanned.embed_documents, texts)
            assert vectors == WordHashEmbedding().embed_documents(texts)
    pids = worker_pids(request.node.callspec.params["executor"], request)
    for log in logs:
        made = fs.made_in(log)
        assert made, "no model was made"
        assert len(made) == len(set(made)), f"a process made its model more than once: {made}"
        if pids is None:
            assert os.getpid() not in made
        else:
            assert set(made) <= pids


@pytest.mark.parametrize("dims", [(8, 16), (16, 8)], ids=str)
def test_a_factory_redefined_under_its_name_makes_its_own_model(thread_pool, dims):
    # Both definitions pickle alike (a module-level function pickles as its
    # name); each fan-out must still get the model its own factory makes.
    texts = texts_of(6)
    for dim in dims:
        fanned = FanOutEmbeddings(fs.define_factory(dim), thread_pool, shard_size=2)
        vectors = bounded(fanned.embed_documents, texts)
        assert vectors == WordHashEmbedding(dim=dim).embed_documents(texts)
        assert len(fanned.embed_query("a query")) == dim


def test_embed_query_is_answered_in_the_callers_process(tmp_path):
    class NoSubmit(cf.Executor):
        def submit(self, fn, /, *args, **kwargs):
            raise AssertionError("a query went to the executor")

    log = str(tmp_path / "made.log")
    fanned = FanOutEmbeddings(partial(fs.counted_model, log), NoSubmit(), shard_size=4)
    assert fs.made_in(log) == []  # made on first use, not before
    for query in ["text 3 about item 3", "another query"]:
        assert fanned.embed_query(query) == WordHashEmbedding().embed_query(query)
    assert fs.made_in(log) == [os.getpid()]


@pytest.mark.parametrize("executor", EXECUTORS, indirect=True)
def test_a_short_answer_is_an_error_naming_the_shard(executor):
    texts = texts_of(24)
    texts[9] = "short"
    fanned = FanOutEmbeddings(fs.ShortModel, executor, shard_size=4)
    with pytest.raises(ValueError) as info:
        bounded(fanned.embed_documents, texts)
    assert str(info.value) == "shard 2 of 6 (texts 8 to 11) answered 3 vectors for 4 texts"


@pytest.mark.parametrize("executor", EXECUTORS, indirect=True)
def test_a_failing_shard_fails_the_build_with_its_exception_and_writes_no_index(fb, executor):
    texts = texts_of(20)
    texts[13] = "poison"
    fanned = FanOutEmbeddings(fs.FailingModel, executor, shard_size=4)
    with pytest.raises(fs.ShardFailure) as info:
        bounded(fb.build_faiss, texts, None, 8, fanned, "scratch", "index")
    assert info.value.args == ("cannot embed a shard of 4 starting 'text 12 about item 2'",)
    assert not Path("index").exists()


@pytest.mark.parametrize("fault", ["raises", "short"])
def test_the_first_failure_cancels_the_shards_not_started(fault):
    texts = texts_of(12)
    texts[1] = "poison" if fault == "raises" else "short"
    submitted = threading.Event()

    class OneThread(cf.ThreadPoolExecutor):
        """One thread, so the shards after the first wait their turn in its queue."""

        def __init__(self):
            super().__init__(max_workers=1)
            self.count = 0

        def submit(self, fn, /, *args, **kwargs):
            future = super().submit(fn, *args, **kwargs)
            self.count += 1
            if self.count == 6:
                submitted.set()
            return future

    base = fs.FailingModel if fault == "raises" else fs.ShortModel
    raised = threading.Event()

    class AfterEverySubmit(base):
        # The first shard fails only once all six are queued behind it. The
        # thread may take the second before the caller hears of the failure:
        # that one waits until the caller has raised, so that the four after
        # it can only run if the failure left them queued.
        def embed_documents(self, texts):
            if texts == all_texts[2:4]:
                assert raised.wait(DEADLINE)
            else:
                assert submitted.wait(DEADLINE)
            return super().embed_documents(texts)

    all_texts = texts
    model = AfterEverySubmit()
    with OneThread() as pool:
        fanned = FanOutEmbeddings(lambda: model, pool, shard_size=2)
        try:
            with pytest.raises(fs.ShardFailure if fault == "raises" else ValueError):
                fanned.embed_documents(texts)
        finally:
            raised.set()
    assert pool.count == 6
    assert model.calls[0] == texts[0:2]
    assert model.calls[1:] in ([], [texts[2:4]]), f"shards ran after the failure: {model.calls[1:]}"


def test_a_failure_on_the_cluster_cancels_the_queued_shards(dask_client, tmp_path):
    def shards_on_the_scheduler(dask_scheduler, before=()):
        # The failed shard stays while its exception is held; the others are
        # queued or running, blocked at the gate, until a cancel drops them.
        # Shards of earlier tests whose futures the collector has not yet
        # reached are not this call's.
        return [
            (key, task.state)
            for key, task in dask_scheduler.tasks.items()
            if str(key).startswith("_embed_shard")
            and task.state != "erred"
            and str(key) not in before
        ]

    texts = ["poison"] + texts_of(19)
    fanned = FanOutEmbeddings(
        partial(fs.gated_model, str(tmp_path)), dask_client.get_executor(), shard_size=2
    )
    before = [str(key) for key, _ in dask_client.run_on_scheduler(shards_on_the_scheduler)]
    try:
        with pytest.raises(fs.ShardFailure):
            bounded(fanned.embed_documents, texts)
        deadline = time.monotonic() + 20
        while left := dask_client.run_on_scheduler(shards_on_the_scheduler, before=before):
            assert time.monotonic() < deadline, left
            time.sleep(0.05)
    finally:
        (tmp_path / "open").touch()


def test_the_exception_is_the_one_the_model_raised():
    raised = []

    class Recording(fs.FailingModel):
        def embed_documents(self, texts):
            try:
                return super().embed_documents(texts)
            except fs.ShardFailure as exc:
                raised.append(exc)
                raise

    texts = ["poison"] + texts_of(5)
    with cf.ThreadPoolExecutor(max_workers=2) as pool:
        fanned = FanOutEmbeddings(Recording, pool, shard_size=3)
        with pytest.raises(fs.ShardFailure) as info:
            fanned.embed_documents(texts)
    assert [info.value] == raised and info.value is raised[0]


def test_a_worker_killed_in_its_shard_has_the_shard_run_again(fb, dask_client, tmp_path):
    texts = texts_of(30)
    texts[17] = "stall"
    metadatas = [{"n": i} for i in range(30)]
    folder = tmp_path / "stall"
    folder.mkdir()
    before = set(dask_client.run(os.getpid).values())
    killed = []

    def kill_when_running():
        running = folder / "running"
        deadline = time.monotonic() + DEADLINE
        while not running.exists() and time.monotonic() < deadline:
            time.sleep(0.02)
        if running.exists():
            pid = int(running.read_text())
            (folder / "killed").touch()  # the shard's next run goes through
            os.kill(pid, signal.SIGKILL)
            killed.append(pid)

    killer = threading.Thread(target=kill_when_running, daemon=True)
    killer.start()
    fanned = FanOutEmbeddings(
        partial(fs.stalling_model, str(folder)), dask_client.get_executor(), shard_size=3
    )
    store = bounded(fb.build_faiss, texts, metadatas, 12, fanned, "scratch", "index")
    killer.join(5)
    assert len(killed) == 1 and killed[0] in before
    plain = fb.build_faiss(texts, metadatas, 12, WordHashEmbedding(), "scratch", "plain")
    assert stored(store) == stored(plain)
    assert Path("index/index.faiss").read_bytes() == Path("plain/index.faiss").read_bytes()


def noise(err):
    """What is on stderr besides the build's progress bars."""
    lines = re.split(r"[\r\n]", err)
    return [line for line in lines if line.strip() and not line.startswith(fs.BAR)]


def test_a_worker_lost_from_a_process_pool_fails_the_build(fb, capfd):
    texts = texts_of(12)
    texts[5] = "die"
    spawn = multiprocessing.get_context("spawn")
    with cf.ProcessPoolExecutor(max_workers=1, mp_context=spawn) as pool:
        fanned = FanOutEmbeddings(fs.DyingModel, pool, shard_size=2)
        with pytest.raises(WorkerDied) as info:
            bounded(fb.build_faiss, texts, None, 4, fanned, "scratch", "index")
    # A pool not made by fan_out says neither which worker ended nor how.
    assert str(info.value) == (
        "a worker process ended unexpectedly, with texts 0 to 3 of a batch of 4 unanswered"
    )
    assert isinstance(info.value.__cause__, cf.process.BrokenProcessPool)
    # What a caller catches around the standard pool catches it too.
    assert isinstance(info.value, cf.process.BrokenProcessPool)
    assert not Path("index").exists()
    assert noise(capfd.readouterr().err) == []


def test_a_worker_that_fails_to_start_fails_the_call(capfd):
    spawn = multiprocessing.get_context("spawn")
    with cf.ProcessPoolExecutor(
        max_workers=1, mp_context=spawn, initializer=fs.exit_at_start
    ) as pool:
        fanned = FanOutEmbeddings(fs.plain_model, pool, shard_size=2)
        with pytest.raises(WorkerDied) as info:
            bounded(fanned.embed_documents, texts_of(6))
    assert str(info.value) == (
        "a worker process ended unexpectedly, with texts 0 to 5 of a batch of 6 unanswered"
    )
    assert capfd.readouterr().err == ""


def kill_parked(folder, count):
    """Kills the first `count` workers to park in `folder` (see ParkingModel)."""
    pids = fs.parked(folder, count)[:count]
    for pid in pids:
        os.kill(pid, signal.SIGKILL)
    return pids


def shard_died(how, start, stop, first, batch=12):
    return rf"pid (\d+) \({how}\) while embedding texts {start} to {stop} of a batch of {batch}, the first '{first}'"


# (case, factory, workers, texts changed {index: text}, killer or None, the message's pattern)
DEATHS = [
    (
        "killed mid-shard",
        "parking",
        2,
        {4: "stall"},
        1,
        "a worker process ended unexpectedly: "
        + shard_died("killed by signal SIGKILL", 4, 5, "stall"),
    ),
    (
        "every worker killed",
        "parking",
        2,
        {0: "stall", 2: "stall"},
        2,
        "2 worker processes ended unexpectedly: "
        + shard_died("killed by signal SIGKILL", r"[02]", r"[13]", "stall")
        + "; "
        + shard_died("killed by signal SIGKILL", r"[02]", r"[13]", "stall"),
    ),
    (
        "exits in the factory",
        "exiting",
        1,
        {},
        None,
        "a worker process ended unexpectedly: "
        + shard_died("exit code 3", 0, 1, "text 0 about item 0"),
    ),
    (
        "exits in a shard",
        "exiting-model",
        2,
        {6: "exit"},
        None,
        "a worker process ended unexpectedly: " + shard_died("exit code 4", 6, 7, "exit"),
    ),
    (
        "killed by its own model",
        "dying",
        2,
        {9: "die"},
        None,
        "a worker process ended unexpectedly: "
        + shard_died("killed by signal SIGKILL", 8, 9, "text 8 about item 3"),
    ),
    (
        "fails to start",
        "plain, start fails",
        1,
        {},
        None,
        r"a worker process ended unexpectedly: pid (\d+) \(exit code 5\) before it started",
    ),
]


@pytest.mark.parametrize(
    ("factory", "workers", "changed", "killed", "pattern"),
    [case[1:] for case in DEATHS],
    ids=[case[0] for case in DEATHS],
)
def test_a_worker_of_fan_out_dying_fails_the_call_and_the_next_fan_out_works(
    factory, workers, changed, killed, pattern, tmp_path, monkeypatch, capfd
):
    folder = str(tmp_path)
    factories = {
        "parking": partial(fs.parking_model, folder),
        "exiting": partial(fs.exiting_factory, 3),
        "exiting-model": fs.ExitingModel,
        "dying": fs.DyingModel,
        "plain, start fails": fs.plain_model,
    }
    if factory == "plain, start fails":
        monkeypatch.setattr(fanout, "_start_worker", fs.exit_at_start)
    texts = texts_of(12)
    for index, text in changed.items():
        texts[index] = text
    killer = None
    if killed:
        killer = cf.ThreadPoolExecutor(max_workers=1)
        pids = killer.submit(kill_parked, folder, killed)

    def call():
        with fanout.fan_out(factories[factory], workers=workers, shard_size=2) as fanned:
            fanned.embed_documents(texts)

    started = time.monotonic()
    with pytest.raises(WorkerDied) as info:
        bounded(call)
    assert time.monotonic() - started < 60
    message = str(info.value)
    assert re.fullmatch(pattern, message), message
    if killer is not None:
        killer.shutdown()
        assert sorted(map(int, re.findall(r"pid (\d+)", message))) == sorted(pids.result())
    monkeypatch.undo()
    with fanout.fan_out(fs.plain_model, workers=2, shard_size=2) as again:
        assert bounded(again.embed_documents, texts) == WordHashEmbedding().embed_documents(texts)
    # Nothing from the pool's processes or threads: no traceback, no warning.
    assert capfd.readouterr().err == ""


def test_a_worker_killed_while_it_wrote_its_answer_fails_the_call(capfd):
    # The pool's manager thread waits for the rest of the answer for ever and
    # never fails the futures: the caller sees the worker gone and says so.
    texts = texts_of(12)
    texts[6] = "torn"
    with pytest.raises(WorkerDied) as info:
        with fanout.fan_out(fs.TornAnswerModel, workers=2, shard_size=2) as fanned:
            bounded(fanned.embed_documents, texts, timeout=60)
    pattern = "a worker process ended unexpectedly: " + shard_died(
        "killed by signal SIGKILL", 6, 7, "torn"
    )
    assert re.fullmatch(pattern, str(info.value)), str(info.value)
    with fanout.fan_out(fs.plain_model, workers=2, shard_size=2) as again:
        assert bounded(again.embed_documents, texts) == WordHashEmbedding().embed_documents(texts)
    assert capfd.readouterr().err == ""


def test_a_failure_in_fan_out_does_not_wait_for_the_shards_still_running(tmp_path, capfd):
    # The other worker is parked in its shard for a minute; leaving fan_out
    # on the failure stops it instead of waiting.
    texts = texts_of(8)
    texts[0], texts[2] = "stall", "poison"
    started = time.monotonic()
    with pytest.raises(fs.ShardFailure):
        factory = partial(fs.failing_parking_model, str(tmp_path))
        with fanout.fan_out(factory, workers=2, shard_size=2) as fanned:
            bounded(fanned.embed_documents, texts)
    assert time.monotonic() - started < 30
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize(
    "sent, raised",
    [(signal.SIGINT, KeyboardInterrupt), (signal.SIGTERM, Interrupted)],
)
def test_a_signal_while_fan_out_closes_its_pool_is_delivered_after(monkeypatch, sent, raised):
    assert threading.current_thread() is threading.main_thread()
    close, closed = fanout._close, []

    def signalled(pool, graceful):
        os.kill(os.getpid(), sent)
        close(pool, graceful)
        closed.append([process.exitcode for process in pool.processes])

    monkeypatch.setattr(fanout, "_close", signalled)
    before = signal.signal(signal.SIGTERM, signal.SIG_DFL)
    try:
        with pytest.raises(raised):
            with fanout.fan_out(fs.plain_model, workers=1, shard_size=2) as fanned:
                fanned.embed_documents(texts_of(4))
    finally:
        signal.signal(signal.SIGTERM, before)
    # Closed first, its worker ended as asked; the signal was not lost.
    assert closed == [[0]]


def test_fan_outs_workers_start_in_the_folder_it_was_entered_in(tmp_path, monkeypatch):
    entered, elsewhere = tmp_path / "entered", tmp_path / "elsewhere"
    entered.mkdir()
    elsewhere.mkdir()
    (entered / "dim.txt").write_text("8")
    texts = texts_of(6)
    monkeypatch.chdir(entered)
    with fanout.fan_out(fs.relative_dim_model, workers=2, shard_size=2) as fanned:
        # As a build does: the workers start at the first shard, from its scratch folder.
        os.chdir(elsewhere)
        assert bounded(fanned.embed_documents, texts) == WordHashEmbedding(dim=8).embed_documents(
            texts
        )


@pytest.mark.parametrize("place", ["workers", "cluster"])
def test_fan_out_makes_a_pool_or_joins_a_cluster(place, request, tmp_path):
    log = str(tmp_path / "made.log")
    factory = partial(fs.counted_model, log)
    if place == "cluster":
        address = request.getfixturevalue("dask_client").scheduler.address
        opened = fanout.fan_out(factory, cluster=address, shard_size=3)
    else:
        opened = fanout.fan_out(factory, workers=2, shard_size=3)
    texts = texts_of(25)
    with opened as fanned:
        assert fanned.parallelism == 2
        assert fanned.fit_batch(10) == 12
        assert bounded(fanned.embed_documents, texts) == WordHashEmbedding().embed_documents(texts)
        peaks = fanned.worker_peaks()
        if place == "workers":
            pool = fanned.executor
            # Each worker that ran a shard told its peak: a Python process's, in bytes.
            assert 1 <= len(peaks) <= 2
            assert all(10_000_000 < peak < 4_000_000_000 for peak in peaks)
        else:
            assert peaks == []
    made = [line.split() for line in Path(log).read_text().splitlines()]
    assert os.getpid() not in {int(line[0]) for line in made}
    if place == "workers":
        # Each spawned worker limited its threads to its share of the cores.
        threads = str(max(1, len(os.sched_getaffinity(0)) // 2))
        assert {line[1] for line in made} == {os.environ.get("OMP_NUM_THREADS", threads)}
        with pytest.raises(RuntimeError):
            pool.submit(print)  # shut down on leaving


@pytest.mark.parametrize(
    ("arguments", "error", "message"),
    [
        ({"shard_size": 0}, ValueError, "shard_size must be at least 1, got 0"),
        ({"shard_size": "4"}, TypeError, "'str' object cannot be interpreted as an integer"),
        ({"parallelism": 0}, ValueError, "parallelism must be at least 1, got 0"),
        ({"factory": "model"}, TypeError, "factory must be callable, got str"),
    ],
)
def test_arguments_are_checked(arguments, error, message):
    given = {"factory": fs.plain_model, "executor": None, **arguments}
    with pytest.raises(error) as info:
        FanOutEmbeddings(**given)
    assert str(info.value) == message


@pytest.mark.parametrize(
    ("shard_size", "parallelism", "batch", "fitted"),
    [(4, 2, 10, 16), (4, 2, 8, 8), (4, 2, 1, 8), (5, None, 11, 15), (64, 14, 400, 896)],
)
def test_fit_batch_rounds_up_to_whole_rounds_of_shards(shard_size, parallelism, batch, fitted):
    fanned = FanOutEmbeddings(fs.plain_model, None, shard_size, parallelism=parallelism)
    assert fanned.fit_batch(batch) == fitted


@pytest.mark.parametrize("cores", [15, 2, 1])
def test_default_workers_is_one_per_usable_core(monkeypatch, cores):
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: set(range(cores)))
    assert fanout.default_workers() == cores


def test_fan_out_refuses_both_or_no_workers():
    with pytest.raises(ValueError, match="not both"):
        with fanout.fan_out(fs.plain_model, workers=2, cluster="tcp://127.0.0.1:1"):
            pass
    with pytest.raises(ValueError, match="at least 1, got 0"):
        with fanout.fan_out(fs.plain_model, workers=0):
            pass
