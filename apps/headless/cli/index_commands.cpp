// index status, sync and rebuild. Their JSON is a generic value (keys in byte
// order), the text a few summary lines.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "cli/commands.h"
#include "cli/judges.h"
#include "cli/support.h"
#include "vault/maintenance/maintenance.h"

namespace mindloft::cli {

namespace {

namespace kc = knowledge_core;

std::string status_lines(const kc::IndexStatus& s) {
  std::string out = "keyword " + s.keyword_state + ": " + std::to_string(s.indexed_documents) + " indexed, " +
                    std::to_string(s.pending_documents) + " pending, " + std::to_string(s.skipped.size()) +
                    " skipped; semantic " + s.semantic_state + "\n";
  for (const auto& f : s.skipped) out += "skipped " + f.reason + " " + f.path + "\n";
  return out;
}

std::string report_line(const kc::ReconcileReport& r) {
  return "scanned " + std::to_string(r.scanned) + ", indexed " + std::to_string(r.indexed) + ", unchanged " +
         std::to_string(r.unchanged) + ", removed " + std::to_string(r.removed) + (r.complete ? "" : " (incomplete)") +
         "\n";
}

// Progress of the embedding pass on standard error: the first report, then
// one line per 500 chunks at most.
class VectorProgress {
 public:
  explicit VectorProgress(const Io& io) : io_(io) {}
  bool operator()(std::uint32_t done, std::uint32_t total) {
    if (!printed_ || done >= last_ + 500) {
      io_.err("의미 검색용 벡터 " + std::to_string(done) + "/" + std::to_string(total) + "\n");
      printed_ = true;
      last_ = std::max<std::uint32_t>(done, 1);
    }
    return true;
  }

 private:
  const Io& io_;
  bool printed_ = false;
  std::uint32_t last_ = 0;
};

std::string vectors_line(const kc::EmbedReport& r) {
  return "vectors: " + std::to_string(r.embedded) + " new, " + std::to_string(r.remaining) + " waiting" +
         (r.complete ? "" : " (stopped early)") + "\n";
}

Result<void> reconcile(const Invocation& in, Io& io, bool full) {
  auto access = KC_TRY(open_read_only(in));
  // The model comes first: when it cannot be had, nothing is reconciled.
  std::optional<kc::model_host::HostedEmbedder> embedder;
  if (in.flag("semantic")) embedder.emplace(KC_TRY(hosted_embedder()));
  auto report = KC_TRY(full ? access.rebuild_index() : access.reconcile());
  std::optional<kc::EmbedReport> embedded;
  if (embedder) {
    VectorProgress progress(io);
    embedded = KC_TRY(access.embed_pending(
        embedder->generation(), [&](const std::vector<std::string>& texts) { return embedder->embed(texts, false); },
        std::ref(progress)));
  }
  // Read again after the work: a status that cannot be read is the
  // command's failure even when the pass itself succeeded.
  auto status = KC_TRY(access.index_status());
  if (in.json()) {
    auto value = report.to_value();
    if (embedded) {
      value["status"] = status.to_value();
      value["embedding"] = embedded->to_value();
    }
    return print_json(io, value);
  }
  return io.out(report_line(report) + status_lines(status) + (embedded ? vectors_line(*embedded) : ""));
}

}  // namespace

Result<void> run_index_status(const Invocation& in, Io& io) {
  auto access = KC_TRY(open_read_only(in));
  auto status = KC_TRY(access.index_status());
  if (in.json()) return print_json(io, status.to_value());
  return io.out(status_lines(status));
}

Result<void> run_index_sync(const Invocation& in, Io& io) { return reconcile(in, io, false); }

Result<void> run_index_rebuild(const Invocation& in, Io& io) { return reconcile(in, io, true); }

}  // namespace mindloft::cli
