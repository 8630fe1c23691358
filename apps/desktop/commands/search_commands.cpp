// Search over the open folder and control of its index.
#include "commands/rows.h"
#include "retrieval/results.h"
#include "vault/maintenance/maintenance.h"

namespace mindloft::desktop {

namespace {

constexpr std::uint32_t kDesktopLimit = 50;

std::expected<Work, Answer> search_notes(Context& cx, const Args& args) {
  auto id = DESK_ARG(args.text("vaultId"));
  auto query = DESK_ARG(args.text("query"));
  auto mode_text = DESK_ARG(args.optional_text("mode"));
  kc::SearchMode mode = kc::SearchMode::keyword;
  if (mode_text) {
    auto parsed = kc::parse_search_mode(*mode_text);
    if (!parsed) return std::unexpected(args.wrong("mode"));
    mode = *parsed;
  }
  auto v = DESK_CHECK(cx.services.vaults.authorized(id));
  Services& s = cx.services;
  return Work([&s, v, query, mode]() -> kc::Result<Json> {
    kc::SearchRequest request{.query = query, .limit = kDesktopLimit, .sync = false, .mode = mode};
    kc::MeaningSource meaning;
    // Meaning parts only when asked for and the model is there; a state
    // folder that cannot be found just means none.
    if (mode != kc::SearchMode::keyword && s.semantic.embedder) {
      auto state = Context{s}.state_folder();
      if (state && kc::embedding::model::status_of(*state, s.settings.embedder_model).installed)
        meaning = {&s.semantic.embedder->embedder(), s.semantic.vectors.get()};
    }
    return KC_TRY(v.search_with(request, meaning)).to_json();
  });
}

std::expected<Work, Answer> reconcile_row(Context& cx, const Args& args, bool full) {
  auto id = DESK_ARG(args.text("vaultId"));
  auto channel = DESK_ARG(args.channel("onProgress"));
  auto v = DESK_CHECK(cx.services.vaults.authorized(id));
  return Work([v, channel = std::move(channel), full]() -> kc::Result<Json> {
    auto forwarder = std::make_shared<ReconcileForwarder>(channel);
    auto progress = [forwarder](const kc::ReconcileProgress& p) { (*forwarder)(p); };
    auto report = full ? KC_TRY(v.rebuild_index(progress)) : KC_TRY(v.reconcile_with_progress(progress));
    return report.to_json();
  });
}

std::expected<Work, Answer> index_overview(Context& cx, const Args& args) {
  auto v = DESK_CHECK(cx.services.vaults.authorized(DESK_ARG(args.text("vaultId"))));
  return Work([v]() -> kc::Result<Json> { return KC_TRY(v.index_overview()).to_json(); });
}

}  // namespace

void ReconcileForwarder::operator()(const kc::ReconcileProgress& p) {
  bool forced = p.phase != phase_ || p.checked == p.total;
  if (pacer_.offer(p.to_json(), forced)) phase_ = p.phase;
}

std::vector<Row> search_rows() {
  using kc::code::index_unavailable;
  return {
      {"search_notes", Mode::async, std::pair{index_unavailable, "검색을 실행하지 못했습니다."}, search_notes},
      {"reconcile_vault", Mode::async, std::pair{index_unavailable, "색인을 맞추지 못했습니다."},
       [](Context& cx, const Args& a) { return reconcile_row(cx, a, false); }},
      {"rebuild_index", Mode::async, std::pair{index_unavailable, "색인을 다시 만들지 못했습니다."},
       [](Context& cx, const Args& a) { return reconcile_row(cx, a, true); }},
      {"index_overview", Mode::async, std::pair{index_unavailable, "색인 상태를 확인하지 못했습니다."},
       index_overview},
  };
}

}  // namespace mindloft::desktop
