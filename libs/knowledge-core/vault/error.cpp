#include "vault/error.h"

#include <cerrno>
#include <optional>
#include <ostream>

#include <nlohmann/json.hpp>

#include "platform/sqlite.h"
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

namespace {

// SAX reader for the error record. A DOM parse would silently keep the last of
// two equal keys; the record must refuse them, so the keys are watched as they
// stream past.
class ErrorReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<std::string> code, message;
  std::optional<bool> retryable;
  std::string problem;

  bool null() override { return scalar(Kind::other); }
  bool boolean(bool v) override {
    if (!scalar(Kind::boolean)) return false;
    if (at_field_) retryable = v;
    return true;
  }
  bool number_integer(number_integer_t) override { return scalar(Kind::other); }
  bool number_unsigned(number_unsigned_t) override { return scalar(Kind::other); }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::other); }
  bool string(string_t& v) override {
    if (!scalar(Kind::string)) return false;
    if (at_field_ == 1) code = v;
    if (at_field_ == 2) message = v;
    return true;
  }
  bool binary(binary_t&) override { return scalar(Kind::other); }

  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      form_ = Form::object;
    } else if (!nested_value_ok()) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    field_ = 0;
    if (k == "code") field_ = 1;
    if (k == "message") field_ = 2;
    if (k == "retryable") field_ = 3;
    if (field_ != 0) {
      if (seen_[field_]) return fail("duplicate field `" + k + "`");
      seen_[field_] = true;
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) {
      form_ = Form::array;
    } else if (!nested_value_ok()) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception&) override {
    if (problem.empty()) problem = "malformed JSON at byte " + std::to_string(pos);
    return false;
  }

  bool complete() {
    if (!problem.empty()) return false;
    if (form_ == Form::array && array_items_ != 3) return fail("expected an array of 3 values");
    if (form_ == Form::none) return fail("expected an object or an array");
    if (!code) return fail("missing field `code`");
    if (!message) return fail("missing field `message`");
    if (!retryable) return fail("missing field `retryable`");
    return true;
  }

 private:
  enum class Form { none, object, array };
  enum class Kind { string, boolean, other };

  // The field the value being read belongs to: 1 code, 2 message, 3 retryable.
  int at_field_ = 0;
  int field_ = 0;
  bool seen_[4] = {};
  int depth_ = 0;
  int array_items_ = 0;
  Form form_ = Form::none;

  bool fail(std::string why) {
    if (problem.empty()) problem = std::move(why);
    return false;
  }

  // A value directly inside the top-level container.
  int top_level_field() {
    if (form_ == Form::object) return field_;
    ++array_items_;
    return array_items_ <= 3 ? array_items_ : -1;
  }

  bool nested_value_ok() {
    if (depth_ != 1) return true;
    int f = top_level_field();
    if (f == 0) return true;  // an unknown key's value may be anything
    return fail("invalid type for a field of the error record");
  }

  bool scalar(Kind kind) {
    at_field_ = 0;
    if (depth_ == 0) return fail("expected an object or an array");
    if (depth_ != 1) return true;
    int f = top_level_field();
    if (f == -1) return fail("expected an array of 3 values");
    if (f == 0) return true;
    Kind want = f == 3 ? Kind::boolean : Kind::string;
    if (kind != want) return fail("invalid type for a field of the error record");
    at_field_ = f;
    return true;
  }
};

}  // namespace

std::expected<VaultError, std::string> VaultError::deserialize(std::string_view text) {
  ErrorReader reader;
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader,
                                      nlohmann::json::input_format_t::json, /*strict=*/true);
  if (!ok || !reader.complete()) {
    return std::unexpected(reader.problem.empty() ? std::string("malformed JSON") : reader.problem);
  }
  return VaultError{*reader.code, *reader.message, *reader.retryable};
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

VaultError fs_error(int e) {
  switch (e) {
    case ENOENT:
      return error(code::not_found, "파일 또는 폴더를 찾을 수 없습니다.");
    case EACCES:
    case EPERM:
      return error(code::permission_denied, "파일 접근 권한이 없습니다.");
    case EEXIST:
      return error(code::conflict, "같은 이름이 이미 있습니다.");
    default:
      return error(code::io_error, "파일 작업에 실패했습니다. 디스크와 접근 권한을 확인하세요.");
  }
}

VaultError db_error(const sql::Error& e) {
  switch (e.primary()) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return error(code::busy, "저장 상태가 사용 중입니다. 다시 시도하세요.");
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return state_damaged(e.message);
    default:
      return error(code::recovery_required, "저장 상태를 확인하지 못했습니다. 원본과 상태 데이터를 보존하세요.");
  }
}

}  // namespace vault
}  // namespace knowledge_core
