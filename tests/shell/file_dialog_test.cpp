// The dialogs' filters: GTK matches its patterns case-sensitively, ours take any letter case.
#include "shell/file_dialog.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "tests/support/no_web_files.hpp"

namespace quorvane::shell {
namespace {

// Builds a GTK filter from any_case_pattern of each extension and asks GTK whether it would list a
// file with this display name.
bool shown(const std::vector<std::string>& extensions, const char* name) {
  GtkFileFilter* filter = gtk_file_filter_new();
  // gtk_file_filter_new returns a floating reference; sinking it gives this function the one
  // reference that g_object_unref releases below.
  g_object_ref_sink(filter);
  for (auto& ext : extensions) gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
  // Only the display name is filled in; `contains` tells GTK which fields of the info it may read.
  GtkFileFilterInfo info{};
  info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
  info.display_name = name;
  bool matched = gtk_file_filter_filter(filter, &info);
  g_object_unref(filter);
  return matched;
}

TEST(FileDialogTest, FiltersMatchExtensionsInAnyLetterCase) {
  const std::vector<std::string> audio = {"mp3", "m4a", "aiff"};
  for (const char* name : {"talk.mp3", "TALK.MP3", "Talk.Mp3", "talk.M4A", "họp.m4A", "a.b.AIFF"})
    EXPECT_TRUE(shown(audio, name)) << name;
  // The extension must be the whole final suffix after a dot: "talk.mp3.txt", "talk.aif" and a
  // bare "mp3" are not shown.
  for (const char* name : {"talk.mp4", "talk.mp3.txt", "mp3", "talk.m4", "talk.aif"})
    EXPECT_FALSE(shown(audio, name)) << name;
}

}  // namespace
}  // namespace quorvane::shell
