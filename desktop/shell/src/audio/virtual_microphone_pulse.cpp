// Linux virtual microphone: two modules loaded into the desktop's sound server through libpulse.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <string>

#include "audio/virtual_microphone.h"

namespace tolkaris::shell {
namespace {

using Clock = std::chrono::steady_clock;

// Bounds the whole exchange, so a hung server cannot keep the command worker forever.
constexpr auto kServerTimeout = std::chrono::seconds(5);

// One connection on a main loop this thread drives itself.
class Connection {
 public:
  // The deadline is set once here, so connecting, lookups and module loads share one five-second
  // budget instead of getting five seconds each.
  Connection() : loop_(pa_mainloop_new()), deadline_(Clock::now() + kServerTimeout) {}
  // The context goes before the loop because it was built on that loop's API. The null checks
  // cover a connect() that gave up early or was never called.
  ~Connection() {
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_mainloop_free(loop_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Must succeed before has_device() or load_module(), which use the context without checking it.
  Status connect() {
    if (loop_ == nullptr) return Failure{"cannot create the sound server's main loop"};
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "Tolkaris");
    if (context_ == nullptr) return Failure{"cannot create a sound server connection"};
    // A null server name selects libpulse's default server. The call only starts the connection;
    // the state changes arrive while run_until() turns the loop.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) return Failure{error_text()};
    const bool settled = run_until([this] {
      const pa_context_state_t state = pa_context_get_state(context_);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (pa_context_get_state(context_) == PA_CONTEXT_READY) return done();
    // If the wait settled without reaching ready, the context has failed or ended and holds the
    // reason; otherwise time ran out or the loop itself failed.
    return Failure{settled ? error_text() : "the sound server did not answer"};
  }

  // Whether the server has a sink (or source) of this name.
  Result<bool> has_device(bool sink, const std::string& name) {
    // The callback writes into this stack object through a raw pointer. That works because
    // finish() cancels a request still running before it returns, so no callback comes later.
    Lookup lookup;
    pa_operation* operation = sink ? pa_context_get_sink_info_by_name(context_, name.c_str(), on_sink, &lookup)
                                   : pa_context_get_source_info_by_name(context_, name.c_str(), on_source, &lookup);
    if (Status finished = finish(operation, [&] { return lookup.done; }); !finished) return Failure{finished.error()};
    // An unknown name is a successful answer of false; a Failure means that the question was not
    // answered.
    return lookup.found;
  }

  Status load_module(const std::string& module, const std::string& arguments) {
    LoadResult result;
    pa_operation* operation = pa_context_load_module(
        context_, module.c_str(), arguments.c_str(),
        [](pa_context*, std::uint32_t index, void* data) {
      auto* result = static_cast<LoadResult*>(data);
      result->index = index;
      result->done = true;
        },
        &result);
    if (Status finished = finish(operation, [&] { return result.done; }); !finished) return finished;
    // libpulse reports a refused load through the callback with this index, so a finished
    // operation alone does not prove that the module was loaded.
    if (result.index == PA_INVALID_INDEX) return Failure{"the sound server refused " + module + ": " + error_text()};
    return done();
  }

 private:
  struct Lookup {
    bool done = false;
    bool found = false;
  };
  struct LoadResult {
    bool done = false;
    std::uint32_t index = PA_INVALID_INDEX;
  };

  // A name the server does not know ends the lookup with an error and no entry.
  static void on_sink(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* lookup = static_cast<Lookup*>(data);
    // libpulse calls once per entry with eol at 0, then once more with a nonzero eol: positive at
    // the end of the list, negative on an error. An existing name thus sets found first and done
    // second.
    if (eol == 0 && info != nullptr) lookup->found = true;
    if (eol != 0) lookup->done = true;
  }
  static void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* lookup = static_cast<Lookup*>(data);
    if (eol == 0 && info != nullptr) lookup->found = true;
    if (eol != 0) lookup->done = true;
  }

  std::string error_text() const {
    return context_ != nullptr ? pa_strerror(pa_context_errno(context_)) : "the sound server is unavailable";
  }

  // Waits for one request and takes over its operation reference, which is released on each path
  // where it is not null. A null operation means the request could not be issued.
  Status finish(pa_operation* operation, const std::function<bool()>& answered) {
    if (operation == nullptr) return Failure{error_text()};
    const bool settled = run_until([&] {
      // The wait also ends when the operation stops running or the connection drops, since the
      // callback may then never set its flag.
      return answered() || pa_operation_get_state(operation) != PA_OPERATION_RUNNING ||
             !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
    });
    if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    if (!settled) return Failure{"the sound server did not answer"};
    // Without this check, a dropped connection would leave the caller's default values looking
    // like an answer, such as a device that was not found.
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) return Failure{error_text()};
    return done();
  }

  // Turns the loop until the condition holds. The condition is tested before the clock, so one
  // already met succeeds even after the deadline. False means the time is spent or a loop step
  // failed.
  bool run_until(const std::function<bool()>& ready) {
    while (!ready()) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) return false;
      // Prepare, poll and dispatch form one loop iteration and must run in this order. The timeout
      // is in microseconds: at most 5,000,000 here, which fits an int.
      if (pa_mainloop_prepare(loop_, static_cast<int>(left.count())) < 0) return false;
      if (pa_mainloop_poll(loop_) < 0) return false;
      if (pa_mainloop_dispatch(loop_) < 0) return false;
    }
    return true;
  }

