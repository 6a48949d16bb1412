// The Linux web-view host: a GTK 3 window with a WebKitGTK 4.1 web view.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <random>

#include "bridge/bridge_message.h"
#include "platform/process.h"
#include "platform/web_host.h"
#include "support/console.h"

namespace tolkaris::shell {
namespace {

// Hosts one page in a GTK window and carries its calls into the application and back. Opening
// builds a web context, a script bridge, the view and the window, in that order, then starts the
// first load; from there GTK signals drive the static handlers, which get the host as their user
// pointer. A page message passes a shape, secret and origin check before it reaches the invoke
// handler, and the answer travels back through a reply object. Closing is a small state machine
// that lets a hook finish first. Window and view pointers become null together on destruction, so
// the methods that use them afterwards test for that.
constexpr const char* kBridgeChannel = "tolkaris";

// Draws one random number per hex digit, so the result is 32 characters long and carries 128 bits.
// 256 possible bytes or any other multiple of 16 divide evenly over the digits, so the remainder
// favours none.
std::string random_secret() {
  std::random_device device;
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) out += kHex[device() % 16];
  return out;
}

// "scheme://host[:port]" of a URI, or "" when it has none.
std::string origin_of(const char* uri) {
  // A null URI is normal input here, because a web view that has loaded nothing has no URI.
  if (uri == nullptr) return "";
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return "";
  std::string origin;
  // URIs without a host, such as about:blank, keep the empty result.
  if (g_uri_get_host(parsed) != nullptr) {
    origin = std::string(g_uri_get_scheme(parsed)) + "://" + g_uri_get_host(parsed);
    if (g_uri_get_port(parsed) > 0) origin += ":" + std::to_string(g_uri_get_port(parsed));
  }
  g_uri_unref(parsed);
  return origin;
}

// Keeps a pending bridge call's reply object and its script context alive until it is answered.
struct PendingReply {
  // Both pointers are counted references, taken in the constructor and given back in the
  // destructor.
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  // A copy would release the same two references a second time, so sharing goes through a
  // shared_ptr instead.
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // Wraps the outcome in an envelope and returns it as one JSON string, such as
  // {"ok":true,"value":3} or {"ok":false,"error":"..."}. A failed command therefore still reaches
  // the page as an ordinary reply that the script has to inspect.
  void send(const Result<nlohmann::ordered_json>& result) {
    nlohmann::ordered_json envelope;
    if (result) {
      envelope = {{"ok", true}, {"value", result.value()}};
    } else {
      envelope = {{"ok", false}, {"error", result.error()}};
    }
    // The replace handler turns invalid UTF-8 into the replacement character; the default handler
    // would throw from here, and the page would get no envelope.
    const std::string text = envelope.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    // Returning the value does not take over this reference, so it is released here.
    g_object_unref(value);
  }
};

class GtkWebHost final : public WebHost {
 public:
  GtkWebHost() : secret_(random_secret()) {}
  ~GtkWebHost() override {
    // Destroying the window emits "destroy", so on_destroy runs while the object is still intact
    // and clears both pointers.
    if (window_ != nullptr) gtk_widget_destroy(window_);
  }

 protected:
  Status open_impl(const WebHostOptions& options) override;
  int run_impl() override;
  void post_to_ui_impl(std::function<void()> task) override;
  void request_close_impl() override {
    // Sends a delete event as the title bar's close button does, so the request passes through
    // on_delete and its close hook rather than destroying the window at once.
    if (window_ != nullptr) gtk_window_close(GTK_WINDOW(window_));
  }
  void quit_impl(int exit_code) override {
    // Stored before the loop is told to quit, because run_impl returns this field as soon as
    // gtk_main ends.
    exit_code_ = exit_code;
    // gtk_main_quit is only valid inside a running main loop, hence the level test.
    if (gtk_main_level() > 0) gtk_main_quit();
  }
  PhysicalSize inner_size_impl() override;
  // GTK 3 scale factors are whole numbers; 1 stands in when there is no window.
  double scale_factor_impl() override { return window_ != nullptr ? gtk_widget_get_scale_factor(window_) : 1; }
  std::optional<MonitorInfo> current_monitor_impl() override;
  void set_size_impl(int logical_width, int logical_height) override {
    // GTK sizes are logical, so no scale is applied here, unlike in inner_size_impl, which reports
    // physical pixels.
    if (window_ != nullptr) gtk_window_resize(GTK_WINDOW(window_), logical_width, logical_height);
  }
  Result<std::filesystem::path> resource_dir_impl() override { return platform::resource_directory(); }
  void run_page_script_impl(const std::string& body, ScriptDone done) override;
  std::optional<std::filesystem::path> choose_save_path_impl(const std::string& suggested_name) override;

