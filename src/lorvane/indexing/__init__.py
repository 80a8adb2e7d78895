"""Indexing: FAISS vector-store indexes built from texts, and recall over them."""

from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from .cache import CachedEmbeddings, CacheError
    from .filters import similarity_search
    from .store_folder import StoreFolderError, UnsafeIndexError, open_index

__all__ = [
    "CacheError",
    "CachedEmbeddings",
    "StoreFolderError",
    "UnsafeIndexError",
    "open_index",
    "similarity_search",
]
_CACHE_NAMES = ("CacheError", "CachedEmbeddings")


def __getattr__(name: str) -> Any:
    # store_folder is imported at the first use of one of its names, so that
    # importing the package (and with it the extension) stays as it was.
    if name in _CACHE_NAMES:
        from . import cache

        return getattr(cache, name)
    if name == "similarity_search":
        from . import filters

        return filters.similarity_search
    if name in __all__:
        from . import store_folder

        return getattr(store_folder, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
