// The program's grammar: what each argument list parses into, which ones are
// refused and how, the help and version texts, and the exit statuses and
// error forms of the entry.
#include "cli/grammar.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "agents/guidance.h"
#include "cli/captured_run.h"
#include "cli/entry.h"
#include "cli/program.h"
#include "text/json.h"

namespace mindloft::cli {
namespace {

using Args = std::vector<std::string>;

Parsed parse_args(const Args& args) { return parse(program(), args); }

std::string joined(const Args& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

TEST(Grammar, ArgumentListsAndWhatTheyMean) {
  using Values = std::map<std::string_view, std::string>;
  struct Case {
    Args args;
    std::vector<std::string_view> path;
    Values values;
  } cases[] = {
      {{"status"}, {"status"}, {}},
      {{"--json", "status"}, {"status"}, {{"json", "true"}}},
      {{"status", "--json"}, {"status"}, {{"json", "true"}}},
      {{"ls", "--vault", "v"}, {"list"}, {{"path", ""}, {"vault", "v"}}},
      {{"list", "--vault=v", "sub/"}, {"list"}, {{"path", "sub/"}, {"vault", "v"}}},
      {{"list", "sub", "--vault", "-"}, {"list"}, {{"path", "sub"}, {"vault", "-"}}},
      {{"read", "--vault", "v", "a.md", "--start-line", "0", "--end-line=007"},
       {"read"},
       {{"path", "a.md"}, {"vault", "v"}, {"start_line", "0"}, {"end_line", "007"}}},
      {{"read", "--vault", "v", "--start-line", "4294967295", "a.md"},
       {"read"},
       {{"path", "a.md"}, {"vault", "v"}, {"start_line", "4294967295"}}},
      // After "--" everything is a value, "--json" included.
      {{"read", "--vault", "v", "--", "--json"}, {"read"}, {{"path", "--json"}, {"vault", "v"}}},
      {{"read", "--vault", "\xff", "a.md"}, {"read"}, {{"path", "a.md"}, {"vault", "\xff"}}},
      {{"create", "n.md", "--vault", "v", "--idempotency-key", "k", "--stdin"},
       {"create"},
       {{"filename", "n.md"}, {"vault", "v"}, {"idempotency_key", "k"}, {"stdin", "true"}, {"inbox", "Inbox_MLF"}}},
      {{"create", "n.md", "--vault", "v", "--idempotency-key", "k", "--file", "f", "--inbox", "", "--parents"},
       {"create"},
       {{"filename", "n.md"},
        {"vault", "v"},
        {"idempotency_key", "k"},
        {"file", "f"},
        {"inbox", ""},
        {"parents", "true"}}},
      {{"index", "sync", "--vault", "v", "--json"}, {"index", "sync"}, {{"vault", "v"}, {"json", "true"}}},
      {{"--json", "review", "keep", "./a.md", "--vault", "v"},
       {"review", "keep"},
       {{"path", "./a.md"}, {"vault", "v"}, {"json", "true"}}},
      {{"state", "prune", "--yes"}, {"state", "prune"}, {{"yes", "true"}}},
      {{"read", "help", "--vault", "v"}, {"read"}, {{"path", "help"}, {"vault", "v"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    auto parsed = parse_args(c.args);
    auto* inv = std::get_if<Invocation>(&parsed);
    ASSERT_NE(inv, nullptr);
    EXPECT_EQ(inv->path, c.path);
    EXPECT_EQ(inv->values, c.values);
    ASSERT_NE(inv->command, nullptr);
    EXPECT_NE(inv->command->run, nullptr);
  }
}

TEST(Grammar, RefusedArgumentLists) {
  struct Case {
    Args args;
    std::string_view error;  // the first line of the rendered error
  } cases[] = {
      {{"read", "--vault", "v", "a.md", "--start-line", "abc"},
       "error: invalid value 'abc' for '--start-line <START_LINE>': expected a decimal number from 0 to 4294967295"},
      {{"read", "--vault", "v", "a.md", "--start-line=+1"}, "error: invalid value '+1'"},
      {{"read", "--vault", "v", "a.md", "--start-line= 1"}, "error: invalid value ' 1'"},
      {{"read", "--vault", "v", "a.md", "--start-line=1.0"}, "error: invalid value '1.0'"},
      {{"read", "--vault", "v", "a.md", "--start-line=0x10"}, "error: invalid value '0x10'"},
      {{"read", "--vault", "v", "a.md", "--start-line=4294967296"}, "error: invalid value '4294967296'"},
      {{"read", "--vault", "v", "a.md", "--start-line="}, "error: invalid value ''"},
      {{"read", "--vault", "v", "a.md", "--start-line", "-1"},
       "error: a value is required for '--start-line <START_LINE>' but none was supplied"},
      {{"list", "--vault"}, "error: a value is required for '--vault <VAULT>' but none was supplied"},
      {{"list", "--vault", "a", "--vault", "b"}, "error: the argument '--vault <VAULT>' cannot be used multiple times"},
      {{"list", "--vault", "v", "--bogus"}, "error: unexpected argument '--bogus' found"},
      {{"list", "--vault", "v", "--bogus=1"}, "error: unexpected argument '--bogus' found"},
      {{"list", "--vault", "v", "-x"}, "error: unexpected argument '-x' found"},
      {{"list", "--vault", "v", "-V"}, "error: unexpected argument '-V' found"},
      {{"--vault", "v", "list"}, "error: unexpected argument '--vault' found"},
      {{"status", "extra"}, "error: unexpected argument 'extra' found"},
      {{"list", "--vault", "v", "a", "b"}, "error: unexpected argument 'b' found"},
      {{"frobnicate"}, "error: unrecognized subcommand 'frobnicate'"},
      {{"index", "frobnicate"}, "error: unrecognized subcommand 'frobnicate'"},
      {{"read", "--vault", "v"}, "error: the following required arguments were not provided:"},
      {{"read", "a.md"}, "error: the following required arguments were not provided:"},
      {{"read", "--vault", "v", "\xff.md"}, "error: invalid UTF-8 in the value of '<PATH>'"},
      {{"create", "n.md", "--vault", "v", "--idempotency-key", "k"},
       "error: the following required arguments were not provided:"},
      {{"create", "n.md", "--vault", "v", "--idempotency-key", "k", "--stdin", "--file", "f"},
       "error: the argument '--stdin' cannot be used with '--file <FILE>'"},
      {{"create", "n.md", "--vault", "v", "--idempotency-key", "k", "--stdin=yes"},
       "error: unexpected value 'yes' for '--stdin' found; no more were expected"},
      {{"help", "nope"}, "error: unrecognized subcommand 'nope'"},
      // Commands of later work are not there until they run.
      {{"context", "x", "--vault", "v", "--budget", "8k"}, "error: invalid value '8k' for '--budget <BUDGET>'"},
      {{"context", "x", "--vault", "v", "--no-judge=yes"},
       "error: unexpected value 'yes' for '--no-judge' found; no more were expected"},
      {{"model-host"}, "error: the following required arguments were not provided:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    auto parsed = parse_args(c.args);
    auto* bad = std::get_if<UsageError>(&parsed);
    ASSERT_NE(bad, nullptr);
    EXPECT_FALSE(bad->shows_help);
    EXPECT_TRUE(bad->text.starts_with(c.error)) << bad->text;
    EXPECT_NE(bad->text.find("\n\nUsage: mindloft"), std::string::npos) << bad->text;
  }
}

TEST(Grammar, MissingRequiredArgumentsAreListed) {
  auto parsed = parse_args({"create", "n.md"});
  auto& bad = std::get<UsageError>(parsed);
  EXPECT_TRUE(
      bad.text.starts_with("error: the following required arguments were not provided:\n"
                           "  --vault <VAULT>\n"
                           "  <--stdin|--file <FILE>>\n"
                           "  --idempotency-key <IDEMPOTENCY_KEY>\n\n"
                           "Usage: mindloft create [OPTIONS] --vault <VAULT> <--stdin|--file <FILE>> "
                           "--idempotency-key <IDEMPOTENCY_KEY> <FILENAME>\n"))
      << bad.text;
}

TEST(Grammar, StrictDecimals) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> value;
  } cases[] = {
      {"0", 0u},          {"7", 7u},           {"007", 7u}, {"4294967295", 4294967295u},
      {"4294967296", {}}, {"99999999999", {}}, {"", {}},    {"-1", {}},
      {"+1", {}},         {" 1", {}},          {"1 ", {}},  {"1e3", {}},
      {"١", {}},  // an Arabic-Indic digit is not ASCII
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_u32(c.text), c.value);
  }
}

std::string shown(const Args& args) {
  auto parsed = parse_args(args);
  auto* s = std::get_if<Shown>(&parsed);
  EXPECT_NE(s, nullptr) << joined(args);
  return s ? s->text : "";
}

TEST(Grammar, HelpListsOnlyCommandsThatRun) {
  std::string top = shown({"--help"});
  EXPECT_TRUE(
      top.starts_with("Mindloft — local Markdown CLI (no GUI required)\n\nUsage: mindloft [OPTIONS] <COMMAND>\n"));
  std::vector<std::string> listed;
  auto at = top.find("Commands:\n");
  ASSERT_NE(at, std::string::npos);
  std::istringstream rows(top.substr(at + 10));
  for (std::string line; std::getline(rows, line) && !line.empty();)
    listed.push_back(line.substr(2, line.find(' ', 2) - 2));
  EXPECT_EQ(listed, (std::vector<std::string>{"status", "list", "read", "create", "search", "context", "index",
                                              "model", "review", "state", "mcp", "agent", "skill", "help"}));

  EXPECT_EQ(shown({"-h"}), top);
  EXPECT_EQ(shown({"help"}), top);
  EXPECT_EQ(shown({"--json", "--help"}), top);
  EXPECT_EQ(shown({"-V"}), "mindloft 0.1.0\n");
  EXPECT_EQ(shown({"--version", "--json"}), "mindloft 0.1.0\n");
}

TEST(Grammar, HelpOfOneCommand) {
  std::string sync = shown({"index", "sync", "--help"});
  EXPECT_TRUE(
      sync.starts_with("Check every Markdown file for additions, changes and deletions, then update the "
                       "index\n\nUsage: mindloft index sync [OPTIONS] --vault <VAULT>\n"))
      << sync;
  EXPECT_EQ(shown({"help", "index", "sync"}), sync);
  EXPECT_EQ(shown({"index", "help", "sync"}), sync);
  // Help wins over what is missing or wrong after it.
  EXPECT_EQ(shown({"index", "sync", "-h", "--bogus"}), sync);
  EXPECT_NE(shown({"list", "-h"}).find("(alias: ls)"), std::string::npos);
}

TEST(Grammar, LongHelpOfCreateAddsTheNoteGuide) {
  namespace agents = knowledge_core::agents;
  std::string brief = shown({"create", "-h"});
  std::string full = shown({"create", "--help"});
  EXPECT_EQ(brief.find("How to write the note"), std::string::npos);
  EXPECT_NE(brief.find("--idempotency-key <IDEMPOTENCY_KEY>  Reuse the same key"), std::string::npos);
  ASSERT_TRUE(full.starts_with(brief.substr(0, brief.find("  -h, --help"))));
  std::string tail = "\nHow to write the note (the same guide the MCP create_note tool gives):\n\n" +
                     std::string(agents::kNoteGuide) + "\n\n" + std::string(agents::kContentGuide) +
                     "\n\nFile name: " + std::string(agents::kFilenameGuide) + "\n";
  EXPECT_TRUE(full.ends_with(tail)) << full;
  EXPECT_EQ(shown({"help", "create"}), full);
}

TEST(Grammar, GroupWithoutSubcommandShowsItsHelpAsAnError) {
  for (const Args& args : {Args{}, Args{"--json"}, Args{"index"}, Args{"review", "--json"}, Args{"state"}}) {
    SCOPED_TRACE(joined(args));
    auto parsed = parse_args(args);
    auto* bad = std::get_if<UsageError>(&parsed);
    ASSERT_NE(bad, nullptr);
    EXPECT_TRUE(bad->shows_help);
    EXPECT_NE(bad->text.find("\nCommands:\n"), std::string::npos);
  }
}

// search and context share their first arguments; context adds the budget
// and the two judge switches. Ranges are the commands' business, not the
// grammar's.
TEST(Grammar, SearchAndContextArguments) {
  auto parsed = parse_args({"search", "검색 색인", "--vault", "v", "--limit", "50", "--path", "docs"});
  auto* inv = std::get_if<Invocation>(&parsed);
  ASSERT_NE(inv, nullptr);
  EXPECT_EQ(inv->text("query"), "검색 색인");
  EXPECT_EQ(inv->text("mode"), "hybrid");
  EXPECT_EQ(inv->u32("limit"), 50u);
  EXPECT_EQ(inv->text("freshness"), std::nullopt);

  parsed = parse_args({"context", "색인 갱신", "--vault", "v", "--budget", "50", "--limit=0", "--no-judge", "--json"});
  inv = std::get_if<Invocation>(&parsed);
  ASSERT_NE(inv, nullptr);
  EXPECT_EQ(inv->path, (std::vector<std::string_view>{"context"}));
  EXPECT_EQ(inv->u32("budget"), 50u);
  EXPECT_EQ(inv->u32("limit"), 0u);
  EXPECT_EQ(inv->text("mode"), "hybrid");
  EXPECT_TRUE(inv->flag("no_judge"));
  EXPECT_FALSE(inv->flag("no_external"));
  EXPECT_TRUE(inv->json());

  std::string help = shown({"context", "--help"});
  EXPECT_TRUE(help.starts_with("The notes a question needs, as one text block: short notes whole, long ones by the "
                               "sections that matched with an outline of the rest, within a token budget, and a list "
                               "of what did not fit. For bringing the user's notes into a conversation\n\nUsage: "
                               "mindloft context [OPTIONS] --vault <VAULT> <QUERY>\n"))
      << help;
  for (std::string_view option : {"--intent <INTENT>", "--mode <MODE>", "--freshness <FRESHNESS>", "--limit <LIMIT>",
                                  "--path <PATH>", "--budget <BUDGET>", "--no-judge", "--no-external"})
    EXPECT_NE(help.find(option), std::string::npos) << option;
  EXPECT_NE(help.find("Do not ask the external check (Settings → 검색), even when it is on"), std::string::npos);
}

// ---- the entry: exit statuses and the two error forms ----

Captured run_args(const Args& args) { return run_captured(args); }

TEST(Entry, ExitStatusByCode) {
  struct Case {
    std::string_view code;
    int status;
  } cases[] = {
      {"INVALID_PATH", 2},
      {"INVALID_REQUEST", 2},
      {"INVALID_ENCODING", 2},
      {"TOO_LARGE", 2},
      {"PERMISSION_DENIED", 3},
      {"NOT_FOUND", 4},
      {"CONFLICT", 5},
      {"IDEMPOTENCY_MISMATCH", 5},
      {"BUSY", 6},
      {"STATE_DAMAGED", 7},
      {"RECOVERY_REQUIRED", 7},
      {"UNSUPPORTED_SCHEMA", 7},
      {"INDEX_UNAVAILABLE", 8},
      {"SEMANTIC_UNAVAILABLE", 9},
      {"IO_ERROR", 1},
      {"INTERNAL", 1},
      {"EXTERNAL_UNAVAILABLE", 1},
      {"PROTOCOL", 1},
      {"busy", 1},
      {"", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(exit_status(c.code), c.status);
  }
}

TEST(Entry, NoArgumentsShowsHelpAsAnError) {
  auto plain = run_args({});
  EXPECT_EQ(plain.status, 2);
  EXPECT_EQ(plain.out, "");
  EXPECT_EQ(plain.err, shown({"--help"}));

  auto json = run_args({"--json"});
  EXPECT_EQ(json.status, 2);
  EXPECT_EQ(json.out, "");
  EXPECT_EQ(json.err,
            R"({"code":"INVALID_REQUEST","message":"명령 인자를 확인하세요: Mindloft — local Markdown CLI (no GUI )"
            R"(required). mindloft --help로 사용법을 볼 수 있습니다.","retryable":false})"
            "\n");

  auto group = run_args({"index", "--json"});
  EXPECT_EQ(group.status, 2);
  EXPECT_NE(group.err.find("명령 인자를 확인하세요: Keyword index of one Vault."), std::string::npos);
}

TEST(Entry, UsageErrorsAreOneLineInEitherForm) {
  auto plain = run_args({"list", "--vault", "v", "--bogus"});
  EXPECT_EQ(plain.status, 2);
  EXPECT_EQ(plain.out, "");
  EXPECT_EQ(plain.err,
            "INVALID_REQUEST: 명령 인자를 확인하세요: unexpected argument '--bogus' found. mindloft --help로 사용법을 "
            "볼 수 있습니다.\n");

  auto json = run_args({"list", "--vault", "v", "--bogus", "--json"});
  EXPECT_EQ(json.status, 2);
  auto v = knowledge_core::json::parse(json.err);
  ASSERT_TRUE(v) << json.err;
  EXPECT_EQ((*v)["code"], "INVALID_REQUEST");
  EXPECT_EQ((*v)["retryable"], false);
  EXPECT_EQ(json.err.find('\n'), json.err.size() - 1);

  // A missing-argument list spans lines in the rendering; the message is one.
  auto missing = run_args({"--json", "create", "n.md"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("not provided: --vault <VAULT> <--stdin|--file <FILE>> --idempotency-key "
                             "<IDEMPOTENCY_KEY>. mindloft"),
            std::string::npos)
      << missing.err;
}

TEST(Entry, HelpAndVersionGoToStandardOutput) {
  for (const Args& args : {Args{"--help", "--json"}, Args{"help", "index"}, Args{"-V"}, Args{"read", "-h"}}) {
    SCOPED_TRACE(joined(args));
    auto c = run_args(args);
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.err, "");
    EXPECT_FALSE(c.out.empty());
  }
}

TEST(Entry, StatusInBothForms) {
  auto text = run_args({"status"});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, "Mindloft 0.1.0 — B technical alpha\n");
  auto json = run_args({"status", "--json"});
  EXPECT_EQ(json.out,
            R"({"product":"Mindloft","version":"0.1.0","stage":"B technical alpha","capabilities":{"vaultRead":true,)"
            R"("vaultWrite":true,"keywordIndex":true,"keywordSearch":true,"semanticSearch":true,"mcp":true}})"
            "\n");
}

}  // namespace
}  // namespace mindloft::cli
