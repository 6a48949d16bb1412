// The page's "save a file" command: the window asks where, the shell writes what the page gave.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "commands/shell_commands.h"
#include "platform/web_host.h"
#include "support/child_process.h"

namespace tolkaris::shell {
namespace {

namespace fs = std::filesystem;

// A window whose save dialog answers with a path chosen by the test (none: the user cancelled).
class SaveDialogHost final : public WebHost {
 public:
  // Set before each call and handed back unchanged by choose_save_path_impl.
  std::optional<fs::path> answer;
  std::string asked_name;

 protected:
  Status open_impl(const WebHostOptions&) override { return done(); }
  int run_impl() override { return 0; }
  // Runs the task before returning, so work meant for the UI thread gets done without an event
  // loop.
  void post_to_ui_impl(std::function<void()> task) override { task(); }
  void request_close_impl() override {}
  void quit_impl(int) override {}
  PhysicalSize inner_size_impl() override { return {}; }
  double scale_factor_impl() override { return 1; }
  std::optional<MonitorInfo> current_monitor_impl() override { return std::nullopt; }
  void set_size_impl(int, int) override {}
  Result<fs::path> resource_dir_impl() override { return fs::path("/"); }
  void run_page_script_impl(const std::string&, ScriptDone finish) override { finish(nlohmann::json(nullptr)); }
  std::optional<fs::path> choose_save_path_impl(const std::string& suggested_name) override {
    asked_name = suggested_name;
    return answer;
  }
};

// Binary mode keeps the bytes as they are; a file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SaveTextFileCommand, WritesWhereTheUserChoseOrReportsWhyNot) {
  tolkaris::testing::TempDir dir;
  SaveDialogHost host;
  CommandRegistry registry;
  register_platform_operations(registry, host, AppOperations{[](int) {}, [] { return done(); }});
  // The accented letter and the closing blank line make re-encoded or trimmed text show up in the
  // final comparison.
  const std::string srt = "1\n00:00:01,000 --> 00:00:02,500\nBuenos días\n\n";
  const nlohmann::ordered_json args{{"suggestedName", "tolkaris-transcript.srt"}, {"content", srt}};

  struct Case {
    const char* name;
    std::optional<fs::path> answer;
    nlohmann::ordered_json result;
    // An empty text marks a row that must succeed; otherwise result is not compared.
    const char* error;
  };
  const fs::path chosen = dir.path() / "talk.srt";
  // The folder "missing" is never created, so the last path cannot be opened for writing. Its
  // error names just the file, talk.srt, and not the folder.
  const Case cases[] = {
      {"saved", chosen, {{"saved", true}, {"path", chosen.string()}}, ""},
      {"cancelled", std::nullopt, {{"saved", false}}, ""},
      {"unwritable", dir.path() / "missing" / "talk.srt", nullptr, "Could not save the file talk.srt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.answer = c.answer;
    const auto result = registry.invoke("save_text_file", args);
    // Holds for the cancelled and failing rows too, as the dialog is asked before anything is
    // written.
    EXPECT_EQ(host.asked_name, "tolkaris-transcript.srt");
    if (*c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
      continue;
    }
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result.value(), c.result);
  }
  // Read after the loop, so it also shows that the cancelled and failed calls left the first row's
  // file intact.
  EXPECT_EQ(read_file(chosen), srt);
}

}  // namespace
}  // namespace tolkaris::shell
