#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/embedded_assets.h"
#include "util/result.h"

namespace tolkaris::shell {

struct WindowOptions {
  std::string label;
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  std::uint8_t red = 0, green = 0, blue = 0;  // opaque background until the page paints
};

struct WebHostOptions {
  WindowOptions window;
  // Sent as the Content-Security-Policy header of every page and applied to every load.
  std::string content_security_policy;
  // The first page; the application's own scheme serves `assets` when set.
  std::string start_url;
  std::function<std::optional<AssetContent>(std::string_view path)> assets;
  // Origins whose top-level pages get the command bridge.
  std::vector<std::string> bridge_origins;
  bool console_to_stdout = false;
  bool developer_extras = false;
  // Certificates (PEM) the web view accepts for 127.0.0.1 and localhost in development.
  std::filesystem::path development_trusted_certificates;
};

struct PhysicalSize {
  int width = 0;
  int height = 0;
};

struct MonitorInfo {
  double scale_factor = 1;
  int x = 0, y = 0, width = 0, height = 0;  // work area, physical pixels
};

// The platform seam around the native window and its web view: window, content loading, the
// command bridge, the close hook, the resource directory and the page-callable window and app
// operations. The window stays on the application's own origins: navigations elsewhere are refused
// (links handed to the external-link handler), no new window opens, and only those origins may
// capture the microphone. Public methods forward to the *_impl hooks of one implementation per platform.
// Thread safety: post_to_ui() from any thread; everything else on the UI thread.
class WebHost {
 public:
  // Completes one bridge call; called once, on the UI thread.
  using Reply = std::function<void(const Result<nlohmann::ordered_json>&)>;
  using InvokeHandler =
      std::function<void(const std::string& command, const nlohmann::ordered_json& args, Reply reply)>;
  // Runs when the window is asked to close; the window closes once `proceed` is called (UI thread).
  using CloseHook = std::function<void(std::function<void()> proceed)>;
  // Runs on the UI thread when the page is replaced (a reload or a navigation starts) or its web
  // process ended; must return at once.
  using PageGoneHook = std::function<void()>;
  // Receives an address of another origin the user followed (a link or a new window), which the
  // window itself never shows; runs on the UI thread and must return at once.
  using ExternalLinkHandler = std::function<void(const std::string& url)>;
  // Receives the outcome of run_page_script(), once, on the UI thread.
  using ScriptDone = std::function<void(const Result<nlohmann::json>&)>;

  virtual ~WebHost() = default;

  void set_invoke_handler(InvokeHandler handler) { invoke_handler_ = std::move(handler); }
  void set_close_hook(CloseHook hook) { close_hook_ = std::move(hook); }
  void set_page_gone_hook(PageGoneHook hook) { page_gone_hook_ = std::move(hook); }
  void set_external_link_handler(ExternalLinkHandler handler) { external_link_handler_ = std::move(handler); }

  Status open(const WebHostOptions& options) { return open_impl(options); }
  // Runs the event loop until the window is gone or quit() is called; the exit code.
  int run() { return run_impl(); }
  void post_to_ui(std::function<void()> task) { post_to_ui_impl(std::move(task)); }
  // Asks the window to close, as the window manager would (the close hook runs).
  void request_close() { request_close_impl(); }
  // Ends the event loop at once, without the close hook.
  void quit(int exit_code) { quit_impl(exit_code); }

  PhysicalSize inner_size() { return inner_size_impl(); }
  double scale_factor() { return scale_factor_impl(); }
  std::optional<MonitorInfo> current_monitor() { return current_monitor_impl(); }
  void set_size(int logical_width, int logical_height) { set_size_impl(logical_width, logical_height); }
  Result<std::filesystem::path> resource_dir() { return resource_dir_impl(); }
  // Runs `body` as the body of an async function in the page's own script world and hands its
  // result, as JSON (undefined as null), to `done`. Only the functional-test driver uses it.
  // UI thread only.
  void run_page_script(const std::string& body, ScriptDone done) { run_page_script_impl(body, std::move(done)); }
  // Asks the user where to save a file, in a dialog over the window (UI thread; waits for the
  // answer). None when the user cancels or there is no window.
  std::optional<std::filesystem::path> choose_save_path(const std::string& suggested_name) {
    return choose_save_path_impl(suggested_name);
  }

 protected:
  virtual Status open_impl(const WebHostOptions& options) = 0;
  virtual int run_impl() = 0;
  virtual void post_to_ui_impl(std::function<void()> task) = 0;
  virtual void request_close_impl() = 0;
  virtual void quit_impl(int exit_code) = 0;
  virtual PhysicalSize inner_size_impl() = 0;
  virtual double scale_factor_impl() = 0;
  virtual std::optional<MonitorInfo> current_monitor_impl() = 0;
  virtual void set_size_impl(int logical_width, int logical_height) = 0;
  virtual Result<std::filesystem::path> resource_dir_impl() = 0;
  virtual void run_page_script_impl(const std::string& body, ScriptDone done) = 0;
  virtual std::optional<std::filesystem::path> choose_save_path_impl(const std::string& suggested_name) = 0;

  InvokeHandler invoke_handler_;
  CloseHook close_hook_;
  PageGoneHook page_gone_hook_;
  ExternalLinkHandler external_link_handler_;
};

// The platform's implementation; fails when no display can be opened.
Result<std::unique_ptr<WebHost>> create_platform_web_host(int& argc, char**& argv);

// The page-side bridge (window.__TOLKARIS_BRIDGE__), bound to this run's secret.
std::string bridge_script(const std::string& secret);

}  // namespace tolkaris::shell
