// The floor for the shell benchmark: a bare WebKitGTK window that serves the same embedded page
// bundle and answers every page call by echoing its value, with no application around it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "shell/assets.hpp"
#include "base/json.hpp"

using quorvane::json;

static void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  auto* asset = quorvane::shell::find_asset(path);
  auto body = asset ? quorvane::shell::decompress(*asset) : std::nullopt;
  if (!body) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The body moves to the heap so its bytes outlive this call; the stream gets a no-op free
  // function, and the string is instead attached to the stream as object data, deleted when that
  // data is destroyed.
  auto* copy = new std::string(std::move(*body));
  GInputStream* stream = g_memory_input_stream_new_from_data(copy->data(), copy->size(),
                                                             [](gpointer) {});
  g_object_set_data_full(G_OBJECT(stream), "body", copy, [](gpointer p) { delete static_cast<std::string*>(p); });
  std::string mime = quorvane::shell::mime_type(path);
  webkit_uri_scheme_request_finish(request, stream, copy->size(), mime.c_str());
  g_object_unref(stream);
}

// Each message is the JSON text that `call` in the injected script posts; parsing with exceptions
// off turns malformed text into a discarded value instead of throwing, and `name` then falls back
// to "".
static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  char* text = jsc_value_to_string(value);
  json call = json::parse(text, nullptr, false);
  g_free(text);
  // Echo the two test calls; every other call is unknown here, as it would be to a shell with no
  // application commands.
  std::string name = call.is_object() ? call.value("name", "") : "";
  // The reply's shape is what the injected script expects: {"ok": args.value} resolves the
  // promise, {"err": text} makes it throw.
  json answer = name == "test_echo" || name == "test_report"
                    ? json{{"ok", call["args"].value("value", json())}}
                    : json{{"err", "Command " + name + " not found"}};
  // A test_report call also appends one JSON line to the report file, labelled with the window
  // "main".
  if (call.is_object() && call.value("name", "") == "test_report") {
    std::ofstream(std::getenv("QUORVANE_TEST_REPORT"), std::ios::app)
        << json{{"window", "main"}, {"value", call["args"]["value"]}}.dump() << "\n";
  }
  // One JavaScript context is created on the first message and reused for every reply string.
  static JSCContext* ctx = jsc_context_new();
  JSCValue* v = jsc_value_new_string(ctx, answer.dump().c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
  return TRUE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "quorvane-app", serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        "quorvane-app");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The injected API gives the page the same surface it calls: invoke and op post a message and
  // await the reply; listen, emit and emitTo resolve at once and do nothing; every Channel
  // serializes to the fixed id 0.
  const char* api = R"JS(
    (function () {
      const port = window.webkit.messageHandlers.quorvane;
      const call = (kind, name, args) => port.postMessage(JSON.stringify({ kind, name, args: args || {} }))
        .then((t) => { const a = JSON.parse(t); if ("err" in a) throw a.err; return a.ok; });
      window.__QUORVANE__ = { label: "main", invoke: (c, a) => call("invoke", c, a), op: (n, a) => call("op", n, a),
        listen: () => Promise.resolve(() => {}), emit: () => Promise.resolve(), emitTo: () => Promise.resolve(),
        Channel: class { constructor() { this.id = 0; this.onmessage = () => {}; } toJSON() { return "__CHANNEL__:0"; } } };
    })();)JS";
  WebKitUserScript* s = webkit_user_script_new(api, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, s);
  // An optional test script runs at document end, after the API script injected at document start,
  // so window.__QUORVANE__ already exists when it runs.
  if (const char* path = std::getenv("QUORVANE_TEST_SCRIPT")) {
    std::stringstream script;
    script << std::ifstream(path).rdbuf();
    WebKitUserScript* t = webkit_user_script_new(script.str().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, t);
  }
  // The name "quorvane" must match window.webkit.messageHandlers.quorvane in the API script and
  // the signal detail connected on the next line.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "quorvane", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::quorvane", G_CALLBACK(on_message), nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  // Closing the window ends gtk_main, which ends the process.
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  // BARE_WEBVIEW_STATIC shows a still page instead of the bundle: the idle floor of WebKit itself.
  if (std::getenv("BARE_WEBVIEW_STATIC"))
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                              "<!doctype html><html lang=\"vi\"><head><meta charset=\"UTF-8\"><title>Quorvane</title>"
                              "</head><body style=\"margin:0;font:14px sans-serif;background:#0e1b18;color:#eef5f0\">"
                              "<main style=\"padding:32px\"><h1>Quorvane</h1><p>Trang tĩnh, không có hoạt ảnh.</p>"
                              "</main></body></html>",
                              "quorvane-app://localhost/");
  else
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "quorvane-app://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
}
