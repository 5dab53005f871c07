/*
 * Runs the GTK and WebKit side: each window holds a web view whose page comes from an embedded
 * scheme and calls back through one script message handler. Calls are parsed, the long or pieced
 * ones on the blocking pool, and queued in arrival order. They then go to built-in shell
 * operations or the router. Answers return on the main loop, and a long one is held for the page
 * to fetch. Navigation policy keeps the top frame on the app's pages. Builder::build must come
 * before run, which creates the start windows, runs setup, and runs GTK until the last window
 * goes.
 */
#include "shell/app.hpp"

#include <gtk/gtk.h>
#include <sodium.h>
#include <webkit2/webkit2.h>

#include <boost/asio/post.hpp>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "base/log.hpp"
#include "shell/assets.hpp"
#include "shell/gate.hpp"
#include "shell/local_files.hpp"
#include "shell/page_api.hpp"
#include "shell/runtime.hpp"

namespace quorvane::shell {

namespace {

// Set by Builder::build. App::current and the automation handler dereference it, so neither may
// run before build.
App* g_app = nullptr;

// Returns 2 × bytes hex characters. sodium_bin2hex needs room for a terminating NUL, so the buffer
// holds one extra byte, which is cut afterwards. For 16 bytes, the buffer is 33 bytes and the
// result 32 characters.
std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  std::string hex(bytes * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  hex.resize(bytes * 2);
  return hex;
}

// Always on a later turn of the main loop, in the order posted, even when called on the main thread:
// a job must never run inside the call that posts it (a print dialog's own loop inside a page call,
// a window destroyed under the handler that is still using it).
void run_on_main(std::function<void()> work) {
  // The job is boxed on the heap and deleted by the destroy notify when the one-shot idle source
  // is removed.
  auto* boxed = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool is_app_uri(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  std::string_view origin = kAppOrigin;
  // Only the origin followed by a slash passes. With origin O, "O/x" is ours, but "O" alone, a
  // null address and "O.other/x" are not. A longer host that begins with the same text therefore
  // never counts.
  return u.size() > origin.size() && u.substr(0, origin.size()) == origin && u[origin.size()] == '/';
}

// The policy every response of our scheme carries; settled before the first window is created.
std::string& page_policy() {
  // Allocated once and never destroyed, so it stays usable in any callback until the process ends.
  static std::string& policy = *new std::string;
  return policy;
}

// The sources frames may show besides our own scheme (the policy lets frames load nothing else).
std::vector<std::string>& frame_sources() {
  static std::vector<std::string>& sources = *new std::vector<std::string>;
  return sources;
}

bool frame_source_allowed(std::string_view uri) {
  for (const std::string& source : frame_sources()) {
    if (!uri.starts_with(source)) continue;
    if (uri.size() == source.size() || source.ends_with("/")) return true;
    char next = uri[source.size()];
    if (next == '/' || next == '?' || next == '#') return true;
  }
  return false;
}

std::string build_page_policy(const PageSources& sources) {
  // The policy receives the hashes of the inline scripts in every embedded HTML page. A page that
  // fails to decompress adds no hashes.
  std::vector<std::string> hashes;
  for (const EmbeddedAsset& asset : embedded_assets()) {
    if (!std::string_view(asset.path).ends_with(".html")) continue;
    if (auto html = decompress(asset))
      for (auto& hash : inline_script_hashes(*html)) hashes.push_back(std::move(hash));
  }
  return content_security_policy(sources, hashes);
}

// Long answers waiting for their page to fetch them, by path (main thread only).
struct HeldAnswer {
  std::weak_ptr<Page> page;
  std::string text;
};
std::map<std::string, HeldAnswer>& held_answers() {
  static auto& held = *new std::map<std::string, HeldAnswer>;
  return held;
}

// A held answer, once, for the web view of the page it answers.
std::optional<std::string> take_held_answer(WebKitURISchemeRequest* request, const std::string& path) {
  auto& held = held_answers();
  auto it = held.find(path);
  if (it == held.end()) return std::nullopt;
  auto page = it->second.page.lock();
  // A request from another web view, or one made after the page was detached or gone, gets nothing
  // and leaves the entry in place. Only the owning view's fetch consumes it, so the text is served
  // at most once.
  if (!page || !page->alive() || page->view() != webkit_uri_scheme_request_get_web_view(request)) return std::nullopt;
  std::string text = std::move(it->second.text);
  held.erase(it);
  return text;
}

// Serves the embedded web files under quorvane-app://localhost/.
void serve_app_file(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  // An empty path or the root serves index.html.
  if (path.empty() || path == "/") path = "/index.html";
  std::optional<std::string> body;
  // Held-answer paths are never looked up among the assets, so a missing held answer is a
  // not-found error and never a file.
  if (path.starts_with(kHeldAnswerPath)) body = take_held_answer(request, path);
  else if (const EmbeddedAsset* asset = find_asset(path)) body = decompress(*asset);
  if (!body) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The memory stream reads the string in place and frees nothing. The string is attached to the
  // stream's object data and deleted when the stream is finalized, so the body lives as long as
  // the stream does.
  auto* copy = new std::string(std::move(*body));
  GInputStream* stream = g_memory_input_stream_new_from_data(
      copy->data(), static_cast<gssize>(copy->size()), [](gpointer) {});
  g_object_set_data_full(G_OBJECT(stream), "qv-body", copy, [](gpointer p) { delete static_cast<std::string*>(p); });
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(copy->size()));
  std::string mime = mime_type(path);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Every response of the scheme, whether an asset or a held answer, carries the same policy built
  // in web_context.
  soup_message_headers_append(headers, "Content-Security-Policy", page_policy().c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Our own references to the response and the stream are dropped once the request is finished
  // with them.
  g_object_unref(response);
  g_object_unref(stream);
}

// A WebDriver session drives the named window's web view, created controlled by automation; the
// session gets no other, so the page it drives is always our own.
void allow_automation(WebKitWebContext* ctx, const std::string& label) {
  webkit_web_context_set_automation_allowed(ctx, TRUE);
  // The label is owned by the signal connection and deleted by its destroy notify.
  auto* name = new std::string(label);
  g_signal_connect_data(
      ctx, "automation-started",
      G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, g_get_prgname());
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view",
                         G_CALLBACK(+[](WebKitAutomationSession*, gpointer label) -> WebKitWebView* {
                           Window* window = App::current().window(*static_cast<std::string*>(label));
                           WebKitWebView* view = window ? window->web_view() : nullptr;
                           // A missing window, or a view not created under automation, yields
                           // null, and the session then gets no view.
                           return view && webkit_web_view_is_controlled_by_automation(view) ? view : nullptr;
                         }),
                         data);
      }),
      name, [](gpointer data, GClosure*) { delete static_cast<std::string*>(data); }, GConnectFlags(0));
}

