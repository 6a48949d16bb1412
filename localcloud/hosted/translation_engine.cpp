/*
 * Translates text between eight languages by feeding it to long-lived external pipelines, one per
 * installed language pair. Language names are mapped to codes, the codes to a mode file on disk,
 * and the pair to a Pipeline that starts its processes on first use and keeps them for later
 * calls. Text goes over a socket as an escaped stream ended by NUL, and the answer is read back up
 * to its own NUL. A pipeline that fails or times out is killed, and the next call starts a fresh
 * one. After stop() the engine and its pipelines refuse further work.
 */
#include "hosted/translation_engine.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>

extern char** environ;

namespace localcloud {
namespace {

using Clock = std::chrono::steady_clock;

struct LanguageName {
  const char* code;
  // All in lower case, because language_code() lowers its key before comparing. The first must
  // stay the English name: language_label() builds its label from it.
  std::array<const char*, 4> names;
};

// Three-letter codes as the translator's pairs use them; names as the interface and clients send them.
constexpr std::array<LanguageName, 8> kLanguages{{
    {"eng", {"english", "en", "eng", "en-us"}},
    {"spa", {"spanish", "es", "spa", "español"}},
    {"cat", {"catalan", "ca", "cat", "català"}},
    {"fra", {"french", "fr", "fra", "français"}},
    {"por", {"portuguese", "pt", "por", "português"}},
    {"glg", {"galician", "gl", "glg", "galego"}},
    {"ita", {"italian", "it", "ita", "italiano"}},
    {"deu", {"german", "de", "deu", "deutsch"}},
}};

// Older pairs are named with two-letter codes ("fr-es").
std::string two_letter(const std::string& code) {
  // Has to be kept in step with kLanguages: a code missing here is returned unchanged, so
  // pair_for() would look for it only in its three-letter form.
  static const std::map<std::string, std::string> map = {{"eng", "en"}, {"spa", "es"}, {"cat", "ca"}, {"fra", "fr"},
                                                         {"por", "pt"}, {"glg", "gl"}, {"ita", "it"}, {"deu", "de"}};
  const auto it = map.find(code);
  return it == map.end() ? code : it->second;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  // A blank string has no last character to find either, so it is answered before the substr()
  // arithmetic.
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// Plain text as the translator's stream format reads it: its reserved characters escaped, line
// breaks as spaces, then a blank so the last word is flushed out with the NUL.
std::string to_stream(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (const char c : text) {
    // NUL marks the end of a text, so one inside it would make the pipeline answer twice and leave
    // the second answer for the next call. The strchr() below also relies on this, as it would
    // match the terminator of its own list.
    if (c == '\0') continue;
    if (c == '\n' || c == '\r') {
      out += ' ';
      continue;
    }
    if (std::strchr("\\[]^$/<>@{}", c) != nullptr) out += '\\';
    out += c;
  }
  out += "[][\n]";
  return out;
}

// The translation as text: escapes undone, formatting blanks ("[...]") dropped, spaces collapsed.
std::string from_stream(const std::string& stream) {
  std::string out;
  // Counts open unescaped brackets; only text at depth 0 is kept. For example, "Hola\[1\] [][\n]"
  // gives "Hola[1]": the escaped brackets are text, the two blanks vanish and the space left at
  // the end is trimmed.
  int depth = 0;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    const char c = stream[i];
    // Tested before the brackets, so an escaped one neither opens nor closes a blank. Inside a
    // blank the escaped character is skipped as well.
    if (c == '\\' && i + 1 < stream.size()) {
      if (depth == 0) out += stream[i + 1];
      ++i;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']' && depth > 0) {
      --depth;
    } else if (depth == 0) {
      out += std::isspace(static_cast<unsigned char>(c)) ? ' ' : c;
    }
  }
  // Collapsing waits until the blanks are gone, because dropping one can bring two spaces
  // together: "a [x] b" first becomes "a  b", then "a b".
  std::string collapsed;
  for (const char c : out) {
    if (c == ' ' && (collapsed.empty() || collapsed.back() == ' ')) continue;
    collapsed += c;
  }
  return trim(collapsed);
}

// Runs a program without a shell and returns what it printed, or nullopt when it failed.
std::optional<std::string> capture(const std::vector<std::string>& argv) {
  int fds[2];
  // Close-on-exec keeps the original descriptors out of the child; the copy that dup2 puts on its
  // standard output stays open.
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end must go before reading, or read() would never see the end
  // of the output.
  close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[4096];
    ssize_t n = 0;
    while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    }
  }
  close(fds[0]);
  if (rc != 0) return std::nullopt;
  int status = 0;
  // The child is reaped only after its output is drained; waiting first could hang both sides once
  // the pipe is full.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string language_code(const std::string& name) {
  const std::string key = lower(trim(name));
  for (const auto& language : kLanguages) {
    for (const char* n : language.names) {
      if (key == n) return language.code;
    }
  }
  return {};
}

