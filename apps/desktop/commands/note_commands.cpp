// Listing, reading and saving notes, and their image attachments.
#include "commands/rows.h"

namespace mindloft::desktop {

namespace {

// The snapshot's record with its text moved, not copied: a note may be 10 MiB.
Json snapshot_json(kc::DocumentSnapshot s) {
  Json j;
  j["vaultId"] = std::move(s.vault_id);
  j["documentId"] = std::move(s.document_id);
  j["relativePath"] = std::move(s.relative_path);
  j["revision"] = std::move(s.revision);
  j["content"] = std::move(s.content);
  if (s.modified_at) j["modifiedAt"] = *s.modified_at;
  return j;
}

std::expected<Work, Answer> list_folder(Context& cx, const Args& args) {
  auto id = DESK_ARG(args.text("vaultId"));
  auto path = DESK_ARG(args.text("path"));
  auto v = DESK_CHECK(cx.services.vaults.authorized(id));
  return Work([v, path]() -> kc::Result<Json> { return json_of_list(KC_TRY(v.list(path))); });
}

std::expected<Work, Answer> read_note(Context& cx, const Args& args) {
  auto id = DESK_ARG(args.text("vaultId"));
  auto path = DESK_ARG(args.text("path"));
  auto v = DESK_CHECK(cx.services.vaults.authorized(id));
  return Work([v, path]() -> kc::Result<Json> { return snapshot_json(KC_TRY(v.read(path))); });
}

std::expected<Work, Answer> mutate_note(Context& cx, const Args& args) {
  auto id = DESK_ARG(args.text("vaultId"));
  auto request = DESK_ARG(args.text("requestId"));
  auto path = DESK_ARG(args.text("path"));
  auto expected = DESK_ARG(args.optional_text("expectedRevision"));
  auto content = DESK_ARG(args.optional_text("content"));
  auto v = DESK_CHECK(cx.services.vaults.authorized(id));
  return Work([v, request, path, expected = std::move(expected), content = std::move(content)]() -> kc::Result<Json> {
    auto saved = KC_TRY(v.mutate(request, path, expected ? std::optional<std::string_view>(*expected) : std::nullopt,
                                 content ? std::optional<std::string_view>(*content) : std::nullopt));
    return saved ? snapshot_json(std::move(*saved)) : Json(nullptr);
  });
}

std::expected<Work, Answer> put_image(Context& cx, const Args& args) {
  auto id = DESK_ARG(args.text("vaultId"));
  auto document = DESK_ARG(args.text("document"));
  auto path = DESK_ARG(args.text("path"));
  auto bytes = DESK_ARG(args.bytes("bytes"));
  auto v = DESK_CHECK(cx.services.vaults.authorized(id));
  return Work([v, document, path, bytes = std::move(bytes)]() -> kc::Result<Json> {
    KC_TRY(v.put_asset(document, path, bytes));
    return Json(nullptr);
  });
}

std::expected<Work, Answer> read_image(Context& cx, const Args& args) {
  auto id = DESK_ARG(args.text("vaultId"));
  auto document = DESK_ARG(args.text("document"));
  auto path = DESK_ARG(args.text("path"));
  auto v = DESK_CHECK(cx.services.vaults.authorized(id));
  return Work([v, document, path]() -> kc::Result<Json> {
    auto bytes = KC_TRY(v.image(document, path));
    return Json::binary(Json::binary_t::container_type(bytes.begin(), bytes.end()));
  });
}

}  // namespace

std::vector<Row> note_rows() {
  using kc::code::io_error;
  return {
      {"list_folder", Mode::async, std::pair{io_error, "폴더를 읽지 못했습니다."}, list_folder},
      {"read_note", Mode::async, std::pair{io_error, "파일을 읽지 못했습니다."}, read_note},
      {"mutate_note", Mode::async, std::pair{kc::code::recovery_required, "저장 결과를 확인하지 못했습니다."},
       mutate_note},
      {"put_image", Mode::async, std::pair{io_error, "이미지를 저장하지 못했습니다."}, put_image},
      {"read_image", Mode::async, std::pair{io_error, "이미지를 읽지 못했습니다."}, read_image},
  };
}

}  // namespace mindloft::desktop
