// The two local models: status, download and removal.
#include "commands/rows.h"
#include "model_host/client.h"

namespace mindloft::desktop {

namespace {

namespace files = kc::embedding::model;

constexpr auto kInstallInterval = std::chrono::milliseconds(150);

// The model host of this state folder is asked to quit first: it may hold
// the model's files open.
kc::Result<files::ModelStatus> remove_model_files(const std::filesystem::path& state, const files::ModelRecord& record) {
  return kc::model_host::remove_model(state, record);
}

Prepare status_row(files::ModelRecord Settings::*record) {
  return [record](Context& cx, const Args&) -> std::expected<Work, Answer> {
    Services& s = cx.services;
    return Work([&s, record]() -> kc::Result<Json> {
      auto state = KC_TRY(Context{s}.state_folder());
      return files::status_of(state, s.settings.*record).to_json();
    });
  };
}

Prepare install_row(files::ModelRecord Settings::*record) {
  return [record](Context& cx, const Args& args) -> std::expected<Work, Answer> {
    auto channel = DESK_ARG(args.channel("onProgress"));
    Services& s = cx.services;
    return Work([&s, record, channel = std::move(channel)]() -> kc::Result<Json> {
      auto state = KC_TRY(Context{s}.state_folder());
      // The first message comes one interval after the start, or at the end.
      Pacer pacer(channel, kInstallInterval, Pacer::Clock::now());
      auto progress = [&](std::uint64_t done, std::uint64_t total) {
        pacer.offer(progress_message(static_cast<double>(done), static_cast<double>(total)), done == total);
        return true;  // the desktop never cancels a download
      };
      return KC_TRY(files::install_for(state, s.settings.*record, progress)).to_json();
    });
  };
}

std::expected<Work, Answer> remove_model(Context& cx, const Args&) {
  Services& s = cx.services;
  if (s.semantic.jobs.any_running())
    return std::unexpected(
        Answer::failure(kc::vault::error(kc::code::busy, "임베딩이 끝나거나 일시 중지한 뒤에 지울 수 있습니다.")));
  return Work([&s]() -> kc::Result<Json> {
    auto state = KC_TRY(Context{s}.state_folder());
    auto status = KC_TRY(remove_model_files(state, s.settings.embedder_model));
    if (s.semantic.embedder) (void)s.semantic.embedder->release_if_idle(std::chrono::milliseconds(0));
    return status.to_json();
  });
}

std::expected<Work, Answer> remove_judge(Context& cx, const Args&) {
  Services& s = cx.services;
  return Work([&s]() -> kc::Result<Json> {
    auto state = KC_TRY(Context{s}.state_folder());
    return KC_TRY(remove_model_files(state, s.settings.judge_model)).to_json();
  });
}

}  // namespace

std::vector<Row> model_rows() {
  using kc::code::semantic_unavailable;
  return {
      {"model_status", Mode::inline_, std::nullopt, status_row(&Settings::embedder_model)},
      {"install_model", Mode::async, std::pair{semantic_unavailable, "모델 설치를 끝내지 못했습니다."},
       install_row(&Settings::embedder_model)},
      {"judge_status", Mode::inline_, std::nullopt, status_row(&Settings::judge_model)},
      {"install_judge", Mode::async, std::pair{semantic_unavailable, "판단 모델 설치를 끝내지 못했습니다."},
       install_row(&Settings::judge_model)},
      {"remove_model", Mode::async, std::pair{semantic_unavailable, "모델을 지우지 못했습니다."}, remove_model},
      {"remove_judge", Mode::async, std::pair{semantic_unavailable, "판단 모델을 지우지 못했습니다."}, remove_judge},
  };
}

}  // namespace mindloft::desktop
