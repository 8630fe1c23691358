// embed_vault and pause_embedding: the meaning vectors of a folder, computed
// in a job the user can pause.
#include "commands/rows.h"
#include "vault/maintenance/maintenance.h"

namespace mindloft::desktop {

namespace {

namespace files = kc::embedding::model;

constexpr auto kEmbedInterval = std::chrono::milliseconds(250);

std::expected<Work, Answer> embed_vault(Context& cx, const Args& args) {
  auto id = DESK_ARG(args.text("vaultId"));
  auto fresh = DESK_ARG(args.optional_flag("fresh")).value_or(false);
  auto channel = DESK_ARG(args.channel("onProgress"));
  auto v = DESK_CHECK(cx.services.vaults.authorized(id));
  Services& s = cx.services;
  return Work([&s, v, fresh, channel = std::move(channel)]() -> kc::Result<Json> {
    auto state = KC_TRY(Context{s}.state_folder());
    if (!files::status_of(state, s.settings.embedder_model).installed) return Json(nullptr);
    auto slot = s.semantic.embedder;
    if (!slot) return std::unexpected(kc::vault::error(kc::code::semantic_unavailable, "의미 검색 모델을 불러오지 못했습니다."));

    auto send = [&channel](std::uint32_t done, std::uint32_t total) {
      try {
        (void)channel(progress_message(done, total));
      } catch (...) {
        // the interface went away; the wait goes on
      }
    };
    auto job = KC_TRY(s.semantic.jobs.start(v.id(), send));
    if (fresh) KC_TRY(v.clear_vectors());

    // No forced last message: the answer carries the final counts.
    Pacer pacer(channel, kEmbedInterval, Pacer::Clock::now());
    auto embed = [&](const std::vector<std::string>& texts) {
      return slot->embed_passages(texts, [&job] { return !job.cancelled(); });
    };
    auto progress = [&](std::uint32_t done, std::uint32_t total) {
      job.report(done, total);
      pacer.offer(progress_message(done, total), false);
      return !job.cancelled();
    };
    return KC_TRY(v.embed_pending(slot->generation(), embed, progress)).to_json();
  });
}

std::expected<Work, Answer> pause_embedding(Context& cx, const Args& args) {
  auto v = DESK_CHECK(cx.services.vaults.authorized(DESK_ARG(args.text("vaultId"))));
  Services& s = cx.services;
  return Work([&s, id = v.id()]() -> kc::Result<Json> {
    KC_TRY(s.semantic.jobs.pause(id));
    return Json(nullptr);
  });
}

}  // namespace

std::vector<Row> embedding_rows() {
  return {
      {"embed_vault", Mode::async, std::pair{kc::code::semantic_unavailable, "벡터 계산을 끝내지 못했습니다."},
       embed_vault},
      {"pause_embedding", Mode::inline_, std::nullopt, pause_embedding},
  };
}

}  // namespace mindloft::desktop