WebKitWebContext* web_context(const Context& app_context) {
  // Built on the first call only. The Context given to any later call is ignored, so every window
  // shares this context, its data directories and its policy.
  static WebKitWebContext* context = [&] {
    const std::string& data_dir = app_context.web_data_dir;
    const std::string& cache_dir = app_context.web_cache_dir;
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data_dir.empty() ? nullptr : data_dir.c_str(), "base-cache-directory",
        cache_dir.empty() ? nullptr : cache_dir.c_str(), nullptr);
    // The policy and frame sources are set before the context exists, so they are in place before
    // the scheme serves anything.
    page_policy() = build_page_policy(app_context.page_sources);
    frame_sources() = app_context.page_sources.frames;
    WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_register_uri_scheme(ctx, kAppScheme, serve_app_file, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
    serve_local_files(ctx);
    if (!app_context.automation_window.empty()) allow_automation(ctx, app_context.automation_window);
    return ctx;
  }();
  return context;
}

std::string unreadable_call_text(const std::string& reason) { return "The page's call could not be read: " + reason; }

// The answer's members keep the order the command gave them: the page receives this text.
std::string reply_text(const Result<ordered_json>& result) {
  ordered_json envelope = ordered_json::object();
  if (result) envelope["ok"] = *result;
  else envelope["err"] = result.error();
  // The envelope is {"ok": value} on success or {"err": text} on failure, e.g. {"err":"the page
  // has gone"}. The replace handler substitutes invalid UTF-8 instead of throwing, so any result
  // can be dumped.
  return envelope.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Progress channels

struct ChannelState {
  // One per open channel, shared by its senders. next numbers the items so the page can order
  // them, and it is atomic so that concurrent senders each take a distinct number.
  std::weak_ptr<Page> page;
  std::uint64_t id = 0;
  std::atomic<std::uint64_t> next{0};
  ~ChannelState() {
    // When the last holder drops the state and the page can still be locked, a final item closes
    // the channel on the page. It is numbered after all the others, carries null and has its end
    // flag set.
    if (auto p = page.lock()) p->evaluate(channel_script(id, next++, "null", true));
  }
};

Result<void> ProgressSender::send(const ordered_json& item) const {
  // A sender without state refuses every send.
  if (!state_) return fail("channel closed");
  auto page = state_->page.lock();
  if (!page || !page->alive()) return fail("the page has gone");
  // The item's number is taken before its script is queued, and the scripts run on the main loop
  // in the order they were posted.
  page->evaluate(channel_script(state_->id, state_->next++,
                                item.dump(-1, ' ', false, ordered_json::error_handler_t::replace), false));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Page

Page::Page(std::string label, WebKitWebView* view) : label_(std::move(label)), view_(view), secret_(random_hex(16)) {}

// shared_from_this requires the Page to be owned by a shared_ptr, as create_window makes it. The
// script runs on a later main-loop turn, and not at all if the page was detached by then.
void Page::evaluate(std::string script) {
  auto self = shared_from_this();
  run_on_main([self, script = std::move(script)] {
    if (!self->alive()) return;
    webkit_web_view_evaluate_javascript(self->view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

// Called when the window is destroyed. Queued scripts, channel sends and held-answer fetches check
// alive() and then do nothing.
void Page::detach() { alive_ = false; }

// ---------------------------------------------------------------------------------------------
// Window

WebKitWebView* Window::web_view() const { return page_ ? page_->view() : nullptr; }
void Window::show() { gtk_widget_show_all(window_); }
void Window::hide() { gtk_widget_hide(window_); }
void Window::unminimize() { gtk_window_deiconify(GTK_WINDOW(window_)); }
void Window::focus() { gtk_window_present_with_time(GTK_WINDOW(window_), GDK_CURRENT_TIME); }
void Window::destroy() { gtk_widget_destroy(window_); }
bool Window::is_visible() const { return gtk_widget_get_visible(window_); }
bool Window::is_focused() const { return gtk_window_is_active(GTK_WINDOW(window_)); }
void Window::request_attention() { gtk_window_set_urgency_hint(GTK_WINDOW(window_), TRUE); }

Result<double> Window::scale_factor() const { return static_cast<double>(gtk_widget_get_scale_factor(window_)); }

Result<std::uint32_t> Window::inner_width() const {
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  if (width <= 0) return fail("window has no size");
  // GTK reports the size in logical pixels, and multiplying by the integer scale gives physical
  // pixels. For example, 800 wide at scale 2 gives 1600.
  return static_cast<std::uint32_t>(width * gtk_widget_get_scale_factor(window_));
}

Result<void> Window::set_zoom(double factor) {
  WebKitWebView* view = web_view();
  if (!view) return fail("no web view");
  webkit_web_view_set_zoom_level(view, factor);
  return {};
}

// ---------------------------------------------------------------------------------------------
// App

App& App::current() { return *g_app; }

void App::post_main(std::function<void()> work) { run_on_main(std::move(work)); }

void App::emit_to_page(Page& page, const std::string& event, const ordered_json& payload) {
  // The payload is dumped with invalid UTF-8 replaced, then run as an event script on a later
  // main-loop turn.
  page.evaluate(event_script(event, payload.dump(-1, ' ', false, ordered_json::error_handler_t::replace)));
}

void App::emit(const std::string& event, const ordered_json& payload) {
  // Deferred to the main loop, so windows_ is read only there. The event and payload are copied
  // into the job, so the caller's values may go at once.
  post_main([this, event, payload] {
    for (auto& [label, window] : windows_)
      if (auto page = window->page()) emit_to_page(*page, event, payload);
  });
}

void App::emit_to(const std::string& label, const std::string& event, const ordered_json& payload) {
  post_main([this, label, event, payload] {
    // A label with no window or no page is dropped silently.
    if (auto* w = window(label); w && w->page()) emit_to_page(*w->page(), event, payload);
  });
}

Window* App::window(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

void App::exit(int status) {
  exit_status_ = status;
  // Inside a modal dialog's own loop (the print dialog) quitting the main loop would wait for the
  // dialog; the windows and the native side are already shut down, so the process ends here.
  if (g_main_depth() > 1) {
    std::fflush(nullptr);
    std::_Exit(status);
  }
  // Otherwise the main loop ends, and run() finishes the process with exit_status_.
  gtk_main_quit();
}

class WindowAccess {
 public:
  static void wire(App& app, Window& window);
};

namespace {

// One per window, shared by its size, scale, destroy and page-message handlers, and freed by
// on_destroy. last_width and last_height start at 0, so the first configure event with a real size
// reports a resize.
struct WindowSignals {
  App* app;
  Window* window;
  int last_width = 0, last_height = 0;  // physical pixels
};

}  // namespace

Window* App::create_window(const WindowConfig& cfg) {
  auto window = std::make_unique<Window>();
  window->label_ = cfg.label;
  GtkWidget* gtk_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window->window_ = gtk_window;
  gtk_window_set_title(GTK_WINDOW(gtk_window), cfg.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(gtk_window), cfg.width, cfg.height);
  GdkGeometry hints{};
  int mask = 0;
  // A minimum is set when either bound is positive, and the other stays 0. A maximum is set only
  // when both bounds are given.
  if (cfg.min_width > 0 || cfg.min_height > 0) {
    hints.min_width = cfg.min_width;
    hints.min_height = cfg.min_height;
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (cfg.max_width && cfg.max_height) {
    hints.max_width = *cfg.max_width;
    hints.max_height = *cfg.max_height;
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask) gtk_window_set_geometry_hints(GTK_WINDOW(gtk_window), nullptr, &hints, static_cast<GdkWindowHints>(mask));
  gtk_window_set_resizable(GTK_WINDOW(gtk_window), cfg.resizable);
  gtk_window_set_decorated(GTK_WINDOW(gtk_window), cfg.decorations);
  gtk_window_set_keep_above(GTK_WINDOW(gtk_window), cfg.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(gtk_window), cfg.skip_taskbar);
  gtk_window_set_accept_focus(GTK_WINDOW(gtk_window), cfg.focus);
  gtk_window_set_deletable(GTK_WINDOW(gtk_window), cfg.closable);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Only the window whose label matches the automation window is created controlled by automation.
  // That is the only view allow_automation hands to a session.
  WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(context_),
                                                     "user-content-manager", content, "is-controlled-by-automation",
                                                     gboolean(cfg.label == context_.automation_window), nullptr));
  // The view now holds the content manager, so our creation reference is dropped.
  g_object_unref(content);
  // Owned through a shared_ptr, so Page::evaluate and the weak references held by calls, channels
  // and held answers can tell when it is gone.
  window->page_ = std::make_shared<Page>(cfg.label, view);

  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Developer tools are on only when QUORVANE_DEVTOOLS is set, whatever its value.
  webkit_settings_set_enable_developer_extras(settings, std::getenv("QUORVANE_DEVTOOLS") != nullptr);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // Colour channels arrive as 0 to 255 and are scaled to GDK's 0 to 1, e.g. 128 becomes about
  // 0.502.
  GdkRGBA background{cfg.background.r / 255.0, cfg.background.g / 255.0, cfg.background.b / 255.0,
                     cfg.background.a / 255.0};
  webkit_web_view_set_background_color(view, &background);

  // The page API carries this page's secret. It is injected at document start in the top frame
  // only, so it exists before any page script and frames never receive the secret.
  std::string script = page_api_script(window->page_->secret(), cfg.label);
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  // Scripts added by add_page_script reach only windows created afterwards, and they run at
  // document end.
  for (auto& extra : extra_scripts_) {
    WebKitUserScript* s = webkit_user_script_new(extra.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, s);
    webkit_user_script_unref(s);
  }
  // Messages posted to the "quorvane" handler reach on_page_message together with a reply to
  // answer.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "quorvane", nullptr);

  gtk_container_add(GTK_CONTAINER(gtk_window), GTK_WIDGET(view));
  Window* raw = window.get();
  // The window is stored before wiring and loading, so App::window finds it from the first signal
  // on.
  windows_[cfg.label] = std::move(window);
  WindowAccess::wire(*this, *raw);

  // cfg.url must begin with a slash for is_app_uri to accept the address, e.g. "/settings" gives
  // the origin followed by "/settings".
  std::string url = std::string(kAppOrigin) + cfg.url;
  // Loading starts only after wire(), so the policy handlers already decide the first navigation.
  webkit_web_view_load_uri(view, url.c_str());
  gtk_widget_show(GTK_WIDGET(view));
  if (cfg.visible) raw->show();
  else gtk_widget_realize(gtk_window);
  return raw;
}

namespace {

// A size event in physical pixels, as the window-event handler receives it.
WindowEvent size_event(GtkWidget* widget, WindowEvent::Kind kind) {
  // Width and height are GTK's logical size times the integer scale factor.
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
  int scale = gtk_widget_get_scale_factor(widget);
  WindowEvent e;
  e.kind = kind;
  e.scale_factor = scale;
  e.width = static_cast<std::uint32_t>(width * scale);
  e.height = static_cast<std::uint32_t>(height * scale);
  return e;
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  auto* s = static_cast<WindowSignals*>(data);
  WindowEvent e = size_event(widget, WindowEvent::Resized);
  // Moves raise configure events too; only a new size is a resize.
  if (static_cast<int>(e.width) != s->last_width || static_cast<int>(e.height) != s->last_height) {
    s->last_width = static_cast<int>(e.width);
    s->last_height = static_cast<int>(e.height);
    s->app->deliver_window_event(*s->window, e);
  }
  // Returning FALSE lets GTK's own handling of the event go on.
  return FALSE;
}

void on_scale_factor(GtkWidget* widget, GParamSpec*, gpointer data) {
  auto* s = static_cast<WindowSignals*>(data);
  s->app->deliver_window_event(*s->window, size_event(widget, WindowEvent::ScaleFactorChanged));
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* s = static_cast<WindowSignals*>(data);
  s->app->window_destroyed(*s->window);
  // The window is destroyed once, so the struct shared by its handlers is freed here, after the
  // app has been told.
  delete s;
}

gboolean refuse(WebKitPolicyDecision* decision, const char* what, const char* uri) {
  // A null address is logged as "(no address)". Returning TRUE tells WebKit the decision has been
  // made.
  log_line(std::string("refused ") + what + (uri ? uri : "(no address)"));
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

const char* navigation_uri(WebKitPolicyDecision* decision) {
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  return webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
}

// The top frame never leaves the app's own pages, and pages never open windows. WebKit asks the
// same question for frames without saying which frame navigates, so an address that frames may
// show (the policy's frame sources) is let through here and stopped at its response when it
// turns out to be the top frame's, before anything of it is shown or run.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      return refuse(decision, "a new window for ", navigation_uri(decision));
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      const char* uri = navigation_uri(decision);
      // Frame sources pass here too, because WebKit does not say which frame asks. A top-frame
      // load of one is caught at its response below.
      if (is_app_uri(uri) || (uri && frame_source_allowed(uri))) return FALSE;
      return refuse(decision, "a navigation to ", uri);
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      // Responses for subresources and for frames are not judged here.
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
      const char* uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response));
      if (is_app_uri(uri)) return FALSE;
      return refuse(decision, "a page in the top frame from ", uri);
    }
    default:
      // Other decision types keep WebKit's default handling.
      return FALSE;
  }
}

// Returning null creates no web view, so windows opened by the page are refused here as well.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void return_text(WebKitScriptMessageReply* reply, const std::string& text) {
  // The reply is serialised into the page's process, so one long-lived context serves every
  // reply; making a context per reply costs a whole JavaScript VM each time.
  static JSCContext* ctx = jsc_context_new();
  JSCValue* v = jsc_value_new_string(ctx, text.c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

// Answers the page on the main thread. A long answer is held for the page to fetch from our scheme
// instead: a reply's text becomes a JavaScript string in one turn (and its garbage collections
// with it), while a response body is read out in small blocks over many turns.
void answer_page(WebKitScriptMessageReply* reply, const std::weak_ptr<Page>& page, std::string answer) {
  // kLongAnswer is the cut-off: an answer up to that size is carried in the reply itself.
  if (answer.size() <= kLongAnswer) {
    return_text(reply, answer);
    return;
  }
  auto& held = held_answers();
  // Each long answer first drops held entries whose page is gone, so unfetched answers of closed
  // pages do not pile up.
  std::erase_if(held, [](const auto& entry) { return entry.second.page.expired(); });
  // The name is fresh: the held-answer path followed by 32 random hex characters.
  std::string path = std::string(kHeldAnswerPath) + random_hex(16);
  held.insert_or_assign(path, HeldAnswer{page, std::move(answer)});
  // The page receives a notice naming the path and fetches the text from the app scheme.
  // serve_app_file hands it only to that page's view, and only once.
  return_text(reply, held_notice(path));
}

gboolean on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* s = static_cast<WindowSignals*>(data);
  std::string message;
  // A message that is not a string goes on as empty text.
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    message = text;
    g_free(text);
  }
  // The reply is referenced so it outlives this handler. The answer may come on a later turn or
  // from another thread, and the reference is dropped only after the answer is given on the main
  // loop.
  webkit_script_message_reply_ref(reply);
  std::weak_ptr<Page> page = s->window->page();
  s->app->dispatch_page_call(*s->window, std::move(message), [reply, page](std::string answer) {
    run_on_main([reply, page, answer = std::move(answer)]() mutable {
      answer_page(reply, page, std::move(answer));
      webkit_script_message_reply_unref(reply);
    });
  });
  // Returning TRUE tells WebKit that the reply will be given later, through the kept reference.
  return TRUE;
}

}  // namespace

void WindowAccess::wire(App& app, Window& window) {
  // One allocation is shared by the handlers that take data, and on_destroy frees it.
  auto* signals = new WindowSignals{&app, &window};
  GtkWidget* w = window.widget();
  g_signal_connect(w, "configure-event", G_CALLBACK(on_configure), signals);
  g_signal_connect(w, "notify::scale-factor", G_CALLBACK(on_scale_factor), signals);
  g_signal_connect(w, "destroy", G_CALLBACK(on_destroy), signals);
  WebKitWebView* view = window.web_view();
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(webkit_web_view_get_user_content_manager(view), "script-message-with-reply-received::quorvane",
                   G_CALLBACK(on_page_message), signals);
}

// ---------------------------------------------------------------------------------------------
// Page calls

// Messages at least this long are read on the blocking pool (a 20 MB one takes some 160 ms).
constexpr std::size_t kLongMessage = 64 * 1024;

// One page call waiting in page_messages_. ready is set and read only on the main thread. Until it
// is set, read_from may still be filling call, twice and unreadable on the blocking pool.
struct App::PageMessage {
  std::string label;
  std::weak_ptr<Page> page;
  std::function<void(std::string)> reply;
  bool ready = false;  // set on the main thread once read_from has filled the fields below
  json call;
  // Filled by parse_call and handed to the command as fields_given_twice.
  std::map<std::string, std::string> twice;
  std::optional<std::string> unreadable;

  // Runs on any thread, touching only this message's reading fields.
  void read_from(const std::string& text) {
    try {
      // A JSON error becomes the unreadable text and leaves call empty. Other exceptions are not
      // caught here.
      call = parse_call(text, twice);
    } catch (const json::exception& e) {
      unreadable = unreadable_call_text(e.what());
    }
  }
};

namespace {

// Long messages coming in pieces, by page and the page's number for the message (main thread only).
struct Assembling {
  // The page is held weakly, so the entries of closed pages can be pruned.
  std::weak_ptr<Page> page;
  std::vector<std::string> pieces;
};
// Keyed by page address and message id, so two pages' messages with the same id stay apart.
std::map<std::pair<const Page*, std::uint64_t>, Assembling>& assembling() {
  static auto& pending = *new std::map<std::pair<const Page*, std::uint64_t>, Assembling>;
  return pending;
}

// Keeps a piece of a long message; returns the whole message's pieces with its last one. A piece
// not from the page's own top frame, or out of turn, is refused with the reason.
Result<std::optional<std::vector<std::string>>> take_piece(const std::shared_ptr<Page>& page, const std::string& message) {
  // Parsed without exceptions. Bad JSON yields a discarded value, which fails the checks below as
  // not the page's own.
  json piece = json::parse(message, nullptr, false);
  auto field = [&](const char* key) -> const json& {
    static const json none;
    return piece.is_object() && piece.contains(key) ? piece[key] : none;
  };
  const json &secret = field("secret"), &id = field("id"), &index = field("index"), &last = field("last"),
             &text = field("text");
  // Every piece must carry the page's secret and well-typed id, index, last and text fields.
  if (!page || !secret.is_string() || !secret_matches(secret.get_ref<const std::string&>(), page->secret()) ||
      !id.is_number_unsigned() || !index.is_number_unsigned() || !last.is_boolean() || !text.is_string())
    return fail(unreadable_call_text("a piece of it is not the page's own"));
  auto& pending = assembling();
  // Entries of pages that are gone are dropped on every piece.
  std::erase_if(pending, [](const auto& entry) { return entry.second.page.expired(); });
  const auto key = std::make_pair(page.get(), id.get<std::uint64_t>());
  auto it = pending.find(key);
  // Index 0 starts or restarts a message, and any other index must equal the number of pieces kept
  // so far. For pieces 0, 1 and 2 with last set on 2: piece 0 creates the entry, pieces 1 and 2
  // find 1 and 2 already kept, and piece 2 returns all three.
  if (index.get<std::uint64_t>() == 0) it = pending.insert_or_assign(key, Assembling{page, {}}).first;
  else if (it == pending.end() || it->second.pieces.size() != index.get<std::uint64_t>()) {
    // A piece out of turn discards the whole message, so its later pieces fail too.
    if (it != pending.end()) pending.erase(it);
    return fail(unreadable_call_text("a piece of it is missing"));
  }
  it->second.pieces.push_back(std::move(piece["text"].get_ref<std::string&>()));
  // An empty optional means more pieces are awaited.
  if (!last.get<bool>()) return std::optional<std::vector<std::string>>();
  auto pieces = std::move(it->second.pieces);
  pending.erase(it);
  return std::optional(std::move(pieces));
}

}  // namespace

void App::dispatch_page_call(Window& window, std::string message, std::function<void(std::string)> reply) {
  if (message.starts_with(kPieceStart)) {
    auto taken = take_piece(window.page(), message);
    // Each piece is answered at once: with an error envelope if refused, and with "{}" if more
    // pieces are awaited. The last piece's reply goes with the whole queued message.
    if (!taken) reply(reply_text(std::move(taken).take_error()));
    else if (!*taken) reply("{}");
    else queue_long_call(window, std::move(**taken), std::move(reply));
    return;
  }
  // Messages of kLongMessage (64 KiB) or more are parsed on the blocking pool, keeping the main
  // loop free.
  if (message.size() >= kLongMessage) {
    std::vector<std::string> whole;
    whole.push_back(std::move(message));
    queue_long_call(window, std::move(whole), std::move(reply));
    return;
  }
  auto m = std::make_shared<PageMessage>();
  m->label = window.label();
  m->page = window.page();
  m->reply = std::move(reply);
  // Short messages are parsed here but still queued, so they wait behind earlier long messages
  // that are still being read.
  m->read_from(message);
  m->ready = true;
  page_messages_.push_back(std::move(m));
  run_page_calls();
}

// Read on the blocking pool, handed on in its turn.
void App::queue_long_call(Window& window, std::vector<std::string> pieces, std::function<void(std::string)> reply) {
  auto m = std::make_shared<PageMessage>();
  m->label = window.label();
  m->page = window.page();
  m->reply = std::move(reply);
  // The message joins the queue before its job is posted, which fixes its place in the order
  // however long the reading takes.
  page_messages_.push_back(m);
  auto job = [this, m, pieces = std::move(pieces)]() mutable {
    std::string message;
    // A single piece is moved. Several pieces are joined into one reserved buffer and then freed
    // early.
    if (pieces.size() == 1) message = std::move(pieces[0]);
    else {
      std::size_t size = 0;
      for (auto& piece : pieces) size += piece.size();
      message.reserve(size);
      for (auto& piece : pieces) message += piece;
      pieces.clear();
    }
    m->read_from(message);
    run_on_main([this, m] {
      // ready is set on the main loop, where run_page_calls reads it, so the flag is touched only
      // on the main thread.
      m->ready = true;
      run_page_calls();
    });
  };
  boost::asio::post(runtime::blocking_pool(), std::move(job));
}

// Hands on every call at the front that has been read. A call may run a loop of its own (a
// dialog) and a message arriving meanwhile runs this again: each call leaves the queue before it
// is handed on, so none is handed on twice and none overtakes an earlier one.
void App::run_page_calls() {
  while (!page_messages_.empty() && page_messages_.front()->ready) {
    std::shared_ptr<PageMessage> m = std::move(page_messages_.front());
    page_messages_.pop_front();
    Window* w = window(m->label);
    auto page = m->page.lock();
    // If the window was closed, or now shows another page, since the call came, the call is
    // answered with an error and not run.
    if (!w || !page || w->page() != page) {
      m->reply(reply_text(fail("the page has gone")));
      continue;
    }
    dispatch_read_call(*w, *m);
  }
}

void App::dispatch_read_call(Window& window, PageMessage& m) {
  // Every answer goes through reply_text, so the page always receives an ok or err envelope.
  auto answer = [reply = m.reply](Result<ordered_json> result) { reply(reply_text(result)); };
  // A message that is not a call at all is answered as such, never as a refusal of a command.
  if (m.unreadable) {
    answer(fail(*m.unreadable));
    return;
  }
  json& call = m.call;
  if (!call.is_object() || !call.contains("name") || !call["name"].is_string()) {
    answer(fail(unreadable_call_text("it names no command")));
    return;
  }
  std::string name = call["name"].get<std::string>();
  std::string kind = call.contains("kind") && call["kind"].is_string() ? call["kind"].get<std::string>() : std::string();
  auto page = window.page();
  // Only the top frame of our own page knows its secret; frames and foreign pages are remote.
  bool secret_ok = page && call.contains("secret") && call["secret"].is_string() &&
                   secret_matches(call["secret"].get_ref<const std::string&>(), page->secret());
  // Being local also requires the view to show one of the app's own addresses at the moment the
  // call is handled.
  bool local = secret_ok && is_app_uri(webkit_web_view_get_uri(window.web_view()));
  Origin origin = local ? Origin::Local : Origin::Remote;
  // Moved, not copied: the arguments of a long message are most of it.
  json args = call.contains("args") ? std::move(call["args"]) : json::object();

  // Calls of kind "op" go to shell operations, checked against the permissions for this window's
  // label and origin. Any other kind, or none, is a command for the router.
  if (kind == "op") {
    if (auto allowed = check_operation(context_.permissions, name, window.label(), origin); !allowed) {
      answer(fail(allowed.error()));
      return;
    }
    // Converts the operation's json result into the ordered envelope.
    std::function<void(Result<json>)> respond = [answer](Result<json> result) {
      if (result) answer(ordered_json(*result));
      else answer(std::move(result).take_error());
    };
    // An operation name that nothing handles is answered with a not-found text.
    if (!handle_shell_operation(window, name, args, respond)) answer(fail(shell_operation_missing(name)));
    return;
  }
  if (auto allowed = check_command(name, origin); !allowed) {
    answer(fail(allowed.error()));
    return;
  }
  Call c;
  c.command = name;
  c.payload = std::move(args);
  c.window_label = window.label();
  c.page = page;
  c.reply = answer;
  c.fields_given_twice = std::move(m.twice);
  std::weak_ptr<Page> weak_page = page;
  // Channels hold the page weakly, so an open channel does not keep a closed page alive.
  c.open_channel = [weak_page](std::uint64_t id) {
    auto state = std::make_shared<ChannelState>();
    state->page = weak_page;
    state->id = id;
    return ProgressSender(std::move(state));
  };
  // Without a router, or when the router declines the name, the command is answered as not found.
  if (!router_ || !router_->handle(*this, std::move(c))) answer(fail(not_found_text(name)));
}

std::string App::shell_operation_missing(const std::string& name) {
  // The text before the first dot picks the area. "tray.show" gives "plugin tray not found",
  // "window.foo" gives not_found_text("foo"), and a name without a dot is used whole.
  auto dot = name.find('.');
  std::string area = name.substr(0, dot);
  if (area == "tray" || area == "menu" || area == "image" || area == "updater")
    return "plugin " + area + " not found";
  return not_found_text(dot == std::string::npos ? name : name.substr(dot + 1));
}

bool App::handle_shell_operation(Window& window, const std::string& name, const json& args,
                                 std::function<void(Result<json>)>& reply) {
  auto text_arg = [&](const char* key) -> std::optional<std::string> {
    // Yields the string under key, or nothing when args is not an object or the value is not a
    // string.
    if (args.is_object() && args.contains(key) && args[key].is_string()) return args[key].get<std::string>();
    return std::nullopt;
  };
  // Each branch replies and returns true through the comma operator. True means the name was
  // handled, even when the reply is an error.
  if (name == "app.name") return reply(json(config().product_name)), true;
  if (name == "app.version") return reply(json(config().version)), true;
  if (name == "app.identifier") return reply(json(config().identifier)), true;
  if (name == "event.listen" || name == "event.unlisten") {
    // listen and unlisten only check their event name here and answer null.
    if (!text_arg("event")) return reply(fail("invalid args `event` for command `listen`")), true;
    return reply(json(nullptr)), true;
  }
  if (name == "event.emit" || name == "event.emit_to") {
    auto event = text_arg("event");
    if (!event) return reply(fail("invalid args `event` for command `emit`")), true;
    // A missing payload is sent as null.
    json payload = args.value("payload", json(nullptr));
    if (name == "event.emit") emit(*event, payload);
    else {
      auto target = text_arg("target");
      if (!target) return reply(fail("invalid args `target` for command `emit_to`")), true;
      emit_to(*target, *event, payload);
    }
    return reply(json(nullptr)), true;
  }
  if (name == "window.is_focused") return reply(json(window.is_focused())), true;
  if (name == "window.is_visible") return reply(json(window.is_visible())), true;
  if (name == "window.request_user_attention") {
    window.request_attention();
    return reply(json(nullptr)), true;
  }
  // Operations added with add_operation are looked up after the built-in names, so they cannot
  // replace them.
  if (auto it = operations_.find(name); it != operations_.end()) {
    it->second(*this, window, args, reply);
    return true;
  }
  // Returning false makes the caller answer with shell_operation_missing.
  return false;
}

// A later operation with the same name replaces the earlier one.
void App::add_operation(std::string name, ShellOperation operation) { operations_[std::move(name)] = std::move(operation); }

void App::add_page_script(std::string script) { extra_scripts_.push_back(std::move(script)); }

// ---------------------------------------------------------------------------------------------
// Window events and the end of the process

void App::deliver_window_event(Window& window, const WindowEvent& event) {
  // Without a handler given to the builder, window events are dropped.
  if (window_events_) window_events_(*this, window, event);
}

void App::window_destroyed(Window& window) {
  // The page is detached first, so scripts, channel sends and held answers still queued for it do
  // nothing.
  if (auto page = window.page()) page->detach();
  WindowEvent destroyed;
  destroyed.kind = WindowEvent::Destroyed;
  deliver_window_event(window, destroyed);
  std::string label = window.label();
  // Erased on the next turn: handlers of this very signal may still hold the window.
  post_main([this, label] {
    windows_.erase(label);
    // Removing the last window ends the process with exit_status_.
    if (windows_.empty()) exit(exit_status_);
  });
}

// ---------------------------------------------------------------------------------------------
// Builder and run

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  window_events_ = std::move(handler);
  return *this;
}
Builder& Builder::invoke_handler(Router router) {
  // Calling invoke_handler twice keeps only the last router.
  router_ = std::make_unique<Router>(std::move(router));
  return *this;
}

