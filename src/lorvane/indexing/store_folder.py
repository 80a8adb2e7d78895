"""Opening a store folder (``index.faiss`` and ``index.pkl`` as the store's
``save_local`` writes them) without running code that the folder names.

The store's own ``load_local`` unpickles ``index.pkl`` with ``pickle.load``:
a replaced file can import and call anything. ``open_index`` reads the same
folder through an unpickler that makes only the few globals the store writes,
checks the shape of what comes out, and builds the store exactly as
``load_local`` does. The folder format is the store's, unchanged.

`open_stored` reads the same folder without langchain: the same unpickler
with the store's two classes mapped to strict stand-ins, and a search that
does what the loaded store's does, for a caller that wants answers rather
than the store object (the command's query, which then starts in a fraction
of the time).

The heavy imports (langchain, faiss, numpy) happen at the first call, so that
importing the package stays cheap.
"""

from __future__ import annotations

import io
import os
import pickle
import re
import stat
from collections.abc import Callable, Mapping, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any, Literal

from .errors import StoreFolderError, UnsafeIndexError

if TYPE_CHECKING:
    from langchain_community.vectorstores import FAISS
    from langchain_core.embeddings import Embeddings

__all__ = [
    "StoreFolderError",
    "StoredDocument",
    "StoredIndex",
    "UnsafeIndexError",
    "open_index",
    "open_stored",
]

INDEX_FILE = "index.faiss"
PICKLE_FILE = "index.pkl"


def open_index(folder: str | os.PathLike[str], model: Embeddings) -> FAISS:
    """The store saved in `folder`, as ``FAISS.load_local(folder, model,
    allow_dangerous_deserialization=True)`` gives it, with ``index.pkl`` read
    by the restricted unpickler. StoreFolderError (UnsafeIndexError for a
    refused global) for a folder it cannot open."""
    from langchain_community.vectorstores import FAISS
    from langchain_community.vectorstores.faiss import dependable_faiss_import

    path = Path(folder)
    index = _read_index(path / INDEX_FILE, dependable_faiss_import())
    docstore, mapping = _read_docstore(path / PICKLE_FILE, index.ntotal)
    # load_local passes no more than these: the distance strategy, the
    # relevance function and normalisation are the constructor's defaults,
    # whatever the store was built with.
    return FAISS(model, index, docstore, mapping)


class StoredIndex:
    """A store folder as `open_stored` reads it: the faiss index, and the
    documents by their position in it."""

    def __init__(self, index: Any, documents: dict[str, StoredDocument], ids: dict[int, str]):
        self.index = index
        self.documents = documents
        self.ids = ids

    def search(self, vector: Sequence[float], k: int) -> list[tuple[StoredDocument, Any]]:
        """The k nearest documents of `vector` and their scores (numpy
        float32), nearest first: what the loaded store's
        ``similarity_search_with_score_by_vector(vector, k)`` gives."""
        import numpy as np

        # As the store does it for a folder that load_local opens: no
        # normalisation (the constructor's default), the index's own metric,
        # -1 for the places past the index left out.
        query = np.array([vector], dtype=np.float32)
        scores, positions = self.index.search(query, k)
        hits = []
        for j, position in enumerate(positions[0]):
            if position == -1:
                continue
            hits.append((self.documents[self.ids[int(position)]], scores[0][j]))
        return hits[:k]


def open_stored(folder: str | os.PathLike[str]) -> StoredIndex:
    """The store saved in `folder` as a `StoredIndex`, read as `open_index`
    reads it (the same checks, the same errors for a missing, broken or
    unsafe file) but with the store's InMemoryDocstore and Document made as
    stand-ins that take only the states the store writes: nothing of
    langchain is imported."""
    path = Path(folder)
    index = _read_index(path / INDEX_FILE, _faiss())
    loaded = _unpickle(path / PICKLE_FILE, _STAND_INS)
    problem = _stored_problem(loaded, index.ntotal)
    if problem:
        raise StoreFolderError(f"{path / PICKLE_FILE}: {problem}")
    docstore, ids = loaded
    return StoredIndex(index, docstore.documents, ids)


