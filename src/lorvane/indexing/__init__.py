"""Indexing: FAISS vector-store indexes built from texts, and recall over them."""

# store_folder imports the store and faiss only when a folder is opened.
from .store_folder import StoreFolderError, UnsafeIndexError, open_index

__all__ = ["StoreFolderError", "UnsafeIndexError", "open_index"]
