/*
 * Shows GTK native file choosers on the main loop for callers on other threads and hands back the
 * answer through a promise. open and save allocate a Pending, post a show function to the main
 * thread and block on its future. The show function connects the dialog's response signal to
 * answered. answered fills the promise, deletes the Pending and releases the dialog on a later
 * idle turn. Each Pending therefore belongs to exactly one dialog's response.
 */
#include "shell/file_dialog.hpp"

#include <gtk/gtk.h>

#include <future>

namespace quorvane::shell {

namespace {

using Answer = Result<std::optional<std::filesystem::path>>;

struct Pending {
  std::promise<Answer> promise;
};

void answered(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  // Any response but accept, such as cancelling or closing the window, leaves this empty optional.
  // An accepted choice that has no local path becomes an error.
  Answer answer = std::optional<std::filesystem::path>();
  if (response == GTK_RESPONSE_ACCEPT) {
    GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
    char* path = file ? g_file_get_path(file) : nullptr;
    if (path) answer = std::optional<std::filesystem::path>(std::filesystem::path(path));
    else answer = fail("the chosen location is not a local file path");
    g_free(path);
    if (file) g_object_unref(file);
  }
  pending->promise.set_value(std::move(answer));
  delete pending;
  // GTK may still use the dialog after emitting "response" (the portal path does), so the last
  // reference goes on a later turn of the loop.
  g_idle_add([](gpointer d) -> gboolean {
    g_object_unref(d);
    return G_SOURCE_REMOVE;
  }, dialog);
}

void show_save_dialog(const SaveDialogOptions& options, Pending* pending) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // The chooser itself asks before replacing an existing file.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (options.start_folder) gtk_file_chooser_set_current_folder(chooser, options.start_folder->c_str());
  gtk_file_chooser_set_current_name(chooser, options.proposed_name.c_str());
  if (options.filter) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, options.filter->label.c_str());
    // Save patterns are plain "*.ext", so they match only that exact letter case, unlike the open
    // dialog's patterns.
    for (auto& ext : options.filter->extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  g_signal_connect(dialog, "response", G_CALLBACK(answered), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void show_open_dialog(const OpenDialogOptions& options, Pending* pending) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(options.title ? options.title->c_str() : nullptr, nullptr,
                                                             GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  if (options.start_folder) gtk_file_chooser_set_current_folder(chooser, options.start_folder->c_str());
  for (auto& wanted : options.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, wanted.label.c_str());
    // Open filters go through any_case_pattern, so each extension matches in any letter case.
    for (auto& ext : wanted.extensions) gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  g_signal_connect(dialog, "response", G_CALLBACK(answered), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

// Wraps each byte whose ASCII lower and upper forms differ in a bracket pair and keeps digits and
// other bytes as they are: "Wav" gives "*.[wW][aA][vV]".
std::string any_case_pattern(const std::string& extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    char lower = g_ascii_tolower(c), upper = g_ascii_toupper(c);
    if (lower != upper) {
      pattern += '[';
      pattern += lower;
      pattern += upper;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

Result<std::optional<std::filesystem::path>> FileDialogs::open(App& app, const OpenDialogOptions& options) {
  // The dialog runs on the default main context. Blocking that context's owner on the future would
  // stop the answer from ever arriving.
  if (g_main_context_is_owner(g_main_context_default()))
    return fail("the open dialog cannot be awaited on the main thread");
  auto* pending = new Pending;
  auto answer = pending->promise.get_future();
  // The lambda holds its own copy of options for the main thread. pending passes on to the
  // dialog's response handler, which frees it.
  app.post_main([options, pending] { show_open_dialog(options, pending); });
  // Blocks until answered sets the value.
  return answer.get();
}

Result<std::optional<std::filesystem::path>> FileDialogs::save(App& app, const SaveDialogOptions& options) {
  if (g_main_context_is_owner(g_main_context_default()))
    return fail("the save dialog cannot be awaited on the main thread");
  auto* pending = new Pending;
  auto answer = pending->promise.get_future();
  app.post_main([options, pending] { show_save_dialog(options, pending); });
  return answer.get();
}

}  // namespace quorvane::shell
