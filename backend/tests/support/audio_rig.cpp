/*
 * Runs a headless sound server for tests by driving a shell script and the pactl, paplay and
 * parecord tools. Constructing a rig starts the server and exports its environment into the test
 * process; destroying it stops the server again. Tests feed speech through the mic_feed sink,
 * count streams by parsing pactl listings, and capture a device into a raw file that is read back
 * as samples. Devices disappear by unloading their modules and return by replaying the matching
 * lines of the rig's own rig.pa, so that script has to stay in place between the two.
 */
#include "support/audio_rig.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tolkaris::testing {
namespace {

std::string rig_script() { return std::string(TOLKARIS_SOURCE_DIR) + "/scripts/audio-rig.sh"; }

// Captures standard output only, so stderr appears in the exception text only if the command
// redirects it. The status is the raw one from pclose, not the exit code: a command that exits
// with 1 is reported as 256.
std::string run_and_capture(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    throw std::runtime_error("cannot run: " + command);
  }
  char buffer[512];
  while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
    output += buffer;
  }
  const int status = ::pclose(pipe);
  if (status != 0) {
    throw std::runtime_error("command failed (" + std::to_string(status) + "): " + command + "\n" + output);
  }
  return output;
}

// Wraps the text for the shell without escaping, so it must not contain a single quote itself.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace

AudioRig::AudioRig() {
  // The start command prints the environment as export lines, so constructing a rig also points
  // the whole process at it. With several rigs alive, the one applied last is the one the
  // environment names.
  apply_environment(run_and_capture("bash " + quoted(rig_script()) + " start " + quoted(dir().string()) + " " +
                                    std::to_string(::getpid())));
}

void AudioRig::apply_environment() const {
  apply_environment(run_and_capture("bash " + quoted(rig_script()) + " env " + quoted(dir().string())));
}

// Other lines of the script's output are skipped. Values are taken literally, with no shell
// unquoting, and replace what the process already had.
void AudioRig::apply_environment(const std::string& out) const {
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const std::string prefix = "export ";
    if (line.rfind(prefix, 0) != 0) {
      continue;
    }
    const std::string assignment = line.substr(prefix.size());
    // Splits at the first equals sign, so a value may hold more of them: "A=b=c" sets A to "b=c".
    const auto eq = assignment.find('=');
    ::setenv(assignment.substr(0, eq).c_str(), assignment.substr(eq + 1).c_str(), 1);
  }
}

AudioRig::~AudioRig() {
  const std::string command = "bash " + quoted(rig_script()) + " stop " + quoted(dir().string()) + " >/dev/null 2>&1";
  // The status is dropped because a destructor must not throw over a failed stop.
  [[maybe_unused]] const int status = std::system(command.c_str());
}