  pa_mainloop* loop_;
  pa_context* context_ = nullptr;
  Clock::time_point deadline_;
};

class SoundServerVirtualMicrophone final : public VirtualMicrophoneMaker {
 private:
  Result<std::string> make_impl() override {
    Connection server;
    if (Status connected = server.connect(); !connected) {
      return Failure{"Cannot reach the sound server: " + connected.error()};
    }
    // The inner double quotes hold the spaces of the description together; the single quotes added
    // below wrap the whole property list as one module argument.
    const std::string description = std::string("device.description=\"") + kVirtualMicrophoneDescription + "\"";
    const std::string sink = kVirtualMicrophoneSink;
    if (Status made = ensure(server, true, sink, "module-null-sink",
                             "sink_name=" + sink + " sink_properties='" + description + "'");
        !made) {
      return Failure{made.error()};
    }
    const std::string source = kVirtualMicrophoneSource;
    // The sink must exist first, because this source records from its monitor,
    // "tolkaris_virtual_microphone.monitor". If this step fails the sink stays, and the next call
    // finds it and makes only the source.
    if (Status made =
            ensure(server, false, source, "module-remap-source",
                   "master=" + sink + ".monitor source_name=" + source + " source_properties='" + description + "'");
        !made) {
      return Failure{made.error()};
    }
    return std::string(kVirtualMicrophoneDescription) +
           " is ready. Choose it as the microphone in your meeting app. If the sound server restarts, make it "
           "again here.";
  }

  // Loads the module unless the device is there; a device another program made meanwhile counts.
  static Status ensure(Connection& server, bool sink, const std::string& name, const std::string& module,
                       const std::string& arguments) {
    auto present = server.has_device(sink, name);
    if (!present) return Failure{"Cannot list the sound server's devices: " + present.error()};
    if (present.value()) return done();
    Status loaded = server.load_module(module, arguments);
    if (loaded) return done();
    // Looks again after a failed load, as the device may have appeared since the first lookup. If
    // not, the load's own error is reported.
    auto now = server.has_device(sink, name);
    if (now && now.value()) return done();
    return Failure{"Cannot make " + std::string(kVirtualMicrophoneDescription) + ": " + loaded.error()};
  }
};

}  // namespace

// Creating the maker contacts no server; make_impl() opens a connection for each call.
std::unique_ptr<VirtualMicrophoneMaker> create_sound_server_virtual_microphone() {
  return std::make_unique<SoundServerVirtualMicrophone>();
}

}  // namespace tolkaris::shell
