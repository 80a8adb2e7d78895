"""Builds FAISS vector-store indexes from texts and answers top-k queries."""

import os as os
import shutil as shutil
import time as time
from collections.abc import Sequence
from pathlib import Path as Path
from typing import Any

import numpy as np
from langchain_community.vectorstores import FAISS as FAISS
from langchain_community.vectorstores.utils import DistanceStrategy as DistanceStrategy
from langchain_core.documents import Document
from langchain_core.embeddings import Embeddings
from tqdm import tqdm as tqdm
from tqdm import trange as trange

__test__: dict[str, Any]

def auto_chunksize(total_num: float) -> int: ...
def load_faiss(faiss_path: str | os.PathLike[str], embedding_model: Embeddings) -> FAISS: ...
def recall_faiss(
    user_content: str,
    faiss_path: str | os.PathLike[str],
    embedding_model: Embeddings,
    topk: int = 8,
    with_score: bool = True,
) -> list[tuple[Document, float]] | list[Document]: ...
def build_faiss_in_chunks(
    text_embeddings: Sequence[tuple[str, Sequence[float] | np.ndarray]],
    metadatas: Sequence[dict[Any, Any]] | None,
    embedding_model: Embeddings,
    chunk_size: int | None = None,
    output_dir: str | os.PathLike[str] = "faiss_chunks",
) -> FAISS | None: ...
def build_faiss(
    texts: Sequence[str],
    metadatas: Sequence[dict[Any, Any]] | None,
    batch: int,
    embedding_model: Embeddings,
    tmp_output_dir: str | os.PathLike[str],
    save_path: str | os.PathLike[str],
) -> FAISS: ...
def save_list2faiss(
    embedding_model: Embeddings,
    output_fields: list[str],
    save_dir: str,
    labels: dict[str, Any] | None = None,
    texts: list[str] | None = None,
    metadatas: list[dict[Any, Any]] | None = None,
    batch: int = 400,
    temp_dir: str | os.PathLike[str] = "temp_faiss_chunks",
) -> None: ...
def save2faiss(
    datas: list[dict[str, Any]] | Any,
    input_fieldnames: list[str],
    labels: dict[str, Any] | None,
    output_fields: list[str],
    embedding_model: Embeddings,
    src_data_save_path: str,
    save_dir: str,
    batch: int = 400,
    temp_dir: str | os.PathLike[str] = "temp_faiss_chunks",
    is_save_each_field: bool = True,
) -> None: ...
