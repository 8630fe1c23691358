#include "app/window.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "app/folder_picker.h"
#include "app/main_thread.h"
#include "shell/bridge_codec.h"
#include "shell/quit_menu.h"
#include "shell/window_state.h"

namespace mindloft::desktop::app {

const char* const content_security_policy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self'; connect-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";

namespace {

constexpr const char* product = "Mindloft";
constexpr const char* origin = "app://localhost/";

// Everything the window's callbacks share; lives until the event loop ends.
struct Shell {
  WindowOptions options;
  std::future<knowledge_core::Result<shell::Assets>> decoding;
  shell::Assets assets;
  std::unique_ptr<Dispatcher> dispatcher;
  GtkApplication* app = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  shell::Geometry geometry;
  bool close_approved = false;
  int exit_status = 0;
  guint save_timer = 0;
  // Cleared on the main thread when the view goes; late answers and progress are then dropped.
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  // Long texts of answers the page may send back by number.
  std::shared_ptr<shell::HeldTexts> held = std::make_shared<shell::HeldTexts>();
};

std::filesystem::path geometry_file(const Shell& s) { return s.options.state / ".window-state.json"; }

void evaluate(Shell& s, const std::string& script) {
  if (s.view) webkit_web_view_evaluate_javascript(s.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// ---- app:// ---------------------------------------------------------------

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto& s = *static_cast<Shell*>(data);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const auto file = uri.starts_with(origin) ? s.assets.find(path ? path : "/") : std::nullopt;
  if (!file) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  std::string name = path ? path : "/";
  if (name == "/") name = "index.html";
  // The blob outlives every request, so the stream may point into it.
  GInputStream* stream = g_memory_input_stream_new_from_data(file->data(), static_cast<gssize>(file->size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->size()));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, std::string(shell::content_type(name)).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", content_security_policy);
  soup_message_headers_append(headers, "Content-Type", std::string(shell::content_type(name)).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// ---- the bridge -----------------------------------------------------------

void answer(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
  JSCValue* value = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// Holds the page's promise until the answer, which may come from any thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
};

void request_close(Shell& s);

void show_message(Shell& s, const std::string& text, std::shared_ptr<PendingReply> pending, bool confirm) {
  GtkWidget* dialog = gtk_message_dialog_new(s.window, GTK_DIALOG_MODAL, confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                             confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), product);
  auto* held = new std::shared_ptr<PendingReply>(std::move(pending));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     std::unique_ptr<std::shared_ptr<PendingReply>> p(static_cast<std::shared_ptr<PendingReply>*>(data));
                     answer((*p)->reply, (*p)->context, shell::ok_text(Json(response == GTK_RESPONSE_OK)));
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   held);
  gtk_widget_show(dialog);
}

// The shell's own calls beside the named commands; false when `cmd` is none of them.
bool shell_call(Shell& s, const shell::Call& call, const std::shared_ptr<PendingReply>& pending) {
  if (call.cmd == "shell_close_window") {
    answer(pending->reply, pending->context, shell::ok_text(nullptr));
    s.close_approved = true;
    if (s.window) gtk_window_close(s.window);
    return true;
  }
  if (call.cmd == "shell_open_url") {
    const auto url = call.args.value("url", std::string());
    if (url.starts_with("https://") || url.starts_with("http://")) {
      gtk_show_uri_on_window(s.window, url.c_str(), GDK_CURRENT_TIME, nullptr);
    }
    answer(pending->reply, pending->context, shell::ok_text(nullptr));
    return true;
  }
  if (call.cmd == "shell_message" || call.cmd == "shell_confirm") {
    const auto text = call.args.value("message", std::string());
    show_message(s, text, pending, call.cmd == "shell_confirm");
    return true;
  }
  return false;
}

ChannelFactory channels_for(Shell& s) {
  return [&s, alive = s.alive](const Arguments& value) -> std::optional<Channel> {
    if (!value.is_number_integer()) return std::nullopt;
    const long long id = value.get<long long>();
    return Channel([&s, alive, id](const Json& message) {
      if (!alive->load()) return false;
      on_main_thread([&s, alive, script = shell::delivery_script(id, message)] {
        if (alive->load()) evaluate(s, script);
      });
      return true;
    });
  };
}

gboolean on_invoke(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto& s = *static_cast<Shell*>(data);
  JSCContext* context = jsc_value_get_context(message);
  auto pending = std::make_shared<PendingReply>(reply, context);
  if (!jsc_value_is_string(message)) {
    answer(reply, context, shell::refusal_text("요청을 읽지 못했습니다."));
    return TRUE;
  }
  gchar* text = jsc_value_to_string(message);
  const auto call = shell::read_call(text, *s.held);
  g_free(text);
  if (!call) {
    answer(reply, context,
           call.error() == shell::Unread::forgotten ? shell::forgotten_text()
                                                     : shell::refusal_text("요청을 읽지 못했습니다."));
    return TRUE;
  }
  if (shell_call(s, *call, pending)) return TRUE;
  const bool offered = s.dispatcher->call(
      call->cmd, call->args,
      [pending, alive = s.alive, held = s.held](Answer a) {
        on_main_thread([pending, alive, text = shell::reply_text(a, *held)] {
          if (alive->load()) answer(pending->reply, pending->context, text);
        });
      },
      channels_for(s));
  if (!offered) answer(reply, context, shell::refusal_text(call->cmd + ": 이 명령은 없습니다."));
  return TRUE;
}

// ---- navigation: the view never leaves app://localhost ---------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri || !std::string(uri).starts_with(origin)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// ---- closing --------------------------------------------------------------

void request_close(Shell& s) {
  if (!s.view) return;
  // The page decides; without its bridge (a page that failed to load) the window just closes.
  webkit_web_view_evaluate_javascript(
      s.view, "window.__MINDLOFT__.closeRequested()", -1, nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (value) g_object_unref(value);
        if (error) {
          g_error_free(error);
          auto& s = *static_cast<Shell*>(data);
          s.close_approved = true;
          if (s.window) gtk_window_close(s.window);
        }
      },
      &s);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto& s = *static_cast<Shell*>(data);
  if (s.close_approved) return FALSE;
  request_close(s);
  return TRUE;
}

// ---- geometry -------------------------------------------------------------

bool on_x11(GtkWindow* window) {
#ifdef GDK_WINDOWING_X11
  return GDK_IS_X11_DISPLAY(gtk_widget_get_display(GTK_WIDGET(window)));
#else
  (void)window;
  return false;
#endif
}

void remember_geometry(Shell& s) {
  if (!s.window) return;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(s.window));
  s.geometry.maximized = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_MAXIMIZED);
  if (!s.geometry.maximized) {
    gtk_window_get_size(s.window, &s.geometry.width, &s.geometry.height);
    if (on_x11(s.window)) {
      int x = 0, y = 0;
      gtk_window_get_position(s.window, &x, &y);
      s.geometry.x = x;
      s.geometry.y = y;
    }
  }
}

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  auto& s = *static_cast<Shell*>(data);
  remember_geometry(s);
  if (s.save_timer) g_source_remove(s.save_timer);
  s.save_timer = g_timeout_add(
      400,
      +[](gpointer d) -> gboolean {
        auto& s = *static_cast<Shell*>(d);
        s.save_timer = 0;
        shell::save_geometry(geometry_file(s), s.geometry);
        return G_SOURCE_REMOVE;
      },
      &s);
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto& s = *static_cast<Shell*>(data);
  if (s.save_timer) {
    g_source_remove(s.save_timer);
    s.save_timer = 0;
  }
  shell::save_geometry(geometry_file(s), s.geometry);
  s.alive->store(false);
  s.view = nullptr;
  s.window = nullptr;
}

