// index status, sync and rebuild. Their JSON is a generic value (keys in byte
// order), the text a few summary lines.
#include <string>

#include "cli/commands.h"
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

Result<void> reconcile(const Invocation& in, Io& io, bool full) {
  auto access = KC_TRY(open_read_only(in));
  auto report = KC_TRY(full ? access.rebuild_index() : access.reconcile());
  // Read again after the work: a status that cannot be read is the
  // command's failure even when the pass itself succeeded.
  auto status = KC_TRY(access.index_status());
  if (in.json()) return print_json(io, report.to_value());
  return io.out(report_line(report) + status_lines(status));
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
