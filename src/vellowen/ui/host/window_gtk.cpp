// The window on GTK 3 with WebKitGTK 4.1: the page served from the "vellowen" URI scheme out of
// the web folder, the bridge as the script message handler "vellowen", the native file choosers,
// and the tray on AppIndicator.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "vellowen/log.h"
#include "vellowen/paths.h"
#include "vellowen/ui/host/main_loop_gtk.h"
#include "vellowen/ui/host/tray_appindicator.h"
#include "vellowen/ui/window.h"
#include "vellowen/ui/work_queue.h"
#include "vellowen/winutil/autostart.h"

namespace vellowen::ui {
namespace {

namespace fs = std::filesystem;

// The same text names the URI scheme given to WebKit and builds the prefix that on_policy accepts,
// so both follow a change here, while PAGE_ADDRESS spells the scheme out again and has to be
// changed by hand.
constexpr const char* SCHEME = "vellowen";
constexpr const char* PAGE_ADDRESS = "vellowen://app/index.html";
// WebKit exposes the handler to scripts as window.webkit.messageHandlers.vellowen, and the same
// name is the detail of the signal that on_message is connected to.
constexpr const char* HANDLER_NAME = "vellowen";
// The installed menu entry's name (without ".desktop") and its icon's.
constexpr const char* DESKTOP_ID = "org.vellowen.Vellowen";
// The page's calls carry small arguments; a larger message is refused unread.
constexpr std::size_t MAX_MESSAGE_BYTES = 1024 * 1024;
// A page file larger than this is not one of the page's own.
constexpr std::uintmax_t MAX_FILE_BYTES = 16 * 1024 * 1024;
// How many of the page's calls run at once (a picker waiting for the user holds one).
constexpr int CALL_THREADS = 4;
// How often a thread waiting for a dialog looks whether the window has gone meanwhile.
constexpr auto DIALOG_POLL = std::chrono::milliseconds(200);

auto window_log() { return log::get("vellowen.ui.window"); }

// Looks at the last extension only and is case-sensitive: "app.min.js" is served as a script,
// while "APP.JS" falls through to the generic binary type.
std::string content_type(const fs::path& file) {
  const auto ext = file.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".json") return "application/json";
  return "application/octet-stream";
}

// The page's file for a request path ("/index.html"), only from inside the web folder.
std::optional<fs::path> page_file(const fs::path& web_dir, const char* request_path) {
  // Leading slashes have to go, because joining an absolute path to a folder with operator/ drops
  // the folder: root / "/etc/x" would be "/etc/x". A null path, "" and "/" all end up as
  // index.html.
  std::string rel = request_path ? request_path : "";
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  if (rel.empty()) rel = "index.html";
  if (rel.find('\0') != std::string::npos || rel.find('\\') != std::string::npos) return std::nullopt;
  // Refuses dot segments as whole path components, so "a/../b" is turned down while a file called
  // "a..b" still passes.
  for (const auto& part : fs::path(rel))
    if (part == ".." || part == ".") return std::nullopt;
  std::error_code ec;
  // Both paths are made canonical before they are compared, which resolves symbolic links on each
  // side. The second call also fails for a file that doesn't exist, and that ends as nullopt like
  // the other refusals.
  const auto root = fs::canonical(web_dir, ec);
  if (ec) return std::nullopt;
  const auto file = fs::canonical(root / rel, ec);
  if (ec || !fs::is_regular_file(file, ec)) return std::nullopt;
  // Compares component by component, not as text: with the root /srv/web, the file /srv/web2/a
  // differs at "web2" and is refused, although its string begins with the root's.
  const auto [end, _] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  if (end != root.end()) return std::nullopt;  // a link out of the folder
  return file;
}

// A file chooser waiting for the user.
struct Pick {
  // A promise takes one value and throws on a second, which is why answers go through finish
  // instead of setting it directly.
  std::promise<std::vector<std::string>> answer;
  // Null until show has created the chooser, and null again once its response has been handled;
  // on_destroy relies on this to know whether there is still a dialog to destroy.
  GtkFileChooserNative* dialog = nullptr;
  bool done = false;

