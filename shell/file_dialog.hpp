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

class FileDialogs : public Plugin {
 public:
  std::string name() const override { return "dialog"; }
  Result<void> initialize(App&) override { return {}; }

  // Runs the save dialog on the main thread and blocks the calling thread, which must not be the
  // main thread, until it closes. nullopt when cancelled; an error for a location that is not a
  // local file.
  Result<std::optional<std::filesystem::path>> save(App& app, const SaveDialogOptions& options);
};

}  // namespace quorvane::shell
