// The printed table of one run (ns/op per phase and backend, memory, file sizes, and the speed of
// each KESTRO line against each peer) and the data files the scaling plot is drawn from.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "result.h"

namespace bench {

// Markdown tables of the results of one N, in the order given.
void PrintTables(const std::vector<Result>& results, std::FILE* out);

// One tab-separated file per backend in dir, "<backend>.tsv": a row per N with the ns/op of each
// phase ("-" where the backend has no such phase). Failed runs are left out.
void WriteScaleData(const std::vector<Result>& results, const std::string& dir);

}  // namespace bench
