#include "cli/program.h"

#include <string>

#include "agents/guidance.h"
#include "cli/commands.h"

namespace mindloft::cli {

namespace {

namespace agents = knowledge_core::agents;

constexpr std::string_view kAuthorizeRead = "Explicitly authorize reading this Vault for this invocation";

Arg vault_arg(std::string_view help) {
  return Arg{.id = "vault",
             .long_name = "vault",
             .value_name = "VAULT",
             .kind = ValueKind::path,
             .required = true,
             .help = help};
}

Arg flag(std::string_view id, std::string_view long_name, std::string_view help) {
  return Arg{.id = id, .long_name = long_name, .kind = ValueKind::flag, .help = help};
}

Arg note_path_arg() {
  return Arg{.id = "path", .value_name = "PATH", .required = true, .help = "Vault-relative path of the note"};
}

const std::string& create_long_help() {
  static const std::string text = "How to write the note (the same guide the MCP create_note tool gives):\n\n" +
                                  std::string(agents::kNoteGuide) + "\n\n" + std::string(agents::kContentGuide) +
                                  "\n\nFile name: " + std::string(agents::kFilenameGuide);
  return text;
}

Command status_command() {
  return Command{.name = "status", .about = "Report implemented shared-core capabilities", .run = run_status};
}

Command list_command() {
  return Command{
      .name = "list",
      .about = "List the immediate folders and Markdown files (alias: ls)",
      .args = {Arg{.id = "path",
                   .value_name = "PATH",
                   .default_value = "",
                   .help = "Vault-relative folder; omit for the Vault root"},
               vault_arg("")},
      .run = run_list,
      .alias = "ls",
  };
}

Command read_command() {
  return Command{
      .name = "read",
      .about =
          "Read saved Markdown, preserving exact UTF-8 bytes (not the editor draft). With --json: the path, the "
          "text and its revision, and for a line range lineStart, lineEnd and totalLines, as over MCP",
      .args = {Arg{.id = "path",
                   .value_name = "PATH",
                   .required = true,
                   .help = "Relative Markdown path within the selected Vault, as search, context and create give it"},
               vault_arg(kAuthorizeRead),
               Arg{.id = "start_line",
                   .long_name = "start-line",
                   .value_name = "START_LINE",
                   .kind = ValueKind::u32,
                   .help = "First line to read, 1-based and inclusive. Defaults to 1"},
               Arg{.id = "end_line",
                   .long_name = "end-line",
                   .value_name = "END_LINE",
                   .kind = ValueKind::u32,
                   .help = "Last line to read, inclusive. Defaults to the end of the document"}},
      .run = run_read,
  };
}

Command create_command() {
  return Command{
      .name = "create",
      .about =
          "Create one new Markdown file. Existing files are never overwritten. With --json: the saved note's "
          "path and revision (document), originalSaved and indexStatus, as over MCP",
      .args = {Arg{.id = "filename",
                   .value_name = "FILENAME",
                   .required = true,
                   .help = "File name, including .md (not a path)"},
               vault_arg("Explicitly authorize creation in this Vault's selected Inbox"),
               Arg{.id = "inbox",
                   .long_name = "inbox",
                   .value_name = "INBOX",
                   .default_value = "Inbox_MLF",
                   .help = "Vault-relative create folder; its parent must exist unless --parents is used. The "
                           "default is the folder the app registers for agents"},
               Arg{.id = "stdin",
                   .long_name = "stdin",
                   .kind = ValueKind::flag,
                   .help = "Read UTF-8 content from piped stdin (maximum 10 MiB)",
                   .conflicts_with = "file",
                   .required_unless = "file"},
               Arg{.id = "file",
                   .long_name = "file",
                   .value_name = "FILE",
                   .kind = ValueKind::path,
                   .help = "Read the new document's UTF-8 content from this file (maximum 10 MiB)"},
               flag("parents", "parents", "Create missing parent folders inside the selected Vault"),
               Arg{.id = "idempotency_key",
                   .long_name = "idempotency-key",
                   .value_name = "IDEMPOTENCY_KEY",
                   .required = true,
                   .help = "Reuse the same key for the same request when retrying after a failure"}},
      .run = run_create,
      .long_help = create_long_help(),
  };
}

Arg semantic_flag() {
  return flag("semantic", "semantic",
              "Also compute the vectors for search by meaning of every changed passage (needs `mindloft model "
              "install`)");
}

Command index_command() {
  return Command{
      .name = "index",
      .about = "Keyword index of one Vault. Rebuilt from the Markdown files; the files are never changed",
      .subcommands = {Command{.name = "status",
                              .about = "Report what is indexed, pending or skipped",
                              .args = {vault_arg(kAuthorizeRead)},
                              .run = run_index_status},
                      Command{.name = "sync",
                              .about = "Check every Markdown file for additions, changes and deletions, then update "
                                       "the index",
                              .args = {vault_arg(kAuthorizeRead), semantic_flag()},
                              .run = run_index_sync},
                      Command{.name = "rebuild",
                              .about = "Clear the keyword index and rebuild it from the files. Vectors of unchanged "
                                       "text are kept; originals and state too",
                              .args = {vault_arg(""), semantic_flag()},
                              .run = run_index_rebuild}},
  };
}

Command model_command() {
  auto judge = [] { return std::vector<Arg>{Arg{.id = "judge", .long_name = "judge", .kind = ValueKind::flag}}; };
  return Command{
      .name = "model",
      .about = "The local model behind search by meaning. Editing and keyword search never need it",
      .subcommands = {Command{.name = "status",
                              .about = "Whether the local model is installed: the embedding model, or with --judge "
                                       "the judge that orders context bundles",
                              .args = judge(),
                              .run = run_model_status},
                      Command{.name = "install",
                              .about = "Download the embedding model (about 490 MB), or with --judge the judge "
                                       "(about 590 MB), and verify it. Nothing is downloaded unless you run this",
                              .args = judge(),
                              .run = run_model_install},
                      Command{.name = "remove",
                              .about = "Delete the downloaded embedding model, or with --judge the judge, to free "
                                       "the disk. Notes and computed vectors stay; search then answers by keywords",
                              .args = judge(),
                              .run = run_model_remove}},
  };
}

// Started by the programs themselves when no model host answers; not for people.
Command model_host_command() {
  return Command{.name = "model-host",
                 .about = "Serve the local models of a state folder to every program of the user",
                 .args = {Arg{.id = "state",
                              .long_name = "state",
                              .value_name = "STATE",
                              .kind = ValueKind::path,
                              .required = true,
                              .help = "The state folder whose models are served"}},
                 .run = run_model_host,
                 .hidden = true};
}

Command review_command() {
  return Command{
      .name = "review",
      .about =
          "Saves the app could not finish and cannot settle by itself: the file changed after an interrupted "
          "save, so every read of the Vault refuses until you decide. List them, keep the file as it is, or "
          "carry the save out; the other side is kept as an unsaved draft",
      .subcommands = {Command{.name = "list",
                              .about = "The saves waiting for a decision, each with what the file was, what the save "
                                       "meant to write, and what the file holds now",
                              .args = {vault_arg(kAuthorizeRead)},
                              .run = run_review_list},
                      Command{.name = "keep",
                              .about = "Keep the file as it is now. What the save meant to write stays as an unsaved "
                                       "draft the app offers to recover",
                              .args = {note_path_arg(), vault_arg("")},
                              .run = run_review_keep},
                      Command{.name = "apply",
                              .about = "Carry the interrupted save out: write what it meant to, or delete when that "
                                       "was the save. The file as it is now stays as an unsaved draft the app offers "
                                       "to recover",
                              .args = {note_path_arg(), vault_arg("")},
                              .run = run_review_apply}},
  };
}

Command state_command() {
  return Command{
      .name = "state",
      .about =
          "The app's state file for one Vault (document IDs, save journal, retry records). When it is damaged "
          "every read and save refuses with STATE_DAMAGED; `reset` keeps the damaged file aside and starts a "
          "fresh state; `prune` drops the state of folders that are gone. Notes are never touched",
      .subcommands = {Command{.name = "status",
                              .about = "Whether the state file can be read, and which damaged files were set aside "
                                       "before",
                              .args = {vault_arg("")},
                              .run = run_state_status},
                      Command{.name = "reset",
                              .about = "Set a damaged state file aside (damaged-<time> folder next to it) and start "
                                       "fresh. Refused while the state is healthy. Document IDs, the save journal and "
                                       "the agents' retry records cannot be rebuilt; the search index is rebuilt from "
                                       "the files on the next sync",
                              .args = {vault_arg("")},
                              .run = run_state_reset},
                      Command{.name = "prune",
                              .about = "List the registered Vaults that are gone from the disk or replaced by another "
                                       "folder, with what their state and index take; with --yes delete those "
                                       "records. A Vault that is still there is never touched. The index of a gone "
                                       "Vault goes by itself after 30 days",
                              .args = {flag("yes", "yes", "Delete the listed records instead of only listing them")},
                              .run = run_state_prune}},
  };
}

Command context_command() {
  return Command{
      .name = "context",
      .about =
          "The notes a question needs, as one text block: short notes whole, long ones by the sections that "
          "matched with an outline of the rest, within a token budget, and a list of what did not fit. For "
          "bringing the user's notes into a conversation",
      .args = {Arg{.id = "query",
                   .value_name = "QUERY",
                   .required = true,
                   .help = "The key words of the question, as for search (the same limit)"},
               vault_arg(kAuthorizeRead),
               Arg{.id = "intent",
                   .long_name = "intent",
                   .value_name = "INTENT",
                   .help = "As for search: what the user wants to find, for search by meaning"},
               Arg{.id = "mode",
                   .long_name = "mode",
                   .value_name = "MODE",
                   .default_value = "hybrid",
                   .help = "keyword, hybrid or semantic, as for search. hybrid also finds notes that say it in other "
                           "words when the model is installed, and answers by keywords otherwise"},
               Arg{.id = "freshness",
                   .long_name = "freshness",
                   .value_name = "FRESHNESS",
                   .help = "fast or sync, as for search; left out, as for search"},
               Arg{.id = "limit",
                   .long_name = "limit",
                   .value_name = "LIMIT",
                   .kind = ValueKind::u32,
                   .help = "Notes to rank, 1-20 (default 5): the most the answer includes or lists"},
               Arg{.id = "path",
                   .long_name = "path",
                   .value_name = "PATH",
                   .help = "Only this Vault-relative folder and its descendants"},
               Arg{.id = "budget",
                   .long_name = "budget",
                   .value_name = "BUDGET",
                   .kind = ValueKind::u32,
                   .help = "Tokens of text to carry (estimated), 1000-10000. Default 8000: under one agent tool "
                           "result"},
               flag("no_judge", "no-judge",
                    "Do not use the judge, even when it is installed: the search order stands, and the external "
                    "check, when on, is asked about every candidate"),
               flag("no_external", "no-external",
                    "Do not ask the external check (Settings → 검색), even when it is on")},
      .run = run_context,
  };
}

// The vault and inbox of the agent commands.
std::vector<Arg> scope_args() {
  return {Arg{.id = "vault",
              .long_name = "vault",
              .value_name = "VAULT",
              .kind = ValueKind::path,
              .required = true,
              .help = "The Vault the agents may read"},
          Arg{.id = "inbox",
              .long_name = "inbox",
              .value_name = "INBOX",
              .default_value = "Inbox_MLF",
              .help = "Vault-relative folder new notes go to; \"\" is the Vault root"}};
}

Arg only_arg() {
  return Arg{.id = "only", .long_name = "only", .value_name = "ONLY", .help = "Only this agent: claude-code or codex"};
}

Command mcp_command() {
  return Command{
      .name = "mcp",
      .about = "Model Context Protocol server for agents such as Claude Code and Codex",
      .subcommands = {Command{.name = "serve",
                              .about = "Serve one Vault over stdio until the agent disconnects. Register this exact "
                                       "command with the agent; the arguments are the whole permission: read this "
                                       "Vault, create in --inbox",
                              .args = {Arg{.id = "vault",
                                           .long_name = "vault",
                                           .value_name = "VAULT",
                                           .kind = ValueKind::path,
                                           .required = true,
                                           .help = "The Vault this connection may read"},
                                       Arg{.id = "inbox",
                                           .long_name = "inbox",
                                           .value_name = "INBOX",
                                           .default_value = "Inbox_MLF",
                                           .help = "Vault-relative folder new notes go to; \"\" is the Vault root"}},
                              .run = run_mcp_serve},
                      Command{.name = "config",
                              .about = "Print the `mcpServers` entry for a tool without a registration command",
                              .args = scope_args(),
                              .run = run_mcp_config}},
  };
}

Command agent_command() {
  auto install_args = scope_args();
  install_args.insert(install_args.end(), {only_arg(), flag("no_skill", "no-skill", "Leave the skill file alone"),
                                           flag("no_mcp", "no-mcp", "Leave the MCP registration alone")});
  return Command{
      .name = "agent",
      .about = "Connect the agents on this computer (Claude Code, Codex) to one Vault: skill file plus MCP "
               "registration, made with each agent's own command. The desktop app does the same",
      .subcommands = {Command{.name = "install",
                              .about = "Give every agent found here (Claude Code, Codex) the skill file and the MCP "
                                       "registration for one Vault. Each agent's own command does the registering; "
                                       "nothing else is edited",
                              .args = install_args,
                              .run = run_agent_install},
                      Command{.name = "status",
                              .about = "What each agent has right now, compared with this Vault",
                              .args = scope_args(),
                              .run = run_agent_status},
                      Command{.name = "uninstall",
                              .about = "Remove the skill files and the MCP registrations this program made",
                              .args = {Arg{.id = "vault",
                                           .long_name = "vault",
                                           .value_name = "VAULT",
                                           .kind = ValueKind::path,
                                           .help = "The Vault the registration was made for; only used to describe "
                                                   "what is left"},
                                       Arg{.id = "inbox",
                                           .long_name = "inbox",
                                           .value_name = "INBOX",
                                           .default_value = "Inbox_MLF"},
                                       only_arg(), flag("no_skill", "no-skill", ""), flag("no_mcp", "no-mcp", "")},
                              .run = run_agent_uninstall}},
  };
}

Command skill_command() {
  auto export_args = scope_args();
  export_args.push_back(Arg{.id = "output",
                            .long_name = "output",
                            .value_name = "OUTPUT",
                            .kind = ValueKind::path,
                            .help = "Folder to write into; omit to print the files, each under a `==> name <==` line"});
  return Command{
      .name = "skill",
      .about = "The skill file that teaches an agent these commands",
      .subcommands = {Command{.name = "export",
                              .about = "The skill folder for tools that are not registered automatically: SKILL.md "
                                       "and cli.md. Prints the files, or writes <output>/mlf/",
                              .args = export_args,
                              .run = run_skill_export}},
  };
}

Program build() {
  return Program{
      .root = Command{.name = "mindloft",
                      .about = "Mindloft — local Markdown CLI (no GUI required)",
                      .subcommands = {status_command(), list_command(), read_command(), create_command(),
                                      search_command(run_search), context_command(), index_command(),
                                      model_command(), model_host_command(), review_command(), state_command(), mcp_command(),
                                      agent_command(), skill_command()}},
      .version = "0.1.0",
      .globals = {flag("json", "json", "Emit one JSON result; errors are JSON on stderr with a nonzero exit code")},
  };
}

}  // namespace

const Program& program() {
  static const Program p = build();
  return p;
}

Command search_command(Handler run) {
  return Command{
      .name = "search",
      .about =
          "Search the saved Markdown of one Vault. One result per document, best evidence first. With --json: "
          "the same result as over MCP (path, title, match kinds, size, and the lines and excerpt of each match)",
      .args = {Arg{.id = "query",
                   .value_name = "QUERY",
                   .required = true,
                   .help = "Key words, a title or file name, or identifiers such as C++ or @scope/name, not a whole "
                           "sentence. Operators are data. At most 32 characters and 7 space-separated words are "
                           "accepted, as over MCP; the request itself goes in --intent"},
               vault_arg(kAuthorizeRead),
               Arg{.id = "intent",
                   .long_name = "intent",
                   .value_name = "INTENT",
                   .help = "What the user wants to find, in the words of their request as far as possible. Search by "
                           "meaning uses it whole; the query keeps the key words. Up to 2000 characters"},
               Arg{.id = "mode",
                   .long_name = "mode",
                   .value_name = "MODE",
                   .default_value = "hybrid",
                   .help = "keyword, hybrid or semantic. hybrid, as over MCP, also finds notes that say it in other "
                           "words when the model is installed, and answers by keywords otherwise. A semantic request "
                           "is never answered with keyword results"},
               Arg{.id = "freshness",
                   .long_name = "freshness",
                   .value_name = "FRESHNESS",
                   .help = "fast: answer from the index as it is. sync: check the Vault for changes first. Left out, "
                           "the Vault is checked first only when the app has not checked it in the last five "
                           "minutes, as over MCP"},
               Arg{.id = "limit",
                   .long_name = "limit",
                   .value_name = "LIMIT",
                   .kind = ValueKind::u32,
                   .help = "Documents to return, 1-20 (default 5)"},
               Arg{.id = "path",
                   .long_name = "path",
                   .value_name = "PATH",
                   .help = "Search only this Vault-relative folder and its descendants"}},
      .run = run,
  };
}

}  // namespace mindloft::cli
