#include "model_host/client.h"

#include <atomic>
#include <thread>

#include "model_host/local_models.h"
#include "model_host/socket_path.h"
#include "platform/process.h"
#include "platform/unix_socket.h"
#include "reranking/model_files.h"

namespace knowledge_core::model_host {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

VaultError start_failed() {
  return vault::error(code::semantic_unavailable, "공유 모델 프로세스를 시작하지 못했습니다.");
}

// A connection to this user's host: a socket owned by anyone else is
// refused like one that is not there.
Result<platform::Fd> connect_to(const fs::path& socket, std::chrono::milliseconds limit) {
  auto c = KC_TRY_MAP(platform::connect_unix(socket, limit), io_failed<VaultError>);
  if (!platform::peer_is_self(c)) return std::unexpected(communication_error());
  return c;
}

bool hello_matches(const Reply& r) {
  auto* h = std::get_if<reply::Hello>(&r);
  return h && h->protocol == kProtocol && h->embedder == embedding::kEmbedderGeneration &&
         h->judge == embedding::kJudgeGeneration;
}

}  // namespace

ModelHost::ModelHost(fs::path state, fs::path program, ClientTimings timings)
    // The host runs in "/", so it is given paths that mean the same there.
    : state_(fs::absolute(state)), program_(fs::absolute(program)), timings_(timings) {}

Result<void> ModelHost::start() const {
  platform::ProcessSpec spec;
  spec.program = program_;
  spec.args = {"model-host", "--state", state_.string()};
  spec.working_dir = "/";
  auto child = platform::Process::spawn(spec, platform::Output::null);
  if (!child) return std::unexpected(communication_error());
  // The host outlives this process; the thread only reaps it if it ends
  // first, so that it never lingers as a zombie.
  std::thread([child = std::move(*child)]() mutable { (void)child.wait(); }).detach();
  return {};
}

Result<Reply> ModelHost::call(const Request& request) const {
  return call_within(request, timings_.start_wait, timings_.read, timings_.write);
}

Result<Reply> ModelHost::call_within(const Request& request, std::chrono::milliseconds start_wait,
                                     std::chrono::milliseconds read, std::chrono::milliseconds write) const {
  const fs::path socket = socket_path(state_);
  VaultError last = communication_error();
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto connection = connect_to(socket, timings_.short_exchange);
    if (!connection) {
      auto deadline = Clock::now() + start_wait;
      std::optional<Clock::time_point> last_start;
      for (;;) {
        if (!last_start || Clock::now() - *last_start >= timings_.restart) {
          KC_TRY(start());
          last_start = Clock::now();
        }
        std::this_thread::sleep_for(timings_.poll);
        connection = connect_to(socket, timings_.short_exchange);
        if (connection) break;
        if (Clock::now() >= deadline) return std::unexpected(start_failed());
      }
    }
    (void)platform::set_timeouts(*connection, read, write);
    auto written = write_frame(*connection, request);
    if (written) {
      auto reply = read_reply(*connection);
      if (reply) {
        if (auto* failed = std::get_if<reply::Failed>(&*reply)) return std::unexpected(failed->error);
        return std::move(*reply);
      }
      last = reply.error();
    } else {
      last = written.error();
    }
  }
  return std::unexpected(last);
}

std::optional<ModelHost> host_for_with(const fs::path& state, const std::optional<fs::path>& program,
                                       const ClientTimings& timings) {
  if (!program) return std::nullopt;
  if (platform::environment_variable("MLF_MODEL_HOST") == "off") return std::nullopt;
  ModelHost host(state, *program, timings);
  const auto limit = timings.short_exchange;
  auto hello = host.call_within(request::Hello{}, timings.start_wait, limit, limit);
  if (!hello) return std::nullopt;
  if (hello_matches(*hello)) return host;
  // A host of another build: ask it to go, and let ours take its place. The
  // new one gets one short wait; after that the model loads here.
  for (int round = 0; round < 2; ++round) {
    stop(host.state(), limit);
    std::this_thread::sleep_for(timings.after_quit);
    if (round == 1) break;
    hello = host.call_within(request::Hello{}, timings.retry_start_wait, limit, limit);
    if (!hello) return std::nullopt;
    if (hello_matches(*hello)) return host;
  }
  return std::nullopt;
}

std::optional<ModelHost> host_for(const fs::path& state, const std::optional<fs::path>& program) {
  return host_for_with(state, program, ClientTimings{});
}

void stop(const fs::path& state, std::chrono::milliseconds limit) {
  auto connection = connect_to(socket_path(fs::absolute(state)), limit);
  if (!connection) return;
  (void)platform::set_timeouts(*connection, limit, limit);
  if (write_frame(*connection, Request{request::Quit{}})) (void)read_reply(*connection);
}