// ---- the Quit item --------------------------------------------------------

class MainWindow : public quit_menu::Window {
 public:
  explicit MainWindow(Shell& s) : s_(s) {}
  bool minimized() override {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(s_.window));
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
  }
  void unminimize() override { gtk_window_deiconify(s_.window); }
  void focus() override { gtk_window_present(s_.window); }
  void request_close() override { app::request_close(s_); }

 private:
  Shell& s_;
};

class Application : public quit_menu::Application {
 public:
  explicit Application(Shell& s) : s_(s), window_(s) {}
  quit_menu::Window* window(const std::string& label) override {
    return label == "main" && s_.window ? &window_ : nullptr;
  }
  void exit(int) override { g_application_quit(G_APPLICATION(s_.app)); }

 private:
  Shell& s_;
  MainWindow window_;
};

GMenuModel* menu_model(const quit_menu::Menu& menu) {
  GMenu* bar = g_menu_new();
  for (const auto& top : menu.items) {
    if (top.kind != quit_menu::Item::Kind::submenu) continue;
    GMenu* sub = g_menu_new();
    for (const auto& item : top.items) {
      if (item.kind != quit_menu::Item::Kind::normal || !item.text) continue;
      g_menu_append(sub, item.text->c_str(), ("app." + item.id).c_str());
    }
    g_menu_append_submenu(bar, top.text.value_or(product).c_str(), G_MENU_MODEL(sub));
    g_object_unref(sub);
  }
  return G_MENU_MODEL(bar);
}