def _faiss() -> Any:
    """faiss as the store imports it: without AVX2 when $FAISS_NO_AVX2 is set
    to a non-empty value."""
    import importlib

    try:
        return importlib.import_module(
            "faiss.swigfaiss" if os.environ.get("FAISS_NO_AVX2") else "faiss"
        )
    except ImportError:
        raise ImportError(
            "Could not import faiss python package. Please install it with `pip install faiss-cpu`."
        ) from None


# ---- the files ------------------------------------------------------------


def _read_bytes(path: Path, limit: int = -1) -> bytes:
    """The file's bytes (at most `limit`), or StoreFolderError for a missing,
    unreadable or empty file, or one that is no regular file."""
    try:
        # Non-blocking, so that a FIFO in the file's place cannot hold the
        # open; it is then refused as no regular file.
        descriptor = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0))
        with open(descriptor, "rb") as file:
            if not stat.S_ISREG(os.fstat(file.fileno()).st_mode):
                raise StoreFolderError(f"{path}: not a regular file")
            data = file.read(limit)
    except FileNotFoundError:
        raise StoreFolderError(f"{path}: no such file") from None
    except OSError as exc:
        raise StoreFolderError(f"{path}: cannot read it: {exc.strerror or exc}") from None
    if not data:
        raise StoreFolderError(f"{path}: the file is empty")
    return data


# faiss prefixes its reasons with the C++ function and source line.
_FAISS_WHERE = re.compile(r"^Error in .*? at \S+:\d+: (?:Error: )?")


def _read_index(path: Path, faiss: Any) -> Any:
    # A first byte read through Python gives plain messages about missing,
    # unreadable or empty files; faiss then reads the file by name, as
    # load_local does.
    _read_bytes(path, 1)
    try:
        return faiss.read_index(str(path))
    except (RuntimeError, MemoryError) as exc:
        lines = str(exc).strip().splitlines() or [type(exc).__name__]
        reason = _FAISS_WHERE.sub("", lines[0])
        raise StoreFolderError(f"{path}: not an index faiss can read: {reason}") from None


def _read_docstore(path: Path, ntotal: int) -> tuple[Any, dict[int, str]]:
    loaded = _unpickle(path, _admitted())
    problem = _structure_problem(loaded, ntotal)
    if problem:
        raise StoreFolderError(f"{path}: {problem}")
    docstore, mapping = loaded
    return docstore, mapping


def _unpickle(path: Path, admitted: Mapping[tuple[str, str], Callable[..., Any]]) -> Any:
    """What `path` unpickles to with only the `admitted` globals."""
    data = _read_bytes(path)
    unpickler = _StoreUnpickler(io.BytesIO(data), path, admitted)
    try:
        return unpickler.load()
    except UnsafeIndexError:
        raise
    except Exception as exc:
        # Junk makes the unpickler raise anything (UnpicklingError, EOFError,
        # ValueError, KeyError, a validation error of an admitted class...).
        lines = str(exc).strip().splitlines() or [type(exc).__name__]
        raise StoreFolderError(
            f"{path}: not a store's pickle ({type(exc).__name__}: {lines[0]})"
        ) from None


