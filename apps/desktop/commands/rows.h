// The command table's machinery, shared by the files that hold the rows.
// Not part of the layer's interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.h"
#include "agents/connection.h"
#include "commands/pool.h"
#include "vault/maintenance/maintenance.h"
#include "vault/store/drafts.h"

namespace mindloft::desktop {

// What a row's work sees besides its arguments.
struct Context {
  Services& services;
  // The state folder as the settings name it.
  [[nodiscard]] kc::Result<std::filesystem::path> state_folder() const;
};

// The arguments of one call, taken by key in the row's order. The first
// failure ends the call as a refusal naming command and key.
class Args {
 public:
  template <class T>
  using Taken = std::expected<T, Answer>;

  Args(std::string_view command, const Arguments& object, const ChannelFactory& channels)
      : command_(command), object_(object), channels_(channels) {}

  Taken<std::string> text(std::string_view key) const;
  Taken<std::optional<std::string>> optional_text(std::string_view key) const;
  Taken<bool> flag(std::string_view key) const;
  Taken<std::optional<bool>> optional_flag(std::string_view key) const;
  // A non-negative integer below 2^32.
  Taken<std::uint32_t> u32(std::string_view key) const;
  Taken<std::vector<std::string>> text_list(std::string_view key) const;
  // An array of numbers 0..255 or a binary value.
  Taken<std::string> bytes(std::string_view key) const;
  Taken<Channel> channel(std::string_view key) const;
  // The raw value, present and not null.
  Taken<const Arguments*> value(std::string_view key) const;

  Answer missing(std::string_view key) const;
  Answer wrong(std::string_view key) const;

 private:
  const Arguments* find(std::string_view key) const;

  std::string_view command_;
  const Arguments& object_;
  const ChannelFactory& channels_;
};

// A row's work, run inline or on the pool: the result or an error.
using Work = std::function<kc::Result<Json>()>;
// Reads the arguments and runs the check; the work or the early answer.
using Prepare = std::function<std::expected<Work, Answer>(Context&, const Args&)>;

enum class Mode { inline_, async };

struct Row {
  std::string_view name;
  Mode mode;
  // The answer when the work ends without a result; none: a generic one.
  std::optional<std::pair<std::string_view, std::string_view>> fallback;
  Prepare prepare;
};

// The rows of each group, in table order.
std::vector<Row> folder_rows();
std::vector<Row> note_rows();
std::vector<Row> draft_rows();
std::vector<Row> search_rows();
std::vector<Row> model_rows();
std::vector<Row> external_rows();
std::vector<Row> embedding_rows();
std::vector<Row> agent_rows();
std::vector<Row> update_rows();

// KC_TRY for Args: ends prepare with the refusal.
#define DESK_ARG(expr)                                                  \
  ({                                                                    \
    auto desk_arg_ = (expr);                                            \
    if (!desk_arg_) return std::unexpected(std::move(desk_arg_).error()); \
    std::move(desk_arg_).value();                                       \
  })

// The access check of a row: the vault copy or the error as the answer.
#define DESK_CHECK(expr)                                                      \
  ({                                                                          \
    auto desk_check_ = (expr);                                                \
    if (!desk_check_) return std::unexpected(Answer::failure(desk_check_.error())); \
    std::move(desk_check_).value();                                           \
  })

// Sends on a channel at a bounded rate. A message is held back when one was
// sent less than `interval` ago, unless `forced`. A failed send is ignored.
class Pacer {
 public:
  using Clock = std::chrono::steady_clock;
  Pacer(Channel channel, std::chrono::milliseconds interval, std::optional<Clock::time_point> last = std::nullopt)
      : channel_(std::move(channel)), interval_(interval), last_(last) {}
  // Whether it was sent.
  bool offer(const Json& message, bool forced);
  bool due() const { return !last_ || Clock::now() - *last_ >= interval_; }

 private:
  Channel channel_;
  std::chrono::milliseconds interval_;
  std::optional<Clock::time_point> last_;
};

// Progress of a reconcile pass: at most one message per 80 ms within a
// phase, but the first, every change of phase and every message whose
// checked equals total always.
class ReconcileForwarder {
 public:
  explicit ReconcileForwarder(Channel channel) : pacer_(std::move(channel), std::chrono::milliseconds(80)) {}
  void operator()(const kc::ReconcileProgress& p);

 private:
  Pacer pacer_;
  std::string phase_;  // empty before the first message: every phase differs from it
};

// {"done": 12.0, "total": 30.0}
Json progress_message(double done, double total);

// The note path arguments' vault copy and result helpers.
Json json_of_list(const auto& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item.to_json());
  return out;
}

}  // namespace mindloft::desktop

namespace mindloft::desktop {

// The headless program shipped beside this one ("mindloft" in the
// executable's folder, a regular file), or "NOT_FOUND".
[[nodiscard]] kc::Result<std::filesystem::path> bundled_cli(const Settings& settings);
// The agents' discovery environment, cached for the process once built.
[[nodiscard]] kc::Result<kc::agents::Environment> agent_environment(Services& s);
// What an agent registration points at: the bundled program, the folder and
// the inbox, after the access check and the inbox rule.
[[nodiscard]] kc::Result<kc::agents::Connection> agent_connection(const Services& s, std::string_view vault_id,
                                                                  std::string inbox);

}  // namespace mindloft::desktop
