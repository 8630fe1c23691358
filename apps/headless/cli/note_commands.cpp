// status, list, read and create.
#include <fcntl.h>
#include <unistd.h>

#include "cli/commands.h"
#include "cli/requests.h"
#include "cli/support.h"
#include "mcp/trim.h"
#include "platform/fs.h"
#include "platform/state_dir.h"
#include "status.h"
#include "text/unicode.h"
#include "vault/store/excerpt.h"
#include "vault/access/headless.h"

namespace mindloft::cli {

namespace {

namespace kc = knowledge_core;
namespace json = kc::json;

// Bodies are read one byte past this, to tell one at the limit from a longer one.
constexpr std::size_t kBodyLimit = kc::kNoteLimitBytes;

// The new note's text from --file or piped standard input, checked before
// any vault is looked at.
Result<std::string> read_body(const Invocation& in, const Io& io) {
  std::string bytes;
  if (auto file = in.path_of("file")) {
    // Non-blocking, so that a FIFO named here is refused instead of waiting
    // for a writer that may never come.
    auto fd = KC_TRY(kc::platform::open(*file, O_RDONLY | O_NONBLOCK));
    auto meta = KC_TRY(kc::platform::metadata(fd.get()));
    if (!meta.is_file())
      return std::unexpected(kc::vault::error(kc::code::invalid_path, "본문 입력에는 일반 파일을 지정하세요."));
    bytes = KC_TRY(kc::platform::read_up_to(fd, kBodyLimit + 1));
  } else {
    if (::isatty(io.in_fd()))
      return std::unexpected(kc::vault::error(kc::code::invalid_request, "본문을 stdin으로 전달하세요."));
    bytes = KC_TRY(io.read_in(kBodyLimit + 1));
  }
  if (bytes.size() > kBodyLimit)
    return std::unexpected(kc::vault::error(kc::code::too_large, "Markdown 파일은 10 MiB까지 지원합니다."));
  if (!kc::text::valid_utf8(bytes))
    return std::unexpected(kc::vault::error(kc::code::invalid_encoding, "UTF-8 본문만 지원합니다."));
  return bytes;
}

}  // namespace

Result<void> run_status(const Invocation& in, Io& io) {
  auto s = kc::status();
  if (in.json()) return io.out(s.serialize() + "\n");
  return io.out(s.product + " " + s.version + " — " + s.stage + "\n");
}

Result<void> run_list(const Invocation& in, Io& io) {
  auto folder = KC_TRY(in.need_text("path"));
  auto access = KC_TRY(open_read_only(in));
  auto entries = KC_TRY(access.list(folder));
  if (in.json()) {
    json::Record out = json::Record::array();
    for (const auto& e : entries) out.push_back(e.to_json());
    return print_json(io, out);
  }
  std::string out;
  for (const auto& e : entries) out += e.path + (e.directory ? "/\n" : "\n");
  return io.out(out);
}

Result<void> run_read(const Invocation& in, Io& io) {
  auto path = KC_TRY(in.need_text("path"));
  auto access = KC_TRY(open_read_only(in));
  auto note = KC_TRY(access.read(path));
  auto start = in.u32("start_line"), end = in.u32("end_line");
  if (!start && !end) {
    if (in.json()) return print_json(io, mcp::slim_note(note));
    return io.out(note.content);
  }
  auto excerpt = KC_TRY(kc::DocumentExcerpt::from_snapshot(std::move(note), start, end));
  if (in.json()) return print_json(io, mcp::slim_note(excerpt));
  return io.out(excerpt.content);
}

Result<void> run_create(const Invocation& in, Io& io) {
  auto vault = KC_TRY(in.need_path("vault"));
  auto inbox = KC_TRY(in.need_text("inbox"));
  auto file_name = KC_TRY(in.need_text("filename"));
  auto key = KC_TRY(in.need_text("idempotency_key"));
  std::string body = KC_TRY(read_body(in, io));
  auto state = KC_TRY(kc::platform::local_state_dir());
  auto access = KC_TRY(kc::HeadlessAccess::create_only(vault, state, std::move(inbox)));
  auto note = KC_TRY(access.create_with_parents(kCreateRequests, file_name, body, key, in.flag("parents")));
  bool indexed = access.index_created(note);
  if (in.json()) {
    json::Value out{{"document", mcp::slim_note(note, {"content", "modifiedAt"})},
                    {"indexStatus", indexed ? "indexed" : "pending"},
                    {"originalSaved", true}};
    return print_json(io, out);
  }
  return io.out(note.relative_path + "\n");
}

}  // namespace mindloft::cli