std::string language_label(const std::string& code) {
  for (const auto& language : kLanguages) {
    if (code == language.code) {
      std::string label = language.names[0];
      label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
      return label;
    }
  }
  return {};
}

std::string language_short_code(const std::string& code) { return two_letter(code); }

// One pair's pipeline: a process group fed through a socket (a write to a pipeline that died
// returns an error instead of raising SIGPIPE in the stand-in).
class TranslationEngine::Pipeline {
 public:
  Pipeline(std::string pair, std::filesystem::path mode_file)
      : pair_(std::move(pair)), mode_file_(std::move(mode_file)) {}
  ~Pipeline() { stop(); }

  std::optional<std::string> translate(const std::string& text, std::chrono::milliseconds timeout) {
    std::lock_guard lock(mutex_);
    if (stopped_) return std::nullopt;
    if (pid_ <= 0 && !start()) return std::nullopt;
    // Taken after start(), so the launch does not use up the call's time. Writing and reading
    // share this one deadline.
    const auto deadline = Clock::now() + timeout;
    const std::string in = to_stream(text) + '\0';
    if (!write_all(in, deadline)) {
      // A pipeline that missed its deadline may still answer later, and that answer would be taken
      // for the next text's. Killing it resets pid_, so the next call starts a new one.
      kill_group();
      return std::nullopt;
    }
    auto out = read_until_nul(deadline);
    if (!out) {
      kill_group();
      return std::nullopt;
    }
    return from_stream(*out);
  }

  void stop() {
    {
      // Wakes a call that waits on the pipeline now, so stopping never waits out its time-out.
      std::lock_guard fd_lock(fd_mutex_);
      stopped_ = true;
      // shutdown() and not close(): the waiting call keeps a valid descriptor number and sees the
      // stream end. The close happens in kill_group(), once that call has released mutex_.
      if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    }
    std::lock_guard lock(mutex_);
    kill_group();
  }

 private:
  bool start() {
    // The translator's own tool turns the pair's mode file into its null-flush pipeline.
    auto script = capture({"apertium-wblank-mode", "-z", mode_file_.string()});
    if (!script || trim(*script).empty()) return false;
    int fds[2];
    // One socket carries both directions. Close-on-exec matters here: a child that inherited our
    // end would hold the connection open after we close it, and the pipeline would not see its
    // input end.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so stopping it ends every program of the pipeline.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    // Blocked and ignored signals are inherited across a spawn. Clearing the mask and restoring
    // the defaults makes sure SIGTERM can end the pipeline and SIGPIPE ends a program whose reader
    // is gone.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // $1 is the generator's option (no marks on unknown words), $2 the tagger's (none).
    std::string name = "translator-" + pair_;
    std::string no_marks = "-n";
    std::string tagger;
    // With "bash -c" the word after the script becomes $0, so the name takes that place and the
    // options start at $1.
    std::array<char*, 7> args{const_cast<char*>("bash"), const_cast<char*>("-c"), script->data(), name.data(),
                              no_marks.data(),           tagger.data(),           nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "bash", &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // While this process held the child's end, a dead pipeline would not show up as the end of the
    // stream.
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      return false;
    }
    pid_ = pid;
    std::lock_guard fd_lock(fd_mutex_);
    fd_ = fds[0];
    buffer_.clear();
    return true;
  }