# ---- the restricted unpickler ---------------------------------------------
#
# Every global a pickle names goes through find_class before it is made, and
# REDUCE, NEWOBJ, NEWOBJ_EX, OBJ, INST and BUILD can then call it with
# arguments and state of the file's choosing. So each admitted pair must be
# harmless whatever it is called with. The pairs, and why:
#
# - langchain_community.docstore.in_memory InMemoryDocstore: the docstore.
#   Its __init__ stores the one dict it is given; BUILD (no __setstate__)
#   sets instance attributes. Neither calls anything else. The attributes are
#   checked afterwards (only `_dict`).
# - langchain_core.documents.base Document: a pydantic model; its __init__
#   validates its four fields (str, dict, optional str, a literal; extra
#   arguments ignored), its __setstate__ sets its dict, extras and field set.
#   Neither reaches code outside pydantic and the class. The fields are
#   checked afterwards.
# - builtins set, and __builtin__ set as protocol 2 spells it: a document's
#   set of fields set, written with a set global below protocol 4. set() of
#   any iterable runs no code of the file's choosing (the only iterables the
#   file can make are of the admitted kinds).
# - numpy._core.multiarray scalar (numpy 2), numpy.core.multiarray scalar
#   (numpy 1), numpy dtype: numpy scalars in metadata, which save2faiss
#   copies from a DataFrame's numeric columns. These resolve to stand-ins,
#   not to numpy's own functions: numpy's dtype() and its __setstate__ take
#   structured layouts, object fields and flags, far more than can be shown
#   harmless for any arguments. The stand-ins take only the fixed-size bool,
#   int, uint, float and complex codes with the exact state numpy writes for
#   them, and make the scalar from its bytes with numpy.frombuffer.
# - _codecs encode: protocol 2 writes bytes (a numpy scalar's) as
#   encode(text, "latin1"); the stand-in does only that, on a str.
#
# No copyreg helper is admitted (_reconstructor would make any class), nor
# anything that imports, looks up attributes or evaluates. A pair is matched
# whole, so a dotted name ("Document.__init__") is refused as well. What the
# module writes with metadata of JSON kinds and numpy numbers names nothing
# else at protocols 2 to 5, on 3.10 to 3.13; other metadata (a DataFrame's
# pandas Timestamps, a caller's own objects) is refused.


_ByteOrder = Literal["<", ">", "|", "="]
_BYTE_ORDERS: dict[object, _ByteOrder] = {"<": "<", ">": ">", "|": "|", "=": "="}


class _DtypeSpec:
    """What the numpy dtype stand-in makes: a checked type code, and the
    byte order that BUILD then gives it."""

    def __init__(self, code: str) -> None:
        self.code = code
        self.byteorder: _ByteOrder = "="

    def __setstate__(self, state: object) -> None:
        # numpy's state for a plain type: (version, byte order, no subarray,
        # no names, no fields, elsize -1, alignment -1, flags 0).
        if not (
            isinstance(state, tuple)
            and len(state) == 8
            and state[0] == 3
            and state[1] in _BYTE_ORDERS
            and state[2:5] == (None, None, None)
            and state[5:] == (-1, -1, 0)
        ):
            raise pickle.UnpicklingError("a numpy dtype state other than a plain type's")
        self.byteorder = _BYTE_ORDERS[state[1]]


_NUMPY_CODES = frozenset(
    ["b1", "i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8", "f2", "f4", "f8", "c8", "c16"]
)


def _numpy_dtype(code: object, align: object = False, copy: object = True) -> _DtypeSpec:
    if not (isinstance(code, str) and code in _NUMPY_CODES and align == 0 and copy == 1):
        raise pickle.UnpicklingError(f"a numpy dtype other than a plain number's: {code!r}")
    return _DtypeSpec(code)


def _numpy_scalar(spec: object, data: object = None) -> Any:
    import numpy as np

    if not isinstance(spec, _DtypeSpec) or type(data) is not bytes:
        raise pickle.UnpicklingError("a numpy scalar other than a number's bytes")
    dtype = np.dtype(spec.code).newbyteorder(spec.byteorder)
    if len(data) != dtype.itemsize:
        raise pickle.UnpicklingError("a numpy scalar of the wrong size")
    return np.frombuffer(data, dtype=dtype)[0]


def _latin1_bytes(text: object, encoding: object) -> bytes:
    if type(text) is not str or encoding != "latin1":
        raise pickle.UnpicklingError("an encode other than protocol 2's bytes")
    return text.encode("latin-1")


_DOCSTORE = ("langchain_community.docstore.in_memory", "InMemoryDocstore")
_DOCUMENT = ("langchain_core.documents.base", "Document")
_PLAIN: Mapping[tuple[str, str], Callable[..., Any]] = {
    ("builtins", "set"): set,
    ("__builtin__", "set"): set,
    ("numpy._core.multiarray", "scalar"): _numpy_scalar,
    ("numpy.core.multiarray", "scalar"): _numpy_scalar,
    ("numpy", "dtype"): _numpy_dtype,
    ("_codecs", "encode"): _latin1_bytes,
}


