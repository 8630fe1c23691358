#include "mcp/server.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "mcp/tools.h"
#include "text/json.h"

namespace mindloft::mcp {

namespace {

namespace json = kc::json;

constexpr std::string_view kServerName = "mindloft";
constexpr std::string_view kServerTitle = "Mindloft";
constexpr std::string_view kServerVersion = "0.1.0";
constexpr std::string_view kNewestVersion = "2026-07-28";
constexpr std::string_view kKnownVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25",
                                               "2026-07-28"};

// A line longer than this is skipped unread: a note is at most 10 MiB, and
// even escaped it stays well below.
constexpr std::size_t kMaxLine = 64u << 20;

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

kc::VaultError start_failed(std::string_view why) {
  return kc::vault::error(kc::code::protocol, "MCP 연결을 시작하지 못했습니다: " + std::string(why));
}

bool valid_id(const json::Value& id) { return id.is_string() || id.is_number_integer(); }

json::Record id_record(const json::Value* id) {
  if (!id || !valid_id(*id)) return nullptr;
  if (id->is_string()) return id->get<std::string>();
  if (id->is_number_unsigned()) return id->get<std::uint64_t>();
  return id->get<std::int64_t>();
}

std::string answer(const json::Value* id, json::Record result) {
  json::Record r;
  r["jsonrpc"] = "2.0";
  r["id"] = id_record(id);
  r["result"] = std::move(result);
  return json::dump(r);
}

std::string failure(const json::Value* id, int code, std::string_view message) {
  json::Record r;
  r["jsonrpc"] = "2.0";
  r["id"] = id_record(id);
  r["error"] = json::Record{{"code", code}, {"message", std::string(message)}};
  return json::dump(r);
}

struct Call {
  json::Value id;
  std::string name;
  json::Value arguments;  // null when none were sent
  std::shared_ptr<std::atomic<bool>> cancelled;
};

class Connection {
 public:
  Connection(kc::HeadlessAccess access, const std::filesystem::path& state, const ServeOptions& options)
      : tools_{.access = std::move(access), .state = state}, options_(options) {
    std::size_t n = options.workers;
    if (n == 0) n = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    for (std::size_t i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
  }

  ~Connection() { stop(); }

  kc::Result<void> run();

 private:
  enum class Phase { fresh, ready };

  // One complete line of input; an error ends the connection.
  kc::Result<void> handle(std::string_view line);
  kc::Result<void> handle_request(const json::Value& id, const std::string& method, const json::Value& params);
  void handle_notification(const std::string& method, const json::Value& params);
  json::Record initialize(const json::Value& params);

  void enqueue(Call call);
  void work();
  void finish(const Call& call);
  // Waits for queued and running calls, at most `bound`; false on time-out.
  bool drain(std::chrono::milliseconds bound);
  void stop();

  void write_line(std::string text);

  Tools tools_;
  ServeOptions options_;
  Phase phase_ = Phase::fresh;

  std::mutex out_mu_;
  bool out_broken_ = false;

  std::mutex mu_;
  std::condition_variable wake_, idle_;
  std::deque<Call> queue_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  // Calls not answered yet, by the JSON text of their id: their cancel flag
  // and how many calls share the id.
  std::map<std::string, std::pair<std::shared_ptr<std::atomic<bool>>, int>> pending_;
  std::vector<std::thread> workers_;
};

void Connection::write_line(std::string text) {
  text += '\n';
  std::lock_guard lock(out_mu_);
  if (out_broken_) return;
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(options_.out, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The agent stopped reading; the calls still end, unheard, and the
      // connection ends with the input.
      out_broken_ = true;
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

kc::Result<void> Connection::run() {
  std::string line;
  bool skipping = false;  // inside a line that is too long
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(options_.in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto e = kc::vault::error(kc::code::protocol, "MCP 연결이 비정상 종료되었습니다: " +
                                                        std::string(std::strerror(errno)));
      if (!drain(options_.drain)) std::_Exit(1);
      return std::unexpected(e);
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      if (!skipping) {
        if (line.size() + piece.size() > kMaxLine) {
          skipping = true;
          line.clear();
          line.shrink_to_fit();
        } else {
          line.append(piece);
        }
      }
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (skipping) {
        skipping = false;
        write_line(failure(nullptr, kInvalidRequest, "message too large"));
        continue;
      }
      auto handled = handle(line);
      line.clear();
      if (line.capacity() > (1u << 20)) line.shrink_to_fit();
      if (!handled) {
        if (!drain(options_.drain)) std::_Exit(1);
        return handled;
      }
    }
  }
  // A last line without its line feed still counts.
  if (!skipping && !line.empty()) {
    auto handled = handle(line);
    if (!handled) return handled;
  }
  if (phase_ == Phase::fresh) return std::unexpected(start_failed("input ended before initialization"));
  // Calls still running get a short while to answer; a call stuck past it
  // must not keep the agent's process alive, and the workers cannot be
  // joined while they run, so the process ends here.
  if (!drain(options_.drain)) std::_Exit(0);
  return {};
}

kc::Result<void> Connection::handle(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  if (line.empty()) return {};
  auto parsed = json::parse(line);
  if (!parsed) {
    write_line(failure(nullptr, kParseError, "Parse error"));
    return {};
  }
  const json::Value& msg = *parsed;
  if (msg.is_array()) {
    write_line(failure(nullptr, kInvalidRequest, "Invalid Request: batches are not supported"));
    return {};
  }
  if (!msg.is_object()) {
    write_line(failure(nullptr, kInvalidRequest, "Invalid Request: a message must be an object"));
    return {};
  }
  auto id_it = msg.find("id");
  const json::Value* id = id_it != msg.end() ? &*id_it : nullptr;
  if (id && !valid_id(*id)) {
    write_line(failure(nullptr, kInvalidRequest, "Invalid Request: id must be a string or an integer"));
    return {};
  }
  auto version = msg.find("jsonrpc");
  if (version == msg.end() || *version != "2.0") {
    write_line(failure(id, kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\""));
    return {};
  }
  auto method = msg.find("method");
  if (method == msg.end()) {
    // A response to a request of ours; this server sends none, so it is
    // dropped.
    if (id && (msg.contains("result") || msg.contains("error"))) return {};
    write_line(failure(id, kInvalidRequest, "Invalid Request: no method"));
    return {};
  }
  if (!method->is_string()) {
    write_line(failure(id, kInvalidRequest, "Invalid Request: method must be a string"));
    return {};
  }
  static const json::Value no_params;
  auto params_it = msg.find("params");
  const json::Value& params = params_it != msg.end() ? *params_it : no_params;
  if (!params.is_null() && !params.is_object()) {
    if (id) write_line(failure(id, kInvalidParams, "Invalid params: params must be an object"));
    return {};
  }
  if (!id) {
    handle_notification(method->get<std::string>(), params);
    return {};
  }
  return handle_request(*id, method->get<std::string>(), params);
}

json::Record Connection::initialize(const json::Value& params) {
  std::string asked = params.value("protocolVersion", "");
  bool known = std::find(std::begin(kKnownVersions), std::end(kKnownVersions), asked) != std::end(kKnownVersions);
  json::Record r;
  r["protocolVersion"] = known ? asked : std::string(kNewestVersion);
  r["capabilities"] = json::Record{{"tools", json::Record::object()}};
  r["serverInfo"] = json::Record{{"name", std::string(kServerName)},
                                 {"title", std::string(kServerTitle)},
                                 {"version", std::string(kServerVersion)}};
  r["instructions"] = instructions(tools_.access);
  return r;
}

kc::Result<void> Connection::handle_request(const json::Value& id, const std::string& method,
                                            const json::Value& params) {
  if (method == "ping") {
    write_line(answer(&id, json::Record::object()));
    return {};
  }
  if (method == "initialize") {
    if (phase_ == Phase::ready) {
      write_line(failure(&id, kInvalidRequest, "Invalid Request: already initialized"));
      return {};
    }
    auto version = params.is_object() ? params.find("protocolVersion") : params.end();
    if (!params.is_object() || version == params.end() || !version->is_string()) {
      write_line(failure(&id, kInvalidParams, "Invalid params: protocolVersion must be a string"));
      return {};
    }
    write_line(answer(&id, initialize(params)));
    phase_ = Phase::ready;
    return {};
  }
  if (phase_ == Phase::fresh) return std::unexpected(start_failed("expected initialize request, got " + method));
  if (method == "tools/list") {
    write_line(answer(&id, tool_list()));
    return {};
  }
  if (method == "tools/call") {
    auto name = params.is_object() ? params.find("name") : params.end();
    if (name == params.end() || !name->is_string()) {
      write_line(failure(&id, kInvalidParams, "Invalid params: name must be a string"));
      return {};
    }
    if (!known_tool(name->get<std::string>())) {
      write_line(failure(&id, kInvalidParams, "tool not found"));
      return {};
    }
    auto arguments = params.find("arguments");
    enqueue(Call{.id = id,
                 .name = name->get<std::string>(),
                 .arguments = arguments != params.end() ? *arguments : json::Value(),
                 .cancelled = nullptr});
    return {};
  }
  write_line(failure(&id, kMethodNotFound, "Method not found"));
  return {};
}

void Connection::handle_notification(const std::string& method, const json::Value& params) {
  if (method != "notifications/cancelled" || !params.is_object()) return;
  auto request = params.find("requestId");
  if (request == params.end() || !valid_id(*request)) return;
  std::lock_guard lock(mu_);
  if (auto it = pending_.find(json::dump(*request)); it != pending_.end()) *it->second.first = true;
}

void Connection::enqueue(Call call) {
  {
    std::lock_guard lock(mu_);
    auto& [flag, count] = pending_[json::dump(call.id)];
    if (!flag) flag = std::make_shared<std::atomic<bool>>(false);
    ++count;
    call.cancelled = flag;
    queue_.push_back(std::move(call));
  }
  wake_.notify_one();
}

void Connection::finish(const Call& call) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(json::dump(call.id));
  if (it != pending_.end() && --it->second.second == 0) pending_.erase(it);
  --running_;
  if (queue_.empty() && running_ == 0) idle_.notify_all();
}

void Connection::work() {
  for (;;) {
    Call call;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      call = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
    }
    // A call cancelled while it waited is not started; one cancelled while
    // it ran is finished and its answer dropped.
    if (!*call.cancelled) {
      auto result = call_tool(tools_, call.name, call.arguments.is_null() ? nullptr : &call.arguments);
      if (!*call.cancelled) write_line(answer(&call.id, std::move(result)));
    }
    finish(call);
  }
}

bool Connection::drain(std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, bound, [&] { return queue_.empty() && running_ == 0; });
}

void Connection::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
}

}  // namespace

kc::Result<void> serve(const std::filesystem::path& vault, std::string inbox, const std::filesystem::path& state,
                       const ServeOptions& options) {
  auto access = KC_TRY(kc::HeadlessAccess::read_and_create(vault, state, std::move(inbox)));
  auto connection = std::make_unique<Connection>(std::move(access), state, options);
  return connection->run();
}

}  // namespace mindloft::mcp
