// The window's geometry between runs, in "<state>/.window-state.json".
#pragma once

#include <filesystem>
#include <optional>

namespace mindloft::desktop::shell {

struct Geometry {
  int width = 1400;
  int height = 900;
  std::optional<int> x;  // the position is known on X11 only
  std::optional<int> y;
  bool maximized = false;
};

inline constexpr int min_width = 930;
inline constexpr int min_height = 540;

// The remembered geometry, or the first-run one when the file is missing or
// unreadable; sizes never below the minimum.
Geometry load_geometry(const std::filesystem::path& file);

// Written to a temporary file and renamed over; a failure keeps the old file.
void save_geometry(const std::filesystem::path& file, const Geometry& geometry);

}  // namespace mindloft::desktop::shell