  void finish(std::vector<std::string> paths) {
    // The first answer wins. A window being destroyed answers with an empty list, and a response
    // arriving after that is ignored.
    if (done) return;
    done = true;
    answer.set_value(std::move(paths));
  }
};

// What the window's signal handlers and posted work share. Main thread only, except `closed`.
struct WindowState {
  // The two widget pointers hold no reference of their own. They are usable while alive is true,
  // so posted work checks alive before touching them.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool alive = true;
  // Atomic because call threads read it while they wait in pick. It is set when the window is
  // destroyed and also by the GtkWebWindow destructor, so it can be true while alive still is.
  std::atomic<bool> closed{false};
  // Borrowed from the caller of create and used by answer on the call threads, so the bridge has
  // to outlive the calls still running there.
  Bridge* bridge = nullptr;
  fs::path web_dir;
  // Empty until on_closing's posted work has run; on_delete then lets the window close without
  // asking.
  std::function<bool()> closing;
  // Holds the requests whose choosers are open, so that on_destroy can answer them. An entry
  // leaves when its response arrives.
  std::set<std::shared_ptr<Pick>> picks;
};

// The answer to the page's call as the script that resolves its promise.
std::string resolve_script(const Json& answer) {
  // Invalid UTF-8 is replaced instead of making dump throw, so a result holding, say, an oddly
  // encoded file name still reaches the page.
  const auto text = answer.dump(-1, ' ', false, Json::error_handler_t::replace);
  // The JSON text is dumped a second time as a string, which yields a quoted and escaped script
  // literal: {"ok":true} becomes window.vellowenResolve("{\"ok\":true}"); and the page's function
  // receives text, not an object. The ASCII-only output also escapes characters such as U+2028.
  return "window.vellowenResolve(" + Json(text).dump(-1, ' ', true, Json::error_handler_t::replace) + ");";
}

// Called from the call threads. The script is built there, and only its evaluation is handed to
// the main thread; an answer that arrives after the window is gone is dropped.
void deliver(const std::shared_ptr<WindowState>& state, const Json& answer) {
  host::run_on_main([state, script = resolve_script(answer)] {
    if (!state->alive) return;
    webkit_web_view_evaluate_javascript(state->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  });
}

class GtkDialogs final : public Dialogs {
 public:
  // Holds the state weakly, so a Dialogs object kept longer than the window doesn't keep the state
  // alive; pick then returns an empty list.
  explicit GtkDialogs(std::weak_ptr<WindowState> state) : state_(std::move(state)) {}

  std::optional<std::string> choose_folder(const std::string& title) override {
    auto paths = pick(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title);
    // Cancelling, a closed window and a call from the main thread all arrive here as an empty
    // list, so the caller can't tell them apart.
    if (paths.empty()) return std::nullopt;
    return paths.front();
  }

  std::vector<std::string> choose_files(const std::string& title) override {
    return pick(GTK_FILE_CHOOSER_ACTION_OPEN, title);
  }

 private:
  std::vector<std::string> pick(GtkFileChooserAction action, const std::string& title) {
    auto state = state_.lock();
    // The main thread may not wait here: it runs the loop that shows the chooser and handles its
    // response, so blocking it would mean the answer never comes.
    if (!state || state->closed || host::on_main_thread()) return {};
    // Shared between this thread and the main one. If the wait below gives up first, the chooser
    // still has a valid promise to answer, and the value goes unread.
    auto request = std::make_shared<Pick>();
    auto answer = request->answer.get_future();
    host::run_on_main([state, request, action, title] { show(state, request, action, title); });
    // The loop may end (Quit) before the chooser answers: then nothing will.
    while (answer.wait_for(DIALOG_POLL) == std::future_status::timeout)
      if (state->closed) return {};
    return answer.get();
  }

  static void show(const std::shared_ptr<WindowState>& state, const std::shared_ptr<Pick>& request,
                   GtkFileChooserAction action, const std::string& title) {
    // The window may have gone between the post in pick and this call; answering at once spares
    // the waiting thread another poll.
    if (!state->alive) {
      request->finish({});
      return;
    }
    // Owned by the window while it is on screen; when it is hidden (closed to the tray) the chooser
    // stands alone with its own title.
    const bool owned = gtk_widget_get_visible(state->window);
    // The new dialog carries a reference that belongs to this code, not to GTK. The response
    // handler releases it.
    auto* dialog = gtk_file_chooser_native_new(owned ? nullptr : title.c_str(),
                                               owned ? GTK_WINDOW(state->window) : nullptr, action,
                                               action == GTK_FILE_CHOOSER_ACTION_OPEN ? "_Open" : "_Select",
                                               "_Cancel");
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    // Opening files allows several, choosing a folder allows one, which is why choose_folder can
    // take the first path.
    gtk_file_chooser_set_select_multiple(chooser, action == GTK_FILE_CHOOSER_ACTION_OPEN);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), owned);
    request->dialog = dialog;
    state->picks.insert(request);
    struct Context {
      std::shared_ptr<WindowState> state;
      std::shared_ptr<Pick> request;
    };
    // The Context is freed together with the signal's closure, so the state and the request last
    // as long as the handler can still run.
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
          auto* context = static_cast<Context*>(data);
          std::vector<std::string> paths;
          if (response == GTK_RESPONSE_ACCEPT) {
            // The list and the strings in it belong to the caller: each name is freed after it has
            // been copied, then the list itself.
            GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
            for (GSList* f = files; f; f = f->next) {
              paths.emplace_back(static_cast<char*>(f->data));
              g_free(f->data);
            }
            g_slist_free(files);
          }
          context->request->finish(std::move(paths));
          // The request leaves the set and its dialog pointer is cleared before the reference is
          // dropped, so a later on_destroy doesn't reach a released dialog.
          context->state->picks.erase(context->request);
          context->request->dialog = nullptr;
          g_object_unref(d);
        }),
        new Context{state, request}, [](gpointer data, GClosure*) { delete static_cast<Context*>(data); },
        GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  std::weak_ptr<WindowState> state_;
};

