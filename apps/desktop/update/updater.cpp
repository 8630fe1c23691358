#include "updater.h"

#include <nlohmann/json.hpp>

#include "install.h"
#include "minisign.h"
#include "platform/http.h"
#include "platform/swap.h"

namespace mindloft::desktop::update {
namespace {

using knowledge_core::Result;
namespace http = knowledge_core::platform::http;
using Clock = std::chrono::steady_clock;

constexpr std::string_view user_agent = "User-Agent: Mindloft/0.1.0";

knowledge_core::VaultError no_endpoint() {
  return knowledge_core::vault::error(knowledge_core::code::update_unavailable,
                                      "이 빌드에는 업데이트를 확인할 주소가 없습니다.");
}

knowledge_core::VaultError from_http(const http::Failure& failure) {
  // An address we refuse to fetch (not https, not loopback) is a bad manifest, not a bad network.
  if (failure.kind == http::Failure::Kind::bad_url || failure.kind == http::Failure::Kind::bad_request) {
    return install_failed();
  }
  return unreachable();
}

}  // namespace

nlohmann::ordered_json UpdateInfo::to_json() const {
  nlohmann::ordered_json j;
  j["version"] = version;
  j["currentVersion"] = current_version;
  j["notes"] = notes ? nlohmann::ordered_json(*notes) : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json DownloadProgress::to_json() const {
  nlohmann::ordered_json j;
  j["done"] = static_cast<double>(done);
  j["total"] = total ? nlohmann::ordered_json(static_cast<double>(*total)) : nlohmann::ordered_json(nullptr);
  return j;
}

Updater::Updater(Settings settings) : settings_(std::move(settings)) {}

Result<std::optional<UpdateInfo>> Updater::check(FoundUpdate& found, bool startup) const {
  if (settings_.endpoint.empty()) return std::unexpected(no_endpoint());
  http::Options options;
  options.connect_timeout = settings_.connect_timeout;
  if (startup) options.overall_timeout = settings_.startup_check_timeout;
  options.stall_timeout = settings_.stall_timeout;
  options.max_redirects = 5;
  options.max_body_bytes = 1 << 20;
  const http::Request request{settings_.endpoint, "GET", {"Accept: application/json", std::string(user_agent)}, {}};
  const auto response = http::fetch_whole(request, options);
  if (!response) return std::unexpected(from_http(response.error()));

  std::optional<Release> release;
  if (response->status != 204) {
    if (response->status < 200 || response->status > 299) return std::unexpected(unreachable());
    auto offer = offered(response->body, settings_.running_version, settings_.platform);
    if (!offer) return std::unexpected(offer.error());
    release = std::move(*offer);
  }

  std::lock_guard lock(found.mutex);
  if (!release) {
    found.slot.reset();
    return std::optional<UpdateInfo>{};
  }
  UpdateInfo info{release->version, settings_.running_version, release->notes};
  if (!found.slot || found.slot->release.version != release->version) {
    found.slot = Found{std::move(*release), settings_.running_version, std::nullopt};
  }
  return std::optional<UpdateInfo>{std::move(info)};
}

Result<void> Updater::download(FoundUpdate& found, const ProgressSink& progress) const {
  Release release;
  {
    std::lock_guard lock(found.mutex);
    if (!found.slot) {
      return std::unexpected(knowledge_core::vault::error(knowledge_core::code::not_found, "먼저 업데이트를 확인하세요."));
    }
    if (found.slot->bytes) return {};
    release = found.slot->release;
  }
  if (!http::allowed_url(release.url)) return std::unexpected(install_failed());

  // The start-up check's time limit does not carry over: a large archive may take
  // minutes. Only a connection that never opens or a body that stops moving ends it.
  http::Options options;
  options.connect_timeout = settings_.connect_timeout;
  options.stall_timeout = settings_.stall_timeout;
  options.max_redirects = 5;
  const http::Request request{release.url, "GET", {"Accept: application/octet-stream", std::string(user_agent)}, {}};

  std::string body;
  DownloadProgress state;
  auto last_sent = Clock::now();
  const auto check_status = [](long status) { return status >= 200 && status <= 299; };
  options.on_content_length = [&](std::optional<std::uint64_t> length) { state.total = length; };
  const auto sink = [&](std::string_view piece) {
    body.append(piece);
    state.done += piece.size();
    const auto now = Clock::now();
    if (now - last_sent >= settings_.progress_interval || (state.total && state.done == *state.total)) {
      last_sent = now;
      if (progress) progress(state);
    }
    return true;
  };
  const auto outcome = http::transfer(request, options, check_status, sink);
  if (!outcome) return std::unexpected(from_http(outcome.error()));

  const auto signed_by = minisign::verify(settings_.public_key, release.signature, body);
  if (!signed_by) return std::unexpected(signed_by.error());
  if (!names_release(signed_by->trusted_comment, release.version, settings_.platform)) {
    return std::unexpected(minisign::signature_error());
  }

  std::lock_guard lock(found.mutex);
  if (found.slot && found.slot->release.version == release.version) found.slot->bytes = std::move(body);
  return {};
}

Result<void> Updater::install(FoundUpdate& found) const {
  std::string bytes;
  {
    std::lock_guard lock(found.mutex);
    if (!found.slot || !found.slot->bytes) {
      return std::unexpected(knowledge_core::vault::error(knowledge_core::code::not_found, "먼저 업데이트를 받으세요."));
    }
    bytes = std::move(*found.slot->bytes);
    found.slot->bytes.reset();
  }
  if (settings_.install_dir.empty()) return std::unexpected(install_failed());
  if (settings_.stop_model_host) settings_.stop_model_host();
  if (auto done = install_archive(bytes, settings_.install_dir); !done) return std::unexpected(done.error());
  const auto program = settings_.install_dir / program_name;
  if (settings_.restart) return settings_.restart(program);
  return knowledge_core::platform::replace_process(program, {program.string()});
}

}  // namespace mindloft::desktop::update
