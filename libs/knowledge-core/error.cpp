#include "error.h"

#include <cerrno>
#include <optional>
#include <ostream>

#include <nlohmann/json.hpp>

#include "text/json.h"

namespace knowledge_core {

std::string VaultError::text() const { return code + ": " + message; }

std::ostream& operator<<(std::ostream& out, const VaultError& e) { return out << e.text(); }

std::string VaultError::serialize() const {
  json::Record r;
  r["code"] = code;
  r["message"] = message;
  r["retryable"] = retryable;
  return json::dump(r);
}

nlohmann::json VaultError::to_json() const {
  return nlohmann::json{{"code", code}, {"message", message}, {"retryable", retryable}};
}

std::expected<VaultError, std::string> VaultError::deserialize(std::string_view text) {
  auto v = json::parse_strict(text);
  if (!v) return std::unexpected(v.error());
  const nlohmann::json *code = nullptr, *message = nullptr, *retryable = nullptr;
  if (v->is_object()) {
    auto field = [&](const char* k) { return v->contains(k) ? &(*v)[k] : nullptr; };
    code = field("code");
    message = field("message");
    retryable = field("retryable");
    if (!code) return std::unexpected("missing field `code`");
    if (!message) return std::unexpected("missing field `message`");
    if (!retryable) return std::unexpected("missing field `retryable`");
  } else if (v->is_array() && v->size() == 3) {
    code = &(*v)[0];
    message = &(*v)[1];
    retryable = &(*v)[2];
  } else {
    return std::unexpected("expected an error record");
  }
  if (!code->is_string() || !message->is_string() || !retryable->is_boolean())
    return std::unexpected("invalid type for a field of the error record");
  return VaultError{code->get<std::string>(), message->get<std::string>(), retryable->get<bool>()};
}

namespace vault {

VaultError error(std::string_view c, std::string_view message) {
  return VaultError{std::string(c), std::string(message), c == code::busy};
}

VaultError state_damaged(std::string_view detail) {
  std::string m = "앱 상태 파일이 손상되었습니다(";
  m += detail;
  m += "). 노트 파일은 그대로입니다. 손상본을 보관하고 새 상태로 시작할 수 있습니다: 앱의 안내 또는 "
       "`mindloft state reset`.";
  return error(code::state_damaged, m);
}

VaultError disk_full() {
  return error(code::io_error, "디스크 공간이 가득 찼습니다. 공간을 확보한 뒤 다시 시도하세요.");
}

VaultError fs_error(int e) {
  switch (e) {
    case ENOENT:
      return error(code::not_found, "파일 또는 폴더를 찾을 수 없습니다.");
    case EACCES:
    case EPERM:
      return error(code::permission_denied, "파일 접근 권한이 없습니다.");
    case EEXIST:
      return error(code::conflict, "같은 이름이 이미 있습니다.");
    case ENOSPC:
    case EDQUOT:
      return disk_full();
    default:
      return error(code::io_error, "파일 작업에 실패했습니다. 디스크와 접근 권한을 확인하세요.");
  }
}

}  // namespace vault
}  // namespace knowledge_core