 private:
  static void serve_scheme(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);

  // Decides whether a URI belongs to the application: its origin must equal that of the start URL
  // or one of the bridge origins. The comparison is exact text, so the configured origins must
  // have the form origin_of produces, without a trailing slash.
  [[nodiscard]] bool own_origin(const char* uri) const {
    const std::string origin = origin_of(uri);
    // Without this test, a URI with no origin would match a start URL that has none either.
    if (origin.empty()) return false;
    if (origin == origin_of(options_.start_url.c_str())) return true;
    for (const auto& allowed : options_.bridge_origins) {
      if (origin == allowed) return true;
    }
    return false;
  }
  void page_gone() {
    if (page_gone_hook_) page_gone_hook_();
  }
  static gboolean on_signal(gpointer self);

  void answer(WebKitScriptMessageReply* reply, JSCValue* value, const Result<nlohmann::ordered_json>& result) {
    // The temporary takes its references, sends and releases them within this one statement, which
    // suits answers that are known at once. Later answers need the shared PendingReply made in
    // on_bridge_message.
    PendingReply(reply, jsc_value_get_context(value)).send(result);
  }

  // Open is the normal state, Closing means the close hook is at work, and Proceeding means the
  // next delete event may destroy the window. The state moves only forward.
  enum class CloseState { Open, Closing, Proceeding };

  // Created once per host and given both to the injected script and to the parser of incoming
  // messages, so the two must keep using the same value.
  std::string secret_;
  WebHostOptions options_;
  // The window owns the view once it is added as a child, so both pointers become invalid together
  // and on_destroy clears both.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  CloseState close_state_ = CloseState::Open;
  // Stays 0 when the window is simply closed; only quit_impl changes it.
  int exit_code_ = 0;
};

Status GtkWebHost::open_impl(const WebHostOptions& options) {
  // Copied first, because the signal and scheme handlers read these options long after the
  // caller's object may be gone.
  options_ = options;

  // A separate context keeps the scheme and the certificate exceptions below away from the default
  // web context.
  WebKitWebContext* context = webkit_web_context_new();
  const std::string scheme = options.start_url.substr(0, options.start_url.find(':'));
  if (options.assets) {
    // The handler keeps a bare pointer to this host and no destroy callback, so the host must
    // outlive the requests of this context. The scheme has to be registered before the first load.
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_scheme, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Secure, so the page is a secure context; CORS-enabled, so it may fetch the local backend.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }
  if (!options.development_trusted_certificates.empty()) {
    GError* error = nullptr;
    GList* certificates =
        g_tls_certificate_list_new_from_file(options.development_trusted_certificates.c_str(), &error);
    // An unreadable file is reported but does not stop the window from opening; the list is then
    // null and the loop below does nothing.
    if (error != nullptr) {
      std::fprintf(stderr, "Cannot read development certificates %s: %s\n",
                   options.development_trusted_certificates.c_str(), error->message);
      g_clear_error(&error);
    }
    for (GList* item = certificates; item != nullptr; item = item->next) {
      // The exception covers exactly these certificates on the two loopback names. The same
      // certificate on another host still goes through normal verification.
      for (const char* host : {"127.0.0.1", "localhost"}) {
        webkit_web_context_allow_tls_certificate_for_host(context, G_TLS_CERTIFICATE(item->data), host);
      }
    }
    g_list_free_full(certificates, g_object_unref);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::vector<std::string> patterns;
  for (const auto& origin : options.bridge_origins) patterns.push_back(origin + "/*");
  // Filled in a second pass, when the patterns vector no longer grows. Pointers taken during the
  // first pass could dangle once a reallocation moved the strings.
  std::vector<const char*> allow_list;
  for (const auto& p : patterns) allow_list.push_back(p.c_str());
  // WebKit reads the list up to this null entry.
  allow_list.push_back(nullptr);
  // The script carries the secret and runs at document start in the top frame, so the bridge
  // exists before the page's own scripts run.
  const std::string source = bridge_script(secret_);
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list.data(), nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // Connected before the handler is registered below, so no message can arrive without a receiver.
  // The channel name is the signal's detail and must match the registered name.
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kBridgeChannel).c_str(),
                   G_CALLBACK(on_bridge_message), this);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeChannel, nullptr)) {
    return Failure{"Cannot register the command bridge"};
  }

  // The context and content manager can only be given at construction. The view starts with a
  // floating reference, which the window takes over in gtk_container_add.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                       "default-content-security-policy", options.content_security_policy.c_str(),
                                       nullptr));
  // The view holds its own references to both objects, so the local ones can go.
  g_object_unref(content);
  g_object_unref(context);

  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, options.console_to_stdout);
  webkit_settings_set_enable_developer_extras(settings, options.developer_extras);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  // The personal-voice flow records in the page when it can; the permission handler decides who may.
  webkit_settings_set_enable_media_stream(settings, TRUE);
  // All view handlers are connected before the load below, so the first navigation already passes
  // the policy check.
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);

  // GDK wants channels from 0 to 1, so 51 becomes 0.2. The window's CSS below uses the same
  // colour, so the areas around and behind the page match.
  const GdkRGBA background{options.window.red / 255.0, options.window.green / 255.0, options.window.blue / 255.0, 1.0};
  webkit_web_view_set_background_color(view_, &background);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), options.window.title.c_str());
  gtk_widget_set_name(window_, options.window.label.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), options.window.width, options.window.height);
  GdkGeometry hints{};
  hints.min_width = options.window.min_width;
  hints.min_height = options.window.min_height;
  // The flag limits GTK to the two minimum fields; the zeros in the rest of the structure are not
  // taken as limits.
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  GtkCssProvider* css = gtk_css_provider_new();
  char rule[96];
  // Two hex digits per channel: red 16, green 32 and blue 48 give #102030.
  std::snprintf(rule, sizeof rule, "window { background-color: #%02x%02x%02x; }", options.window.red,
                options.window.green, options.window.blue);
  gtk_css_provider_load_from_data(css, rule, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // "delete-event" is the request to close, which can be held back; "destroy" reports that the
  // window is going and cannot be.
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);

  // GLib calls on_signal from the main loop, not from the signal context, so the handler may use
  // GTK.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_signal, this);

  webkit_web_view_load_uri(view_, options.start_url.c_str());
  gtk_widget_show_all(window_);
  return done();
}

