// The built `mindloft` run as a child process against throw-away vaults, as a
// user or a script would run it: outputs, error lines, exit statuses, and
// what it writes where.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "embedding/model_files.h"
#include "platform/sqlite.h"
#include "testing/http_server.h"
#include "testing/scoped_env.h"
#include "testing/temp.h"
#include "text/json.h"
#include "vault/store/registry.h"
#include "vault/store/vault.h"

namespace mindloft {
namespace {

namespace kc = knowledge_core;
namespace sfs = std::filesystem;
namespace json = kc::json;
using Args = std::vector<std::string>;
using namespace std::chrono_literals;

struct Outcome {
  int status = -1;  // -1: killed after the deadline
  std::string out, err;
};

enum class Input { empty_pipe, terminal };

struct Started {
  pid_t pid = -1;
  int out = -1, err = -1;
};

int memfd(const char* name) { return ::memfd_create(name, MFD_CLOEXEC); }

// Starts the program with its own state folder; standard input holds `input`
// (or is a terminal), standard output and error go to memory files.
Started start(const sfs::path& state, const Args& args, std::optional<std::string> input = std::string(),
              Input kind = Input::empty_pipe, int stdout_fd = -1) {
  Started s;
  s.out = stdout_fd >= 0 ? -1 : memfd("out");
  s.err = memfd("err");
  int in = -1, pty_master = -1;
  if (kind == Input::terminal) {
    int slave = -1;
    if (::openpty(&pty_master, &slave, nullptr, nullptr, nullptr) != 0) ADD_FAILURE() << "no pty";
    in = slave;
  } else {
    in = memfd("in");
    if (input && !input->empty()) {
      EXPECT_EQ(::write(in, input->data(), input->size()), static_cast<ssize_t>(input->size()));
      ::lseek(in, 0, SEEK_SET);
    }
  }
  s.pid = ::fork();
  if (s.pid == 0) {
    ::dup2(in, 0);
    ::dup2(stdout_fd >= 0 ? stdout_fd : s.out, 1);
    ::dup2(s.err, 2);
    ::setenv("MINDLOFT_STATE_DIR", state.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(MINDLOFT_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(MINDLOFT_BINARY, argv.data());
    ::_exit(127);
  }
  ::close(in);
  if (pty_master >= 0) ::close(pty_master);
  return s;
}

std::string drain(int fd) {
  std::string s;
  if (fd < 0) return s;
  ::lseek(fd, 0, SEEK_SET);
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return s;
}

// Waits at most `deadline`; a program still running then is killed and
// reported with status -1.
Outcome finish(Started s, std::chrono::milliseconds deadline = 20s) {
  Outcome o;
  auto until = std::chrono::steady_clock::now() + deadline;
  int raw = 0;
  for (;;) {
    pid_t r = ::waitpid(s.pid, &raw, WNOHANG);
    if (r == s.pid) {
      o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      break;
    }
    if (std::chrono::steady_clock::now() > until) {
      ::kill(s.pid, SIGKILL);
      ::waitpid(s.pid, &raw, 0);
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  o.out = drain(s.out);
  o.err = drain(s.err);
  return o;
}

std::string lines(const Args& args) {
  std::string s = "mindloft";
  for (const auto& a : args) s += " " + a;
  return s;
}

// A notes folder and a state folder in one temporary folder.
class Cli : public ::testing::Test {
 public:
  kc::testing::TempDir dir;
  sfs::path vault = dir / "vault";
  sfs::path state = dir / "state";
  std::string v = vault.string();

  Cli() { sfs::create_directories(vault); }

  Outcome run(const Args& args, std::optional<std::string> input = std::string()) {
    return finish(start(state, args, std::move(input)));
  }
  void write(std::string_view rel, std::string_view bytes) { dir.write("vault/" + std::string(rel), bytes); }

  std::set<std::string> tree(const sfs::path& top) {
    std::set<std::string> out;
    for (auto& e : sfs::recursive_directory_iterator(top)) out.insert(sfs::relative(e.path(), top).string());
    return out;
  }
};

// Checks the one-line error in both forms and returns the text form's message.
void expect_failure(Cli& cli, const Args& args, std::string_view code, int status) {
  SCOPED_TRACE(lines(args));
  auto text = cli.run(args);
  EXPECT_EQ(text.status, status);
  EXPECT_EQ(text.out, "");
  EXPECT_TRUE(text.err.starts_with(std::string(code) + ": ")) << text.err;
  EXPECT_EQ(text.err.find('\n'), text.err.size() - 1) << text.err;

  Args with_json = args;
  with_json.push_back("--json");
  auto js = cli.run(with_json);
  EXPECT_EQ(js.status, status);
  EXPECT_EQ(js.out, "");
  EXPECT_EQ(js.err.find('\n'), js.err.size() - 1) << js.err;
  EXPECT_TRUE(js.err.starts_with(R"({"code":")" + std::string(code) + R"(","message":)")) << js.err;
  auto parsed = json::parse(js.err);
  ASSERT_TRUE(parsed) << js.err;
  EXPECT_EQ((*parsed)["retryable"], code == "BUSY");
  EXPECT_EQ(std::string(code) + ": " + (*parsed)["message"].get<std::string>() + "\n", text.err);
}

TEST_F(Cli, FailuresAreOneLineWithTheirExitStatus) {
  write("ok.md", "a\nb\nc");
  write("bad.md", "\xff\xfe broken");
  write("big.md", std::string(kc::kNoteLimitBytes + 1, 'a'));
  write("sub/inner.md", "inner");
  dir.write("outside.md", "secret");
  sfs::create_symlink("../outside.md", vault / "escape.md");
  sfs::create_directory_symlink(dir.path(), vault / "linkdir");

  struct Case {
    Args args;
    std::string_view code;
    int status;
  } cases[] = {
      {{"list", "--vault", (dir / "missing").string()}, "NOT_FOUND", 4},
      {{"read", "--vault", (dir / "missing").string(), "ok.md"}, "NOT_FOUND", 4},
      {{"read", "--vault", v, "../outside.md"}, "INVALID_PATH", 2},
      {{"read", "--vault", v, (dir / "outside.md").string()}, "INVALID_PATH", 2},
      {{"read", "--vault", v, "escape.md"}, "INVALID_PATH", 2},
      {{"read", "--vault", v, "linkdir/outside.md"}, "INVALID_PATH", 2},
      {{"list", "--vault", v, "linkdir"}, "INVALID_PATH", 2},
      {{"read", "--vault", v, "bad.md"}, "INVALID_ENCODING", 2},
      {{"read", "--vault", v, "big.md"}, "TOO_LARGE", 2},
      {{"read", "--vault", v, "ok.md", "--start-line", "x1"}, "INVALID_REQUEST", 2},
      {{"read", "--vault", v, "ok.md", "--end-line", "-3"}, "INVALID_REQUEST", 2},
      {{"read", "--vault", v, "ok.md", "--start-line", "4"}, "INVALID_REQUEST", 2},
      {{"read", "--vault", v, "ok.md", "--start-line", "0"}, "INVALID_REQUEST", 2},
      {{"read", "--vault", v, "ok.md", "--what"}, "INVALID_REQUEST", 2},
      {{"read", "--vault", v, "gone.md"}, "NOT_FOUND", 4},
      {{"list", "--vault", v, "ok.md"}, "INVALID_PATH", 2},
      {{"create", "n.md", "--vault", v, "--idempotency-key", "k", "--file", (vault / "sub").string()},
       "INVALID_PATH",
       2},
      {{"create", "n.md", "--vault", v, "--idempotency-key", "k", "--file", (dir / "nothing").string()},
       "NOT_FOUND",
       4},
      {{"review", "keep", "ok.md", "--vault", v}, "NOT_FOUND", 4},
      {{"state", "reset", "--vault", v}, "INVALID_REQUEST", 2},
  };
  for (const auto& c : cases) expect_failure(*this, c.args, c.code, c.status);
  EXPECT_EQ(dir.read("outside.md"), "secret");
}

TEST_F(Cli, ListAndReadOutput) {
  write("ok.md", "a\nb\nc");
  write("five.md", "1\n2\n3\n4\n5\n");
  write("sub/inner.md", "");

  auto listed = run({"list", "--vault", v});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out, "sub/\nfive.md\nok.md\n");
  EXPECT_EQ(run({"ls", "--vault", v, "sub/"}).out, "sub/inner.md\n");
  EXPECT_EQ(run({"--json", "ls", "--vault", v, "sub"}).out,
            R"([{"path":"sub/inner.md","name":"inner.md","directory":false}])"
            "\n");

  // The bytes as saved: no line feed added.
  auto whole = run({"read", "--vault", v, "ok.md"});
  EXPECT_EQ(whole.status, 0);
  EXPECT_EQ(whole.out, "a\nb\nc");
  auto whole_json = json::parse(run({"read", "ok.md", "--vault", v, "--json"}).out);
  ASSERT_TRUE(whole_json);
  EXPECT_EQ((*whole_json)["content"], "a\nb\nc");
  EXPECT_EQ((*whole_json)["relativePath"], "ok.md");
  EXPECT_FALSE(whole_json->contains("vaultId"));
  EXPECT_FALSE(whole_json->contains("documentId"));

  EXPECT_EQ(run({"read", "--vault", v, "five.md", "--end-line", "3"}).out, "1\n2\n3\n");
  auto range = run({"read", "--vault", v, "five.md", "--start-line", "2", "--end-line", "99", "--json"});
  auto r = json::parse(range.out);
  ASSERT_TRUE(r) << range.out;
  EXPECT_EQ(r->dump(), R"({"content":"2\n3\n4\n5\n","lineEnd":5,"lineStart":2,"relativePath":"five.md","revision":)" +
                           (*r)["revision"].dump() + R"(,"totalLines":5})");
}

TEST_F(Cli, TextOutputShowsNoTerminalControls) {
  const std::string escapes = "\x1b]0;owned\x07\x1b[2J\rgone \xC2\x9B" "1A";
  write("esc.md", "# 제목 " + escapes + "\n\n본문 " + escapes + "\n");
  auto has_controls = [](const std::string& s) {
    return s.find_first_of("\x1b\x07\r") != std::string::npos || s.find("\xC2\x9B") != std::string::npos;
  };
  for (const Args& args : {Args{"read", "--vault", v, "esc.md"}, Args{"search", "본문", "--vault", v},
                           Args{"context", "본문", "--vault", v}}) {
    SCOPED_TRACE(lines(args));
    auto o = run(args);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("gone"), std::string::npos) << o.out;
    EXPECT_FALSE(has_controls(o.out)) << o.out;
    EXPECT_FALSE(has_controls(o.err)) << o.err;
  }
  // JSON keeps the text exactly; its writer escapes what needs escaping.
  auto js = json::parse(run({"read", "--vault", v, "esc.md", "--json"}).out);
  ASSERT_TRUE(js);
  EXPECT_EQ((*js)["content"], "# 제목 " + escapes + "\n\n본문 " + escapes + "\n");
}

TEST_F(Cli, CreateWithTheSameKeyMakesOneNote) {
  Args create{"create", "2025-01-01 회의.md", "--vault", v, "--idempotency-key", "k1", "--stdin", "--json"};
  auto first = run(create, "# 회의\n\n- 결정: 색인은 매일 밤\n");
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_TRUE(first.out.starts_with(R"({"document":{"relativePath":"Inbox_MLF/2025-01-01 회의.md","revision":")"))
      << first.out;
  EXPECT_TRUE(first.out.ends_with(R"("},"indexStatus":"indexed","originalSaved":true})"
                                  "\n"))
      << first.out;

  auto again = run(create, "# 회의\n\n- 결정: 색인은 매일 밤\n");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(json::parse(again.out).value()["document"], json::parse(first.out).value()["document"]);
  EXPECT_EQ(tree(vault / "Inbox_MLF"), (std::set<std::string>{"2025-01-01 회의.md"}));

  Args text_form = create;
  text_form.pop_back();
  auto other = run(text_form, "# 다른 내용\n");
  EXPECT_EQ(other.status, 5);
  EXPECT_TRUE(other.err.starts_with("IDEMPOTENCY_MISMATCH: ")) << other.err;
  EXPECT_EQ(dir.read("vault/Inbox_MLF/2025-01-01 회의.md"), "# 회의\n\n- 결정: 색인은 매일 밤\n");

  // A new key never replaces the note.
  auto clash = run({"create", "2025-01-01 회의.md", "--vault", v, "--idempotency-key", "k2", "--stdin"}, "x");
  EXPECT_EQ(clash.status, 5);
  EXPECT_TRUE(clash.err.starts_with("CONFLICT: ")) << clash.err;

  auto plain = run({"create", "b.md", "--vault", v, "--idempotency-key", "k3", "--stdin", "--inbox", ""}, "");
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, "b.md\n");
  EXPECT_EQ(dir.read("vault/b.md"), "");
}

TEST_F(Cli, CreateWritesOnlyIntoItsInbox) {
  write("keep/a.md", "a");
  dir.write("elsewhere/x.md", "x");
  sfs::create_directory_symlink(dir / "elsewhere", vault / "linked");
  auto before = tree(vault);
  auto outside_before = tree(dir / "elsewhere");

  Args base{"create", "--vault", v, "--stdin"};
  struct Case {
    Args extra;
    int status;
  } refused[] = {
      {{"../x.md", "--idempotency-key", "r1"}, 2},
      {{"sub/x.md", "--idempotency-key", "r2"}, 2},
      {{"x.txt", "--idempotency-key", "r3"}, 2},
      {{"x.md", "--idempotency-key", "r4", "--inbox", "../up"}, 2},
      {{"x.md", "--idempotency-key", "r5", "--inbox", "/abs"}, 2},
      {{"x.md", "--idempotency-key", "r6", "--inbox", "linked"}, 2},
      {{"x.md", "--idempotency-key", "r7", "--inbox", "linked/deeper", "--parents"}, 2},
      {{"x.md", "--idempotency-key", "r8", "--inbox", "no/parent"}, 4},
  };
  for (const auto& c : refused) {
    Args args = base;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    SCOPED_TRACE(lines(args));
    auto o = run(args, "body");
    EXPECT_EQ(o.status, c.status) << o.err;
  }
  EXPECT_EQ(tree(vault), before);
  EXPECT_EQ(tree(dir / "elsewhere"), outside_before);

  auto made = run({"create", "n.md", "--vault", v, "--stdin", "--idempotency-key", "ok", "--inbox", "a/b", "--parents"},
                  "body");
  ASSERT_EQ(made.status, 0) << made.err;
  auto after = tree(vault);
  before.insert({"a", "a/b", "a/b/n.md"});
  EXPECT_EQ(after, before);
}

TEST_F(Cli, CreateChecksItsBodyFirst) {
  // A wrong vault shows that the body was refused before the vault was looked at.
  Args to_nowhere{"create", "n.md", "--vault", (dir / "missing").string(), "--idempotency-key", "k"};
  Args from_stdin = to_nowhere;
  from_stdin.push_back("--stdin");

  auto terminal = finish(start(state, from_stdin, std::nullopt, Input::terminal));
  EXPECT_EQ(terminal.status, 2);
  EXPECT_EQ(terminal.err, "INVALID_REQUEST: 본문을 stdin으로 전달하세요.\n");

  auto too_large = run(from_stdin, std::string(kc::kNoteLimitBytes + 1, 'a'));
  EXPECT_EQ(too_large.status, 2);
  EXPECT_EQ(too_large.err, "TOO_LARGE: Markdown 파일은 10 MiB까지 지원합니다.\n");

  auto not_utf8 = run(from_stdin, "ok \xC3\x28");
  EXPECT_EQ(not_utf8.status, 2);
  EXPECT_EQ(not_utf8.err, "INVALID_ENCODING: UTF-8 본문만 지원합니다.\n");

  // A FIFO is refused at once, not waited on.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  Args from_fifo = to_nowhere;
  from_fifo.insert(from_fifo.end(), {"--file", (dir / "fifo").string()});
  auto fifo = finish(start(state, from_fifo), 5s);
  EXPECT_EQ(fifo.status, 2);
  EXPECT_EQ(fifo.err, "INVALID_PATH: 본문 입력에는 일반 파일을 지정하세요.\n");
}

TEST_F(Cli, ABusyVaultAnswersBusyInsteadOfWaiting) {
  write("n.md", "n");
  {
    auto other = kc::Vault::open(vault, state);
    ASSERT_TRUE(other) << other.error();
    auto held = other->lock();
    ASSERT_TRUE(held) << held.error();
    auto began = std::chrono::steady_clock::now();
    expect_failure(*this, {"read", "--vault", v, "n.md"}, "BUSY", 6);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  }

  // Several programs at once on one vault: each either does its work or
  // reports BUSY, and none is still running at the deadline.
  std::vector<Started> all;
  for (int i = 0; i < 6; ++i)
    all.push_back(start(state, {i % 2 ? "index" : "read", i % 2 ? "rebuild" : "n.md", "--vault", v}));
  for (auto& s : all) {
    auto o = finish(s, 15s);
    EXPECT_TRUE(o.status == 0 || o.status == 6) << o.status << " " << o.err;
    if (o.status == 6) {
      EXPECT_TRUE(o.err.starts_with("BUSY: ")) << o.err;
    }
  }
}

TEST_F(Cli, JsonAfterEndOfOptionsOnlyShapesErrors) {
  // "--json" after "--" is a folder name here: the listing stays text, while
  // a failure is still reported as JSON.
  write("--json/x.md", "x");
  auto listed = run({"list", "--vault", v, "--", "--json"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "--json/x.md\n");

  auto failed = run({"list", "--vault", (dir / "missing").string(), "--", "--json"});
  EXPECT_EQ(failed.status, 4);
  EXPECT_TRUE(failed.err.starts_with(R"({"code":"NOT_FOUND",)")) << failed.err;
}

TEST_F(Cli, AClosedOutputIsAnOrdinaryError) {
  write("n.md", "n");
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ::close(p[0]);
  auto o = finish(start(state, {"read", "--vault", v, "n.md"}, std::string(), Input::empty_pipe, p[1]));
  ::close(p[1]);
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.starts_with("IO_ERROR: ")) << o.err;
}

TEST_F(Cli, StatusTouchesNoState) {
  auto o = run({"status"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "Mindloft 0.1.0 — B technical alpha\n");
  EXPECT_FALSE(sfs::exists(state));
}

// An interrupted save that someone else overtook: it waits for review.
void interrupted_save(const sfs::path& vault, const sfs::path& state, const std::string& request,
                      const std::string& path, const std::string& requested) {
  auto opened = kc::Vault::open(vault, state);
  ASSERT_TRUE(opened) << opened.error();
  auto db = opened->database();
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE(db->execute("INSERT INTO journal VALUES (?1,'digest',?2,'doc-1','rev-1',?3,?4,'pending',NULL)", request,
                          path, kc::sql::Blob(std::string_view("before")), kc::sql::Blob(std::string_view(requested))));
  std::ofstream(vault / path, std::ios::binary | std::ios::trunc) << "someone else's";
}

TEST_F(Cli, ReviewSettlesWhatWaits) {
  EXPECT_EQ(run({"review", "list", "--vault", v}).out, "검토할 저장 요청이 없습니다.\n");

  std::string requested;
  for (int i = 0; i < 30; ++i) requested += "line " + std::to_string(i % 10) + "...\n";  // 300 characters
  ASSERT_EQ(requested.size(), 300u);
  write("edited.md", "x");
  write("applied.md", "x");
  interrupted_save(vault, state, "r1", "edited.md", requested);
  interrupted_save(vault, state, "r2", "applied.md", "new text");

  // Every read refuses while a save waits.
  EXPECT_EQ(run({"read", "--vault", v, "edited.md"}).status, 7);

  auto listed = run({"review", "list", "--vault", v});
  EXPECT_EQ(listed.status, 0) << listed.err;
  std::string head;
  for (char c : requested.substr(0, 120)) head += c == '\n' ? std::string("⏎") : std::string(1, c);
  EXPECT_NE(listed.out.find("── edited.md · 수정 · 지금 파일: changed\n"
                            "   요청했던 내용: 300자: " +
                            head +
                            "\n"
                            "   저장 전 내용:   6자: before\n"
                            "   지금 파일:      14자: someone else's\n"),
            std::string::npos)
      << listed.out;
  auto listed_json = run({"--json", "review", "list", "--vault", v});
  EXPECT_TRUE(listed_json.out.starts_with(R"([{"request":"r)")) << listed_json.out;

  auto kept = run({"review", "keep", "././edited.md", "--vault", v});
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(kept.out, "edited.md: 지금 파일을 유지했습니다. 요청했던 내용은 앱의 미저장 기록에 남아 있습니다.\n");
  EXPECT_EQ(dir.read("vault/edited.md"), "someone else's");

  EXPECT_EQ(run({"review", "apply", "Applied.md", "--vault", v}).status, 4);
  auto applied = run({"review", "apply", "applied.md", "--vault", v, "--json"});
  EXPECT_EQ(applied.status, 0) << applied.err;
  auto a = json::parse(applied.out);
  ASSERT_TRUE(a && a->is_array() && a->size() == 1) << applied.out;
  EXPECT_EQ((*a)[0]["content"], "new text");
  EXPECT_TRUE(applied.out.starts_with(R"([{"vaultId":")")) << applied.out;
  EXPECT_EQ(dir.read("vault/applied.md"), "new text");

  EXPECT_EQ(run({"review", "list", "--vault", v}).out, "검토할 저장 요청이 없습니다.\n");
  EXPECT_EQ(run({"read", "--vault", v, "edited.md"}).out, "someone else's");
}

TEST_F(Cli, StateStatusAndPrune) {
  // Before any vault was opened there is no state folder, and nothing to prune.
  auto fresh = run({"state", "prune"});
  EXPECT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_EQ(fresh.out, "없어진 폴더의 기록이 없습니다.\n");
  EXPECT_FALSE(sfs::exists(state));

  EXPECT_EQ(run({"state", "status", "--vault", v}).out, "상태 파일: 정상\n");
  EXPECT_TRUE(run({"state", "status", "--vault", v, "--json"}).out.starts_with(R"({"state":"ok","message":null,)"));
  EXPECT_EQ(run({"state", "prune"}).out, "없어진 폴더의 기록이 없습니다.\n");

  // A second vault that then goes away, last opened 36 hours ago.
  sfs::create_directories(dir / "gone");
  ASSERT_EQ(run({"list", "--vault", (dir / "gone").string()}).status, 0);
  sfs::remove_all(dir / "gone");
  {
    auto db = kc::vault::registry::registry(state);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute("UPDATE vaults SET last_opened=?1 WHERE root=?2",
                            kc::vault::registry::now_ms() - 36 * 3600 * 1000, (dir / "gone").string()));
  }

  auto listed = run({"state", "prune"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  std::regex shape(std::regex_replace((dir / "gone").string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                   " — 없음 · 마지막 사용 1일 전 · [0-9]+\\.[0-9] MB\n1개, [0-9]+\\.[0-9] MB\\. 지우려면 --yes를 "
                   "붙이세요\\.\n");
  EXPECT_TRUE(std::regex_match(listed.out, shape)) << listed.out;

  auto removed = run({"state", "prune", "--yes", "--json"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  auto r = json::parse(removed.out);
  ASSERT_TRUE(r && r->size() == 1) << removed.out;
  EXPECT_EQ((*r)[0]["reason"], "missing");
  EXPECT_EQ(run({"state", "prune", "--yes", "--json"}).out, "[]\n");
  EXPECT_EQ(run({"list", "--vault", v}).status, 0);
}

TEST_F(Cli, IndexCommands) {
  write("a.md", "# 검색\n\n색인을 만든다.\n");
  write("b/c.md", "# Search\n\nbuild the index\n");
  write("bad.md", "\xff");

  auto synced = run({"index", "sync", "--vault", v});
  EXPECT_EQ(synced.status, 0) << synced.err;
  EXPECT_TRUE(std::regex_match(synced.out, std::regex("scanned 3, indexed 2, unchanged 0, removed 0\n"
                                                      "keyword [a-z]+: 2 indexed, 0 pending, 1 skipped; semantic "
                                                      "[a-z_]+\nskipped [A-Za-z_-]+ bad\\.md\n")))
      << synced.out;

  auto status = json::parse(run({"index", "status", "--vault", v, "--json"}).out);
  ASSERT_TRUE(status);
  std::vector<std::string> keys;
  for (auto& [k, _] : status->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"analyzerGeneration", "chunkerGeneration", "embeddedChunks",
                                            "indexedDocuments", "keywordState", "lastEmbeddedAt",
                                            "lastReconcileComplete", "lastReconciledAt", "modelGeneration",
                                            "pendingDocuments", "semanticState", "skipped", "totalChunks", "vaultId"}));
  EXPECT_EQ((*status)["skipped"][0].dump().substr(0, 16), R"({"path":"bad.md")");

  auto rebuilt = run({"--json", "index", "rebuild", "--vault", v});
  EXPECT_EQ(rebuilt.status, 0) << rebuilt.err;
  auto report = json::parse(rebuilt.out);
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["full"], true);
  EXPECT_EQ((*report)["indexed"], 2);
  EXPECT_TRUE(rebuilt.out.starts_with(R"({"complete":true,"full":true,"indexed":2,"removed":0,"scanned":3,)"))
      << rebuilt.out;
}

TEST_F(Cli, SearchFromTheShell) {
  write("회의/주간 회의록.md", "# 주간 회의록\n\n검색 색인 속도를 개선하기로 했다.\n");
  write("기술/database.md", "# Database notes\n\nSQLite FTS5 keeps the keyword index.\n");
  write("일기.md", "# 일기\n\n산책을 했다.\n");

  // Never reconciled: the first search checks the folder first.
  auto first = run({"search", "회의록", "--vault", v});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(first.out.starts_with("회의/주간 회의록.md\n  1: ")) << first.out;
  EXPECT_NE(first.err.find("로컬 임베딩 모델을 사용할 수 없어 키워드로만 찾았습니다."), std::string::npos) << first.err;

  auto keyword = run({"search", "FTS5", "--vault", v, "--mode", "keyword", "--freshness", "fast"});
  EXPECT_EQ(keyword.out.substr(0, keyword.out.find('\n')), "기술/database.md");
  EXPECT_EQ(keyword.err, "");

  write("일기.md", "# 일기\n\n산책을 했다. 바뀐 검색 이야기.\n");
  auto stale = run({"search", "산책", "--vault", v, "--mode", "keyword", "--freshness", "fast"});
  EXPECT_TRUE(stale.out.starts_with("일기.md (변경됨)\n")) << stale.out;

  auto js = run({"search", "회의록", "--vault", v, "--json", "--mode", "keyword"});
  EXPECT_EQ(js.status, 0);
  EXPECT_EQ(js.err, "") << "nothing on standard error with --json";
  auto parsed = json::parse(js.out);
  ASSERT_TRUE(parsed) << js.out;
  EXPECT_EQ((*parsed)["hits"][0]["relativePath"], "회의/주간 회의록.md");

  expect_failure(*this, {"search", "x", "--vault", v, "--mode", "Hybrid"}, "INVALID_REQUEST", 2);
  expect_failure(*this, {"search", "x", "--vault", v, "--freshness", "later"}, "INVALID_REQUEST", 2);
  expect_failure(*this, {"search", std::string(40, 'q'), "--vault", v, "--mode", "Hybrid"}, "INVALID_REQUEST", 2);
  expect_failure(*this, {"search", "x", "--vault", v, "--mode", "semantic"}, "SEMANTIC_UNAVAILABLE", 9);
  expect_failure(*this, {"search", "x", "--vault", v, "--path", "일기.md"}, "INVALID_PATH", 2);
}

TEST_F(Cli, ContextFromTheShell) {
  write("프로젝트/색인 갱신 정책.md", "# 색인 갱신 정책\n\n파일이 바뀌면 색인 갱신을 한다.\n");
  std::string long_note = "# 운영 기록\n\n## 기록\n\n";
  for (int i = 0; i < 300; ++i)
    long_note += i == 150 ? "이날 색인 갱신이 멈췄다가 다시 돌았다.\n\n" : "특별한 일은 없었다. 평소처럼 지나갔다.\n\n";
  write("운영 기록.md", long_note);

  // Before any index: the folder is checked first, then packed.
  auto text = run({"context", "색인 갱신", "--vault", v, "--budget", "1000", "--no-judge", "--no-external"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with("상태: 일부만 담음 · 노트 2건 · 색인 ready · 검색 keyword (키워드로만) · 판단 없음 · 약 "))
      << text.out;
  EXPECT_NE(text.out.find("── 프로젝트/색인 갱신 정책.md · "), std::string::npos);
  EXPECT_NE(text.out.find("── 운영 기록.md · "), std::string::npos);
  std::regex budget_line("로컬 임베딩 모델을 사용할 수 없어 키워드로만 찾았습니다.\n"
                         "예산 약 1000 토큰 중 ([0-9]+) 토큰을 썼습니다. 빠진 노트와 절은 `mindloft read`로 읽을 수 "
                         "있습니다.\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text.err, m, budget_line)) << text.err;
  EXPECT_LE(std::stoi(m[1]), 1000);

  auto js = run({"context", "색인 갱신", "--vault", v, "--budget", "1000", "--json", "--mode", "keyword"});
  EXPECT_EQ(js.status, 0) << js.err;
  EXPECT_EQ(js.err, "") << "nothing on standard error with --json";
  EXPECT_TRUE(js.out.starts_with(R"({"vaultId":")")) << js.out;
  EXPECT_TRUE(js.out.ends_with("}\n"));
  auto bundle = json::parse(js.out);
  ASSERT_TRUE(bundle) << js.out;
  EXPECT_EQ((*bundle)["query"], "색인 갱신");
  EXPECT_EQ((*bundle)["effectiveMode"], "keyword");
  EXPECT_EQ((*bundle)["budgetTokens"], 1000);
  EXPECT_LE((*bundle)["usedTokens"].get<int>(), 1000);
  EXPECT_EQ((*bundle)["judgeState"], "unavailable");
  EXPECT_FALSE(bundle->contains("externalModel"));

  // A whole answer that fits prints no budget line.
  auto found = run({"context", "색인 갱신", "--vault", v, "--path", "프로젝트", "--freshness", "fast"});
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_TRUE(found.out.starts_with("상태: 찾음 · 노트 1건 · ")) << found.out;
  EXPECT_EQ(found.err, "로컬 임베딩 모델을 사용할 수 없어 키워드로만 찾았습니다.\n");

  expect_failure(*this, {"context", "x", "--vault", v, "--mode", "Hybrid"}, "INVALID_REQUEST", 2);
  expect_failure(*this, {"context", "x", "--vault", v, "--freshness", "later"}, "INVALID_REQUEST", 2);
  expect_failure(*this, {"context", std::string(40, 'q'), "--vault", v, "--mode", "Hybrid"}, "INVALID_REQUEST", 2);
  expect_failure(*this, {"context", "x", "--vault", v, "--mode", "semantic"}, "SEMANTIC_UNAVAILABLE", 9);
  expect_failure(*this, {"context", "x", "--vault", v, "--path", "운영 기록.md"}, "INVALID_PATH", 2);
  expect_failure(*this, {"context", "x", "--vault", (dir / "nowhere").string()}, "NOT_FOUND", 4);
}

TEST_F(Cli, ContextTellsWhenTheIndexIsBehind) {
  write("a.md", "# 메모\n\n색인 이야기.\n");
  auto fast = run({"context", "색인", "--vault", v, "--freshness", "fast", "--mode", "keyword"});
  EXPECT_EQ(fast.status, 0) << fast.err;
  EXPECT_TRUE(fast.out.starts_with("상태: 없음 · 노트 0건 · 색인 empty · ")) << fast.out;
  EXPECT_EQ(fast.err, "색인 상태: empty — `mindloft index sync`로 맞출 수 있습니다.\n");
}

// The external judge as the user set it up: named in the bundle, and asked
// only about what needs asking (here nothing, so no request leaves).
TEST_F(Cli, ContextUsesTheExternalJudgeWhenItIsOn) {
  write("a.md", "# 메모\n\n색인 이야기.\n");
  sfs::create_directories(state);
  dir.write("state/external-check.json",
            R"({"enabled":true,"model":"qwen/qwen3.7-flash","key":"sk-or-test-key","sealedKey":""})");
  auto on = run({"context", "없는낱말", "--vault", v, "--json", "--mode", "keyword"});
  EXPECT_EQ(on.status, 0) << on.err;
  auto bundle = json::parse(on.out);
  ASSERT_TRUE(bundle) << on.out;
  EXPECT_EQ((*bundle)["externalState"], "sure");
  EXPECT_EQ((*bundle)["externalModel"], "qwen/qwen3.7-flash");
  EXPECT_EQ(on.out.find("sk-or-test-key"), std::string::npos);

  auto off = run({"context", "없는낱말", "--vault", v, "--json", "--mode", "keyword", "--no-external"});
  auto without = json::parse(off.out);
  ASSERT_TRUE(without) << off.out;
  EXPECT_EQ((*without)["externalState"], "off");
  EXPECT_FALSE(without->contains("externalModel"));
}

// ---- model status, install and remove ----

constexpr std::string_view kEmbedderHubPath = "/intfloat/multilingual-e5-small/resolve/614241f622f5/onnx/model.onnx";
constexpr std::string_view kJudgeHubPath = "/onnx-community/bge-reranker-v2-m3-ONNX/resolve/6f5ff6529851/onnx/model_int8.onnx";

TEST_F(Cli, ModelStatusOnAFreshMachine) {
  auto text = run({"model", "status"});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, "multilingual-e5-small (MIT): not installed — run `mindloft model install`\n");
  EXPECT_EQ(text.err, "");
  EXPECT_EQ(run({"model", "status", "--judge"}).out,
            "bge-reranker-v2-m3-int8 (Apache-2.0): not installed — run `mindloft model install --judge`\n");
  EXPECT_EQ(run({"--json", "model", "status"}).out,
            R"({"name":"multilingual-e5-small","generation":"e5-small@614241f622f5/fp32/mean/l2/512/ctx1",)"
            R"("license":"MIT","installed":false,"downloadBytes":487351240.0})" "\n");
  EXPECT_FALSE(sfs::exists(state)) << "a status query creates nothing";
}

TEST_F(Cli, ModelInstallAsksTheHubEndpointAndSaysWhatWentWrong) {
  kc::testing::HttpServer hub;  // knows no file: every request is a 404
  {
    kc::testing::ScopedEnv endpoint("HF_ENDPOINT", hub.base_url() + "/");
    expect_failure(*this, {"model", "install"}, "SEMANTIC_UNAVAILABLE", 9);
    auto judge = run({"model", "install", "--judge"});
    EXPECT_EQ(judge.status, 9);
    EXPECT_EQ(judge.err, "SEMANTIC_UNAVAILABLE: 모델을 내려받지 못했습니다. 네트워크 연결을 확인하세요.\n");
  }
  std::vector<std::string> asked;
  for (const auto& r : hub.requests()) asked.push_back(r.target);
  EXPECT_EQ(asked, (std::vector<std::string>{std::string(kEmbedderHubPath), std::string(kEmbedderHubPath),
                                             std::string(kJudgeHubPath)}));

  // Plain http to another machine is refused before anything is sent.
  kc::testing::ScopedEnv outside("HF_ENDPOINT", "http://192.0.2.1");
  auto refused = run({"model", "install"});
  EXPECT_EQ(refused.status, 9);
  EXPECT_EQ(refused.err, "SEMANTIC_UNAVAILABLE: 모델을 내려받지 못했습니다. 네트워크 연결을 확인하세요.\n");
}

TEST_F(Cli, InstallingOrRemovingALockedModelIsBusy) {
  namespace files = kc::embedding::model;
  auto held = files::lock_model(state / "models" / "multilingual-e5-small");
  ASSERT_TRUE(held.has_value()) << held.error();
  expect_failure(*this, {"model", "install"}, "BUSY", 6);
  expect_failure(*this, {"model", "remove"}, "BUSY", 6);
  auto other = run({"model", "remove", "--judge"});
  EXPECT_EQ(other.status, 0) << "the judge has its own lock";
}

TEST_F(Cli, ModelRemoveDeletesTheFolderKeepsTheLockAndFollowsNoLink) {
  auto folder = state / "models" / "multilingual-e5-small";
  sfs::create_directories(folder);
  // Sparse files of the expected sizes: the status looks at sizes only.
  for (auto [name, bytes] : {std::pair{"model.onnx", 470'268'510ull}, std::pair{"tokenizer.json", 17'082'730ull}}) {
    std::ofstream(folder / name).close();
    sfs::resize_file(folder / name, bytes);
  }
  auto outside = dir.write("outside/keep.txt", "keep");
  sfs::create_directory_symlink(dir / "outside", folder / "link");
  EXPECT_EQ(run({"model", "status"}).out, "multilingual-e5-small (MIT): installed\n");

  auto removed = run({"model", "remove", "--json"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_NE(removed.out.find(R"("installed":false)"), std::string::npos) << removed.out;
  EXPECT_FALSE(sfs::exists(folder));
  EXPECT_TRUE(sfs::exists(state / "models" / "multilingual-e5-small.lock"));
  EXPECT_EQ(dir.read("outside/keep.txt"), "keep");
  EXPECT_EQ(run({"model", "remove"}).status, 0) << "nothing to remove is fine";
}

}  // namespace
}  // namespace mindloft
