// Printing a page's web view through WebKitGTK: with the print dialog, or silently to a PDF file.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>

#include "shell/app.hpp"

typedef struct _GtkWindow GtkWindow;

namespace quorvane::shell {

// Runs `work` on the main thread with the page's web view and its window, unless the page has
// gone by then. Does not wait.
Result<void> with_page_view(App& app, std::shared_ptr<Page> page,
                            std::function<void(WebKitWebView*, GtkWindow*)> work);

// Main thread: the print dialog for the view. The dialog runs its own loop and this returns when
// the user closes it, so it is only ever called from a job posted to the loop, never inside a call.
void print_with_dialog(WebKitWebView* view, GtkWindow* parent);

// Main thread: starts printing the view into a PDF file at `path` (no dialog, zero margins) and
// returns before the file is written. `finished` runs on the main thread once the job has ended,
// with false when it failed.
void print_to_pdf(WebKitWebView* view, GtkWindow* parent, const std::filesystem::path& path,
                  std::function<void(bool ok)> finished);

}  // namespace quorvane::shell
