#include "cli/entry.h"

#include <exception>

namespace mindloft::cli {

namespace {

namespace kc = knowledge_core;

constexpr int kUsageStatus = 2;

void report(const kc::VaultError& e, bool as_json, Io& io) { io.err((as_json ? e.serialize() : e.text()) + "\n"); }

}  // namespace

int exit_status(std::string_view code) {
  struct Row {
    std::string_view code;
    int status;
  };
  static constexpr Row kTable[] = {
      {kc::code::invalid_path, 2},      {kc::code::invalid_request, 2},      {kc::code::invalid_encoding, 2},
      {kc::code::too_large, 2},         {kc::code::permission_denied, 3},    {kc::code::not_found, 4},
      {kc::code::conflict, 5},          {kc::code::idempotency_mismatch, 5}, {kc::code::busy, 6},
      {kc::code::state_damaged, 7},     {kc::code::recovery_required, 7},    {kc::code::unsupported_schema, 7},
      {kc::code::index_unavailable, 8}, {kc::code::semantic_unavailable, 9},
  };
  for (const auto& row : kTable)
    if (row.code == code) return row.status;
  return 1;
}

int run(const Program& program, std::span<const std::string> args, Io& io) {
  bool json_errors = false;
  for (const auto& a : args)
    if (a == "--json") json_errors = true;

  try {
    Parsed parsed = parse(program, args.empty() ? args : args.subspan(1));
    if (auto* shown = std::get_if<Shown>(&parsed)) {
      // Help asked for is an answer, whatever the output form.
      (void)io.out(shown->text);
      return 0;
    }
    if (auto* bad = std::get_if<UsageError>(&parsed)) {
      // Refused arguments are one "CODE: message" line like every other
      // failure, so a script reads them the same way; a group called bare
      // shows its help instead, which is what a person typing it wants.
      if (bad->shows_help && !json_errors) {
        io.err(bad->text);
      } else {
        report(kc::vault::error(kc::code::invalid_request, usage_message(bad->text)), json_errors, io);
      }
      return kUsageStatus;
    }
    const Invocation& inv = std::get<Invocation>(parsed);
    io.set_text_mode(!inv.json());
    auto done = inv.command->run(inv, io);
    if (done) return 0;
    report(done.error(), json_errors, io);
    return exit_status(done.error().code);
  } catch (const std::exception&) {
    // Nothing below should throw; if something does, it still ends as one
    // error line rather than an abort.
    report(kc::vault::error(kc::code::internal, "예기치 못한 내부 오류가 발생했습니다."), json_errors, io);
    return 1;
  }
}

}  // namespace mindloft::cli
