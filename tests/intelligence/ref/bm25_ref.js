// Scores term lists with the okapibm25 package (k1 1.5, b 0.75).
// Input (argv[2]): {"docs": [[term, ...], ...], "queries": [[term, ...], ...]}.
// Output: one line per query, the score of every document separated by spaces.
//
// The package counts words with /\w+/ and finds a term by substring, so each
// distinct term is written as one code word "t<number>z": a code word can
// only match itself, and a document's word count is its number of terms.
"use strict";
const fs = require("fs");
const BM25 = require("okapibm25").default;

const input = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const codes = new Map();
const code = (term) => {
  if (!codes.has(term)) codes.set(term, "t" + String(codes.size).padStart(8, "0") + "z");
  return codes.get(term);
};
const docs = input.docs.map((terms) => terms.map(code).join(" "));
const lines = input.queries.map((q) =>
  BM25(docs, q.map(code), { k1: 1.5, b: 0.75 }).map((s) => s.toPrecision(17)).join(" "));
process.stdout.write(lines.join("\n") + "\n");
