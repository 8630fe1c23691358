#include "document.h"

namespace knowledge_core {

namespace {

template <class J>
J snapshot_json(const DocumentSnapshot& s) {
  J j;
  j["vaultId"] = s.vault_id;
  j["documentId"] = s.document_id;
  j["relativePath"] = s.relative_path;
  j["revision"] = s.revision;
  j["content"] = s.content;
  if (s.modified_at) j["modifiedAt"] = *s.modified_at;
  return j;
}

}  // namespace

std::string DocumentSnapshot::serialize() const { return json::dump(to_record()); }

json::Record DocumentSnapshot::to_record() const { return snapshot_json<json::Record>(*this); }

json::Value DocumentSnapshot::to_json() const { return snapshot_json<json::Value>(*this); }

std::expected<DocumentSnapshot, std::string> DocumentSnapshot::deserialize(std::string_view text) {
  auto v = json::parse_strict(text);
  if (!v) return std::unexpected(v.error());
  return from_value(*v);
}

std::expected<DocumentSnapshot, std::string> DocumentSnapshot::from_value(const json::Value& v) {
  if (!v.is_object()) return std::unexpected("expected a note record");
  DocumentSnapshot s;
  struct Field {
    const char* key;
    std::string* out;
  } fields[] = {{"vaultId", &s.vault_id},   {"documentId", &s.document_id}, {"relativePath", &s.relative_path},
                {"revision", &s.revision}, {"content", &s.content}};
  for (const auto& f : fields) {
    auto it = v.find(f.key);
    if (it == v.end()) return std::unexpected(std::string("missing field `") + f.key + "`");
    if (!it->is_string()) return std::unexpected(std::string("invalid type for `") + f.key + "`");
    *f.out = it->get<std::string>();
  }
  if (auto it = v.find("modifiedAt"); it != v.end() && !it->is_null()) {
    if (!it->is_number()) return std::unexpected("invalid type for `modifiedAt`");
    s.modified_at = it->get<double>();
  }
  return s;
}

json::Record VaultEntry::to_json() const {
  json::Record j;
  j["path"] = path;
  j["name"] = name;
  j["directory"] = directory;
  return j;
}

}  // namespace knowledge_core
