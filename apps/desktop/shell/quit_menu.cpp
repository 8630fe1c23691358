#include "shell/quit_menu.h"

#include <algorithm>

namespace mindloft::desktop::quit_menu {

Menu build(Menu menu, const std::string& product) {
  if (menu.items.empty() || menu.items.front().kind != Item::Kind::submenu) return menu;
  auto& items = menu.items.front().items;
  for (auto& item : items) {
    if (item.kind != Item::Kind::predefined || !item.text) continue;
    std::string plain = *item.text;
    std::erase(plain, '&');
    if (!plain.starts_with("Quit")) continue;
    item = Item{Item::Kind::normal, quit_id, "Quit " + product, quit_accelerator, {}};
    break;
  }
  return menu;
}

void handle(Application& app, const std::string& item_id) {
  if (item_id != quit_id) return;
  Window* window = app.window("main");
  if (!window) {
    app.exit(0);
    return;
  }
  if (window->minimized()) window->unminimize();
  window->focus();
  window->request_close();
}

}  // namespace mindloft::desktop::quit_menu
