#include "app/shell_app.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <unistd.h>

#include "app/app_lifecycle.h"
#include "app/content_policy.h"
#include "bridge/command_queue.h"
#include "bridge/command_registry.h"
#include "commands/shell_commands.h"
#include "platform/os_services.h"
#include "platform/process.h"
#include "platform/web_host.h"
#include "recorder/voice_recorder.h"
#include "recorder/voice_recording_state.h"
#include "state/native_states.h"
#include "supervisor/backend_supervisor.h"
#include "support/app_identity.h"
#include "support/console.h"
#include "support/embedded_assets.h"
#include "updater/update_installer.h"
#include "updater/updater.h"

namespace tolkaris::shell {
namespace {

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// This program, for a restart. `program_dir` is taken at start-up: after an update has swapped the
// installed tree, the running executable's own path names the kept previous tree.
Result<std::filesystem::path> instance_program(const Result<std::filesystem::path>& program_dir) {
  if (!program_dir) return Failure{program_dir.error()};
  std::filesystem::path program = program_dir.value() / identity::kExecutableName;
  if (::access(program.c_str(), X_OK) != 0) return Failure{program.string() + " is not executable"};
  return program;
}

// The updater's settings: build-time values, each of which the environment may override (a test
// or a staging deployment points the updater at its own service and signing key).
UpdaterConfig updater_config(const Result<std::filesystem::path>& program_dir) {
  UpdaterConfig config;
  const std::string origin = env_or_empty("TOLKARIS_UPDATER_ORIGIN");
  config.endpoint = (origin.empty() ? std::string(tolkaris::build::kHostedOrigin) : origin) + kUpdateEndpointPath;
  const std::string key = env_or_empty("TOLKARIS_UPDATER_PUBKEY");
  config.public_key = key.empty() ? std::string(tolkaris::build::kUpdaterPublicKey) : key;
  config.target = build_update_target(identity::kVersion);
  // The trust store: the one the environment names, else the bundle shipped beside the backend.
  config.ca_bundle = env_or_empty("SSL_CERT_FILE");
  if (config.ca_bundle.empty() && program_dir) {
    std::error_code ec;
    const auto shipped = program_dir.value() / "tolkaris-ca-bundle.pem";
    if (std::filesystem::is_regular_file(shipped, ec)) config.ca_bundle = shipped.string();
  }
  return config;
}

// Starts a new instance of this program with the same arguments; the caller then exits.
Status start_new_instance(const std::filesystem::path& program, const std::vector<std::string>& original_args) {
  platform::SpawnOptions options;
  options.args = original_args;
  options.own_session = true;
  auto process = platform::SpawnedProcess::spawn(program, options);
  if (!process) return Failure{process.error()};
  return done();
}

}  // namespace

Result<ShellOptions> parse_shell_options(const std::vector<std::string>& args) {
  ShellOptions options;
  for (const auto& arg : args) {
    if (arg == "--dev") {
      options.development = true;
    } else {
      return Failure{"Unknown option " + arg + " (usage: " + identity::kExecutableName + " [--dev])"};
    }
  }
  options.console_to_stdout = options.development || env_or_empty("TOLKARIS_UI_CONSOLE_STDOUT") == "1";
  options.development_trusted_certificates = env_or_empty("TOLKARIS_DEV_TRUST_CA");
  return options;
}

int run_shell(int argc, char** argv, std::span<const EmbeddedAsset> assets, const ShellHooks& hooks) {
  const std::vector<std::string> original_args(argv + 1, argv + argc);
  const Result<std::filesystem::path> program_dir = platform::executable_directory();

  // The toolkit's application first: everything below may post to its UI thread.
  auto created = create_platform_web_host(argc, argv);
  if (!created) {
    std::fprintf(stderr, "Tolkaris could not start: %s\n", created.error().c_str());
    return 1;
  }
  WebHost& host = *created.value();
  auto options = parse_shell_options(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    std::fprintf(stderr, "Tolkaris could not start: %s\n", options.error().c_str());
    return 1;
  }

  CommandRegistry registry;
  CommandQueue queue;
  CommandQueue update_queue;
  NativeStates states;
  std::thread closer;

  // Shared native state, registered before anything that uses it.
  auto& backend_state = states.manage(std::make_shared<BackendProcessState>());
  auto& recording_state = states.manage(std::make_shared<VoiceRecordingState>());

  SupervisorSettings supervisor_settings;
  supervisor_settings.app_version = identity::kVersion;
  BackendSupervisor supervisor(
      backend_state,
      BackendLocator([&host] { return host.resource_dir(); }, std::filesystem::path(TOLKARIS_SHELL_DEV_BACKEND)),
      supervisor_settings);

  VoiceRecorder recorder(recording_state, create_platform_audio_capture);

  // Exit and restart skip the close hook but stop the backend as it does.
  register_platform_operations(
      registry, host,
      make_app_operations(recorder, supervisor,
                          LifecycleHooks{[&program_dir] { return instance_program(program_dir); },
                                         [&original_args](const std::filesystem::path& program) {
    return start_new_instance(program, original_args);
                                         },
                                         [&host](int code) { host.post_to_ui([&host, code] { host.quit(code); }); }}));
  Updater updater(
      updater_config(program_dir),
      [&program_dir]() -> Result<std::unique_ptr<UpdateInstaller>> {
        if (!program_dir) return Failure{program_dir.error()};
        auto root = platform::installed_root(program_dir.value());
        if (!root) {
          return Failure{"This copy of Tolkaris was not installed from a package, so it cannot update itself (" +
                         root.error() + ")"};
        }
        return create_tree_swap_installer(root.value());
      },
      [&recorder, &supervisor] {
    recorder.cancel();
    supervisor.stop_backend();
      });
  register_updater_operations(registry, updater);

  // The close hook: the backend is stopped before the window goes. It runs off the UI thread so
  // the window keeps painting during the shutdown wait.
  host.set_close_hook([&](std::function<void()> proceed) {
    closer = std::thread([&host, &supervisor, &recorder, proceed = std::move(proceed)] {
      recorder.cancel();
      supervisor.stop_backend();
      host.post_to_ui(proceed);
    });
  });

  AudioPlatform audio_platform =
      platform::default_audio_platform(TOLKARIS_SHELL_DEV_ROOT, TOLKARIS_VBCABLE_HOME_URL, TOLKARIS_VBCABLE_HOST);
  audio_platform.resource_dir = [&host] { return host.resource_dir(); };
  AudioEnvironment audio(std::move(audio_platform));
  register_shell_commands(registry, supervisor, audio, recorder);
  // A recording belongs to the page that started it: a reload or a crashed page ends it. Through
  // the command queue, so it runs after the page's earlier commands.
  host.set_page_gone_hook([&queue, &recorder] { queue.submit([&recorder] { recorder.cancel(); }); });
  // Links to other origins open in the system browser; the window stays on the application.
  host.set_external_link_handler([&queue, &audio](const std::string& url) {
    queue.submit([&audio, url] {
      if (Status opened = audio.open_external_url(url); !opened)
        print_line("Cannot open " + url + ": " + opened.error());
    });
  });
  host.set_invoke_handler([&](const std::string& name, const nlohmann::ordered_json& args, WebHost::Reply reply) {
    auto command = registry.resolve(name, args);
    if (!command) {
      reply(Failure{command.error()});
      return;
    }
    const Command* resolved = command.value();
    if (resolved->thread == CommandThread::Ui) {
      reply(CommandRegistry::run_checked(name, *resolved, args));
      return;
    }
    CommandQueue& target = resolved->thread == CommandThread::Updater ? update_queue : queue;
    const bool queued = target.submit([&host, resolved, name, args, reply] {
      auto result = CommandRegistry::run_checked(name, *resolved, args);
      host.post_to_ui([reply, result = std::move(result)] { reply(result); });
    });
    if (!queued) reply(Failure{"Tolkaris is closing"});
  });

  WebHostOptions web;
  web.window = WindowOptions{identity::kMainWindowLabel, identity::kProductName,     identity::kWindowWidth,
                             identity::kWindowHeight,    identity::kWindowMinWidth,  identity::kWindowMinHeight,
                             identity::kBackgroundRed,   identity::kBackgroundGreen, identity::kBackgroundBlue};
  web.content_security_policy = content_security_policy();
  web.console_to_stdout = options.value().console_to_stdout;
  web.development_trusted_certificates = options.value().development_trusted_certificates;
  if (options.value().development) {
    web.start_url = std::string(identity::kDevServerOrigin) + "/";
    web.bridge_origins = {identity::kDevServerOrigin};
    web.developer_extras = true;
  } else {
    if (!load_asset_from(assets, identity::kEntryPage)) {
      std::fprintf(stderr, "Tolkaris could not start: the embedded interface has no %s\n", identity::kEntryPage);
      return 1;
    }
    web.start_url = std::string(identity::kAppOrigin) + "/" + identity::kEntryPage;
    web.assets = [assets](std::string_view path) { return load_asset_from(assets, path); };
    web.bridge_origins = {identity::kAppOrigin};
  }
  if (Status opened = host.open(web); !opened) {
    std::fprintf(stderr, "Tolkaris could not start: %s\n", opened.error().c_str());
    return 1;
  }
  if (hooks.on_web_host_ready) {
    if (Status ready = hooks.on_web_host_ready(host); !ready) {
      std::fprintf(stderr, "Tolkaris could not start: %s\n", ready.error().c_str());
      return 1;
    }
  }
  const int code = host.run();
  if (hooks.on_event_loop_end) hooks.on_event_loop_end();

  recorder.cancel();
  supervisor.abandon();
  updater.cancel();
  if (closer.joinable()) closer.join();
  const bool updater_stopped = update_queue.stop(std::chrono::seconds(5));
  const bool queue_stopped = queue.stop(std::chrono::seconds(5));
  if (!queue_stopped || !updater_stopped || !recorder.stop_workers(VoiceRecorder::kDestroyWait)) {
    // A command that never returns (an installer left open) or a microphone that never closes
    // must not keep the process alive.
    print_line("A command or a recording was still running at exit");
    std::fflush(nullptr);
    ::_exit(code);
  }
  return code;
}

}  // namespace tolkaris::shell