int GtkWebHost::run_impl() {
  // Blocks until on_destroy or quit_impl ends the loop.
  gtk_main();
  return exit_code_;
}

void GtkWebHost::post_to_ui_impl(std::function<void()> task) {
  // The task moves to the heap because it outlives this call. GLib's destroy callback deletes it
  // after it has run, or when the source is dropped without running.
  auto* heap = new std::function<void()>(std::move(task));
  // May be called from any thread, since GLib locks the main context when adding a source. Default
  // priority places the task ahead of ordinary idle work, and tasks of equal priority run in the
  // order they were added.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Makes the task run once; returning the opposite value would repeat it on every loop
        // turn.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Answers one request for the application's scheme from the asset lookup. Registration happens
// only when that lookup is set, so it can be called here without a test.
void GtkWebHost::serve_scheme(WebKitURISchemeRequest* request, gpointer self_ptr) {
  auto* self = static_cast<GtkWebHost*>(self_ptr);
  const std::string origin = origin_of(webkit_uri_scheme_request_get_uri(request));
  std::optional<AssetContent> asset;
  // A request for another host under the same scheme never reaches the lookup and ends as a 404,
  // like a missing asset.
  if (origin == origin_of(self->options_.start_url.c_str()))
    asset = self->options_.assets(webkit_uri_scheme_request_get_path(request));

  int status = 200;
  if (!asset) {
    status = 404;
    asset = AssetContent{"Not found", "text/plain; charset=utf-8"};
  }
  // Copies the content, so the response does not depend on the local asset, which is gone when
  // this function returns.
  GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->mime_type.c_str());
  // The policy and nosniff headers go out with the 404 answer too, because both cases share this
  // path.
  soup_message_headers_append(headers, "Content-Security-Policy", self->options_.content_security_policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The response takes ownership of the headers, which is why they are not released with the other
  // objects below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Checks a page message step by step and answers on every path. Returning TRUE tells WebKit that
// the reply is handled, even when the command finishes later.
gboolean GtkWebHost::on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                       gpointer self_ptr) {
  auto* self = static_cast<GtkWebHost*>(self_ptr);
  // Anything but a string is refused before conversion, since converting an object to a string
  // could run the page's own code.
  if (!jsc_value_is_string(value)) {
    self->answer(reply, value, Failure{"The command bridge accepts only its own messages"});
    return TRUE;
  }
  gchar* text = jsc_value_to_string(value);
  std::optional<BridgeCall> call = parse_bridge_message(text, self->secret_);
  g_free(text);

  // The origin is read from the view at the time of the call, so it reflects the page shown now
  // rather than the one first opened.
  const std::string page_origin = origin_of(webkit_web_view_get_uri(self->view_));
  bool trusted_page = false;
  for (const auto& origin : self->options_.bridge_origins) trusted_page = trusted_page || origin == page_origin;
  // A message that does not parse with the secret and one from a foreign page get the same answer,
  // so the page cannot tell which check failed.
  if (!call || !trusted_page) {
    self->answer(reply, value, Failure{"The command bridge refused a call from outside the application"});
    return TRUE;
  }
  if (!self->invoke_handler_) {
    self->answer(reply, value, Failure{"The command bridge is not ready"});
    return TRUE;
  }
  // The handler may answer after this function has returned, so the reply must be kept alive. A
  // shared_ptr is needed because std::function requires a copyable callback and PendingReply
  // cannot be copied.
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  self->invoke_handler_(call->command, call->args,
                        [pending](const Result<nlohmann::ordered_json>& result) { pending->send(result); });
  return TRUE;
}

// Returning TRUE keeps the window, FALSE lets GTK destroy it. With a hook, the first event starts
// the hook and is held back, repeated events during the hook are swallowed, and the hook's
// continuation closes again, this time passing through.
gboolean GtkWebHost::on_delete(GtkWidget*, GdkEvent*, gpointer self_ptr) {
  auto* self = static_cast<GtkWebHost*>(self_ptr);
  switch (self->close_state_) {
    case CloseState::Proceeding:
      return FALSE;
    case CloseState::Closing:
      return TRUE;
    case CloseState::Open:
      break;
  }
  if (!self->close_hook_) return FALSE;
  // Set before the hook runs, because the hook may call its continuation at once; setting it
  // afterwards would overwrite Proceeding and the window would never close.
  self->close_state_ = CloseState::Closing;
  self->close_hook_([self] {
    self->close_state_ = CloseState::Proceeding;
    // The window may have been destroyed while the hook was working.
    if (self->window_ != nullptr) gtk_window_close(GTK_WINDOW(self->window_));
  });
  return TRUE;
}

void GtkWebHost::on_destroy(GtkWidget*, gpointer self_ptr) {
  auto* self = static_cast<GtkWebHost*>(self_ptr);
  // Cleared before the loop ends, so tasks and the destructor that run later see that the window
  // is gone.
  self->window_ = nullptr;
  self->view_ = nullptr;
  if (gtk_main_level() > 0) gtk_main_quit();
}

gboolean GtkWebHost::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer self_ptr) {
  // Other decisions, such as those on responses, stay with WebKit's default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* self = static_cast<GtkWebHost*>(self_ptr);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string target = uri != nullptr ? uri : "";
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  // Frames start on about:blank; it carries no content from elsewhere.
  if (!new_window && (self->own_origin(uri) || target.rfind("about:", 0) == 0)) return FALSE;

  // From here on the view does not follow the request; the rest only decides whether the system
  // browser gets it or a refusal is logged.
  webkit_policy_decision_ignore(decision);
  const bool web_address = target.rfind("https://", 0) == 0 || target.rfind("http://", 0) == 0;
  // A new-window request counts as followed whatever caused it, while navigation in place must
  // come from a link click.
  const bool followed =
      new_window || webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  // All four conditions must hold. A clicked https link leaves for the browser, but a script that
  // sets the location without a click, or a link with another scheme, is only logged.
  if (followed && web_address && webkit_navigation_action_is_user_gesture(action) && self->external_link_handler_) {
    print_line("Opening " + target + " in the system browser");
    self->external_link_handler_(target);
  } else {
    print_line(std::string(new_window ? "Refused a new window for " : "Refused navigation to ") + target);
  }
  return TRUE;
}

