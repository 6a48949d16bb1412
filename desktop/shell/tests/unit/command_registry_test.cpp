/*
 * Invokes the shell's commands by name through a CommandRegistry and checks the value or error
 * text that comes back, then tests the state holders and the queue on their own. The fixture
 * builds supervisor, audio and recorder over canned platform hooks and registers the commands
 * against them. URLs that reach the open_url hook are kept in opened_, which is how a test sees
 * whether a command touched the platform. The last tests cover registration errors, a state broken
 * by an exception, and jobs run in order until the queue is stopped.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include "../recorder/scripted_capture.h"
#include "bridge/command_queue.h"
#include "bridge/command_registry.h"
#include "commands/shell_commands.h"
#include "recorder/voice_recording_state.h"
#include "state/native_states.h"
#include "supervisor/backend_process_state.h"

namespace tolkaris::shell {
namespace {

using Json = nlohmann::ordered_json;

// The shell's real command set, over services that never touch the system.
class ShellCommandsTest : public ::testing::Test {
 protected:
  // Members are built in the order declared below, so each state exists before the object that is
  // handed it. platform() runs before opened_ is constructed; the lambda made there just captures
  // this and uses opened_ when it is called.
  ShellCommandsTest()
      : supervisor_(state_, BackendLocator([]() -> Result<std::filesystem::path> { return Failure{"none"}; }, {}),
                    SupervisorSettings{BackendEndpoint{"127.0.0.1", 9}, "0.0.0"}),
        audio_(platform()),
        recorder_(recording_state_, no_microphone()) {
    register_shell_commands(registry_, supervisor_, audio_, recorder_);
  }

  // The open_url hook captures this, so the returned platform must not be used after the fixture
  // is gone. Keeping it in the member audio_ meets that.
  AudioPlatform platform() {
    AudioPlatform p;
    p.query_sound_devices = []() -> Result<DeviceQueryOutput> { return DeviceQueryOutput{"Speakers\n", ""}; };
    p.open_url = [this](const std::string& url) -> Status {
      opened_.push_back(url);
      return done();
    };
    p.run_installer = [](const std::filesystem::path&) -> Result<std::int32_t> { return 0; };
    p.resource_dir = []() -> Result<std::filesystem::path> { return std::filesystem::path("/nonexistent"); };
    p.print_line = [](const std::string&) {};
    return p;
  }

  // The script's input is a NoDevice failure, which surfaces as "No system microphone is
  // available" when a recording is started. The function is static because it needs no member
  // while the initialiser list is still running.
  static AudioCaptureFactory no_microphone() {
    testing::CaptureScript script;
    script.input = CaptureFailure{CaptureFailure::Step::NoDevice, ""};
    return testing::scripted_factory(script, std::make_shared<testing::CaptureLog>());
  }

  BackendProcessState state_;
  BackendSupervisor supervisor_;
  AudioEnvironment audio_;
  VoiceRecordingState recording_state_;
  VoiceRecorder recorder_;
  CommandRegistry registry_;
  std::vector<std::string> opened_;
};

TEST_F(ShellCommandsTest, RegistersExactlyTheTwelveCommands) {
  // Vector equality compares the order too, and the names stand alphabetically here, so a command
  // added to register_shell_commands needs its name in the matching place. save_text_file is
  // absent because register_platform_operations adds it.
  EXPECT_EQ(registry_.names(),
            (std::vector<std::string>{"audio_setup_status", "backend_status", "check_audio_devices",
                                      "check_virtual_microphone", "ensure_backend_started", "greet",
                                      "install_virtual_microphone", "microphone_permission_status", "open_external_url",
                                      "open_microphone_privacy_settings", "start_voice_sample_recording",
                                      "stop_voice_sample_recording"}));
}

TEST_F(ShellCommandsTest, RefusesBadCallsBeforeTheCommandRuns) {
  struct Case {
    const char* command;
    Json args;
    const char* error;
  };
  // Null arguments count as no arguments and give the missing-argument text, while an array is
  // refused for its shape. A null inside the object is a wrong type, not a missing argument, as
  // the greet row shows. Argument names are matched by case, so "URL" does not stand in for "url".
  const Case cases[] = {
      {"no_such_command", Json::object(), "Unknown command: no_such_command"},
      {"open_external_url", Json::object(), "Command open_external_url is missing its argument url"},
      {"open_external_url", Json(nullptr), "Command open_external_url is missing its argument url"},
      {"open_external_url", Json{{"url", 42}}, "Command open_external_url: argument url must be a string"},
      {"open_external_url", Json{{"URL", "https://a.example"}},
       "Command open_external_url is missing its argument url"},
      {"greet", Json{{"name", nullptr}}, "Command greet: argument name must be a string"},
      {"greet", Json::array({"x"}), "Command greet takes its arguments as an object"},
  };
  for (const auto& c : cases) {
    auto result = registry_.invoke(c.command, c.args);
    ASSERT_FALSE(result) << c.command << " " << c.args.dump();
    EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_TRUE(opened_.empty()) << "no refused call reached the command";
}

TEST_F(ShellCommandsTest, AnswersTheFixedCommands) {
  for (int i = 0; i < 3; ++i) {
    auto permission = registry_.invoke("microphone_permission_status", Json::object());
    ASSERT_TRUE(permission);
    EXPECT_EQ(permission.value(), "authorized");
  }
  auto privacy = registry_.invoke("open_microphone_privacy_settings", Json::object());
  ASSERT_TRUE(privacy);
  // The command reports success with a JSON null while the open_url hook stays unused.
  EXPECT_TRUE(privacy.value().is_null());
  EXPECT_TRUE(opened_.empty());

  // The argument "extra" is not one that greet needs, and its presence must not make the call
  // fail.
  auto greeting = registry_.invoke("greet", Json{{"name", "Ada"}, {"extra", 1}});
  ASSERT_TRUE(greeting);
  EXPECT_NE(greeting.value().get<std::string>().find("Ada"), std::string::npos);

  // The order matters: the start fails for want of a device, and the stop after it must still find
  // no active recording, so a failed start may not leave the state marked as recording.
  const std::pair<const char*, const char*> recorder_calls[] = {
      {"start_voice_sample_recording", "No system microphone is available"},
      {"stop_voice_sample_recording", "No voice recording is active"}};
  for (const auto& [command, error] : recorder_calls) {
    auto result = registry_.invoke(command, Json::object());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), error);
  }
}

TEST_F(ShellCommandsTest, BackendStatusKeepsItsKeyOrder) {
  auto status = registry_.invoke("backend_status", Json::object());
  ASSERT_TRUE(status);
  EXPECT_EQ(status.value().dump(),
            R"({"running":false,"managed":false,"apiUrl":"http://127.0.0.1:9","message":"Backend is not reachable"})");
}

TEST(CommandRegistry, AFailingCommandBecomesAnErrorText) {
  CommandRegistry registry;
  registry.add("explodes", {}, [](const Json&) -> Result<Json> { throw std::runtime_error("boom"); });
  registry.add("counts", {{"n", ArgType::Integer}}, [](const Json& a) -> Result<Json> { return a.at("n"); });
  // The handler's exception must not leave invoke; it returns as an error built from the command
  // name and the text of what().
  auto result = registry.invoke("explodes", Json::object());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Command explodes failed: boom");
  EXPECT_TRUE(registry.invoke("counts", Json{{"n", 3}}));
  EXPECT_FALSE(registry.invoke("counts", Json{{"n", 3.5}}));
  EXPECT_FALSE(registry.invoke("counts", Json{{"n", "3"}}));
  // Integers are read as an int by the commands: whole numbers beyond it are refused, not converted.
  EXPECT_TRUE(registry.invoke("counts", Json{{"n", 3.0}}));
  // This is the lowest 32-bit int and passes, while 2147483648 in the list below is one above the
  // highest, 2147483647, and is refused both as an integer and as a double.
  EXPECT_TRUE(registry.invoke("counts", Json{{"n", -2147483648LL}}));
  for (const Json& n : {Json(1e300), Json(-1e300), Json(2147483648LL), Json(9007199254740993ULL), Json(2147483648.0)}) {
    EXPECT_FALSE(registry.invoke("counts", Json{{"n", n}})) << n.dump();
  }
  // A second add under a name already taken throws, so a clash shows at registration and not at
  // the first call.
  EXPECT_THROW(registry.add("counts", {}, [](const Json&) -> Result<Json> { return Json(); }), std::logic_error);
}

TEST(NativeStates, UnregisteredStateIsAProgrammingError) {
  NativeStates states;
  states.manage(std::make_shared<BackendProcessState>());
  EXPECT_NO_THROW(states.get<BackendProcessState>());
  // A try block instead of EXPECT_THROW, because the message is checked as well as the type.
  try {
    states.get<VoiceRecordingState>();
    FAIL() << "expected a logic_error";
  } catch (const std::logic_error& e) {
    EXPECT_NE(std::string(e.what()).find("never registered"), std::string::npos);
  }
  // Each type can be managed once; another object of the same type is still a duplicate.
  EXPECT_THROW(states.manage(std::make_shared<BackendProcessState>()), std::logic_error);
}

TEST(GuardedState, AFailureWhileLockedMarksTheStateBroken) {
  BackendProcessState state;
  // The guard is a temporary that ends with this statement, so the lock is free again for the next
  // call.
  ASSERT_TRUE(state.lock());
  try {
    // The guard is destroyed while the exception unwinds the stack, and that is what must mark the
    // state broken and make later locks fail.
    auto guard = state.lock();
    throw std::runtime_error("internal failure");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(state.broken());
  EXPECT_FALSE(state.lock());
}

TEST(CommandQueue, RunsJobsOneAtATimeInCallOrder) {
  CommandQueue queue;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::promise<void> finished;
  for (int i = 0; i < 20; ++i) {
    // Jobs refer to the test's local variables, so the test may not return before job 19 sets the
    // promise. i is copied because the loop changes it. The vector has no lock of its own: it
    // relies on the jobs running one at a time.
    queue.submit([&, i] {
      // fetch_add returns the earlier value, so anything but 0 means another job is between its
      // add and its subtract. The sleep widens that gap enough for an overlap to be seen.
      if (running.fetch_add(1) != 0) overlapped = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      order.push_back(i);
      running.fetch_sub(1);
      if (i == 19) finished.set_value();
    });
  }
  finished.get_future().wait();
  EXPECT_FALSE(overlapped.load());
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(queue.stop(std::chrono::seconds(1)));
  // Stopping an already stopped queue succeeds again, and a job submitted after that is refused.
  EXPECT_TRUE(queue.stop(std::chrono::seconds(1)));
  EXPECT_FALSE(queue.submit([] {}));
}

}  // namespace
}  // namespace tolkaris::shell