std::string HostedEmbedder::generation() const {
  if (auto* local = std::get_if<std::unique_ptr<TextEmbedder>>(&model_)) return (*local)->generation();
  return std::string(embedding::kEmbedderGeneration);
}

std::size_t HostedEmbedder::dimensions() const {
  if (auto* local = std::get_if<std::unique_ptr<TextEmbedder>>(&model_)) return (*local)->dimensions();
  return 384;
}

Result<std::vector<embedding::Vector>> HostedEmbedder::embed(const std::vector<std::string>& texts, bool is_query) {
  if (auto* local = std::get_if<std::unique_ptr<TextEmbedder>>(&model_)) return (*local)->embed(texts, is_query);
  const auto& host = std::get<ModelHost>(model_);
  auto reply = KC_TRY(host.call(request::Embed{kProtocol, std::string(embedding::kEmbedderGeneration), is_query, texts}));
  auto* vectors = std::get_if<reply::Vectors>(&reply);
  if (!vectors || vectors->vectors.size() != texts.size()) return std::unexpected(communication_error());
  return std::move(vectors->vectors);
}

std::string HostedJudge::generation() const {
  if (auto* local = std::get_if<std::unique_ptr<Judge>>(&model_)) return (*local)->generation();
  return std::string(embedding::kJudgeGeneration);
}

Result<std::vector<float>> HostedJudge::score(std::string_view request, const std::vector<std::string>& passages) {
  if (auto* local = std::get_if<std::unique_ptr<Judge>>(&model_)) return (*local)->score(request, passages);
  const auto& host = std::get<ModelHost>(model_);
  auto reply = KC_TRY(
      host.call(request::Judge{kProtocol, std::string(embedding::kJudgeGeneration), std::string(request), passages}));
  auto* scores = std::get_if<reply::Scores>(&reply);
  if (!scores || scores->scores.size() != passages.size()) return std::unexpected(communication_error());
  return std::move(scores->scores);
}

Result<HostedEmbedder> embedder_with(const fs::path& state, const std::optional<fs::path>& program,
                                     const embedding::model::ModelRecord& record, const LocalEmbedderLoader& load,
                                     const ClientTimings& timings) {
  if (!embedding::model::status_of(state, record).installed)
    return std::unexpected(vault::error(code::semantic_unavailable, "의미 검색 모델이 설치되어 있지 않습니다."));
  if (auto host = host_for_with(state, program, timings)) return HostedEmbedder(std::move(*host));
  return HostedEmbedder(KC_TRY(load(state)));
}

Result<HostedJudge> judge_with(const fs::path& state, const std::optional<fs::path>& program,
                               const embedding::model::ModelRecord& record, const LocalJudgeLoader& load,
                               const ClientTimings& timings) {
  if (!embedding::model::status_of(state, record).installed)
    return std::unexpected(vault::error(code::semantic_unavailable, "판단 모델이 설치되어 있지 않습니다."));
  if (auto host = host_for_with(state, program, timings)) return HostedJudge(std::move(*host));
  return HostedJudge(KC_TRY(load(state)));
}

Result<HostedEmbedder> embedder(const fs::path& state, const std::optional<fs::path>& program) {
  auto spec = embedding::model::embedder_spec();
  return embedder_with(
      state, program, spec.record, [&](const fs::path& s) { return load_local_embedder(s, spec); }, {});
}

Result<HostedJudge> judge(const fs::path& state, const std::optional<fs::path>& program) {
  auto spec = embedding::model::judge_spec();
  return judge_with(state, program, spec.record, [&](const fs::path& s) { return load_local_judge(s, spec); }, {});
}

Result<void> remove_folder(const fs::path& state, const fs::path& model_folder) {
  auto lock = KC_TRY(embedding::model::lock_model(model_folder));
  stop(state);
  if (!embedding::model::remove_model_folder(model_folder))
    return std::unexpected(vault::error(code::busy, "모델 파일을 지우지 못했습니다. 모델을 쓰는 중이면 잠시 뒤 다시 시도하세요."));
  return {};
}

Result<embedding::model::ModelStatus> remove_model(const fs::path& state, const embedding::model::ModelRecord& record) {
  KC_TRY(remove_folder(state, embedding::model::model_folder(state, record)));
  return embedding::model::status_of(state, record);
}

Result<embedding::model::ModelStatus> remove_embedder(const fs::path& state) {
  return remove_model(state, embedding::model::embedder_spec().record);
}

Result<embedding::model::ModelStatus> remove_judge(const fs::path& state) {
  return remove_model(state, embedding::model::judge_spec().record);
}

}  // namespace knowledge_core::model_host
