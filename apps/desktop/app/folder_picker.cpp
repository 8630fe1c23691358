#include "app/folder_picker.h"

#include <future>
#include <memory>

#include "app/main_thread.h"

namespace mindloft::desktop::app {
namespace {

struct Pending {
  std::promise<std::optional<PickedFolder>> answer;
  GtkFileChooserNative* dialog = nullptr;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  std::optional<PickedFolder> picked;
  if (response == GTK_RESPONSE_ACCEPT) {
    picked.emplace();
    if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
      if (gchar* path = g_file_get_path(file)) {
        picked->path = std::filesystem::path(path);
        g_free(path);
      }
      g_object_unref(file);
    }
  }
  g_object_unref(dialog);
  pending->answer.set_value(std::move(picked));
}

}  // namespace

std::optional<PickedFolder> GtkFolderPicker::pick() {
  auto* pending = new Pending;
  auto answer = pending->answer.get_future();
  GtkWindow* parent = parent_;
  on_main_thread([pending, parent] {
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  return answer.get();
}

}  // namespace mindloft::desktop::app
