// The desktop shell: GTK 3 windows holding WebKitGTK web views, the built UI served from the
// embedded table, page calls through the permission gate to the router, events and channels back.
// It knows nothing of meetings or notes.
#pragma once
#include <any>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <vector>

#include "shell/config.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/page_api.hpp"
#include "shell/router.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace quorvane::shell {

class App;
[[noreturn]] void run(App& app);

// The page held by a window. Safe to keep from any thread; operations on a page whose window is
// gone do nothing (or fail, where a result is asked for).
class Page : public std::enable_shared_from_this<Page> {
 public:
  Page(std::string label, WebKitWebView* view);
  const std::string& label() const { return label_; }
  bool alive() const { return alive_.load(); }
  // Runs a script in the page's top frame; posted to the main thread.
  void evaluate(std::string script);
  WebKitWebView* view() const { return view_; }  // main thread only
  const std::string& secret() const { return secret_; }
  void detach();  // the web view is being destroyed

 private:
  std::string label_;
  WebKitWebView* view_;
  std::string secret_;
  std::atomic<bool> alive_{true};
};

struct WindowEvent {
  enum Kind { Resized, ScaleFactorChanged, Destroyed, Other } kind = Other;
  std::uint32_t width = 0;   // physical pixels (Resized, ScaleFactorChanged)
  std::uint32_t height = 0;
  double scale_factor = 1.0;  // ScaleFactorChanged
};

// One window with its web view; lives on the main thread.
class Window {
 public:
  const std::string& label() const { return label_; }
  GtkWidget* widget() const { return window_; }
  WebKitWebView* web_view() const;
  std::shared_ptr<Page> page() const { return page_; }
  void show();
  void hide();
  void unminimize();
  void focus();
  void destroy();
  bool is_visible() const;
  bool is_focused() const;
  Result<double> scale_factor() const;
  Result<std::uint32_t> inner_width() const;  // physical pixels
  Result<void> set_zoom(double factor);
  void request_attention();

 private:
  friend class App;
  std::string label_;
  GtkWidget* window_ = nullptr;
  std::shared_ptr<Page> page_;
};

// A plugin initialises in registration order when the application is built.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  virtual Result<void> initialize(App& app) = 0;
};

using SetupHook = std::function<Result<void>(App&)>;
using ShellOperation = std::function<void(App&, Window&, const json& args, std::function<void(Result<json>)>& reply)>;
using WindowEventHandler = std::function<void(App&, Window&, const WindowEvent&)>;

// What start-up builds on the context-creation thread and hands to the shell.
struct Context {
  AppConfig config;
  PermissionTable permissions;
  // Where the web views keep their data and cache; empty for WebKit's own defaults.
  std::string web_data_dir, web_cache_dir;
  // What our pages may frame and connect to besides our own scheme.
  PageSources page_sources = {};
  // The window whose web view a WebDriver session drives (WebKit's automation); empty, as the
  // product leaves it, keeps automation off.
  std::string automation_window = {};
};

class App {
 public:
  static App& current();  // the one application of the process, once built

  const AppConfig& config() const { return context_.config; }
  const std::vector<std::string>& arguments() const { return arguments_; }

  template <class T>
  T& state() {
    std::lock_guard lock(states_mutex_);
    return *std::any_cast<std::shared_ptr<T>&>(states_.at(std::type_index(typeid(T))));
  }

  // A registered plugin by type, or nullptr; the list is fixed once the application is built.
  template <class T>
  T* plugin() {
    for (auto& p : plugins_)
      if (auto* t = dynamic_cast<T*>(p.get())) return t;
    return nullptr;
  }

  // Thread-safe: all three post to the main thread, and the work runs on a later turn of its loop,
  // in the order posted, even when posted from the main thread itself. Payloads keep their
  // members' order.
  void emit(const std::string& event, const ordered_json& payload);
  void emit_to(const std::string& label, const std::string& event, const ordered_json& payload);
  void post_main(std::function<void()> work);

  // Main thread only.
  Window* window(const std::string& label);
  Window* create_window(const WindowConfig& config);
  void exit(int status);

  // Called by the page channel for every page call.
  // Calls reach the router in the order they came; a long message is read on the blocking pool
  // meanwhile, so its reading never holds the main loop.
  void dispatch_page_call(Window& window, std::string message, std::function<void(std::string)> reply);

  // Plugins add the shell operations they serve (the gate still decides who may call them).
  void add_operation(std::string name, ShellOperation operation);
  // A script injected at document end into the top frame of every window created afterwards.
  void add_page_script(std::string script);
  void deliver_window_event(Window& window, const WindowEvent& event);
  void window_destroyed(Window& window);
  int exit_status() const { return exit_status_; }

 private:
  friend class Builder;
  App() = default;
  void emit_to_page(Page& page, const std::string& event, const ordered_json& payload);
  bool handle_shell_operation(Window& window, const std::string& name, const json& args,
                              std::function<void(Result<json>)>& reply);
  static std::string shell_operation_missing(const std::string& name);
  struct PageMessage;
  void queue_long_call(Window& window, std::vector<std::string> pieces, std::function<void(std::string)> reply);
  void run_page_calls();
  void dispatch_read_call(Window& window, PageMessage& message);

  // The page calls not yet handed on, in the order they came (main thread only).
  std::deque<std::shared_ptr<PageMessage>> page_messages_;

  Context context_;
  std::vector<std::string> arguments_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::map<std::type_index, std::any> states_;
  std::mutex states_mutex_;
  SetupHook setup_;
  WindowEventHandler window_events_;
  std::unique_ptr<Router> router_;
  std::map<std::string, std::unique_ptr<Window>> windows_;
  std::map<std::string, ShellOperation> operations_;
  std::vector<std::string> extra_scripts_;
  int exit_status_ = 0;

  friend void run(App&);
  friend class WindowAccess;
};

class Builder {
 public:
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  Builder& setup(SetupHook hook);
  template <class T>
  Builder& manage(std::shared_ptr<T> state) {
    states_[std::type_index(typeid(T))] = std::any(std::move(state));
    return *this;
  }
  Builder& on_window_event(WindowEventHandler handler);
  Builder& invoke_handler(Router router);
  // Initialises the plugins in order and prepares the windows; a plugin may end the process here
  // (the single-instance hand-over).
  Result<App*> build(Context context, int argc, char** argv);

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::map<std::type_index, std::any> states_;
  SetupHook setup_;
  WindowEventHandler window_events_;
  std::unique_ptr<Router> router_;
};

// Creates the configured windows, runs the setup hook on the loop's first turn, then runs the
// GTK main loop until no window is left. Never returns: ends the process.
[[noreturn]] void run(App& app);

}  // namespace quorvane::shell
