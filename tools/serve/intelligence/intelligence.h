// The corpus retrieval layer in one include: term extraction, the corpus
// index with its protected text, BM25 ranking, entities and dependencies.
#pragma once

#include "bm25_index.h"
#include "bm25_rank.h"
#include "chacha20.h"
#include "corpus_doc.h"
#include "corpus_key.h"
#include "dependency_graph.h"
#include "ner.h"
#include "term_extraction.h"
