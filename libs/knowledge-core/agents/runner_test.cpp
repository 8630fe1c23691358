// Agent commands run as children: their answers, their failures as one
// line, their time-out, and the PATH they are given.
#include "agents/runner.h"

#include <gtest/gtest.h>

#include "testing/temp.h"

namespace knowledge_core::agents {
namespace {

using Paths = std::vector<fs::path>;

TEST(Runner, RunReturnsTheAnswerAsText) {
  testing::TempDir dir;
  auto prog = dir.write_executable("claude", "#!/bin/sh\necho '2.0.14 (Claude Code)'\nprintf 'warn\\n' >&2\n");
  auto r = run(prog, {"--version"}, std::nullopt, 30);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->success);
  EXPECT_EQ(r->out, "2.0.14 (Claude Code)\n");
  EXPECT_EQ(r->err, "warn\n");

  // Standard input ends at once; a stream that is not UTF-8 reads as "".
  auto odd = dir.write_executable("odd", "#!/bin/sh\ncat\nprintf 'ok\\n'\nprintf '\\377\\n' >&2\nexit 4\n");
  r = run(odd, {}, std::nullopt, 30);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->out, "ok\n");
  EXPECT_EQ(r->err, "");

  auto path = dir.write_executable("path", "#!/bin/sh\nprintf '%s' \"$PATH\"\n");
  r = run(path, {}, std::string("/only/here:/bin"), 30);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "/only/here:/bin");
}

TEST(Runner, StartFailures) {
  testing::TempDir dir;
  auto missing = run(dir / "claude", {}, std::nullopt, 30);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), vault::error("NOT_FOUND", "파일 또는 폴더를 찾을 수 없습니다."));
  auto plain = dir.write("codex", "#!/bin/sh\n");
  auto refused = run(plain, {}, std::nullopt, 30);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), vault::error("PERMISSION_DENIED", "파일 접근 권한이 없습니다."));
}

TEST(Runner, HungChildIsBusyAfterTheTimeOut) {
  testing::TempDir dir;
  auto prog = dir.write_executable("codex", "#!/bin/sh\nsleep 60 &\nsleep 60\n");
  auto r = run(prog, {"mcp", "add"}, std::nullopt, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), vault::error("BUSY", "codex 명령이 1초 안에 끝나지 않았습니다."));
  EXPECT_TRUE(r.error().retryable);
}

TEST(Runner, ClientFailureIsItsLastLine) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    const char* script;
    const char* message;
  } cases[] = {
      {"last line of standard error, blank lines trimmed",
       "echo progress; printf 'first\\nError: name exists\\n\\n' >&2; exit 1", "Error: name exists"},
      {"carriage return dropped", "printf 'a\\r\\nb failed\\r\\n' >&2; exit 1", "b failed"},
      {"standard output when standard error is blank", "printf '  \\n' >&2; printf 'out one\\nout two\\n'; exit 2",
       "out two"},
      {"nothing written", "exit 1", "자세한 내용이 없습니다."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto prog = dir.write_executable("claude", std::string("#!/bin/sh\n") + c.script + "\n");
    auto r = run_client({}, prog, {"mcp", "add"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), vault::error("IO_ERROR", c.message));
  }
  auto ok = dir.write_executable("claude", "#!/bin/sh\necho done\n");
  EXPECT_TRUE(run_client({}, ok, {}));
}

TEST(Runner, CommandPathPutsTheProgramsFolderFirstAndEachFolderOnce) {
  struct Case {
    const char* name;
    fs::path executable;
    std::optional<std::string_view> caller;
    Paths search;
    std::optional<std::string> want;
  } cases[] = {
      {"own folder first, even when the caller names it later",
       "/opt/homebrew/bin/claude",
       "/usr/bin:/opt/homebrew/bin:rel:/bin",
       {"/home/u/.local/bin", "/opt/homebrew/bin", "/usr/bin/"},
       "/opt/homebrew/bin:/usr/bin:/bin:/home/u/.local/bin"},
      {"no caller PATH", "/x/codex", std::nullopt, {"/a", "/a"}, "/x:/a"},
      {"folders with the separator are left out", "/x/codex", "/we:ird:/b", {"/c:d", "/e"}, "/x:/we:/b:/e"},
      {"own folder with the separator: inherit", "/odd:dir/codex", "/usr/bin", {"/e"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(command_path(c.search, c.executable, c.caller), c.want);
  }
}

}  // namespace
}  // namespace knowledge_core::agents