def _admitted() -> Mapping[tuple[str, str], Callable[..., Any]]:
    from langchain_community.docstore.in_memory import InMemoryDocstore
    from langchain_core.documents.base import Document

    return {_DOCSTORE: InMemoryDocstore, _DOCUMENT: Document, **_PLAIN}


class _StoreUnpickler(pickle.Unpickler):
    def __init__(
        self,
        file: io.BytesIO,
        path: Path,
        admitted: Mapping[tuple[str, str], Callable[..., Any]],
    ) -> None:
        super().__init__(file)
        self._path = path
        self._globals = admitted

    def find_class(self, module_name: str, global_name: str, /) -> Any:
        found = self._globals.get((module_name, global_name))
        if found is None:
            raise UnsafeIndexError(
                f"{self._path}: refused the global {module_name + ' ' + global_name!r}: "
                "not something the store writes"
            )
        return found

    def persistent_load(self, pid: Any, /) -> Any:
        raise pickle.UnpicklingError("a persistent id, which the store never writes")


# ---- the stand-ins ------------------------------------------------------------
#
# What open_stored makes for the store's two classes. The store pickles both
# with NEWOBJ and no arguments (object.__reduce_ex__), then BUILD with the
# state: the docstore's instance dict {"_dict": {id: document}}, a
# Document's pydantic state {"__dict__": its four fields,
# "__pydantic_extra__": None, "__pydantic_fields_set__": a set of field
# names, "__pydantic_private__": None}. The stand-ins take exactly that: no
# arguments, one state of that shape, once. They hold data and run nothing.


class _StandIn:
    __slots__ = ("_state_set",)
    _what = "an object"
    _state_set: bool

    def __new__(cls, *args: object, **kwargs: object) -> _StandIn:
        if args or kwargs:
            raise pickle.UnpicklingError(f"{cls._what} made with arguments")
        made = super().__new__(cls)
        made._state_set = False
        return made

    def _take_state(self) -> None:
        if self._state_set:
            raise pickle.UnpicklingError(f"{self._what} given its state twice")
        self._state_set = True


_DOCUMENT_STATE = frozenset(
    ["__dict__", "__pydantic_extra__", "__pydantic_fields_set__", "__pydantic_private__"]
)
_DOCUMENT_FIELDS = frozenset(["id", "metadata", "page_content", "type"])


class StoredDocument(_StandIn):
    """A document of a store folder: its `page_content`, `metadata` and `id`,
    as the store's Document holds them."""

    __slots__ = ("id", "metadata", "page_content")
    _what = "a Document"
    page_content: str
    metadata: dict[str, Any]
    id: str | None

    def __setstate__(self, state: object) -> None:
        self._take_state()
        if not (type(state) is dict and state.keys() == _DOCUMENT_STATE):
            raise pickle.UnpicklingError("a Document state other than the store's")
        fields = state["__dict__"]
        if not (type(fields) is dict and fields.keys() <= _DOCUMENT_FIELDS):
            raise pickle.UnpicklingError("a Document with fields other than its own")
        if type(fields.get("page_content")) is not str:
            raise pickle.UnpicklingError("a Document with no str page_content")
        if type(fields.get("metadata")) is not dict:
            raise pickle.UnpicklingError("a Document with no dict metadata")
        if fields.get("id") is not None and type(fields["id"]) is not str:
            raise pickle.UnpicklingError("a Document with an id that is not a str")
        if fields.get("type", "Document") != "Document":
            raise pickle.UnpicklingError("a Document of another type")
        names = state["__pydantic_fields_set__"]
        if not (type(names) is set and all(type(name) is str for name in names)):
            raise pickle.UnpicklingError("a Document whose fields set is not a set of names")
        if state["__pydantic_extra__"] is not None or state["__pydantic_private__"] is not None:
            raise pickle.UnpicklingError("a Document with extra or private attributes")
        self.page_content = fields["page_content"]
        self.metadata = fields["metadata"]
        self.id = fields.get("id")