gboolean GtkWebHost::on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer self_ptr) {
  auto* self = static_cast<GtkWebHost*>(self_ptr);
  // Judged by the page now shown in the view, with the same origin rule as navigation.
  const bool own = self->own_origin(webkit_web_view_get_uri(view));
  bool allow = false;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    // The application records voice; it has no use for the camera or the screen.
    allow = own && webkit_user_media_permission_is_for_audio_device(media) &&
            !webkit_user_media_permission_is_for_video_device(media) &&
            !webkit_user_media_permission_is_for_display_device(media);
  } else if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
    // Lets the application's own page list the available devices.
    allow = own;
  }
  // Every kind of request not handled above leaves allow false and is denied. A combined
  // microphone and camera request is denied as a whole.
  if (allow) {
    webkit_permission_request_allow(request);
  } else {
    print_line(std::string("Refused a permission request of ") + G_OBJECT_TYPE_NAME(request) + " from " +
               origin_of(webkit_web_view_get_uri(view)));
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

void GtkWebHost::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr) {
  // Start is the moment the old page's scripts stop counting. It also comes for the very first
  // load and for reloads, so the hook must cope with there being no earlier page.
  if (event == WEBKIT_LOAD_STARTED) static_cast<GtkWebHost*>(self_ptr)->page_gone();
}