  bool write_all(const std::string& data, Clock::time_point deadline) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      if (!wait_fd(POLLOUT, deadline)) return false;
      // MSG_DONTWAIT sends what fits and returns; a blocking send of a long text could sit past
      // the deadline despite the poll.
      const ssize_t n = send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  std::optional<std::string> read_until_nul(Clock::time_point deadline) {
    for (;;) {
      // The buffer is searched before waiting, since one read may bring the NUL along with later
      // bytes. Those stay in buffer_ after the erase.
      if (const auto nul = buffer_.find('\0'); nul != std::string::npos) {
        std::string out = buffer_.substr(0, nul);
        buffer_.erase(0, nul + 1);
        return out;
      }
      if (!wait_fd(POLLIN, deadline)) return std::nullopt;
      char buf[4096];
      const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // Zero means the other side closed, or stop() shut the socket down.
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  bool wait_fd(short events, Clock::time_point deadline) {
    for (;;) {
      // Worked out anew on each round, so interrupted polls do not stretch the deadline. The cast
      // cuts fractions: with 0.9 ms left the result is 0 and the wait is over.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, events, 0};
      const int rc = poll(&p, 1, static_cast<int>(left));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return false;
      // A hang-up counts as ready, so the caller's send or recv finds the reason itself and can
      // still read what arrived before it.
      return (p.revents & events) != 0 || (p.revents & POLLHUP) != 0;
    }
  }

  // Called with mutex_ held. Leaves the pipeline as it was before start(), and does nothing
  // harmful when none is running.
  void kill_group() {
    {
      std::lock_guard fd_lock(fd_mutex_);
      if (fd_ >= 0) close(fd_);
      fd_ = -1;
    }
    if (pid_ > 0) {
      // A negative id addresses the whole process group, whose id equals bash's pid because
      // start() asked for group 0.
      kill(-pid_, SIGTERM);
      // Closing its input ends a healthy pipeline at once; SIGTERM covers a stuck one.
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
    buffer_.clear();
  }

  std::string pair_;
  std::filesystem::path mode_file_;
  // Where both mutexes are held, this one is taken first. stop() releases fd_mutex_ before locking
  // it, which rules out a deadlock with a running call.
  std::mutex mutex_;     // one call at a time
  std::mutex fd_mutex_;  // fd_ and stopped_, so stop() can wake a waiting call
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buffer_;
  std::atomic<bool> stopped_{false};
};

TranslationEngine::TranslationEngine() : TranslationEngine(Options{}) {}
TranslationEngine::TranslationEngine(Options options) : options_(std::move(options)) {}
TranslationEngine::~TranslationEngine() { stop(); }

std::vector<std::string> TranslationEngine::installed_pairs() const {
  std::vector<std::string> pairs;
  std::error_code ec;
  // With the error code, a missing directory gives an empty list instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(options_.modes_dir, ec)) {
    if (entry.path().extension() == ".mode") pairs.push_back(entry.path().stem().string());
  }
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

std::optional<std::string> TranslationEngine::pair_for(const std::string& source, const std::string& target) const {
  std::string from = language_code(source);
  const std::string to = language_code(target);
  if (from.empty()) from = "eng";
  // Only the source falls back to English; an unknown target gives no pair.
  if (to.empty() || from == to) return std::nullopt;
  // Pair names come from this fixed table and the directory listing, never from the request.
  for (const std::string& name : {from + "-" + to, two_letter(from) + "-" + two_letter(to), from + "-" + two_letter(to),
                                  two_letter(from) + "-" + to}) {
    std::error_code ec;
    // The first spelling found on disk wins. For English to Spanish the order is eng-spa, en-es,
    // eng-es, en-spa.
    if (std::filesystem::is_regular_file(options_.modes_dir / (name + ".mode"), ec)) return name;
  }
  return std::nullopt;
}

std::vector<std::string> TranslationEngine::targets_of(const std::string& source) const {
  std::vector<std::string> out;
  for (const auto& language : kLanguages) {
    // The source's own language drops out here, since pair_for() refuses equal codes.
    if (pair_for(source, language.code)) out.emplace_back(language.code);
  }
  return out;
}

std::shared_ptr<TranslationEngine::Pipeline> TranslationEngine::pipeline(const std::string& pair) {
  std::lock_guard lock(mutex_);
  // Checked under the lock that stop() holds while it empties the map, so no pipeline can be added
  // afterwards.
  if (stopped_) return nullptr;
  auto& slot = pipelines_[pair];
  // Cheap enough to do under the lock: no process starts until the first translate().
  if (!slot) slot = std::make_shared<Pipeline>(pair, options_.modes_dir / (pair + ".mode"));
  return slot;
}

std::optional<std::string> TranslationEngine::translate(const std::string& source, const std::string& target,
                                                        const std::string& text) {
  const auto pair = pair_for(source, target);
  if (!pair) return std::nullopt;
  auto p = pipeline(*pair);
  if (!p) return std::nullopt;
  // Runs without the engine's mutex_, so different pairs work in parallel. The shared pointer
  // keeps the pipeline alive even if stop() drops it from the map meanwhile.
  return p->translate(text, options_.timeout);
}

bool TranslationEngine::warm_up(const std::string& source, const std::string& target) {
  return translate(source, target, "Hello.").has_value();
}

void TranslationEngine::stop() {
  std::map<std::string, std::shared_ptr<Pipeline>> pipelines;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    // The map is taken out under the lock but stopped outside it, because stopping waits for
    // processes. A second stop() finds an empty map.
    pipelines.swap(pipelines_);
  }
  for (auto& [pair, p] : pipelines) p->stop();
}

}  // namespace localcloud