class _StoredDocstore(_StandIn):
    __slots__ = ("documents",)
    _what = "an InMemoryDocstore"
    documents: dict[str, StoredDocument]

    def __setstate__(self, state: object) -> None:
        self._take_state()
        if not (type(state) is dict and state.keys() == {"_dict"} and type(state["_dict"]) is dict):
            raise pickle.UnpicklingError("an InMemoryDocstore state other than one dict")
        self.documents = state["_dict"]


_STAND_INS: Mapping[tuple[str, str], Callable[..., Any]] = {
    _DOCSTORE: _StoredDocstore,
    _DOCUMENT: StoredDocument,
    **_PLAIN,
}


# ---- the structure ----------------------------------------------------------


def _structure_problem(loaded: object, ntotal: int) -> str | None:
    """What is wrong with an unpickled (docstore, index_to_docstore_id), or None."""
    from langchain_community.docstore.in_memory import InMemoryDocstore
    from langchain_core.documents.base import Document

    if type(loaded) is not tuple or len(loaded) != 2:
        return f"holds {_kind(loaded)}, not a (docstore, ids) pair"
    docstore, mapping = loaded
    if type(docstore) is not InMemoryDocstore:
        return f"the docstore is {_kind(docstore)}, not an InMemoryDocstore"
    if set(vars(docstore)) != {"_dict"} or type(docstore._dict) is not dict:
        return "the docstore holds other than one dict of documents"
    fields = set(Document.model_fields)
    for key, document in docstore._dict.items():
        if type(key) is not str:
            return f"the docstore has the key {key!r}, not a str"
        if type(document) is not Document:
            return f"the docstore entry {key!r} is {_kind(document)}, not a Document"
        state = vars(document)
        if not set(state) <= fields:
            return f"the document {key!r} has attributes other than a Document's fields"
        if type(state.get("page_content")) is not str:
            return f"the document {key!r} has no str page_content"
        if type(state.get("metadata")) is not dict:
            return f"the document {key!r} has no dict metadata"
        if state.get("id") is not None and type(state["id"]) is not str:
            return f"the document {key!r} has an id that is not a str"
    return _ids_problem(mapping, docstore._dict, ntotal)


def _stored_problem(loaded: object, ntotal: int) -> str | None:
    """_structure_problem for what the stand-ins make."""
    if type(loaded) is not tuple or len(loaded) != 2:
        return f"holds {_kind(loaded)}, not a (docstore, ids) pair"
    docstore, mapping = loaded
    if type(docstore) is not _StoredDocstore:
        return f"the docstore is {_kind(docstore)}, not an InMemoryDocstore"
    if not docstore._state_set:
        return "the docstore holds other than one dict of documents"
    for key, document in docstore.documents.items():
        if type(key) is not str:
            return f"the docstore has the key {key!r}, not a str"
        if type(document) is not StoredDocument:
            return f"the docstore entry {key!r} is {_kind(document)}, not a Document"
        if not document._state_set:
            return f"the document {key!r} has no str page_content"
    return _ids_problem(mapping, docstore.documents, ntotal)


def _ids_problem(mapping: object, documents: dict[str, Any], ntotal: int) -> str | None:
    if type(mapping) is not dict:
        return f"the ids are {_kind(mapping)}, not a dict"
    for position, doc_id in mapping.items():
        if type(position) is not int or type(doc_id) is not str:
            return f"the ids hold {position!r}: {doc_id!r}, not an int position and a str id"
        if doc_id not in documents:
            return f"the id {doc_id!r} at position {position} is not in the docstore"
    if len(mapping) != ntotal or set(mapping) != set(range(ntotal)):
        return (
            f"the ids do not match the index: {len(mapping)} positions for {ntotal} "
            "vectors, or not the positions 0, 1, ... of the vectors"
        )
    return None


def _kind(value: object) -> str:
    return f"a {type(value).__module__}.{type(value).__qualname__}"
