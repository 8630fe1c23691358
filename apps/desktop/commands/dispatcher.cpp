#include "commands/dispatcher.h"

#include <algorithm>

#include "commands/rows.h"
#include "platform/state_dir.h"

namespace mindloft::desktop {

namespace {

// The whole table in its order; built once, read by every call.
const std::vector<Row>& table() {
  static const std::vector<Row> rows = [] {
    std::vector<Row> all;
    for (auto group : {folder_rows, draft_rows, note_rows, search_rows, model_rows, external_rows, embedding_rows,
                       agent_rows, update_rows}) {
      auto part = group();
      all.insert(all.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    }
    return all;
  }();
  return rows;
}

const Row* row_named(std::string_view name) {
  for (const auto& row : table())
    if (row.name == name) return &row;
  return nullptr;
}

Answer run(const Row& row, const Work& work) {
  try {
    auto result = work();
    if (!result) return Answer::failure(result.error());
    return Answer::of(std::move(*result));
  } catch (...) {
    // The work ended without a result of either kind.
    if (row.fallback) return Answer::failure(kc::vault::error(row.fallback->first, row.fallback->second));
    return Answer::failure(kc::vault::error(kc::code::internal, "명령을 끝내지 못했습니다."));
  }
}

}  // namespace

// ---- answers ----

Answer Answer::of(Json result) { return Answer{Kind::result, std::move(result), {}}; }

Answer Answer::failure(const kc::VaultError& e) {
  Json j;
  j["code"] = e.code;
  j["message"] = e.message;
  j["retryable"] = e.retryable;
  return Answer{Kind::error, std::move(j), {}};
}

Answer Answer::refused(std::string text) { return Answer{Kind::refused, nullptr, std::move(text)}; }

std::string Answer::text() const { return kind == Kind::refused ? wire::write(Json(refusal)) : wire::write(value); }

// ---- arguments ----

Answer Args::missing(std::string_view key) const {
  return Answer::refused("명령 " + std::string(command_) + "에 인자 " + std::string(key) + "가 없습니다.");
}

Answer Args::wrong(std::string_view key) const {
  return Answer::refused("명령 " + std::string(command_) + "의 인자 " + std::string(key) + "가 올바르지 않습니다.");
}

const Arguments* Args::find(std::string_view key) const {
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

Args::Taken<const Arguments*> Args::value(std::string_view key) const {
  if (const auto* v = find(key)) return v;
  return std::unexpected(missing(key));
}

Args::Taken<std::string> Args::text(std::string_view key) const {
  const auto* v = find(key);
  if (!v) return std::unexpected(missing(key));
  if (!v->is_string()) return std::unexpected(wrong(key));
  return v->get<std::string>();
}

Args::Taken<std::optional<std::string>> Args::optional_text(std::string_view key) const {
  const auto* v = find(key);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(wrong(key));
  return std::optional<std::string>(v->get<std::string>());
}

Args::Taken<bool> Args::flag(std::string_view key) const {
  const auto* v = find(key);
  if (!v) return std::unexpected(missing(key));
  if (!v->is_boolean()) return std::unexpected(wrong(key));
  return v->get<bool>();
}

Args::Taken<std::optional<bool>> Args::optional_flag(std::string_view key) const {
  const auto* v = find(key);
  if (!v) return std::optional<bool>();
  if (!v->is_boolean()) return std::unexpected(wrong(key));
  return std::optional<bool>(v->get<bool>());
}

Args::Taken<std::uint32_t> Args::u32(std::string_view key) const {
  const auto* v = find(key);
  if (!v) return std::unexpected(missing(key));
  if (!v->is_number_unsigned() || v->get<std::uint64_t>() > 0xFFFFFFFFull) return std::unexpected(wrong(key));
  return static_cast<std::uint32_t>(v->get<std::uint64_t>());
}

Args::Taken<std::vector<std::string>> Args::text_list(std::string_view key) const {
  const auto* v = find(key);
  if (!v) return std::unexpected(missing(key));
  if (!v->is_array()) return std::unexpected(wrong(key));
  std::vector<std::string> out;
  for (const auto& e : *v) {
    if (!e.is_string()) return std::unexpected(wrong(key));
    out.push_back(e.get<std::string>());
  }
  return out;
}

Args::Taken<std::string> Args::bytes(std::string_view key) const {
  const auto* v = find(key);
  if (!v) return std::unexpected(missing(key));
  auto b = kc::read_bytes(*v);
  if (!b) return std::unexpected(wrong(key));
  return std::move(*b);
}

Args::Taken<Channel> Args::channel(std::string_view key) const {
  const auto* v = find(key);
  if (!v) return std::unexpected(missing(key));
  if (!channels_) return std::unexpected(wrong(key));
  auto c = channels_(*v);
  if (!c) return std::unexpected(wrong(key));
  return std::move(*c);
}

// ---- shared pieces ----

kc::Result<std::filesystem::path> Context::state_folder() const {
  if (services.settings.state_folder) return *services.settings.state_folder;
  return kc::platform::local_state_dir();
}

bool Pacer::offer(const Json& message, bool forced) {
  auto now = Clock::now();
  if (!forced && last_ && now - *last_ < interval_) return false;
  last_ = now;
  try {
    (void)channel_(message);  // the interface may be gone; the work goes on
  } catch (...) {
  }
  return true;
}

Json progress_message(double done, double total) {
  Json j;
  j["done"] = done;
  j["total"] = total;
  return j;
}

// ---- the dispatcher ----

struct Dispatcher::State {
  BlockingPool pool;
};

Dispatcher::Dispatcher(std::unique_ptr<Services> services)
    : services_(std::move(services)), state_(std::make_unique<State>()) {}

Dispatcher::~Dispatcher() { state_.reset(); }

bool Dispatcher::offers(std::string_view name) { return row_named(name) != nullptr; }

bool Dispatcher::call(std::string_view name, const Arguments& args, Reply reply, const ChannelFactory& channels) {
  const Row* row = row_named(name);
  if (!row) return false;
  static const Arguments empty = Arguments::object();
  Context context{*services_};
  Args taken(row->name, args.is_null() ? empty : args, channels);
  auto work = row->prepare(context, taken);
  if (!work) {
    reply(std::move(work).error());
    return true;
  }
  if (row->mode == Mode::inline_) {
    reply(run(*row, *work));
    return true;
  }
  state_->pool.submit([row, work = std::move(*work), reply = std::move(reply)] { reply(run(*row, work)); });
  return true;
}

bool Dispatcher::call_text(std::string_view name, std::string_view args, Reply reply,
                           const ChannelFactory& channels) {
  if (!offers(name)) return false;
  auto parsed = args.empty() ? std::optional<Arguments>(Arguments::object()) : wire::read_arguments(args);
  if (!parsed) {
    reply(Answer::refused("명령 " + std::string(name) + "의 인자를 읽지 못했습니다."));
    return true;
  }
  return call(name, *parsed, std::move(reply), channels);
}

}  // namespace mindloft::desktop
