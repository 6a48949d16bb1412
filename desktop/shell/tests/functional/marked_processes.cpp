/*
 * Looks processes up through /proc. The search walks the numeric entries, drops those
 * process_gone() reports as ended, and returns the first whose environment and executable name
 * both match.
 */
#include "marked_processes.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace tolkaris::shell {

namespace fs = std::filesystem;

bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name may itself contain ')', so the last one is the anchor: in "7 (a) b) Z 1" the
  // state letter sits two characters after it.
  const auto close = text.rfind(')');
  return close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z';
}

pid_t find_marked_instance(const std::string& run_token, pid_t except) {
  const std::string mark = "TOLKARIS_SHELL_TEST_RUN=" + run_token;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid == except || process_gone(pid)) continue;
    std::ifstream environ(entry.path() / "environ", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
    std::error_code error;
    // Entries in environ end with NUL; searching for it too keeps token "display-100-7" from
    // matching "display-100-71".
    if (text.find(mark + '\0') != std::string::npos &&
        fs::read_symlink(entry.path() / "exe", error).filename() == "tolkaris-ui") {
      return pid;
    }
  }
  return -1;
}

}  // namespace tolkaris::shell
