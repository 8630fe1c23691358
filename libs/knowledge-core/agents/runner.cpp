#include "agents/runner.h"

#include <algorithm>
#include <chrono>

#include "agents/environment.h"
#include "platform/process.h"
#include "text/strings.h"
#include "text/unicode.h"

namespace knowledge_core::agents {

namespace {

// Agents answer these commands in a few lines; this bounds a runaway one.
constexpr std::size_t kOutputLimit = 1 << 20;

// A stream cut at the limit may end inside a character; that cut is not a
// reason to lose the whole text.
std::string as_text(std::string bytes, bool truncated) {
  if (text::valid_utf8(bytes)) return bytes;
  for (std::size_t cut = 1; truncated && cut <= 3 && cut <= bytes.size(); ++cut)
    if (text::valid_utf8(std::string_view(bytes).substr(0, bytes.size() - cut)))
      return bytes.substr(0, bytes.size() - cut);
  return {};
}

std::string program_name(const fs::path& program) {
  std::string name = program.filename().string();
  return name.empty() || !text::valid_utf8(name) ? "?" : name;
}

std::string trimmed(std::string_view s) {
  std::u32string chars = text::to_utf32(s);
  std::size_t begin = 0, end = chars.size();
  while (begin < end && text::is_white_space(chars[begin])) ++begin;
  while (end > begin && text::is_white_space(chars[end - 1])) --end;
  return text::to_utf8(std::u32string_view(chars).substr(begin, end - begin));
}

// Equal as paths: "/usr/bin/" names the same folder as "/usr/bin".
bool same_folder(const fs::path& a, const fs::path& b) {
  auto bare = [](std::string_view s) {
    while (s.size() > 1 && s.ends_with('/')) s.remove_suffix(1);
    return s;
  };
  return bare(a.native()) == bare(b.native());
}

std::string last_line(std::string_view s) {
  auto at = s.rfind('\n');
  std::string_view line = at == std::string_view::npos ? s : s.substr(at + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

}  // namespace

Result<CommandOutput> run(const fs::path& program, const std::vector<std::string>& args,
                          const std::optional<std::string>& path_value, int timeout_seconds) {
  platform::ProcessSpec spec{.program = program, .args = args};
  if (path_value) spec.env.emplace_back("PATH", *path_value);
  auto done =
      KC_TRY(platform::run(spec, {.timeout = std::chrono::seconds(timeout_seconds), .output_limit = kOutputLimit}));
  if (done.timed_out)
    return std::unexpected(vault::error(
        code::busy,
        program_name(program) + " 명령이 " + std::to_string(timeout_seconds) + "초 안에 끝나지 않았습니다."));
  return CommandOutput{.out = as_text(std::move(done.out), done.out_truncated),
                       .err = as_text(std::move(done.err), done.err_truncated),
                       .success = done.status.success()};
}

std::optional<std::string> command_path(const std::vector<fs::path>& search_dirs, const fs::path& executable,
                                        std::optional<std::string_view> caller_path) {
  std::vector<fs::path> dirs{executable.parent_path()};
  auto add = [&](const fs::path& dir) {
    if (dir.native().find(':') != std::string::npos) return;
    if (std::none_of(dirs.begin(), dirs.end(), [&](const fs::path& d) { return same_folder(d, dir); }))
      dirs.push_back(dir);
  };
  if (caller_path)
    for (const auto& dir : agents::search_dirs(*caller_path)) add(dir);
  for (const auto& dir : search_dirs) add(dir);
  if (dirs.front().native().find(':') != std::string::npos) return std::nullopt;
  std::vector<std::string> texts;
  for (const auto& dir : dirs) texts.push_back(dir.native());
  return text::join(texts, ":");
}

std::optional<std::string> command_path(const std::vector<fs::path>& search_dirs, const fs::path& executable) {
  auto caller = platform::environment_variable("PATH");
  return command_path(search_dirs, executable, caller ? std::optional<std::string_view>(*caller) : std::nullopt);
}

Result<void> run_client(const std::vector<fs::path>& search_dirs, const fs::path& executable,
                        const std::vector<std::string>& args) {
  auto done = KC_TRY(run(executable, args, command_path(search_dirs, executable), kClientTimeoutSeconds));
  if (done.success) return {};
  std::string reason = trimmed(done.err);
  if (reason.empty()) reason = trimmed(done.out);
  if (reason.empty()) reason = "자세한 내용이 없습니다.";
  return std::unexpected(vault::error(code::io_error, last_line(reason)));
}

}  // namespace knowledge_core::agents
