/*
 * Drives MicStream over a scripted audio layer, so device lists, refused rates and failing opens
 * are set by each test instead of by the machine. Constructing the stream settles the device and
 * rate and opens it; start() then lets blocks fed through the layer into a bounded queue, which
 * next_chunk() empties from the consumer's side. Stopping is final: it closes the input, drops
 * what is queued and ends a consumer that waits. Messages are checked by capturing stdout around
 * the call that should print them, and the layer's record of open attempts shows which devices
 * were tried, and in what order.
 */
#include "engine/audio/mic_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/scripted_audio_layer.h"

namespace tolkaris::engine {
namespace {

using ::testing::HasSubstr;
using testing::ScriptedAudioLayer;
using testing::ScriptedDevice;

// Every sample carries the same value, so one look at the front tells which block arrived. The
// default of 960 samples is 20 ms of mono sound at 48000 Hz.
std::vector<std::int16_t> block_of(std::int16_t value, std::size_t samples = 960) {
  return std::vector<std::int16_t>(samples, value);
}

// An empty block gives -1, which matches none of the values the tests feed, since those count up
// from 0.
std::int16_t first_sample(const AudioBlock& block) { return block.empty() ? std::int16_t{-1} : block.front(); }

// An entry without a value is an attempt that named no device and left the choice to the system
// default.
std::vector<std::optional<int>> attempted_devices(ScriptedAudioLayer& layer) {
  std::vector<std::optional<int>> devices;
  for (const auto& attempt : layer.input_attempts()) {
    devices.push_back(attempt.device);
  }
  return devices;
}

TEST(MicStream, FailsWithoutAnAudioRuntime) {
  ScriptedAudioLayer layer({{.name = "Mic", .inputs = 1}}, 0);
  // Availability is switched off before construction, because the constructor is what must fail.
  layer.set_available(false);
  BrainRuntimeSettings settings;
  try {
    MicStream mic(settings, layer);
    FAIL() << "constructed without an audio runtime";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Audio runtime is unavailable");
  }
  // The check comes before any device is touched, so no open attempt is recorded at all.
  EXPECT_TRUE(layer.attempts().empty());
}

TEST(MicStream, DeviceRefusing48000OpensAtItsDefaultRateWithSmallerBlocks) {
  // The only accepted rate is also the device's default, so falling back to that default is enough
  // to open it.
  ScriptedAudioLayer layer({{.name = "USB Mic", .inputs = 1, .default_rate = 44100.0, .input_rates = {44100}}}, 0);
  BrainRuntimeSettings settings;
  ::testing::internal::CaptureStdout();
  MicStream mic(settings, layer);
  const std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_THAT(out, HasSubstr("BRAIN INPUT SAMPLE RATE FALLBACK -> 48000 to 44100: Invalid sample rate"));
  EXPECT_THAT(out, HasSubstr("BRAIN INPUT -> default"));
  EXPECT_EQ(mic.format().sample_rate, 44100);
  // Blocks keep their 20 ms length when the rate changes: 44100 * 0.02 = 882 frames, and at two
  // bytes for each mono sample that is 1764 bytes.
  EXPECT_EQ(mic.format().block_frames, 882);
  EXPECT_EQ(mic.block_bytes(), 1764U);
  // What was opened is the microphone's to tell; the shared settings keep what was asked for.
  EXPECT_EQ(settings.sample_rate, 48000);
  const auto attempts = layer.input_attempts();
  // A single attempt, already at 44100: the refused rate is found out before opening, not by a
  // failed open at 48000.
  ASSERT_EQ(attempts.size(), 1U);
  EXPECT_EQ(attempts[0].sample_rate, 44100);
  EXPECT_EQ(attempts[0].frames_per_block, 882U);
  EXPECT_TRUE(attempts[0].opened);
}

TEST(MicStream, UnreadableDeviceInfoKeepsTheRateAndStillTriesToOpen) {
  // The default input is a number the device list does not hold.
  ScriptedAudioLayer layer({{.name = "Mic", .inputs = 1, .input_rates = {16000}}}, 7);
  BrainRuntimeSettings settings;
  ::testing::internal::CaptureStdout();
  // The failed rate check alone must not end construction. It gives a warning and keeps 48000, and
  // the exception comes only after opening has been tried, as the recorded attempts show.
  EXPECT_THROW(MicStream(settings, layer), std::runtime_error);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("BRAIN INPUT SAMPLE RATE CHECK WARN ->"));
  EXPECT_EQ(settings.sample_rate, 48000);
  EXPECT_FALSE(layer.input_attempts().empty());
}

// One machine and one choice of device, with the exact sequence of opens that must follow. A
// missing number in chosen means the user picked nothing; in expected_attempts it means the system
// default was asked for.
struct LadderCase {
  const char* name;
  std::vector<ScriptedDevice> devices;
  std::optional<int> default_input;
  std::optional<int> chosen;
  std::vector<std::optional<int>> expected_attempts;
  bool opens;
  // The device the stream reports when it opened, or the one still in the settings when nothing
  // did.
  std::optional<int> final_device;
};

class MicFallbackLadder : public ::testing::TestWithParam<LadderCase> {};

TEST_P(MicFallbackLadder, TriesCandidatesInOrder) {
  const LadderCase& c = GetParam();
  ScriptedAudioLayer layer(c.devices, c.default_input);
  BrainRuntimeSettings settings;
  settings.input_device_id = c.chosen;
  ::testing::internal::CaptureStdout();
  std::unique_ptr<MicStream> mic;
  std::string error;
  // The exception is kept as text instead of ending the test, so cases that open and cases that
  // fail share the checks below.
  try {
    mic = std::make_unique<MicStream>(settings, layer);
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  const std::string out = ::testing::internal::GetCapturedStdout();

  // The whole list is compared, so an extra, missing or reordered attempt fails the case, as does
  // going on after a device has opened.
  EXPECT_EQ(attempted_devices(layer), c.expected_attempts);
  EXPECT_EQ(mic ? mic->format().device : settings.input_device_id, c.final_device);
  // Falling back never rewrites the user's choice, even when another device was opened in its
  // place.
  EXPECT_EQ(settings.input_device_id, c.chosen);
  if (c.opens) {
    EXPECT_NE(mic, nullptr);
    EXPECT_THAT(out, HasSubstr("BRAIN INPUT FALLBACK OPENED ->"));
  } else {
    EXPECT_EQ(error, "Could not open the system microphone. Check Sound input settings and try again.");
    EXPECT_THAT(out, HasSubstr("BRAIN INPUT FALLBACK FAILED ->"));
  }
  // The first open fails in each case, so its error and the device listing are printed whether or
  // not the ladder succeeds later.
  EXPECT_THAT(out, HasSubstr("BRAIN INPUT OPEN ERROR -> Device unavailable"));
  EXPECT_THAT(out, HasSubstr("BRAIN PORTAUDIO DEVICES QUERIED"));
}

// A chosen device is tried once, then the automatic choice, then the system default: with 1 chosen
// and 0 the automatic choice, the attempts are 1, 0, none, and they end early if 0 opens. With
// nothing chosen the default is tried twice, then the automatic choice, then the default again. If
// there is no automatic choice, as when the only input is virtual and the default device has no
// inputs, its turn goes to the default too, which makes four attempts without a device.
INSTANTIATE_TEST_SUITE_P(
    Cases, MicFallbackLadder,
    ::testing::Values(LadderCase{"ChosenFailsAutomaticChoiceOpens",
                                 {{.name = "Built-in Mic", .inputs = 1},
                                  {.name = "Broken Mic", .inputs = 1, .fails_open = true}},
                                 0,
                                 1,
                                 {1, 0},
                                 true,
                                 0},
                      LadderCase{"ChosenFailsVirtualDefaultIsTheAutomaticChoice",
                                 {{.name = "CABLE Output (VB-Audio Virtual Cable)", .inputs = 2},
                                  {.name = "Broken Mic", .inputs = 1, .fails_open = true}},
                                 0,
                                 1,
                                 {1, 0},
                                 true,
                                 0},
                      LadderCase{"NothingChosenNothingOpens",
                                 {{.name = "Mic", .inputs = 1, .fails_open = true}},
                                 0,
                                 std::nullopt,
                                 {std::nullopt, std::nullopt, 0, std::nullopt},
                                 false,
                                 std::nullopt},
                      LadderCase{"NothingChosenNoAutomaticChoiceTriesTheDefaultFourTimes",
                                 {{.name = "CABLE Output (VB-Audio Virtual Cable)", .inputs = 2, .fails_open = true},
                                  {.name = "Speakers", .outputs = 2}},
                                 1,
                                 std::nullopt,
                                 {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                                 false,
                                 std::nullopt},
                      LadderCase{"ChosenAndEverythingFailsKeepsTheChosenDevice",
                                 {{.name = "Mic A", .inputs = 1, .fails_open = true},
                                  {.name = "Mic B", .inputs = 1, .fails_open = true}},
                                 0,
                                 1,
                                 {1, 0, std::nullopt},
                                 false,
                                 1}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(MicStream, DeliversBlocksInOrderAndKeepsTheOldest500WhenTheSenderStalls) {
  ScriptedAudioLayer layer({{.name = "Mic", .inputs = 1}}, 0);
  BrainRuntimeSettings settings;
  MicStream mic(settings, layer);
  mic.start();
  for (int i = 0; i < 600; ++i) {
    // Feeding succeeds even for blocks the full queue turns away, so the capture side never sees
    // that the sender has stalled.
    ASSERT_TRUE(layer.feed(block_of(static_cast<std::int16_t>(i)), 960));
  }
  // Of 600 blocks, 0 to 499 are kept and the last 100 are counted as dropped.
  EXPECT_EQ(mic.queued_blocks(), 500U);
  EXPECT_EQ(mic.dropped_blocks(), 100U);

  for (int i = 0; i < 10; ++i) {
    auto block = mic.next_chunk();
    ASSERT_TRUE(block);
    ASSERT_EQ(block->size(), 960U);
    EXPECT_EQ(first_sample(*block), i);
  }
  // Fresh capture resumes once the sender has drained some.
  ASSERT_TRUE(layer.feed(block_of(1000), 960));
  // The ten blocks taken above made room for block 1000, which has to come out behind the old
  // ones, after 499.
  for (int i = 10; i < 500; ++i) {
    auto block = mic.next_chunk();
    ASSERT_TRUE(block);
    ASSERT_EQ(first_sample(*block), i);
  }
  auto fresh = mic.next_chunk();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(first_sample(*fresh), 1000);
  // The queue is empty but the stream still runs, so the timed call gives up after 5 ms where
  // next_chunk() would go on waiting.
  EXPECT_FALSE(mic.next_chunk_for(std::chrono::milliseconds(5)));
  mic.stop();
}

TEST(MicStream, ReportsLayerConditionsFromTheConsumerSide) {
  ScriptedAudioLayer layer({{.name = "Mic", .inputs = 1}}, 0);
  BrainRuntimeSettings settings;
  MicStream mic(settings, layer);
  mic.start();
  ::testing::internal::CaptureStdout();
  // The overflow flag arrives together with a block. Nothing may be printed while it is fed, since
  // output from an audio callback could hold up capture.
  ASSERT_TRUE(layer.feed(block_of(1), 960, AUDIO_STATUS_INPUT_OVERFLOW));
  const std::string during_callback = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(during_callback, "");

  ::testing::internal::CaptureStdout();
  // Taking the block is what prints the condition, on the consumer's thread.
  auto block = mic.next_chunk();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(block);
  EXPECT_THAT(out, HasSubstr("BRAIN MIC STATUS: input overflow"));
  mic.stop();
}

TEST(MicStream, StopEndsAWaitingConsumerAndLeavesAnEmptyQueue) {
  ScriptedAudioLayer layer({{.name = "Mic", .inputs = 1}}, 0);
  BrainRuntimeSettings settings;
  MicStream mic(settings, layer);
  mic.start();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(layer.feed(block_of(static_cast<std::int16_t>(i)), 960));
  }
  // One of the three blocks is taken here, which leaves two for the consumer thread to drain
  // before it has to wait.
  ASSERT_TRUE(mic.next_chunk());

  std::promise<void> waiting;
  auto consumer = std::async(std::launch::async, [&] {
    // Drain what is queued, then wait for a block that never comes.
    std::vector<AudioBlock> got;
    waiting.set_value();
    while (auto block = mic.next_chunk()) {
      got.push_back(*block);
    }
    return got;
  });
  waiting.get_future().wait();
  // The promise only tells that the thread has started; the pause gives it time to empty the queue
  // and block inside next_chunk(). If it is slower than that, stop() must still end its loop.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  mic.stop();
  ASSERT_EQ(consumer.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "chunks() did not end";
  consumer.get();
  EXPECT_EQ(mic.queued_blocks(), 0U);
  // The layer refuses a block once no input stream is running.
  EXPECT_FALSE(layer.feed(block_of(9), 960)) << "the stream still runs after stop";
  EXPECT_FALSE(mic.next_chunk());
}

TEST(MicStream, StopFromManyThreadsClosesTheStreamOnceAndDropsQueuedBlocks) {
  ScriptedAudioLayer layer({{.name = "Mic", .inputs = 1}}, 0);
  BrainRuntimeSettings settings;
  MicStream mic(settings, layer);
  mic.start();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(layer.feed(block_of(static_cast<std::int16_t>(i)), 960));
  }
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 4; ++i) {
    // The calls race on purpose: whichever thread comes first closes the stream, and the others
    // must return without closing it again.
    stoppers.emplace_back([&] { mic.stop(); });
  }
  for (auto& t : stoppers) {
    t.join();
  }
  mic.stop();
  EXPECT_EQ(layer.input_closes(), 1);
  EXPECT_EQ(mic.queued_blocks(), 0U);
  // The 20 blocks were never read, yet none is handed out after the stop.
  EXPECT_FALSE(mic.next_chunk());
  // A stopped stream is not started again.
  mic.start();
  EXPECT_FALSE(layer.input_running());
}

TEST(MicStream, StopRightAfterConstructionOnlyClosesTheStream) {
  ScriptedAudioLayer layer({{.name = "Mic", .inputs = 1}}, 0);
  BrainRuntimeSettings settings;
  MicStream mic(settings, layer);
  // The stream is open from construction on, so stop() has something to close even though start()
  // was never called.
  mic.stop();
  EXPECT_EQ(layer.input_closes(), 1);
  EXPECT_FALSE(mic.next_chunk());
}

// The machine's devices and default input, with the index the automatic choice must give, or no
// value when nothing suits.
struct PickCase {
  const char* name;
  std::vector<ScriptedDevice> devices;
  std::optional<int> default_input;
  std::optional<int> expected;
};

class MicAutomaticChoice : public ::testing::TestWithParam<PickCase> {};

TEST_P(MicAutomaticChoice, PicksTheDefaultOrTheFirstRealInput) {
  const PickCase& c = GetParam();
  // A working microphone at the end so construction succeeds whatever the case asks.
  std::vector<ScriptedDevice> devices = c.devices;
  ScriptedAudioLayer layer(devices, c.default_input);
  BrainRuntimeSettings settings;
  // The last device has inputs in every case, so naming it lets the constructor succeed. The pick
  // does not follow this choice: with only virtual inputs, device 1 is chosen here and the
  // expected answer is still none.
  settings.input_device_id = static_cast<int>(devices.size()) - 1;
  ::testing::internal::CaptureStdout();
  MicStream mic(settings, layer);
  EXPECT_EQ(mic.find_input_device_index(), c.expected);
  ::testing::internal::GetCapturedStdout();
}

// A default that has inputs wins even if it is virtual; the name only counts in the search that
// follows when there is no usable default. With speakers at 0, a virtual cable at 1 and a
// microphone at 2, that search passes over 0 for having no inputs and 1 for its name, and gives 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, MicAutomaticChoice,
    ::testing::Values(
        PickCase{"DefaultInputWins", {{.name = "Mic A", .inputs = 1}, {.name = "Mic B", .inputs = 1}}, 1, 1},
        PickCase{"VirtualDefaultStillWins",
                 {{.name = "Mic A", .inputs = 1}, {.name = "CABLE Output (VB-Audio Virtual Cable)", .inputs = 2}},
                 1,
                 1},
        PickCase{"NoDefaultTakesFirstNonVirtualInput",
                 {{.name = "Speakers", .outputs = 2},
                  {.name = "VB-Audio Virtual Cable", .inputs = 2},
                  {.name = "Mic A", .inputs = 1}},
                 std::nullopt,
                 2},
        PickCase{"OutputOnlyDefaultIsPassedOver",
                 {{.name = "Speakers", .outputs = 2}, {.name = "Mic A", .inputs = 1}},
                 0,
                 1},
        PickCase{"OnlyVirtualInputsGiveNone",
                 {{.name = "Speakers", .outputs = 2}, {.name = "CABLE Output (VB-Audio Virtual Cable)", .inputs = 2}},
                 0,
                 std::nullopt}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(MicStream, DeviceListErrorsGiveNoAutomaticChoice) {
  ScriptedAudioLayer layer({{.name = "Mic", .inputs = 1}}, 0);
  BrainRuntimeSettings settings;
  MicStream mic(settings, layer);
  // The error is set after construction, so the stream opens normally and only the later queries
  // meet it. Both must print it and return instead of throwing.
  layer.set_devices_error("Internal PortAudio error");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(mic.find_input_device_index(), std::nullopt);
  mic.refresh_devices();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("BRAIN INPUT PICK ERROR: Internal PortAudio error"));
  EXPECT_THAT(out, HasSubstr("BRAIN PORTAUDIO DEVICE QUERY ERROR: Internal PortAudio error"));
}

}  // namespace
}  // namespace tolkaris::engine
