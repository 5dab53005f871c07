// File dialogs: GtkFileChooserNative, which is the desktop portal's file chooser where the desktop
// offers one (GTK_USE_PORTAL=1, or inside a sandbox) and GTK's own dialog otherwise.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace quorvane::shell {

struct FileFilter {
  std::string label;
  std::vector<std::string> extensions;  // without the dot
};

struct SaveDialogOptions {
  std::string proposed_name;
  std::optional<FileFilter> filter;
  std::optional<std::filesystem::path> start_folder;
};

struct OpenDialogOptions {
  std::vector<FileFilter> filters;  // the first one is chosen when the dialog opens
  std::optional<std::string> title;
  std::optional<std::filesystem::path> start_folder;
};

// A pattern for GTK (whose patterns are case-sensitive) that matches the extension in any
// letter case: "mp3" -> "*.[mM][pP]3".
std::string any_case_pattern(const std::string& extension);

class FileDialogs : public Plugin {
 public:
  std::string name() const override { return "dialog"; }
  Result<void> initialize(App&) override { return {}; }

  // Runs the save dialog on the main thread and blocks the calling thread, which must not be the
  // main thread, until it closes. nullopt when cancelled; an error for a location that is not a
  // local file.
  Result<std::optional<std::filesystem::path>> save(App& app, const SaveDialogOptions& options);
  // The open dialog for one existing file, awaited the same way; the same answers.
  Result<std::optional<std::filesystem::path>> open(App& app, const OpenDialogOptions& options);
};

}  // namespace quorvane::shell
