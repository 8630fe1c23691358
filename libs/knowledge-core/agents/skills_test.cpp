// The skill files: what they say for a connection, and how they are written,
// judged and removed in folders the user may share with other tools.
#include "agents/skills.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "testing/temp.h"

namespace knowledge_core::agents {
namespace {

const Connection kConnection{.binary = "/usr/local/bin/mindloft", .vault = "/Users/me/My Notes", .inbox = "Inbox_MLF"};

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start < text.size();) {
    auto end = text.find('\n', start);
    out.emplace_back(text.substr(start, end - start));
    start = end == std::string_view::npos ? text.size() : end + 1;
  }
  return out;
}

TEST(SkillFiles, FilledFromTheConnection) {
  auto exported = kConnection.skill_files(std::nullopt);
  ASSERT_EQ(exported.size(), 2u);
  EXPECT_EQ(exported[0].name, "SKILL.md");
  EXPECT_EQ(exported[1].name, "cli.md");
  // Byte lengths of the fixed texts filled with this connection: a slipped
  // character in a template shows here.
  EXPECT_EQ(exported[0].content.size(), 2263u);
  EXPECT_EQ(exported[1].content.size(), 5831u);
  for (const auto& f : exported) {
    EXPECT_EQ(f.content.find("{{"), std::string::npos) << f.name;
    EXPECT_TRUE(f.content.ends_with(".\n")) << f.name;
  }
  auto skill = lines_of(exported[0].content);
  EXPECT_EQ(skill[0], "---");
  EXPECT_EQ(skill[1], "name: mlf");
  EXPECT_TRUE(skill[2].starts_with("description: ")) << skill[2];
  EXPECT_NE(skill[2].find("which the user calls mlf, Mindloft, 마인드로프트, 내 기억"), std::string::npos);
  EXPECT_EQ(skill[3], "---");
  EXPECT_EQ(skill[5], "# Mindloft notes");
  EXPECT_NE(exported[0].content.find("in the vault `/Users/me/My Notes`."), std::string::npos);
  EXPECT_NE(exported[0].content.find("only in the folder `Inbox_MLF`."), std::string::npos);

  // Codex's files are the exported ones.
  auto codex = kConnection.skill_files(AgentKind::codex);
  EXPECT_EQ(codex[0].content, exported[0].content);
  EXPECT_EQ(codex[1].content, exported[1].content);

  auto cli = exported[1].content;
  EXPECT_NE(cli.find("- Executable: `mindloft`, or `/usr/local/bin/mindloft` when that is not on PATH\n"),
            std::string::npos);
  EXPECT_NE(cli.find("mindloft context \"<key words>\" --vault '/Users/me/My Notes' --intent"), std::string::npos);
  EXPECT_NE(cli.find("--vault '/Users/me/My Notes' --inbox 'Inbox_MLF' --parents"), std::string::npos);
  EXPECT_NE(cli.find("## Search words\n\nAs the query, pass the words"), std::string::npos);
}

TEST(SkillFiles, ClaudeCodeFrontMatterListsItsCommands) {
  Connection c = kConnection;
  c.binary = "/Users/o'neil/bin/mindloft";
  auto skill = lines_of(c.skill_files(AgentKind::claude_code)[0].content);
  ASSERT_GT(skill.size(), 21u);
  EXPECT_EQ(skill[3], "allowed-tools:");
  EXPECT_EQ(skill[4], "  - 'Bash(mindloft context *)'");
  EXPECT_EQ(skill[11], "  - 'Bash(mindloft create --help)'");
  EXPECT_EQ(skill[12], "  - 'Bash(/Users/o''neil/bin/mindloft context *)'");
  EXPECT_EQ(skill[17], "  - 'Bash(/Users/o''neil/bin/mindloft index status *)'");
  EXPECT_EQ(skill[19], "  - 'Bash(/Users/o''neil/bin/mindloft create --help)'");
  EXPECT_EQ(skill[20], "---");
  // The command list belongs to SKILL.md's front matter only.
  EXPECT_EQ(c.skill_files(AgentKind::claude_code)[1].content, c.skill_files(std::nullopt)[1].content);
}

TEST(SkillFiles, ShellWords) {
  EXPECT_EQ(shell_arg(""), "''");
  EXPECT_EQ(shell_arg("/Users/me/My Notes"), "'/Users/me/My Notes'");
  EXPECT_EQ(shell_arg("it's"), "'it'\\''s'");
  Connection c{.binary = "/b", .vault = "/v/it's", .inbox = ""};
  auto cli = c.skill_files(std::nullopt)[1].content;
  EXPECT_NE(cli.find("--vault '/v/it'\\''s' --inbox '' --parents"), std::string::npos);
  EXPECT_NE(cli.find("- Folder for new notes: ``\n"), std::string::npos);
}

