#include "shell/window_state.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace mindloft::desktop::shell {

Geometry load_geometry(const std::filesystem::path& file) {
  Geometry g;
  std::ifstream in(file, std::ios::binary);
  if (!in) return g;
  std::stringstream text;
  text << in.rdbuf();
  const auto j = nlohmann::json::parse(text.str(), nullptr, false);
  if (!j.is_object()) return g;
  const auto number = [&](const char* key) -> std::optional<int> {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    const auto v = it->get<long long>();
    if (v < -100000 || v > 100000) return std::nullopt;
    return static_cast<int>(v);
  };
  if (auto w = number("width")) g.width = std::max(*w, min_width);
  if (auto h = number("height")) g.height = std::max(*h, min_height);
  g.x = number("x");
  g.y = number("y");
  if (!g.x || !g.y) g.x = g.y = std::nullopt;
  if (const auto it = j.find("maximized"); it != j.end() && it->is_boolean()) g.maximized = it->get<bool>();
  return g;
}

void save_geometry(const std::filesystem::path& file, const Geometry& g) {
  nlohmann::ordered_json j;
  j["width"] = g.width;
  j["height"] = g.height;
  if (g.x && g.y) {
    j["x"] = *g.x;
    j["y"] = *g.y;
  }
  j["maximized"] = g.maximized;
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  const auto temporary = file.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out << j.dump();
    if (!out.flush()) return;
  }
  std::filesystem::rename(temporary, file, ec);
  if (ec) std::filesystem::remove(temporary, ec);  // geometry is a nicety; the old file stays
}

}  // namespace mindloft::desktop::shell
