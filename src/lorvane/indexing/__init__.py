"""Indexing: FAISS vector-store indexes built from texts, and recall over them."""
