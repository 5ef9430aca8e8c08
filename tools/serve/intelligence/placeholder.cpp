// Corpus retrieval layer.