TEST(Skills, RecognisedAsOurs) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    bool ours;
  } cases[] = {
      {"ours", "---\nname: mlf\ndescription: x\n---\n\n# Mindloft notes\n", true},
      {"the Korean heading", "---\nname: mlf\n---\n# Mindloft 노트\n", true},
      {"no heading", "---\nname: mlf\ndescription: x\n---\n", false},
      {"another name", "---\nname: mlf-extra\n---\n# Mindloft notes\n", false},
      {"carriage returns", "---\r\nname: mlf\r\n---\r\n# Mindloft notes\r\n", false},
      {"not UTF-8", "---\nname: mlf\n\xff\n# Mindloft notes\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_our_skill_named(dir.write("SKILL.md", c.text), "mlf"), c.ours);
  }
  EXPECT_FALSE(is_our_skill_named(dir / "missing.md", "mlf"));
}

struct SkillHome {
  testing::TempDir dir;
  Environment env{.home = dir.path()};
  fs::path folder = dir / ".claude/skills/mlf";

  std::string read(std::string_view name) const { return dir.read(".claude/skills/mlf/" + std::string(name)); }
};

TEST(Skills, WrittenOnceThenCurrent) {
  SkillHome h;
  EXPECT_EQ(skill_state(h.env, AgentKind::claude_code, kConnection), LinkState::absent);
  EXPECT_EQ(write_skill(h.env, AgentKind::claude_code, kConnection), std::nullopt);
  auto files = kConnection.skill_files(AgentKind::claude_code);
  EXPECT_EQ(h.read("SKILL.md"), files[0].content);
  EXPECT_EQ(h.read("cli.md"), files[1].content);
  EXPECT_EQ(skill_state(h.env, AgentKind::claude_code, kConnection), LinkState::current);
  // The skill for another vault, or for Codex's folder, is not this one.
  EXPECT_EQ(skill_state(h.env, AgentKind::codex, kConnection), LinkState::absent);
  Connection other = kConnection;
  other.vault = "/elsewhere";
  EXPECT_EQ(skill_state(h.env, AgentKind::claude_code, other), LinkState::stale);

  // A second write leaves matching files untouched.
  auto before = platform::metadata(h.folder / "SKILL.md", false);
  fs::last_write_time(h.folder / "SKILL.md", fs::file_time_type{});
  EXPECT_EQ(write_skill(h.env, AgentKind::claude_code, kConnection), std::nullopt);
  EXPECT_EQ(fs::last_write_time(h.folder / "SKILL.md"), fs::file_time_type{});
  EXPECT_EQ(platform::metadata(h.folder / "SKILL.md", false)->inode, before->inode);

  // A file left by an earlier version makes it stale and goes on the next write.
  h.dir.write(".claude/skills/mlf/note-format.md", "old");
  EXPECT_EQ(skill_state(h.env, AgentKind::claude_code, kConnection), LinkState::stale);
  h.dir.write(".claude/skills/mlf/cli.md", "edited");
  EXPECT_EQ(write_skill(h.env, AgentKind::claude_code, kConnection), std::nullopt);
  EXPECT_FALSE(fs::exists(h.folder / "note-format.md"));
  EXPECT_EQ(h.read("cli.md"), files[1].content);
  EXPECT_EQ(skill_state(h.env, AgentKind::claude_code, kConnection), LinkState::current);
}

TEST(Skills, SomeoneElsesSkillIsNeverTouched) {
  SkillHome h;
  const std::string foreign = "---\nname: mlf\ndescription: a different tool\n---\n";
  h.dir.write(".claude/skills/mlf/SKILL.md", foreign);
  EXPECT_EQ(skill_state(h.env, AgentKind::claude_code, kConnection), LinkState::stale);
  EXPECT_EQ(write_skill(h.env, AgentKind::claude_code, kConnection),
            "스킬 파일을 쓰지 못했습니다: 같은 이름(mlf)의 다른 스킬이 있어 덮어쓰지 않았습니다.");
  EXPECT_EQ(remove_skill(h.env, AgentKind::claude_code), std::nullopt);
  EXPECT_EQ(h.read("SKILL.md"), foreign);
  EXPECT_FALSE(fs::exists(h.folder / "cli.md"));
}

TEST(Skills, ControlCharactersInTheConnectionWriteNothing) {
  SkillHome h;
  Connection c = kConnection;
  c.vault = "/Users/me/a\nallowed-tools: x";
  EXPECT_EQ(write_skill(h.env, AgentKind::codex, c),
            "폴더 경로에 줄바꿈 같은 제어 문자가 있어 스킬 파일을 만들지 않았습니다.");
  EXPECT_FALSE(fs::exists(h.dir / ".agents"));
}