void GtkWebHost::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self_ptr) {
  // A crashed web process ends the page without a new load starting, so this path must report it
  // separately.
  static_cast<GtkWebHost*>(self_ptr)->page_gone();
}

gboolean GtkWebHost::on_signal(gpointer self_ptr) {
  static_cast<GtkWebHost*>(self_ptr)->request_close();
  // Keeps the source installed, so a later signal is still caught instead of ending the process by
  // its default action.
  return G_SOURCE_CONTINUE;
}

PhysicalSize GtkWebHost::inner_size_impl() {
  if (window_ == nullptr) return {};
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  // Converts logical to physical pixels: 800 by 600 at scale 2 gives 1600 by 1200.
  const int scale = gtk_widget_get_scale_factor(window_);
  return {width * scale, height * scale};
}

std::optional<MonitorInfo> GtkWebHost::current_monitor_impl() {
  if (window_ == nullptr) return std::nullopt;
  // The GDK window exists only once the widget is realized, so an answer is possible only after
  // that.
  GdkWindow* surface = gtk_widget_get_window(window_);
  if (surface == nullptr) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(surface), surface);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area{};
  // The work area leaves out panels and docks. Position and size are both scaled below, so 1920 by
  // 1040 at scale 2 is reported as 3840 by 2080.
  gdk_monitor_get_workarea(monitor, &area);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  return MonitorInfo{static_cast<double>(scale), area.x * scale, area.y * scale, area.width * scale,
                     area.height * scale};
}

std::optional<std::filesystem::path> GtkWebHost::choose_save_path_impl(const std::string& suggested_name) {
  if (window_ == nullptr) return std::nullopt;
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new("Save transcript", GTK_WINDOW(window_),
                                                              GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), suggested_name.c_str());
  std::optional<std::filesystem::path> chosen;
  // Runs a nested main loop, so posted tasks and other events are still handled while the dialog
  // is open. Cancelling leaves the result empty.
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    // The name is null when the choice has no local path, which counts as no choice.
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser)); name != nullptr) {
      chosen = std::filesystem::path(name);
      g_free(name);
    }
  }
  g_object_unref(chooser);
  return chosen;
}

// Runs the text as the body of an async function, so the script needs a return statement to
// deliver a value, and a returned promise is awaited. The callback gets either JSON or a failure.
void GtkWebHost::run_page_script_impl(const std::string& body, ScriptDone done) {
  if (view_ == nullptr) {
    done(Failure{"The window is gone"});
    return;
  }
  // The C callback can carry only a pointer, so ownership passes through it and is taken back by
  // the unique_ptr inside.
  auto* pending = new ScriptDone(std::move(done));
  webkit_web_view_call_async_javascript_function(
      view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ScriptDone> finish(static_cast<ScriptDone*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    // Null means the script threw or could not run; the error then has the text.
    if (value == nullptr) {
      std::string text = error != nullptr ? error->message : "The script failed";
      g_clear_error(&error);
      (*finish)(Failure{text});
      return;
    }
    nlohmann::json json;
    // A script that returns nothing leaves json at its default, null, and so counts as a success.
    if (!jsc_value_is_undefined(value)) {
      gchar* text = jsc_value_to_json(value, 0);
      // Parsing without exceptions marks bad text as discarded, because an exception must not pass
      // through WebKit's C code.
      json = nlohmann::json::parse(text != nullptr ? text : "null", nullptr, false);
      g_free(text);
    }
    g_object_unref(value);
    if (json.is_discarded()) {
      (*finish)(Failure{"The script's result is not JSON"});
      return;
    }
    (*finish)(json);
      },
      pending);
}

}  // namespace

Result<std::unique_ptr<WebHost>> create_platform_web_host(int& argc, char**& argv) {
  // Unlike gtk_init, this returns false without a display instead of ending the process. It must
  // come before any widget is made, and it removes the options GTK understands from argc and argv.
  if (!gtk_init_check(&argc, &argv)) return Failure{"Cannot open the display"};
  return std::unique_ptr<WebHost>(std::make_unique<GtkWebHost>());
}

}  // namespace tolkaris::shell
