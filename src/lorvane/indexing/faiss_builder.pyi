"""Builds FAISS vector-store indexes from texts and answers top-k queries."""

import os as os
import shutil as shutil
import time as time
from collections.abc import Sequence
from pathlib import Path as Path
from typing import TYPE_CHECKING, Any, Literal, TypeAlias, overload

import numpy as np
import numpy.typing as npt
from langchain_community.vectorstores import FAISS as FAISS
from langchain_community.vectorstores.utils import DistanceStrategy as DistanceStrategy
from langchain_core.documents import Document
from langchain_core.embeddings import Embeddings
from tqdm import tqdm as tqdm
from tqdm import trange as trange

if TYPE_CHECKING:
    # pandas is optional: the module never imports it, it only reads a
    # DataFrame that a caller hands over.
    from pandas import DataFrame

# Folders the module hands on to os, pathlib and the store's save_local and
# load_local, which take either.
_Folder: TypeAlias = str | os.PathLike[str]
# A metadata dictionary as the store keeps it with each document.
_Metadata: TypeAlias = dict[str, Any]
# One (text, vector) pair of the chunked build.
_Pair: TypeAlias = tuple[str, Sequence[float] | npt.NDArray[np.floating[Any]]]
# Records: dicts, read by field name. list[object] too, since that is what
# mypy infers for a list of dict literals whose values differ in type (a str
# in one record, a float in the next), and a list is invariant; a list of
# strs or of lists is still refused.
_Records: TypeAlias = list[dict[str, Any]] | list[object]
# Output field names: a None field is admitted (its folder is named "None").
# Both list types, since a list[str] is no list[str | None].
_OutputFields: TypeAlias = list[str] | list[str | None]

__test__: dict[str, Any]

def auto_chunksize(total_num: float) -> int: ...
def load_faiss(faiss_path: _Folder, embedding_model: Embeddings) -> FAISS: ...

# with_score picks the answer's shape: (Document, distance) pairs, or the
# Documents alone. topk is an int here although the module truncates any
# number: a float topk is more likely a mistake than a wish.
@overload
def recall_faiss(
    user_content: str,
    faiss_path: _Folder,
    embedding_model: Embeddings,
    topk: int = ...,
    with_score: Literal[True] = ...,
) -> list[tuple[Document, float]]: ...
@overload
def recall_faiss(
    user_content: str,
    faiss_path: _Folder,
    embedding_model: Embeddings,
    topk: int,
    with_score: Literal[False],
) -> list[Document]: ...
@overload
def recall_faiss(
    user_content: str,
    faiss_path: _Folder,
    embedding_model: Embeddings,
    topk: int = ...,
    *,
    with_score: Literal[False],
) -> list[Document]: ...
@overload
def recall_faiss(
    user_content: str,
    faiss_path: _Folder,
    embedding_model: Embeddings,
    topk: int = ...,
    with_score: bool = ...,
) -> list[tuple[Document, float]] | list[Document]: ...

# The result is None only when there was nothing to build (no pairs); Any
# instead of None spares the check to callers who passed pairs, the
# convention for such results.
def build_faiss_in_chunks(
    text_embeddings: Sequence[_Pair],
    metadatas: Sequence[_Metadata] | None,
    embedding_model: Embeddings,
    chunk_size: int | None = ...,
    output_dir: _Folder = ...,
) -> FAISS | Any: ...

# texts and metadatas as lists: a lone str would be taken as a list of
# one-letter texts, a lone dict refused only deep in the build.
def build_faiss(
    texts: list[str],
    metadatas: list[_Metadata] | None,
    batch: int,
    embedding_model: Embeddings,
    tmp_output_dir: _Folder,
    save_path: _Folder,
) -> FAISS: ...

# The module checks the annotated parameters for the exact types below (str,
# list, dict); labels maps a field to its labels, a dict (its keys are the
# texts) or a list of texts.
def save_list2faiss(
    embedding_model: Embeddings,
    output_fields: _OutputFields,
    save_dir: str,
    labels: dict[str, Any] | None = ...,
    texts: list[str] | None = ...,
    metadatas: list[_Metadata] | None = ...,
    batch: int = ...,
    temp_dir: _Folder = ...,
) -> None: ...
def save2faiss(
    datas: _Records | DataFrame,
    input_fieldnames: list[str],
    labels: dict[str, Any] | None,
    output_fields: _OutputFields,
    embedding_model: Embeddings,
    src_data_save_path: str,
    save_dir: str,
    batch: int = ...,
    temp_dir: _Folder = ...,
    is_save_each_field: bool = ...,
) -> None: ...
