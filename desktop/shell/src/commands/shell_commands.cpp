/*
 * Binds the names the page may call to the services that do the work. An entry pairs a name and
 * its required arguments with a lambda that calls a service and turns the outcome into JSON, while
 * a failure travels on as its error text. The thread is chosen at registration: the shell's own
 * commands, exit and restart take the default worker, window calls, the save dialog and the
 * version take the UI thread, and updater calls take the updater's. The lambdas hold references to
 * the services, so these must outlive the registry.
 */
#include "commands/shell_commands.h"

#include <fstream>

#include "platform/web_host.h"
#include "support/app_identity.h"

namespace tolkaris::shell {
namespace {

// Turns a service's typed result into the JSON reply, choosing the conversion at compile time.
// Branches not taken are never instantiated, so a type needs to support just the one conversion
// that applies to it.
template <class T>
Result<nlohmann::ordered_json> as_json(Result<T> result) {
  if (!result) return Failure{result.error()};
  // A success without a value becomes JSON null, so the page's promise resolves with null.
  if constexpr (std::is_same_v<T, Done>) {
    return nlohmann::ordered_json(nullptr);
  } else if constexpr (requires(const T& v) { v.to_json(); }) {
    // Types that describe themselves win over the library's generic conversion below, which serves
    // plain values such as strings and booleans.
    return result.value().to_json();
  } else {
    return nlohmann::ordered_json(result.value());
  }
}

}  // namespace

void register_shell_commands(CommandRegistry& registry, BackendSupervisor& supervisor, AudioEnvironment& audio,
                             VoiceRecorder& recorder) {
  registry.add("greet", {{"name", ArgType::String}},
               [](const nlohmann::ordered_json& args) -> Result<nlohmann::ordered_json> {
                 // at() and get() can rely on the argument being a string, because the registry
                 // checks the declared arguments before a command runs.
                 return nlohmann::ordered_json("Hello, " + args.at("name").get<std::string>() +
                                               "! Tolkaris is ready to translate for you.");
               });
  registry.add("ensure_backend_started", {},
               [&supervisor](const nlohmann::ordered_json&) { return as_json(supervisor.ensure_started()); });
  registry.add("backend_status", {}, [&supervisor](const nlohmann::ordered_json&) -> Result<nlohmann::ordered_json> {
    return supervisor.status().to_json();
  });
  registry.add("install_virtual_microphone", {},
               [&audio](const nlohmann::ordered_json&) { return as_json(audio.install_virtual_microphone()); });
  registry.add("open_external_url", {{"url", ArgType::String}}, [&audio](const nlohmann::ordered_json& args) {
    return as_json(audio.open_external_url(args.at("url").get<std::string>()));
  });
  registry.add("audio_setup_status", {},
               [&audio](const nlohmann::ordered_json&) { return as_json(audio.audio_setup_status()); });
  registry.add("check_audio_devices", {},
               [&audio](const nlohmann::ordered_json&) { return as_json(audio.check_audio_devices()); });
  registry.add("check_virtual_microphone", {},
               [&audio](const nlohmann::ordered_json&) { return as_json(audio.check_virtual_microphone()); });
  // The permission query is a static call, so this lambda captures no service.
  registry.add("microphone_permission_status", {}, [](const nlohmann::ordered_json&) -> Result<nlohmann::ordered_json> {
    return nlohmann::ordered_json(AudioEnvironment::microphone_permission_status());
  });
  registry.add(
      "open_microphone_privacy_settings", {},
      [](const nlohmann::ordered_json&) -> Result<nlohmann::ordered_json> { return nlohmann::ordered_json(nullptr); });
  registry.add("start_voice_sample_recording", {},
               [&recorder](const nlohmann::ordered_json&) { return as_json(recorder.start()); });
  registry.add("stop_voice_sample_recording", {},
               [&recorder](const nlohmann::ordered_json&) { return as_json(recorder.stop()); });
}

void register_platform_operations(CommandRegistry& registry, WebHost& host, AppOperations app) {
  const auto ui = CommandThread::Ui;
  registry.add(
      "plugin:window|inner_size", {},
      [&host](const nlohmann::ordered_json&) -> Result<nlohmann::ordered_json> {
        // These are physical pixels, whereas set_size below takes logical ones; at a scale factor
        // of 2, a width of 1600 here corresponds to 800 there.
        const PhysicalSize size = host.inner_size();
        return nlohmann::ordered_json{{"width", size.width}, {"height", size.height}};
      },
      ui);
  registry.add(
      "plugin:window|scale_factor", {},
      [&host](const nlohmann::ordered_json&) -> Result<nlohmann::ordered_json> {
        return nlohmann::ordered_json(host.scale_factor());
      },
      ui);
  registry.add(
      "plugin:window|current_monitor", {},
      [&host](const nlohmann::ordered_json&) -> Result<nlohmann::ordered_json> {
        const auto monitor = host.current_monitor();
        // With no monitor to report, the page gets null rather than an error and has to check for
        // it.
        if (!monitor) return nlohmann::ordered_json(nullptr);
        return nlohmann::ordered_json{{"scaleFactor", monitor->scale_factor},
                                      {"workArea",
                                       {{"position", {{"x", monitor->x}, {"y", monitor->y}}},
                                        {"size", {{"width", monitor->width}, {"height", monitor->height}}}}}};
      },
      ui);
  registry.add(
      "plugin:window|set_size", {{"width", ArgType::Number}, {"height", ArgType::Number}},
      [&host](const nlohmann::ordered_json& args) -> Result<nlohmann::ordered_json> {
        const double width = args.at("width").get<double>();
        const double height = args.at("height").get<double>();
        // Written as a negated conjunction so that NaN, which fails every comparison, is refused
        // too. The upper bound keeps the casts below well inside the range of int.
        if (!(width > 0 && height > 0 && width < 100000 && height < 100000)) {
          return Failure{"Window size must be positive"};
        }
        // Adding one half before truncating rounds to the nearest whole unit: 1279.4 becomes 1279
        // and 1279.6 becomes 1280.
        host.set_size(static_cast<int>(width + 0.5), static_cast<int>(height + 0.5));
        return nlohmann::ordered_json(nullptr);
      },
      ui);
  // The save dialog is the window's, so it runs on the UI thread; the page hands over the content.
  registry.add(
      "save_text_file", {{"suggestedName", ArgType::String}, {"content", ArgType::String}},
      [&host](const nlohmann::ordered_json& args) -> Result<nlohmann::ordered_json> {
        const auto path = host.choose_save_path(args.at("suggestedName").get<std::string>());
        // Cancelling the dialog is a normal answer, saved = false, and not a failure.
        if (!path) return nlohmann::ordered_json{{"saved", false}};
        // Binary mode writes the page's bytes unchanged, and truncation replaces the former
        // content of an existing file.
        std::ofstream file(*path, std::ios::binary | std::ios::trunc);
        // Borrows the string inside the arguments instead of copying what may be a large text.
        const std::string& content = args.at("content").get_ref<const std::string&>();
        file.write(content.data(), static_cast<std::streamsize>(content.size()));
        // Closing flushes the buffer, so a late write error shows up only now. The stream also
        // remembers a failed open or write, which lets the single test below cover all three
        // steps.
        file.close();
        if (!file) return Failure{"Could not save the file " + path->filename().string()};
        return nlohmann::ordered_json{{"saved", true}, {"path", path->string()}};
      },
      ui);
  registry.add(
      "plugin:app|version", {},
      [](const nlohmann::ordered_json&) -> Result<nlohmann::ordered_json> {
        return nlohmann::ordered_json(identity::kVersion);
      },
      ui);
  // Exit and restart wait for the backend's shutdown, so they run on the command worker.
  registry.add("plugin:process|exit", {{"code", ArgType::Integer}},
               [app](const nlohmann::ordered_json& args) -> Result<nlohmann::ordered_json> {
                 // Going through double accepts either JSON number form: 3 and 3.0 both give exit
                 // code 3.
                 app.exit(static_cast<int>(args.at("code").get<double>()));
                 return nlohmann::ordered_json(nullptr);
               });
  registry.add("plugin:process|restart", {}, [app](const nlohmann::ordered_json&) -> Result<nlohmann::ordered_json> {
    auto restarted = app.restart();
    if (!restarted) return Failure{restarted.error()};
    return nlohmann::ordered_json(nullptr);
  });
}

void register_updater_operations(CommandRegistry& registry, Updater& updater) {
  const auto thread = CommandThread::Updater;
  // Reads the optional `rid`. It is not in the argument specs because a declared argument is
  // required, so its type is checked here: 7 gives 7, while 7.0, "7" or no entry gives none, which
  // stands for the latest check.
  auto rid_of = [](const nlohmann::ordered_json& args) -> std::optional<int> {
    const auto it = args.find("rid");
    if (it == args.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int>();
  };
  registry.add(
      "plugin:updater|check", {},
      [&updater](const nlohmann::ordered_json&) -> Result<nlohmann::ordered_json> {
        auto found = updater.check();
        if (!found) return Failure{found.error()};
        // Three outcomes are kept apart: a failed check is an error, a check that found nothing is
        // null, and a found update is described as an object.
        if (!found.value()) return nlohmann::ordered_json(nullptr);
        return found.value()->to_json();
      },
      thread);
  registry.add(
      "plugin:updater|download", {},
      [&updater, rid_of](const nlohmann::ordered_json& args) { return as_json(updater.download(rid_of(args))); },
      thread);
  registry.add(
      "plugin:updater|install", {},
      [&updater, rid_of](const nlohmann::ordered_json& args) { return as_json(updater.install(rid_of(args))); },
      thread);
  registry.add(
      "plugin:updater|download_and_install", {},
      [&updater, rid_of](const nlohmann::ordered_json& args) {
    return as_json(updater.download_and_install(rid_of(args)));
      },
      thread);
}

}  // namespace tolkaris::shell
