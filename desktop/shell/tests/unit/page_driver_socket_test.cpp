/*
 * Talks to a PageDriverSocket over a real Unix-domain socket, with a scripted window in place of a
 * page. A client sends one JSON object per line, its "script" text reaches run_page_script_impl,
 * and what the finish callback receives returns as a line holding "value" or "error". The fixture
 * opens a fresh socket in a temporary folder for each test. Besides the exchange itself, the tests
 * cover the socket file's permissions, its removal, and a stop while a request is still open.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "page_driver_socket.h"
#include "support/child_process.h"

namespace tolkaris::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A window whose page answers a script with {"ran": <body>}, fails the body "throw", and never
// answers the body "hang". UI tasks run at once on the posting thread.
class ScriptedHost final : public WebHost {
 protected:
  Status open_impl(const WebHostOptions&) override { return done(); }
  int run_impl() override { return 0; }
  void post_to_ui_impl(std::function<void()> task) override { task(); }
  void request_close_impl() override {}
  void quit_impl(int) override {}
  PhysicalSize inner_size_impl() override { return {}; }
  double scale_factor_impl() override { return 1; }
  std::optional<MonitorInfo> current_monitor_impl() override { return std::nullopt; }
  void set_size_impl(int, int) override {}
  Result<fs::path> resource_dir_impl() override { return fs::path("/"); }
  std::optional<std::filesystem::path> choose_save_path_impl(const std::string&) override { return std::nullopt; }
  void run_page_script_impl(const std::string& body, ScriptDone finish) override {
    if (body == "hang") {
      std::lock_guard lock(mutex_);
      // Keeping the callback uncalled leaves the request open. The lock is needed because the test
      // thread polls unanswered() while the request is served elsewhere.
      never_answered_.push_back(std::move(finish));
    } else if (body == "throw") {
      finish(Failure{"ReferenceError: nothing is defined"});
    } else {
      finish(nlohmann::json{{"ran", body}});
    }
  }

 public:
  std::size_t unanswered() {
    std::lock_guard lock(mutex_);
    return never_answered_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<ScriptDone> never_answered_;
};

// Returns a connected descriptor that the caller must close, or -1 if nothing accepts connections
// at the path.
int connect_to(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than sun_path holds, so the zero-filled structure keeps its
  // terminating NUL.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads answer lines until `count` have arrived or two seconds passed.
std::vector<nlohmann::json> read_answers(int fd, std::size_t count) {
  std::vector<nlohmann::json> answers;
  std::string buffer;
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (answers.size() < count && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waits at most 100 ms a round so that the two-second deadline is looked at again; a time-out
    // just starts the next round.
    if (::poll(&p, 1, 100) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    // One recv may bring several answers or end inside one. Whole lines are parsed and removed,
    // and the unfinished tail waits in buffer for the next chunk.
    for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
      answers.push_back(nlohmann::json::parse(buffer.substr(0, end)));
      buffer.erase(0, end + 1);
    }
  }
  return answers;
}

class PageDriverSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This is done in SetUp because the ASSERT macros return from the function and cannot be used
    // in a constructor.
    auto listening = PageDriverSocket::listen(dir_.path(), host_);
    ASSERT_TRUE(listening) << listening.error();
    socket_ = std::move(listening.value());
    path_ = PageDriverSocket::socket_path(dir_.path(), static_cast<int>(::getpid()));
  }

  // dir_ and host_ are declared before socket_, so the socket is destroyed first, while its folder
  // and window still exist.
  tolkaris::testing::TempDir dir_;
  ScriptedHost host_;
  std::unique_ptr<PageDriverSocket> socket_;
  fs::path path_;
};

TEST_F(PageDriverSocketTest, AnswersEachRequestLineInOrder) {
  const int client = connect_to(path_);
  ASSERT_GE(client, 0);
  // Two requests in one write, and one split across two writes.
  const std::string requests = R"({"script":"return 1"})"
                               "\n"
                               "not json\n"
                               R"({"script":5})"
                               "\n"
                               R"({"script":"throw"})"
                               "\n"
                               R"({"scr)";
  // The text ends inside the fifth request, after {"scr, so the reader has to keep that fragment
  // until the second send completes it. The bad lines in between must each get an answer without
  // ending the connection.
  ASSERT_EQ(::send(client, requests.data(), requests.size(), 0), static_cast<ssize_t>(requests.size()));
  const std::string rest = R"(ipt":"last"})"
                           "\n";
  ASSERT_EQ(::send(client, rest.data(), rest.size(), 0), static_cast<ssize_t>(rest.size()));

  const auto answers = read_answers(client, 5);
  ASSERT_EQ(answers.size(), 5U);
  EXPECT_EQ(answers[0], (nlohmann::json{{"value", {{"ran", "return 1"}}}}));
  // Answer 1 belongs to the line that is not JSON and answer 2 to the script given as a number;
  // their wording is left open.
  for (int bad : {1, 2}) EXPECT_TRUE(answers[bad].contains("error")) << answers[bad];
  EXPECT_EQ(answers[3], (nlohmann::json{{"error", "ReferenceError: nothing is defined"}}));
  EXPECT_EQ(answers[4], (nlohmann::json{{"value", {{"ran", "last"}}}}));
  ::close(client);

  // The next client is served once the first has gone.
  const int next = connect_to(path_);
  ASSERT_GE(next, 0);
  const std::string again = R"({"script":"again"})"
                            "\n";
  ASSERT_GT(::send(next, again.data(), again.size(), 0), 0);
  EXPECT_EQ(read_answers(next, 1), std::vector<nlohmann::json>{(nlohmann::json{{"value", {{"ran", "again"}}}})});
  ::close(next);
}

TEST_F(PageDriverSocketTest, OnlyTheOwnerMayConnectAndStopRemovesTheSocket) {
  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // The mask removes the file-type bits. 0600 leaves read and write to the owner, and on Linux
  // connecting needs write permission on the socket file.
  EXPECT_EQ(info.st_mode & 0777, 0600);
  socket_->stop();
  // A repeated stop must do no harm.
  socket_->stop();
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(connect_to(path_), -1);
}

TEST_F(PageDriverSocketTest, StopDoesNotWaitForAPageThatNeverAnswers) {
  const int client = connect_to(path_);
  ASSERT_GE(client, 0);
  const std::string hang = R"({"script":"hang"})"
                           "\n";
  ASSERT_GT(::send(client, hang.data(), hang.size(), 0), 0);
  // Waits up to 200 times 10 ms, two seconds in all, until the page holds the request; stopping
  // sooner could miss the case under test.
  for (int i = 0; i < 200 && host_.unanswered() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(host_.unanswered(), 1U);
  // Returns although the page never will; a hang here ends in the suite's time-out.
  socket_->stop();
  // The open request is answered with an error instead of being dropped, and the client can still
  // read that line after the stop.
  EXPECT_EQ(read_answers(client, 1), std::vector<nlohmann::json>{(nlohmann::json{{"error", "Tolkaris is closing"}})});
  ::close(client);
}

}  // namespace
}  // namespace tolkaris::shell
