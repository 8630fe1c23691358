// The application menu's Quit item: the platform's own Quit becomes ours
// ("quit-app"), which asks the window to close instead of ending the program,
// so the page can keep unsaved notes open.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace mindloft::desktop::quit_menu {

struct Item {
  enum class Kind { predefined, normal, submenu };
  Kind kind = Kind::normal;
  std::string id;
  std::optional<std::string> text;  // none: the text cannot be read
  std::string accelerator;
  std::vector<Item> items;  // of a submenu
};

struct Menu {
  std::vector<Item> items;
};

inline constexpr const char* quit_id = "quit-app";
inline constexpr const char* quit_accelerator = "Ctrl+Q";

// Replaces the first predefined item of the first submenu whose text, less
// every "&", starts with "Quit" by "Quit <product>" with the id "quit-app".
Menu build(Menu menu, const std::string& product);

// What "quit-app" needs of the application and its window.
class Window {
 public:
  virtual ~Window() = default;
  virtual bool minimized() = 0;
  virtual void unminimize() = 0;
  virtual void focus() = 0;
  // Not a forced close: the page hears it and may refuse.
  virtual void request_close() = 0;
};

class Application {
 public:
  virtual ~Application() = default;
  virtual Window* window(const std::string& label) = 0;
  virtual void exit(int status) = 0;
};

void handle(Application& app, const std::string& item_id);

}  // namespace mindloft::desktop::quit_menu