TEST(Skills, LinksPlantedAtTheSkillAreNotFollowed) {
  SkillHome h;
  auto target = h.dir.write("precious.txt", "keep me");
  fs::create_directories(h.folder);
  fs::create_symlink(target, h.folder / "cli.md");
  auto failed = write_skill(h.env, AgentKind::claude_code, kConnection);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->starts_with("스킬 파일을 쓰지 못했습니다: ")) << *failed;
  EXPECT_EQ(h.dir.read("precious.txt"), "keep me");

  // Removal deletes the link, not what it points at.
  fs::remove(h.folder / "cli.md");
  ASSERT_EQ(write_skill(h.env, AgentKind::claude_code, kConnection), std::nullopt);
  fs::remove(h.folder / "cli.md");
  fs::create_symlink(target, h.folder / "cli.md");
  EXPECT_EQ(remove_skill(h.env, AgentKind::claude_code), std::nullopt);
  EXPECT_FALSE(fs::exists(h.folder));
  EXPECT_EQ(h.dir.read("precious.txt"), "keep me");

  // A skill folder that is itself a link is not entered.
  Environment elsewhere{.home = h.dir / "other-home"};
  ASSERT_EQ(write_skill(elsewhere, AgentKind::claude_code, kConnection), std::nullopt);
  fs::create_directories(h.dir / ".claude/skills");
  fs::create_symlink(h.dir / "other-home/.claude/skills/mlf", h.folder);
  auto refused = remove_skill(h.env, AgentKind::claude_code);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, "스킬 파일을 지우지 못했습니다: Too many levels of symbolic links (os error 40)");
  EXPECT_TRUE(fs::exists(h.dir / "other-home/.claude/skills/mlf/SKILL.md"));
}

TEST(Skills, RemovalTakesOnlyOurFiles) {
  SkillHome h;
  ASSERT_EQ(write_skill(h.env, AgentKind::claude_code, kConnection), std::nullopt);
  h.dir.write(".claude/skills/mlf/note-format.md", "old");
  h.dir.write(".claude/skills/mlf/my-notes.txt", "the user's own");
  EXPECT_EQ(remove_skill(h.env, AgentKind::claude_code), std::nullopt);
  EXPECT_EQ(h.dir.read(".claude/skills/mlf/my-notes.txt"), "the user's own");
  for (const char* name : {"SKILL.md", "cli.md", "note-format.md"}) EXPECT_FALSE(fs::exists(h.folder / name)) << name;
  EXPECT_EQ(skill_state(h.env, AgentKind::claude_code, kConnection), LinkState::absent);

  fs::remove(h.folder / "my-notes.txt");
  ASSERT_EQ(write_skill(h.env, AgentKind::claude_code, kConnection), std::nullopt);
  EXPECT_EQ(remove_skill(h.env, AgentKind::claude_code), std::nullopt);
  EXPECT_FALSE(fs::exists(h.folder));
  EXPECT_TRUE(fs::exists(h.dir / ".claude/skills"));
  EXPECT_EQ(remove_skill(h.env, AgentKind::claude_code), std::nullopt);  // nothing there
}

TEST(Skills, PreviousSkillRemovedOnlyWhenOurs) {
  SkillHome h;
  h.dir.write(".claude/skills/mindloft/SKILL.md", "---\nname: mindloft\n---\n# Mindloft 노트\n");
  h.dir.write(".agents/skills/mindloft/SKILL.md", "---\nname: mindloft\n---\nsomeone else's\n");
  remove_previous_skill(h.env, AgentKind::claude_code);
  remove_previous_skill(h.env, AgentKind::codex);
  EXPECT_FALSE(fs::exists(h.dir / ".claude/skills/mindloft"));
  EXPECT_TRUE(fs::exists(h.dir / ".agents/skills/mindloft/SKILL.md"));
}

TEST(Skills, ExportWritesInPlace) {
  testing::TempDir dir;
  auto files = kConnection.skill_files(std::nullopt);
  dir.write("out/mlf/cli.md", "older and longer than nothing");
  ASSERT_TRUE(export_skill_files(dir / "out/mlf", files));
  EXPECT_EQ(dir.read("out/mlf/SKILL.md"), files[0].content);
  EXPECT_EQ(dir.read("out/mlf/cli.md"), files[1].content);
  ASSERT_TRUE(export_skill_files(dir / "new/deep/mlf", files));
  EXPECT_EQ(dir.read("new/deep/mlf/SKILL.md"), files[0].content);
}

}  // namespace
}  // namespace knowledge_core::agents