Result<App*> Builder::build(Context context, int argc, char** argv) {
  auto* app = new App();
  app->context_ = std::move(context);
  // All of argv, program name included, is kept as the app's arguments.
  for (int i = 0; i < argc; ++i) app->arguments_.emplace_back(argv[i]);
  app->states_ = std::move(states_);
  app->setup_ = std::move(setup_);
  app->window_events_ = std::move(window_events_);
  app->router_ = std::move(router_);
  // Set before the plugins initialize, so they may use App::current.
  g_app = app;
  if (sodium_init() < 0) return fail("libsodium failed to initialise");
  for (auto& plugin : plugins_) {
    // The first failing plugin stops the build, and its name prefixes the error, as in "plugin
    // tray: " followed by its text.
    if (auto ok = plugin->initialize(*app); !ok) return fail("plugin " + plugin->name() + ": " + ok.error());
    app->plugins_.push_back(std::move(plugin));
  }
  // GTK sees only the program name, so it parses and removes none of the app's own arguments.
  int gtk_argc = 1;
  char** gtk_argv = argv;
  if (!gtk_init_check(&gtk_argc, &gtk_argv)) return fail("cannot open the display");
  return app;
}

void run(App& app) {
  // High priority, so the start windows and the setup hook come before other queued idle jobs once
  // the main loop runs. Setup runs after the windows exist.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto& a = *static_cast<App*>(data);
        for (auto& cfg : a.config().windows)
          if (cfg.create_at_start) a.create_window(cfg);
        if (a.setup_) {
          if (auto ok = a.setup_(a); !ok) {
            std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", ok.error().c_str());
            std::fflush(stderr);
            // A setup failure ends the process with status 101 without running destructors.
            std::_Exit(101);
          }
        }
        return G_SOURCE_REMOVE;
      },
      &app, nullptr);
  gtk_main();
  std::fflush(nullptr);
  // _Exit skips static destructors and atexit handlers, so output buffers are flushed by hand just
  // before.
  std::_Exit(app.exit_status_);
}

}  // namespace quorvane::shell
