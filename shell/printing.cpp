/*
 * Runs printing work against a page's current web view on the main thread. with_page_view posts
 * the work and checks, when it runs, that the page is alive and still shown by its window; the two
 * printers then drive WebKit print operations. print_to_pdf keeps its callback in a heap PdfJob
 * that the operation's two signal handlers share until the job ends.
 */
#include "shell/printing.hpp"

#include <glib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace quorvane::shell {

namespace {

// Shared by the signal handlers: failed only clears ok, and finished reports ok and deletes the
// job.
struct PdfJob {
  std::function<void(bool)> finished;
  bool ok = true;
};

// GTK's file printer is found by its display name, which GTK translates.
const char* file_printer_name() { return g_dgettext("gtk30", "Print to File"); }

}  // namespace

Result<void> with_page_view(App& app, std::shared_ptr<Page> page, std::function<void(WebKitWebView*, GtkWindow*)> work) {
  // Fails at once only when the page is already gone; if it goes before the posted job runs, the
  // work is dropped silently.
  if (!page || !page->alive()) return fail("the page has gone");
  app.post_main([&app, page, work = std::move(work)] {
    if (!page->alive()) return;
    Window* window = app.window(page->label());
    // The window may now show another view, in which case the work is dropped rather than run
    // against a view that is not this page's.
    if (!window || window->web_view() != page->view()) return;
    work(page->view(), GTK_WINDOW(window->widget()));
  });
  return {};
}

void print_with_dialog(WebKitWebView* view, GtkWindow* parent) {
  WebKitPrintOperation* operation = webkit_print_operation_new(view);
  // The dialog runs its own loop until the user closes it; the job then carries on by itself.
  webkit_print_operation_run_dialog(operation, parent);
  g_object_unref(operation);
}

void print_to_pdf(WebKitWebView* view, GtkWindow*, const std::filesystem::path& path,
                  std::function<void(bool ok)> finished) {
  GtkPrintSettings* settings = gtk_print_settings_new();
  gtk_print_settings_set_printer(settings, file_printer_name());
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  // A path with no URI form leaves the output URI empty.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri ? uri : "");
  g_free(uri);

  GtkPageSetup* page_setup = gtk_page_setup_new();
  gtk_page_setup_set_top_margin(page_setup, 0, GTK_UNIT_MM);
  gtk_page_setup_set_bottom_margin(page_setup, 0, GTK_UNIT_MM);
  gtk_page_setup_set_left_margin(page_setup, 0, GTK_UNIT_MM);
  gtk_page_setup_set_right_margin(page_setup, 0, GTK_UNIT_MM);

  WebKitPrintOperation* operation = webkit_print_operation_new(view);
  webkit_print_operation_set_print_settings(operation, settings);
  webkit_print_operation_set_page_setup(operation, page_setup);
  g_object_unref(settings);
  g_object_unref(page_setup);

  // Freed in the finished handler, which also drops the reference to the operation taken when it
  // was created.
  auto* job = new PdfJob{std::move(finished)};
  g_signal_connect(operation, "failed", G_CALLBACK(+[](WebKitPrintOperation*, GError*, gpointer data) {
                     static_cast<PdfJob*>(data)->ok = false;
                   }),
                   job);
  g_signal_connect(operation, "finished", G_CALLBACK(+[](WebKitPrintOperation* op, gpointer data) {
                     auto* job = static_cast<PdfJob*>(data);
                     if (job->finished) job->finished(job->ok);
                     delete job;
                     g_object_unref(op);
                   }),
                   job);
  webkit_print_operation_print(operation);
}

}  // namespace quorvane::shell
