// Benchmark helpers: filling a vault's index straight from its files, and
// the timing figures every benchmark prints.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "vault/store/vault.h"

namespace knowledge_core::bench {

// Fills the index straight from prepared notes (the reconcile pass has its
// own benchmark), labelled with the identities a pass would give them.
void fill_index(const Vault& vault, const std::filesystem::path& root);

std::string slurp(const std::filesystem::path& p);

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t);

struct Percentiles {
  double p50, p95;
};
Percentiles percentiles(std::vector<double> v);

}  // namespace knowledge_core::bench
