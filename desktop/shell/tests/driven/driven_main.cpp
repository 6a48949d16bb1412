// The shell program as the functional tests drive it: the shipped program plus the page-driver
// socket, which listens when TOLKARIS_UI_TEST_DRIVER_DIR names a folder.
#include <memory>

#include "app/shell_app.h"
#include "page_driver_socket.h"

int main(int argc, char** argv) {
  namespace shell = tolkaris::shell;
  std::unique_ptr<shell::PageDriverSocket> driver;
  shell::ShellHooks hooks;
  hooks.on_web_host_ready = [&driver](shell::WebHost& host) -> shell::Status {
    const auto directory = shell::PageDriverSocket::socket_directory_from_environment();
    if (directory.empty()) return shell::done();
    auto listening = shell::PageDriverSocket::listen(directory, host);
    if (!listening) return shell::Failure{listening.error()};
    driver = std::move(listening.value());
    return shell::done();
  };
  // The socket posts scripts to the window's host, so it ends before the host goes.
  hooks.on_event_loop_end = [&driver] {
    if (driver) driver->stop();
  };
  return shell::run_shell(argc, argv, shell::embedded_asset_table(), hooks);
}