void AudioRig::kill_server() const {
  std::ifstream pids(dir() / "pids");
  pid_t daemon = 0;
  // Zero or a negative number would make kill address a whole process group, the test's own
  // included.
  if (pids >> daemon && daemon > 0) {
    ::kill(daemon, SIGKILL);
    // Signal 0 only asks whether the process still exists. The wait lasts up to 200 x 10 ms, about
    // 2 s, and then gives up silently.
    for (int i = 0; i < 200 && ::kill(daemon, 0) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

void AudioRig::restart_server() const {
  // Killing first makes this an abrupt loss of the server. The script's stop then runs, and the
  // semicolon lets start follow even if stop fails; only start's status decides whether this
  // throws. The printed environment is discarded, so the process keeps the one it has.
  kill_server();
  static_cast<void>(run_and_capture("bash " + quoted(rig_script()) + " stop " + quoted(dir().string()) +
                                    " >/dev/null 2>&1; bash " + quoted(rig_script()) + " start " +
                                    quoted(dir().string()) + " " + std::to_string(::getpid())));
}

AudioRig& AudioRig::shared() {
  // Built on the first call and kept until the process exits, so tests that share it pay for one
  // start.
  static AudioRig rig;
  return rig;
}

std::optional<int> AudioRig::device_index(engine::AudioLayer& layer, const std::string& name, bool output) {
  for (const auto& device : layer.devices()) {
    // With output false the name alone decides, even for a device that cannot play.
    if (device.name == name && (!output || device.max_output_channels > 0)) {
      return device.index;
    }
  }
  return std::nullopt;
}

void AudioRig::play_into_microphone(const std::filesystem::path& wav) const {
  auto feed = start_microphone_feed(wav);
  // Blocks until the file has been played, for at most two minutes.
  if (feed->wait_for_exit(std::chrono::minutes(2)) != 0) {
    throw std::runtime_error("paplay failed: " + feed->output());
  }
}

std::unique_ptr<ChildProcess> AudioRig::start_microphone_feed(const std::filesystem::path& wav) const {
  // The caller owns the running player and may wait for it or drop it early.
  ChildProcess::Options options;
  options.args = {"--device=mic_feed", wav.string()};
  return std::make_unique<ChildProcess>("/usr/bin/paplay", options);
}

std::string AudioRig::run(const std::string& command) const {
  // This rig's daemon, whichever rig the process environment names.
  return run_and_capture("PULSE_SERVER=" + quoted("unix:" + (dir() / "native").string()) +
                         " PULSE_CLIENTCONFIG=" + quoted((dir() / "client.conf").string()) + " " + command);
}

int AudioRig::playback_streams() const {
  const std::string sinks = run("pactl list short sinks");
  std::string feed_index;
  std::istringstream sink_lines(sinks);
  for (std::string line; std::getline(sink_lines, line);) {
    std::istringstream fields(line);
    std::string index, name;
    fields >> index >> name;
    // Streams into mic_feed are the test's own speech, not something the program plays. If the
    // sink is not listed the index stays empty and no stream is left out.
    if (name == "mic_feed") feed_index = index;
  }
  int count = 0;
  std::istringstream inputs(run("pactl list short sink-inputs"));
  for (std::string line; std::getline(inputs, line);) {
    std::istringstream fields(line);
    std::string index, sink;
    fields >> index >> sink;
    if (!index.empty() && sink != feed_index) ++count;
  }
  return count;
}

namespace {

// Indexes of the streams in `listing` (pactl list short sink-inputs / source-outputs) that are
// attached to the device with index `device`.
std::vector<std::string> streams_on(const std::string& listing, const std::string& device) {
  std::vector<std::string> found;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string index, owner;
    fields >> index >> owner;
    // An empty device index, from a name that was not found, matches no complete line.
    if (!index.empty() && owner == device) found.push_back(index);
  }
  return found;
}

std::string device_index_named(const std::string& listing, const std::string& name) {
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string index, device;
    fields >> index >> device;
    // Compares the whole field, so "headphones" does not match "headphones.monitor". An empty
    // result means no such device, which plug_back polls for.
    if (device == name) return index;
  }
  return {};
}

}  // namespace

void AudioRig::unplug(const std::string& sink) const {
  const std::string sink_index = device_index_named(run("pactl list short sinks"), sink);
  const std::string monitor_index = device_index_named(run("pactl list short sources"), sink + ".monitor");
  // Streams must be collected before the module is unloaded: afterwards the server has moved them,
  // and their device no longer tells which ones were here.
  const auto playing = streams_on(run("pactl list short sink-inputs"), sink_index);
  auto recording = streams_on(run("pactl list short source-outputs"), monitor_index);
  // The sources that remap the sink's monitor (a microphone, the virtual microphone's input) go with it.
  std::istringstream sources(run("pactl list short sources"));
  for (std::string line; std::getline(sources, line);) {
    if (line.find("module-remap-source") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string index, name;
    fields >> index >> name;
    for (const auto& module_line : module_lines(sink)) {
      // The trailing space ends the name, so a source called "mic" does not match a line for
      // "mic2".
      if (module_line.find("source_name=" + name + " ") != std::string::npos) {
        for (const auto& stream : streams_on(run("pactl list short source-outputs"), index))
          recording.push_back(stream);
      }
    }
  }
  std::istringstream modules(run("pactl list short modules"));
  bool found = false;
  for (std::string line; std::getline(modules, line);) {
    if (line.find("module-null-sink") != std::string::npos &&
        line.find("sink_name=" + sink + " ") != std::string::npos) {
      // The listing starts with the module's index, so "23", a tab and "module-null-sink" give 23.
      static_cast<void>(run("pactl unload-module " + line.substr(0, line.find_first_of(" \t"))));
      found = true;
    }
  }
  if (!found) throw std::runtime_error("no module for sink " + sink);
  // The sound server moves a removed device's streams to another device; on a user's system
  // they end with the device, so they are ended here (their clients then fail to reopen them).
  for (const auto& index : playing) sound_server_command("kill-sink-input " + index);
  for (const auto& index : recording) sound_server_command("kill-source-output " + index);
}

// Finds the sink's own line and those of sources remapping its monitor, in the script's order.
// plug_back replays them in that order, as a remapped source needs its master to exist.
std::vector<std::string> AudioRig::module_lines(const std::string& sink) const {
  std::vector<std::string> lines;
  std::ifstream script(dir() / "rig.pa");
  for (std::string line; std::getline(script, line);) {
    if (line.rfind("load-module module-null-sink sink_name=" + sink + " ", 0) == 0 ||
        line.rfind("load-module module-remap-source master=" + sink + ".monitor ", 0) == 0) {
      lines.push_back(line);
    }
  }
  return lines;
}

void AudioRig::sound_server_command(const std::string& command) const {
  // pactl cannot end a stream; the daemon's command-line socket can.
  const auto socket_path = dir() / "cli";
  // The socket module is loaded on first use; later commands reuse it.
  if (!std::filesystem::exists(socket_path)) {
    static_cast<void>(run("pactl load-module module-cli-protocol-unix socket=" + quoted(socket_path.string())));
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed, and copying one byte less than its size keeps the path terminated.
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot reach the sound server's command socket " + socket_path.string());
  }
  const std::string line = command + "\n";
  // MSG_NOSIGNAL turns a closed connection into an error return; otherwise SIGPIPE would end the
  // test program.
  [[maybe_unused]] const auto sent = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  // The daemon answers a failed command with a line and a good one with nothing: give it a moment.
  pollfd p{fd, POLLIN, 0};
  ::poll(&p, 1, 300);
  ::close(fd);
}

void AudioRig::plug_back(const std::string& sink) const {
  const auto lines = module_lines(sink);
  if (lines.empty()) throw std::runtime_error("no module line for sink " + sink);
  // The command socket takes the rig's own script lines as they are, quoting and all.
  for (const auto& line : lines) sound_server_command(line);
  // Waits up to 100 rounds for the sink to be listed and returns either way.
  for (int i = 0; i < 100 && device_index_named(run("pactl list short sinks"), sink).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int AudioRig::recording_streams() const {
  // Streams of programs only: a remapped source records its master through a stream of its own,
  // which belongs to the server (no client).
  int count = 0;
  std::istringstream lines(run_and_capture("pactl list short source-outputs"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string index, source, client;
    fields >> index >> source >> client;
    if (!index.empty() && client != "-") ++count;
  }
  return count;
}

AudioRig::Recorder::Recorder(const AudioRig& rig, const std::string& sink, int sample_rate, int channels,
                             bool from_source)
    : file_(rig.dir() / ("record-" + sink + "-" + std::to_string(rig.recording_streams()) + ".raw")),
      sample_rate_(sample_rate),
      channels_(channels) {
  // Taken before parecord starts, so that a rise above it shows the new stream is connected. The
  // wait below gives up after 200 rounds without throwing.
  const int before = rig.recording_streams();
  ChildProcess::Options options;
  options.args = {"--device=" + sink + (from_source ? "" : ".monitor"),
                  "--raw",
                  "--format=s16le",
                  "--rate=" + std::to_string(sample_rate),
                  "--channels=" + std::to_string(channels),
                  "--latency-msec=20",
                  file_.string()};
  process_ = std::make_unique<ChildProcess>("/usr/bin/parecord", options);
  // Recording starts only once the stream is connected; what plays before that would be lost.
  for (int i = 0; i < 200 && rig.recording_streams() <= before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

AudioRig::Recorder::~Recorder() = default;

// Rereads the whole file while recording continues. Samples are only appended, so a size from an
// earlier call marks where later sound begins.
std::vector<std::int16_t> AudioRig::Recorder::so_far() const { return read_s16_file(file_); }

// Call it after the sound has been played: silence alone, if long enough, also ends the wait. The
// loop stops after 10 s at the latest, and a second call skips it and just reads the file again.
std::vector<std::int16_t> AudioRig::Recorder::finish() {
  // Everything played is in the file once it ends in 0.4 s of silence (or nothing more arrives).
  const std::size_t quiet = static_cast<std::size_t>(sample_rate_) * static_cast<std::size_t>(channels_) * 2 / 5;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::size_t last_size = 0;
  auto unchanged_since = std::chrono::steady_clock::now();
  while (process_ && std::chrono::steady_clock::now() < deadline) {
    const std::vector<std::int16_t> samples = read_s16_file(file_);
    // Searching from the end gives the length of the trailing silence in samples, over all
    // channels. At 24000 Hz and 2 channels the limit is 24000 * 2 * 2 / 5 = 19200.
    const auto last_sound = std::find_if(samples.rbegin(), samples.rend(), [](std::int16_t v) { return v != 0; });
    if (static_cast<std::size_t>(last_sound - samples.rbegin()) >= quiet) {
      break;
    }
    if (samples.size() != last_size) {
      last_size = samples.size();
      unchanged_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - unchanged_since > std::chrono::milliseconds(400)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (process_) {
    process_->terminate();
    process_.reset();
  }
  // Read again after the recorder has ended, to include what it wrote since the last look.
  return read_s16_file(file_);
}

std::vector<std::int16_t> read_s16_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Halving drops an odd last byte, as when the recorder is in the middle of a write: 5 bytes give
  // 2 samples. A file that cannot be opened gives none.
  std::vector<std::int16_t> samples(bytes.size() / 2);
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

}  // namespace tolkaris::testing
