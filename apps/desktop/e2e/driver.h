// Xvfb, WebKitWebDriver and the program, started and driven by tests and
// benchmarks on this machine.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http.h"

namespace mindloft::desktop::e2e {

namespace fs = std::filesystem;
namespace http = knowledge_core::platform::http;
using json = nlohmann::json;
using namespace std::chrono_literals;

// A child process in a process group of its own: when the handle goes, the
// group is ended and reaped, so whatever the child started (a driver's
// program and its helpers) goes with it. Output goes to `log` when given.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int keep_fd = -1,
        const fs::path& log = {}) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      if (!getenv("MINDLOFT_E2E_VERBOSE")) {
        const int out = log.empty() ? null : open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        dup2(out < 0 ? null : out, 1);
        dup2(out < 0 ? null : out, 2);
      }
      (void)keep_fd;
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    // Also here, so the group exists before the handle can end it.
    if (pid_ > 0) setpgid(pid_, pid_);
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    // Grandchildren end on their own time; the rest is made to after a while.
    for (int i = 0; i < 200 && kill(-pid_, 0) == 0; ++i) std::this_thread::sleep_for(25ms);
    kill(-pid_, SIGKILL);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

 private:
  pid_t pid_ = -1;
};

inline int free_port() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return s;
}

// The display of an Xvfb that told us its number through -displayfd.
struct Display {
  std::unique_ptr<Child> server;
  std::string name;

  Display() {
    int fds[2];
    if (pipe(fds) != 0) return;
    server = std::make_unique<Child>(std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen",
                                                              "0", "1600x1000x24", "-nolisten", "tcp"},
                                     std::map<std::string, std::string>{}, fds[1]);
    close(fds[1]);
    std::string number;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) name = ":" + number;
  }
};

class Driver {
 public:
  static constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

  // `log`, when given, collects the driver's and the program's output; a
  // failed start prints its end.
  explicit Driver(const std::map<std::string, std::string>& env, fs::path log = {})
      : env_(env), log_(std::move(log)) {
    launch();
  }

  json request(const std::string& method, const std::string& path, const json& body = nullptr,
               std::chrono::seconds limit = 60s) {
    http::Request r{"http://127.0.0.1:" + std::to_string(port_) + path, method, {}, {}};
    if (method == "POST") {
      r.headers.push_back("Content-Type: application/json");
      r.body = body.is_null() ? "{}" : body.dump();
    }
    http::Options o;
    o.connect_timeout = 2s;
    o.overall_timeout = limit;
    const auto answer = http::fetch_whole(r, o);
    if (!answer) return nullptr;
    return json::parse(answer->body, nullptr, false);
  }
  json get(const std::string& path) { return request("GET", path); }
  json post(const std::string& path, const json& body) { return request("POST", path, body); }

  // Starts MindloftApp (through `binary`) and returns the session id, or
  // the empty text. A start that gets no session, or whose page does not
  // satisfy `ready` (a script condition, when given) within 30 s, is said on
  // stderr with the end of the log and tried again with a new driver (whose
  // start ends the old one's program first); `before_retry` runs between.
  std::string start(const fs::path& binary, const std::function<void()>& before_retry = {},
                    const std::string& ready = {}) {
    const json caps = {{"capabilities",
                        {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary.string()}, {"args", {"--automation"}}}}}}}}};
    for (int attempt = 1;; ++attempt) {
      const auto answer = request("POST", "/session", caps, 45s);
      session_ = answer.is_object() ? answer.value("/value/sessionId"_json_pointer, std::string()) : "";
      if (!session_.empty() && (ready.empty() || until(ready))) return session_;
      if (attempt == 3) return session_ = "";
      if (session_.empty())
        std::fprintf(stderr, "no WebDriver session (attempt %d): %s\n", attempt,
                     answer.is_null() ? "no answer" : answer.dump().c_str());
      else
        std::fprintf(stderr, "the page was not ready (attempt %d): %s\n", attempt,
                     script("return [location.href, document.readyState, document.body ? "
                            "document.body.innerHTML.length : -1];")
                         .dump()
                         .c_str());
      std::fprintf(stderr, "%s\n", log_tail().c_str());
      launch();
      if (before_retry) before_retry();
    }
  }

  // The end of the driver's and the program's output, when kept.
  std::string log_tail() const {
    if (log_.empty()) return {};
    const auto text = read_text(log_);
    return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
  }

  json script(const std::string& body, bool async = false) {
    const auto answer = post("/session/" + session_ + (async ? "/execute/async" : "/execute/sync"),
                             {{"script", body}, {"args", json::array()}});
    return answer.is_object() ? answer.value("value", json()) : json();
  }

  // Polls a script until it returns true.
  bool until(const std::string& condition, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (script("return Boolean(" + condition + ");") == json(true)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The first element that matches a CSS selector, or the empty text.
  std::string find(const std::string& css) {
    const auto answer = post("/session/" + session_ + "/element", {{"using", "css selector"}, {"value", css}});
    const auto value = answer.is_object() ? answer.value("value", json()) : json();
    return value.is_object() ? value.value(kElementKey, std::string()) : std::string();
  }

  // Waits for an element, then clicks it as the user would (pointer events at its centre).
  bool click(const std::string& css, std::chrono::milliseconds limit = 30s) {
    if (!until("document.querySelector(" + json(css).dump() + ")", limit)) return false;
    const auto id = find(css);
    if (id.empty()) return false;
    const auto answer = post("/session/" + session_ + "/element/" + id + "/click", json::object());
    return answer.is_object() && answer.value("value", json(0)).is_null();
  }

  // Types text into an element through the driver's key events.
  bool type(const std::string& css, const std::string& text) {
    const auto id = find(css);
    if (id.empty()) return false;
    const auto answer = post("/session/" + session_ + "/element/" + id + "/value", {{"text", text}});
    return answer.is_object() && answer.value("value", json(0)).is_null();
  }

  // Presses keys where the focus and selection are now (code points of `text`, each down and up).
  bool keys(const std::string& text) {
    json steps = json::array();
    for (std::size_t i = 0; i < text.size();) {
      const auto lead = static_cast<unsigned char>(text[i]);
      const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      const auto key = text.substr(i, length);
      steps.push_back({{"type", "keyDown"}, {"value", key}});
      steps.push_back({{"type", "keyUp"}, {"value", key}});
      i += length;
    }
    const auto answer = post("/session/" + session_ + "/actions",
                             {{"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", steps}}})}});
    return answer.is_object() && answer.value("value", json(0)).is_null();
  }

  const std::string& session() const { return session_; }

 private:
  // A driver on a port of its own that answers; the previous one, and
  // whatever it started, ends first. A driver that never answers (its port
  // taken after it was found free) is replaced.
  void launch() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      child_.reset();
      port_ = free_port();
      child_ = std::make_unique<Child>(std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(port_)},
                                       env_, -1, log_);
      for (int i = 0; i < 800; ++i) {  // up to 20 s on a busy machine
        if (auto r = get("/status"); r.is_object()) return;
        std::this_thread::sleep_for(25ms);
      }
      std::fprintf(stderr, "WebKitWebDriver did not answer on port %d\n%s\n", port_, log_tail().c_str());
    }
  }

  std::map<std::string, std::string> env_;
  fs::path log_;
  int port_ = 0;
  std::unique_ptr<Child> child_;
  std::string session_;
};

}  // namespace mindloft::desktop::e2e
