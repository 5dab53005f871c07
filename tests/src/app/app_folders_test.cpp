/*
 * Tests how the app finds its data folder and the root of the worker project. app_data is checked
 * with XDG_DATA_HOME set, relative, and missing along with HOME. project_root_from is checked
 * against a table of folders built under a temporary base, where a candidate counts only when it
 * holds asr/server.py. checkout_for is checked against executable paths inside and outside a
 * checkout. Env guards set variables for one scope, and later guards on the same name override
 * earlier ones until the scope ends.
 */
#include "src/app/app_folders.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

using namespace quorvane;
namespace fs = std::filesystem;

namespace {

// Sets a variable, or removes it when value is null, for the object's lifetime, then restores the
// earlier value or absence. Locals are destroyed in reverse order, so stacked guards on one name
// unwind back to the first value.
struct Env {
  std::string name;
  std::optional<std::string> old;
  Env(std::string n, const char* value) : name(std::move(n)) {
    // The old value is read before the change so the destructor can restore it; an unset variable
    // leaves old empty.
    if (const char* v = getenv(name.c_str())) old = v;
    if (value) setenv(name.c_str(), value, 1);
    else unsetenv(name.c_str());
  }
  ~Env() {
    if (old) setenv(name.c_str(), old->c_str(), 1);
    else unsetenv(name.c_str());
  }
};

// The name joins the process id and a std::rand value so concurrent test processes get different
// folders.
fs::path temp_folder() {
  fs::path dir = fs::temp_directory_path() / ("qv-folders-" + std::to_string(::getpid()) + "-" +
                                              std::to_string(std::rand()));
  fs::create_directories(dir);
  return dir;
}

}  // namespace

TEST(AppFolders, AppDataFollowsXdgAndNeedsNoFolder) {
  Env data("XDG_DATA_HOME", "/nowhere/data");
  EXPECT_EQ(*app_data(), fs::path("/nowhere/data/local.quorvane.desktop"));
  Env relative("XDG_DATA_HOME", "relative/data");  // not absolute: ignored
  Env home("HOME", "/home/someone");
  // With XDG_DATA_HOME relative, the path falls back to HOME/.local/share plus the same folder
  // name.
  EXPECT_EQ(*app_data(), fs::path("/home/someone/.local/share/local.quorvane.desktop"));
  // With both variables gone no path can be formed, and app_data reports "unknown path" instead.
  Env no_home("HOME", nullptr);
  Env no_data("XDG_DATA_HOME", nullptr);
  auto missing = app_data();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "unknown path");
}

TEST(AppFolders, ProjectRootTable) {
  fs::path base = temp_folder();
  // Creates base/name; with with_script it adds asr/server.py, as an empty file or, with
  // script_is_folder, as a folder.
  auto make = [&](const std::string& name, bool with_script, bool script_is_folder = false) {
    fs::path dir = base / name;
    fs::create_directories(dir);
    if (with_script) {
      fs::create_directories(dir / "asr");
      if (script_is_folder) fs::create_directories(dir / "asr" / "server.py");
      else std::ofstream(dir / "asr" / "server.py") << "";
    }
    return dir;
  };
  fs::path env_yes = make("env", true), env_no = make("env-empty", false);
  fs::path checkout_yes = make("checkout", true), checkout_no = make("checkout-empty", false);
  fs::path res_yes = make("res", true), res_no = make("res-empty", false);
  // The resources folder and its _up_ both hold the script, so the third row shows the folder
  // itself is tried first.
  make("res/_up_", true);
  make("res-empty/_up_", true, true);  // a folder at asr/server.py passes like a file
  fs::path res_none = make("res-none", false);
  // Stands for resources that could not be located; its error must come back unchanged.
  Result<fs::path> unnamed = fail("unknown path");

  struct Case {
    const char* env;
    fs::path checkout;
    Result<fs::path> resources;
    Result<fs::path> expected;
  };
  // The rows show the order: the env path if it holds the script, then the checkout, then
  // resources, then resources/_up_, else kNoWorkerResources.
  const Case cases[] = {
      {env_yes.c_str(), checkout_yes, res_yes, env_yes},
      {env_no.c_str(), checkout_yes, res_yes, checkout_yes},
      {nullptr, checkout_no, res_yes, res_yes},  // both the resources and _up_ hold it: resources win
      {nullptr, checkout_no, res_no, res_no / "_up_"},
      {nullptr, checkout_no, res_none, fail(kNoWorkerResources)},
      {nullptr, checkout_no, unnamed, fail("unknown path")},
  };
  for (const auto& c : cases) {
    auto got = project_root_from(c.env, c.checkout, c.resources);
    // Success must match before anything is compared, so only the side that exists is read.
    ASSERT_EQ(got.ok(), c.expected.ok());
    if (got.ok()) EXPECT_EQ(*got, *c.expected);
    else EXPECT_EQ(got.error(), c.expected.error());
  }
  fs::remove_all(base);
}

// The checkout counts for programs run from inside it (its build folders) only: an installed copy
// on the machine that built it must use the worker installed beside it.
TEST(AppFolders, CheckoutOnlyForProgramsInsideIt) {
  fs::path base = temp_folder();
  fs::path checkout = base / "src";
  fs::create_directories(checkout / "build" / "tests");
  // srcx is a sibling whose name starts with "src", to test prefix matching by whole components.
  fs::create_directories(base / "srcx" / "bin");
  struct Case {
    fs::path executable;
    fs::path expected;
  } cases[] = {
      {checkout / "build" / "quorvane", checkout},
      {checkout / "build" / "tests" / "quorvane-test", checkout},
      {base / "usr" / "bin" / "quorvane", fs::path()},
      {base / "srcx" / "bin" / "quorvane", fs::path()},  // a name that merely begins like the checkout
      {fs::path(), fs::path()},                         // the program's own path is unknown
  };
  // The checkout is returned only when the executable lies under it; any other path yields an
  // empty path.
  for (const auto& c : cases) EXPECT_EQ(checkout_for(c.executable, checkout), c.expected) << c.executable;
  // Passed over when empty, even when the current folder holds the worker's script.
  fs::path cwd = fs::current_path();
  fs::create_directories(base / "here" / "asr");
  std::ofstream(base / "here" / "asr" / "server.py") << "";
  // From this folder a lookup relative to the current folder would find the script, so failure
  // shows an empty checkout is skipped.
  fs::current_path(base / "here");
  auto got = project_root_from(nullptr, fs::path(), fail("unknown path"));
  // Restored before the asserts, since a failing ASSERT returns early and would leave the process
  // inside a folder about to be removed.
  fs::current_path(cwd);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "unknown path");
  fs::remove_all(base);
}
