#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <sys/types.h>

#include <nlohmann/json.hpp>

namespace tolkaris::shell::testing {

// What a script run in the page gave: its JSON result, or the error it raised.
struct PageAnswer {
  bool ok = false;
  nlohmann::json value;
  std::string error;
};

// Drives the page of one running tolkaris-ui through the test driver socket the program opens when
// TOLKARIS_UI_TEST_DRIVER_DIR is set. Every script is the body of an async function and runs after
// page_helpers.js, so it can use findButton(), click(), fill() and the rest.
// Thread safety: one thread at a time.
class PageDriver {
 public:
  // Connects to the socket of instance `pid`, waiting up to `limit` for it to appear.
  static std::unique_ptr<PageDriver> connect(const std::filesystem::path& directory, pid_t pid,
                                             std::chrono::milliseconds limit);
  ~PageDriver();
  PageDriver(const PageDriver&) = delete;
  PageDriver& operator=(const PageDriver&) = delete;

  PageAnswer run(const std::string& body);
  // Runs `condition` (a body returning true or false) until it answers true; false after `limit`.
  // The last answer is kept for the failure message.
  bool wait_until(const std::string& condition, std::chrono::milliseconds limit);
  [[nodiscard]] const std::string& last_answer() const { return last_answer_; }

 private:
  explicit PageDriver(int fd);
  int fd_;
  std::string helpers_;
  std::string buffer_;
  std::string last_answer_;
};

}  // namespace tolkaris::shell::testing