void install_menu(Shell& s) {
  // GNOME offers no default application menu; this is the model it would be.
  quit_menu::Menu platform_default{{{quit_menu::Item::Kind::submenu, "app", product, "",
                                     {{quit_menu::Item::Kind::predefined, "quit", "&Quit", "Ctrl+Q", {}}}}}};
  const auto menu = quit_menu::build(platform_default, product);
  GSimpleAction* quit = g_simple_action_new(quit_menu::quit_id, nullptr);
  g_signal_connect(quit, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                     auto& s = *static_cast<Shell*>(data);
                     Application app(s);
                     quit_menu::handle(app, quit_menu::quit_id);
                   }),
                   &s);
  g_action_map_add_action(G_ACTION_MAP(s.app), G_ACTION(quit));
  g_object_unref(quit);
  const char* accels[] = {"<Control>q", nullptr};
  gtk_application_set_accels_for_action(s.app, "app.quit-app", accels);
  GMenuModel* model = menu_model(menu);
  gtk_application_set_menubar(s.app, model);
  g_object_unref(model);
}

// ---- the window -----------------------------------------------------------

WebKitWebView* make_view(Shell& s) {
  const auto data = (s.options.state / "webview").string();
  WebKitWebsiteDataManager* manager =
      webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                      (s.options.state / "webview" / "cache").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_register_uri_scheme(context, "app", serve_asset, &s, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  if (s.options.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, "MindloftApp");
                       webkit_application_info_set_version(info, 0, 1, 0);
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) {
                                          return static_cast<Shell*>(d)->view;
                                        }),
                                        data);
                     }),
                     &s);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string bridge(s.assets.find("bridge.js").value_or(""));
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "invoke", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::invoke", G_CALLBACK(on_invoke), &s);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                            "settings", settings, "is-controlled-by-automation",
                                            s.options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(context);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &s);
  g_signal_connect(view, "create", G_CALLBACK(on_create), &s);
  return view;
}

void on_activate(GtkApplication* app, gpointer data) {
  auto& s = *static_cast<Shell*>(data);
  if (s.window) {
    gtk_window_present(s.window);
    return;
  }
  s.window = GTK_WINDOW(gtk_application_window_new(app));
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(s.window), FALSE);
  gtk_window_set_title(s.window, product);
  gtk_widget_set_name(GTK_WIDGET(s.window), "main");
  GdkGeometry hints{};
  hints.min_width = shell::min_width;
  hints.min_height = shell::min_height;
  gtk_window_set_geometry_hints(s.window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  s.geometry = shell::load_geometry(geometry_file(s));
  gtk_window_set_default_size(s.window, s.geometry.width, s.geometry.height);
  if (s.geometry.x && s.geometry.y && on_x11(s.window)) gtk_window_move(s.window, *s.geometry.x, *s.geometry.y);
  if (s.geometry.maximized) gtk_window_maximize(s.window);

  auto assets = s.decoding.get();
  if (!assets) {
    std::fprintf(stderr, "failed to run Mindloft desktop: %s\n", assets.error().text().c_str());
    s.exit_status = 1;
    gtk_widget_destroy(GTK_WIDGET(s.window));
    return;
  }
  s.assets = std::move(*assets);
  s.view = make_view(s);
  gtk_container_add(GTK_CONTAINER(s.window), GTK_WIDGET(s.view));
  g_signal_connect(s.window, "delete-event", G_CALLBACK(on_delete), &s);
  g_signal_connect(s.window, "configure-event", G_CALLBACK(on_configure), &s);
  g_signal_connect(s.window, "destroy", G_CALLBACK(on_destroy), &s);
  install_menu(s);

  s.dispatcher->services().picker = std::make_shared<GtkFolderPicker>(s.window);
  webkit_web_view_load_uri(s.view, origin);
  gtk_widget_show_all(GTK_WIDGET(s.window));
}

}  // namespace

int run(int argc, char** argv, const WindowOptions& options, std::future<knowledge_core::Result<shell::Assets>> assets,
        std::unique_ptr<Services> services) {
  Shell s;
  s.options = options;
  s.decoding = std::move(assets);
  s.dispatcher = std::make_unique<Dispatcher>(std::move(services));
  // NON_UNIQUE: a second start opens its own window rather than waking the first over D-Bus.
  s.app = gtk_application_new("local.mindloft.desktop", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(s.app, "activate", G_CALLBACK(on_activate), &s);
  const int status = g_application_run(G_APPLICATION(s.app), argc, argv);
  g_object_unref(s.app);
  s.alive->store(false);
  s.dispatcher.reset();  // waits for commands still running
  return status != 0 ? status : s.exit_status;
}

}  // namespace mindloft::desktop::app