class GtkWebWindow final : public Window {
 public:
  GtkWebWindow(const WindowSettings& settings, Bridge& bridge) : state_(std::make_shared<WindowState>()) {
    state_->bridge = &bridge;
    state_->web_dir = settings.web_dir;

    auto* context = webkit_web_context_new();
    // One local page: nothing to gain from caching pages, much memory to save.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // The registration owns a heap-allocated weak pointer and deletes it through the notifier.
    // Once the state is gone, serve_file answers with its not-found error.
    webkit_web_context_register_uri_scheme(context, SCHEME, serve_file, new std::weak_ptr<WindowState>(state_),
                                           [](gpointer data) { delete static_cast<std::weak_ptr<WindowState>*>(data); });
    auto* security = webkit_web_context_get_security_manager(context);
    // A custom scheme gets neither treatment by default: the first call makes WebKit count the
    // page as a secure origin, the second permits CORS requests to the scheme, which is how module
    // scripts and fetch load.
    webkit_security_manager_register_uri_scheme_as_secure(security, SCHEME);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, SCHEME);

    auto* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, HANDLER_NAME);
    g_signal_connect_data(content, (std::string("script-message-received::") + HANDLER_NAME).c_str(),
                          G_CALLBACK(on_message), new CallContext{state_}, free_call_context, GConnectFlags(0));

    // The context and the content manager can be set only while the view is being constructed,
    // hence g_object_new with properties. The view takes its own references, so the two made here
    // are dropped just below.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, nullptr));
    g_object_unref(context);
    g_object_unref(content);
    auto* web_settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(web_settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(web_settings, FALSE);
    // A plain page of text and buttons needs no GPU; without it the program loads no GL driver
    // (with a software one, tens of megabytes) and stays small while it sits in the background.
    webkit_settings_set_hardware_acceleration_policy(web_settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    GdkRGBA background;
    // A colour that can't be parsed leaves the view's default background in place.
    if (gdk_rgba_parse(&background, settings.background.c_str())) webkit_web_view_set_background_color(view, &background);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_policy), nullptr);

    auto* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), settings.width, settings.height);
    GdkGeometry hints{};
    hints.min_width = settings.min_width;
    hints.min_height = settings.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    state_->window = window;
    state_->view = view;
    // One heap-allocated pointer serves both signals. Only the "destroy" connection has a deleter,
    // because a second one on "delete-event" would free it twice.
    auto* keep = new std::shared_ptr<WindowState>(state_);
    g_signal_connect_data(window, "delete-event", G_CALLBACK(on_delete), keep, nullptr, GConnectFlags(0));
    g_signal_connect_data(window, "destroy", G_CALLBACK(on_destroy), keep,
                          [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<WindowState>*>(data); },
                          GConnectFlags(0));

    // Loading doesn't wait for the window to be shown, so a program started hidden already has its
    // page under way when show is called.
    webkit_web_view_load_uri(view, PAGE_ADDRESS);
    if (settings.shown) gtk_widget_show_all(window);
    dialogs_ = std::make_shared<GtkDialogs>(state_);
  }

  ~GtkWebWindow() override {
    // Set before the pool is closed, so that a call waiting for a chooser sees it at its next
    // poll, within about 200 ms, instead of waiting for the user.
    state_->closed = true;
    pool().close(true);
  }

  void show() override {
    // This and the methods below post their work with a copy of the state, not of this object, so
    // the work stays valid if it runs after the window object is gone.
    host::run_on_main([s = state_] {
      if (!s->alive) return;
      gtk_widget_show_all(s->window);
      gtk_window_present(GTK_WINDOW(s->window));
    });
  }
  void restore() override {
    host::run_on_main([s = state_] {
      if (s->alive) gtk_window_deiconify(GTK_WINDOW(s->window));
    });
  }
  void hide() override {
    host::run_on_main([s = state_] {
      if (s->alive) gtk_widget_hide(s->window);
    });
  }
  void destroy() override {
    host::run_on_main([s = state_] {
      if (s->alive) gtk_widget_destroy(s->window);
    });
  }
  void on_closing(std::function<bool()> handler) override {
    // The handler is stored from the main thread because on_delete reads it there without a lock.
    host::run_on_main([s = state_, handler = std::move(handler)] { s->closing = handler; });
  }
  std::shared_ptr<Dialogs> dialogs() override { return dialogs_; }

 private:
  struct CallContext {
    std::shared_ptr<WindowState> state;
  };
  static void free_call_context(gpointer data, GClosure*) { delete static_cast<CallContext*>(data); }

  static WorkQueue& pool() {
    // One pool for the process's one window; closed with it.
    static WorkQueue calls("window-call", CALL_THREADS);
    return calls;
  }

  static void serve_file(WebKitURISchemeRequest* request, gpointer data) {
    auto state = static_cast<std::weak_ptr<WindowState>*>(data)->lock();
    std::optional<fs::path> file;
    if (state) file = page_file(state->web_dir, webkit_uri_scheme_request_get_path(request));
    std::string body;
    std::error_code ec;
    // On an error file_size returns the largest possible value, so the size test already fails; an
    // unreadable size and a file that is too large are refused alike.
    if (file && fs::file_size(*file, ec) <= MAX_FILE_BYTES && !ec) {
      std::ifstream in(*file, std::ios::binary);
      body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      // A file that couldn't be opened leaves the stream failed without an end-of-file mark, and
      // is then reported as not found instead of being served as an empty body.
      if (!in.good() && !in.eof()) file.reset();
    } else {
      file.reset();
    }
    if (!file) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not one of the page's files");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // g_bytes_new copies the body, so the stream may be read after this function has returned and
    // the string is gone.
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()),
                                     content_type(*file).c_str());
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    // Returning FALSE leaves a decision to WebKit's own handling, as for response policies; TRUE
    // says that it was settled here.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string address = uri ? uri : "";
    // rfind with position 0 is a starts-with test. The app's own address is accepted for
    // navigation in this view, not for a new window, which is refused below.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && address.rfind(std::string(SCHEME) + "://app/", 0) == 0)
      return FALSE;  // the app's own page
    webkit_policy_decision_ignore(decision);
    const bool web = address.rfind("https://", 0) == 0 || address.rfind("http://", 0) == 0;
    // A web address opens in the user's browser only after a click or similar gesture. A script or
    // redirect that tries the same on its own is logged and goes nowhere.
    if (web && webkit_navigation_action_is_user_gesture(action)) {
      try {
        winutil::open_in_browser(address);
      } catch (const std::exception& e) {
        window_log()->warn("the browser couldn't be opened: {}", e.what());
      }
    } else {
      window_log()->warn("the window refused to go to {}", address);
    }
    return TRUE;
  }

  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    const auto& state = static_cast<CallContext*>(data)->state;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // The page has to send text it has serialised itself; an object passed directly is ignored
    // without an answer.
    if (!jsc_value_is_string(value)) return;
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    // Taking the bytes with their size keeps text that contains a NUL character whole; reading it
    // as a C string would stop there.
    const auto* raw = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string text(raw ? raw : "", size);
    g_bytes_unref(bytes);
    if (text.size() > MAX_MESSAGE_BYTES) {
      window_log()->warn("a call of {} bytes from the page was refused", text.size());
      return;
    }
    // Handing the call to the pool keeps the main loop free while it runs, which a call that opens
    // a chooser depends on.
    pool().post([state, text = std::move(text)] { answer(state, text); });
  }

  // Runs one call of the page (on a call thread) and sends the answer back.
  static void answer(const std::shared_ptr<WindowState>& state, const std::string& text) {
    // With exceptions turned off, malformed text gives a discarded value to test for. Without an
    // id there is nothing to address an answer to, so such a message is only logged.
    const auto message = Json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object() || !message.contains("id")) {
      window_log()->warn("the page sent a call that isn't one");
      return;
    }
    // Sent back unchanged with the answer. Several calls run at once and may finish out of order,
    // so the id is what ties an answer to its call.
    const auto& id = message["id"];
    // A missing method, or one that isn't a string, becomes an empty name and goes through the
    // same published check as others.
    const auto method = message.value("method", Json()).is_string() ? message["method"].get<std::string>() : "";
    Json params = message.contains("params") ? message["params"] : Json::array();
    // The reason goes to the log, while the page gets the general message, so its promise is still
    // settled.
    auto failed = [&](const std::string& why) {
      window_log()->warn("the page's call {:?} failed: {}", method, why);
      deliver(state, Json{{"id", id}, {"ok", false}, {"error", SOMETHING_WENT_WRONG}});
    };
    if (!state->bridge->published(method)) return failed("not an operation of the bridge");
    if (!params.is_array() || !nested_within(params)) return failed("arguments that aren't a list of values");
    try {
      auto result = state->bridge->call(method, params);
      deliver(state, Json{{"id", id}, {"ok", true}, {"result", std::move(result)}});
    } catch (...) {
      log::failure(*window_log(), spdlog::level::err, fmt::format("the page's call {} failed", method),
                   std::current_exception());
      deliver(state, Json{{"id", id}, {"ok", false}, {"error", SOMETHING_WENT_WRONG}});
    }
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    const auto& state = *static_cast<std::shared_ptr<WindowState>*>(data);
    if (!state->closing) return FALSE;
    // The handler answers whether the window may close, while GTK asks whether the event was
    // handled, so the two are opposite. A handler that hides the window returns false to keep it.
    return state->closing() ? FALSE : TRUE;  // TRUE keeps the window
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    const auto& state = *static_cast<std::shared_ptr<WindowState>*>(data);
    // Both flags change before the choosers are dealt with, so a show still queued answers its
    // request as cancelled instead of opening a dialog for a window that has gone.
    state->alive = false;
    state->closed = true;
    // Choosers still open answer as cancelled (destroying one may run its response handler, which
    // edits the set: work on a copy).
    const auto open = std::exchange(state->picks, {});
    for (const auto& pick : open) {
      // Answered before the dialog is destroyed, which frees the waiting thread at once and turns
      // a response raised by the destruction into a no-op.
      pick->finish({});
      if (pick->dialog) gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(pick->dialog));
    }
    // Ends the gtk_main that run is blocked in.
    gtk_main_quit();
  }

  std::shared_ptr<WindowState> state_;
  std::shared_ptr<Dialogs> dialogs_;
};

