"""Text-retrieval package."""
