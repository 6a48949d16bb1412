/*
 * Checks the helpers around audio streams: telling virtual devices by their names, turning status
 * flags into text, and closing a stream whose host calls fail. The failing stream overrides only
 * the protected hooks, so close_audio_stream reaches it through the public calls of AudioStream.
 * The last test takes the shared stream lock itself and shows that an open on another thread waits
 * for it.
 */
#include "engine/audio/audio_layer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/scripted_audio_layer.h"

namespace tolkaris::engine {
namespace {

TEST(VirtualAudioName, MatchesEveryKeywordInAnyCase) {
  for (const char* name : {"CABLE Input (VB-Audio Virtual Cable)", "CABLE Output (VB-Audio Virtual Cable)",
                           "vb audio point", "VB-Cable A", "VB cable B", "My Virtual Cable", "cable input 16ch",
                           "Tolkaris Virtual Microphone", "tolkaris virtual microphone (remapped)"}) {
    EXPECT_TRUE(is_virtual_audio_name(name)) << name;
  }
  // Near misses: "cable" alone, "VBAudio" without a separator and either half of the Tolkaris name
  // are not enough to match.
  for (const char* name : {"Headphones", "Microphone (USB Audio)", "Cable modem speaker", "", "VBAudio",
                           "Virtual Microphone", "Tolkaris Microphone"}) {
    EXPECT_FALSE(is_virtual_audio_name(name)) << name;
  }
}

TEST(AudioStatus, DescribesEachCondition) {
  EXPECT_EQ(describe_audio_status(AUDIO_STATUS_NONE), "");
  EXPECT_EQ(describe_audio_status(AUDIO_STATUS_INPUT_OVERFLOW), "input overflow");
  EXPECT_EQ(describe_audio_status(AUDIO_STATUS_INPUT_UNDERFLOW | AUDIO_STATUS_INPUT_OVERFLOW),
            "input underflow, input overflow");
}

// A stream whose stop and close fail, to show the close reports and goes on.
class FailingStream final : public AudioStream {
 public:
  // Must end at 1: a failed stop does not skip the close, and a failed close is not tried again.
  int closes = 0;

 protected:
  void start_impl() override {}
  void stop_impl() override { throw AudioError("Host error"); }
  void close_impl() override {
    ++closes;
    throw AudioError("Bad stream");
  }
  bool is_active_impl() override { return true; }
  void write_impl(const std::int16_t*, unsigned long) override {}
};

TEST(CloseAudioStream, ReportsStopAndCloseFailuresAndNeverThrows) {
  FailingStream stream;
  ::testing::internal::CaptureStdout();
  close_audio_stream(&stream, "OUTPUT");
  // A null stream is accepted, so callers need not check for one.
  close_audio_stream(nullptr, "INPUT");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, ::testing::HasSubstr("BRAIN OUTPUT STOP WARN -> Host error"));
  EXPECT_THAT(out, ::testing::HasSubstr("BRAIN OUTPUT CLOSE WARN -> Bad stream"));
  EXPECT_EQ(stream.closes, 1);
}

TEST(AudioStreamLock, IsHeldAroundStreamOperations) {
  // Another thread holding the lock makes a stream open wait for it.
  testing::ScriptedAudioLayer layer({{.name = "Speakers", .outputs = 2}}, std::nullopt, 0);
  std::unique_lock held(audio_stream_lock());
  std::atomic<bool> opened{false};
  std::thread opener([&] {
    auto stream = layer.open_output(OutputStreamParams{0, 2, 24000});
    opened = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The flag is set only after open_output returns, so false here means the open has not finished.
  // The lock must be released before the join, or both threads would wait forever.
  EXPECT_FALSE(opened);
  held.unlock();
  opener.join();
  EXPECT_TRUE(opened);
}

}  // namespace
}  // namespace tolkaris::engine