class GtkHost final : public WindowHost {
 public:
  GtkHost() {
    // GLib runs these callbacks from the main loop, not inside the signal handler itself, so
    // on_signal may log and call the quit function like ordinary code.
    for (int signal : {SIGTERM, SIGINT})
      g_unix_signal_add(signal, on_signal, this);
  }

  std::unique_ptr<Window> create(const WindowSettings& settings, Bridge& bridge) override {
    return std::make_unique<GtkWebWindow>(settings, bridge);
  }

  void run() override { gtk_main(); }

  std::shared_ptr<TrayHost> tray_host() override { return host::appindicator_tray_host(); }

  void on_quit_request(std::function<void()> quit) override { quit_ = std::move(quit); }

 private:
  static gboolean on_signal(gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    window_log()->info("asked to quit by a signal");
    // With a quit function set, ending the loop is left to it; before that, the loop is ended
    // directly.
    if (self->quit_) {
      self->quit_();
    } else {
      gtk_main_quit();
    }
    // Keeps the source installed, so a second signal is handled here as well instead of taking the
    // system's default action.
    return G_SOURCE_CONTINUE;
  }

  std::function<void()> quit_;
};

}  // namespace

std::unique_ptr<WindowHost> load_window_host(std::string& why, const WindowHostOptions&) {
  host::route_glib_log();
  // The desktop matches the window to the installed menu entry (its name and icon) by this name:
  // the Wayland application id and the X11 window class.
  g_set_prgname(DESKTOP_ID);
  // Unlike gtk_init, which ends the process when there is no display, this returns FALSE, so the
  // caller gets a null host and the reason in why.
  if (!gtk_init_check(nullptr, nullptr)) {
    why = "GTK can't start: no display (DISPLAY or WAYLAND_DISPLAY unset or unreachable)";
    return nullptr;
  }
  // Marks the calling thread, which has to be the one that later calls run: pick compares against
  // it to refuse a wait that would block the loop.
  host::set_main_thread();
  gtk_window_set_default_icon_name(DESKTOP_ID);
  return std::make_unique<GtkHost>();
}

}  // namespace vellowen::ui
