// Speech played faster at the same pitch, the silence trimmed around it, and the catch-up policy
// that decides the rate.
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/audio/catch_up_policy.h"
#include "engine/audio/paced_speech.h"
#include "engine/audio/speech_speed.h"
#include "support/memory_stream.h"

namespace tolkaris::engine {
namespace {

constexpr int kRate = 24000;

std::vector<float> tone(double hz, double seconds, float level = 0.5F) {
  std::vector<float> out(static_cast<std::size_t>(seconds * kRate));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = level * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / kRate));
  }
  return out;
}

// The frequency of a tone from its rising zero crossings.
double frequency(const std::vector<float>& s) {
  int crossings = 0;
  for (std::size_t i = 1; i < s.size(); ++i) crossings += (s[i - 1] < 0 && s[i] >= 0) ? 1 : 0;
  return crossings / (static_cast<double>(s.size()) / kRate);
}

TEST(SpeechSpeed, ShortensByTheSpeedAndKeepsThePitch) {
  const std::vector<float> in = tone(220.0, 3.0);
  for (double speed : {1.0, 1.1, 1.25, 1.5}) {
    SCOPED_TRACE(speed);
    SpeechSpeed sonic(kRate);
    sonic.set_speed(speed);
    std::vector<float> out;
    // In blocks as the player reads them, then the end of the text.
    for (std::size_t at = 0; at < in.size(); at += 2048) {
      sonic.process({in.data() + at, std::min<std::size_t>(2048, in.size() - at)}, out);
    }
    sonic.flush(out);
    EXPECT_NEAR(static_cast<double>(out.size()), static_cast<double>(in.size()) / speed, in.size() * 0.02);
    EXPECT_NEAR(frequency(out), 220.0, 220.0 * 0.03);
    if (speed == 1.0) {
      EXPECT_EQ(out, in);
    }
  }
}

TEST(SpeechSpeed, SpeedChangedMidTextAppliesFromThereOn) {
  const std::vector<float> in = tone(180.0, 4.0);
  SpeechSpeed sonic(kRate);
  std::vector<float> out;
  const std::size_t half = in.size() / 2;
  sonic.process({in.data(), half}, out);
  sonic.set_speed(1.25);
  sonic.process({in.data() + half, in.size() - half}, out);
  sonic.flush(out);
  EXPECT_NEAR(static_cast<double>(out.size()), half + (in.size() - half) / 1.25, in.size() * 0.02);
}

std::vector<float> read_all_samples(net::HttpStream& s) {
  std::string bytes;
  char block[8192];
  while (const std::size_t n = s.read(block, sizeof block)) bytes.append(block, n);
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

std::string as_bytes(const std::vector<float>& s) {
  return {reinterpret_cast<const char*>(s.data()), s.size() * sizeof(float)};
}

// Half a second of silence, a tone, 0.3 s of silence inside, a tone, 0.6 s of silence at the end.
std::vector<float> padded_speech() {
  std::vector<float> s(kRate / 2, 0.0F);
  const auto a = tone(200.0, 0.5);
  s.insert(s.end(), a.begin(), a.end());
  s.insert(s.end(), static_cast<std::size_t>(0.3 * kRate), 0.0F);
  s.insert(s.end(), a.begin(), a.end());
  s.insert(s.end(), static_cast<std::size_t>(0.6 * kRate), 0.0F);
  return s;
}

TEST(PacedSpeech, TrimsOnlyTheSilenceAroundTheSpeechWhileAskedTo) {
  const std::vector<float> in = padded_speech();
  struct Case {
    bool trim;
    double seconds;  // expected length of what is played
  };
  // 1.5 s of tones and inner pause stay; trimmed, 40 ms before and 80 ms after are kept.
  for (const Case c : {Case{false, 2.4}, Case{true, 1.3 + 0.04 + 0.08}}) {
    SCOPED_TRACE(c.trim);
    // Reads that split samples in two exercise the carry between reads.
    PacedSpeech paced(std::make_unique<testing::MemoryStream>(as_bytes(in), 4094), kRate,
                      {[] { return 1.0; }, [trim = c.trim] { return trim; }});
    const std::vector<float> out = read_all_samples(paced);
    EXPECT_NEAR(static_cast<double>(out.size()) / kRate, c.seconds, 0.002);
    if (!c.trim) {
      EXPECT_EQ(out, in);
    }
  }
}

TEST(PacedSpeech, FollowsTheRateAskedForBeforeEachBlock) {
  const std::vector<float> in = tone(150.0, 4.0);
  int blocks = 0;
  // Normal speed for the first second (about 12 reads of 8192 bytes), then 1.25.
  PacedSpeech paced(std::make_unique<testing::MemoryStream>(as_bytes(in), 8192), kRate,
                    {[&] { return ++blocks <= 12 ? 1.0 : 1.25; }, {}});
  const std::vector<float> out = read_all_samples(paced);
  const double first = 12.0 * 2048;
  EXPECT_NEAR(static_cast<double>(out.size()), first + (in.size() - first) / 1.25, in.size() * 0.02);
  EXPECT_DOUBLE_EQ(paced.consumed_s(), 4.0);
}

TEST(PacedSpeech, AStreamEndingInsideASampleFails) {
  PacedSpeech paced(std::make_unique<testing::MemoryStream>(std::string(4098, '\0'), 8192), kRate, {});
  char block[8192];
  EXPECT_THROW(
      {
        while (paced.read(block, sizeof block) > 0) {
        }
      },
      std::runtime_error);
}

// Drives the policy with a delay that follows a script, one update every 100 ms.
struct Trace {
  std::vector<double> rates;
  std::vector<bool> catching_up;
};
Trace drive(CatchUpPolicy& policy, const std::vector<std::pair<double, double>>& script) {
  Trace trace;
  double now = 0.0;
  for (const auto& [seconds, behind] : script) {
    for (double t = 0; t < seconds; t += 0.1) {
      trace.rates.push_back(policy.update(now, behind));
      trace.catching_up.push_back(policy.catching_up());
      now += 0.1;
    }
  }
  return trace;
}

TEST(CatchUpPolicy, EngagesPastTheTargetRampsWithinTheCapAndSettlesBack) {
  struct Case {
    const char* name;
    double cap;
    std::vector<std::pair<double, double>> script;  // (seconds, behind)
    double max_seen;
    double final_rate;
  };
  const std::vector<Case> cases = {
      {"at the target it never speeds up", 1.25, {{30, 3.0}}, 1.0, 1.0},
      {"just past the target: one step", 1.25, {{30, 3.2}}, 1.05, 1.05},
      {"far behind: the cap, never above", 1.25, {{30, 20.0}}, 1.25, 1.25},
      {"a lower cap holds", 1.1, {{30, 20.0}}, 1.1, 1.1},
      {"no catch-up when the cap is 1", 1.0, {{30, 20.0}}, 1.0, 1.0},
      {"caught up: back to normal", 1.25, {{20, 10.0}, {10, 1.5}}, 1.25, 1.0},
      {"between settle and target it holds", 1.25, {{20, 10.0}, {10, 2.5}}, 1.25, 1.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CatchUpPolicy::Settings s;
    s.max_rate = c.cap;
    CatchUpPolicy policy(s);
    const Trace trace = drive(policy, c.script);
    double max_seen = 1.0;
    for (std::size_t i = 0; i < trace.rates.size(); ++i) {
      max_seen = std::max(max_seen, trace.rates[i]);
      // Gradual: at most one step per update, and no faster than the ramp over a second.
      if (i > 0) {
        EXPECT_LE(std::fabs(trace.rates[i] - trace.rates[i - 1]), s.step + 1e-9) << i;
      }
      if (i >= 10) {
        EXPECT_LE(std::fabs(trace.rates[i] - trace.rates[i - 10]), s.ramp_per_s + s.step + 1e-9) << i;
      }
    }
    EXPECT_NEAR(max_seen, c.max_seen, 1e-9);
    EXPECT_NEAR(trace.rates.back(), c.final_rate, 1e-9);
    EXPECT_EQ(trace.catching_up.back(), c.final_rate > 1.0);
  }
}

TEST(CatchUpPolicy, HoldsEachRateAWhileAndSlowsAgainOnlyAfterALongerHold) {
  const CatchUpPolicy::Settings s;
  {
    SCOPED_TRACE("far behind: at the cap within a few holds");
    CatchUpPolicy policy(s);
    const Trace trace = drive(policy, {{3, 20.0}});
    EXPECT_DOUBLE_EQ(trace.rates.back(), s.max_rate);
  }
  // A delay that swings across the target and the settle level every half second.
  std::vector<std::pair<double, double>> swinging;
  for (int i = 0; i < 30; ++i) swinging.insert(swinging.end(), {{0.5, 6.0}, {0.5, 1.0}});
  CatchUpPolicy policy(s);
  const Trace trace = drive(policy, swinging);
  std::vector<std::pair<double, int>> changes;  // (time, direction)
  for (std::size_t i = 1; i < trace.rates.size(); ++i) {
    if (trace.rates[i] != trace.rates[i - 1])
      changes.push_back({0.1 * i, trace.rates[i] > trace.rates[i - 1] ? 1 : -1});
  }
  ASSERT_GE(changes.size(), 2u);
  std::size_t slowed_again = 0;
  for (std::size_t i = 1; i < changes.size(); ++i) {
    const double gap = changes[i].first - changes[i - 1].first;
    const bool slows_after_speeding = changes[i].second < 0 && changes[i - 1].second > 0;
    slowed_again += slows_after_speeding ? 1 : 0;
    EXPECT_GE(gap, (slows_after_speeding ? s.reverse_hold_s : s.hold_s) - 1e-6) << "change " << i;
  }
  EXPECT_GE(slowed_again, 1u);
}

// A long unit that starts just after the rate came down is met at once: speeding up again does not
// wait out the longer hold that slowing down after speeding up does.
TEST(CatchUpPolicy, SpeedsUpAgainAtOnceAfterSlowingDown) {
  const CatchUpPolicy::Settings s;
  CatchUpPolicy policy(s);
  double now = 0.0;
  auto run = [&](double seconds, double behind) {
    for (double t = 0; t < seconds; t += 0.05, now += 0.05) policy.update(now, behind);
  };
  run(5, 20.0);
  ASSERT_DOUBLE_EQ(policy.rate(), s.max_rate);
  // Nearly caught up: it slows, one step.
  while (policy.rate() >= s.max_rate && now < 20.0) run(0.05, 1.5);
  ASSERT_LT(policy.rate(), s.max_rate);
  const double slowed_at = now;
  // The next unit is far behind: faster again within a hold, at the cap within the ramp's time.
  while (policy.rate() < s.max_rate && now - slowed_at < 5.0) run(0.05, 8.0);
  EXPECT_DOUBLE_EQ(policy.rate(), s.max_rate);
  EXPECT_LT(now - slowed_at, s.reverse_hold_s);
}

// Speech running short lowers the ceiling: the rate comes down a step each update at once, the
// reverse hold notwithstanding, never rises above it, and climbs again within the holds once the
// ceiling lifts.
TEST(CatchUpPolicy, ComesDownUnderALowerCeilingAtOnceAndStaysUnderIt) {
  const CatchUpPolicy::Settings s;
  CatchUpPolicy policy(s);
  double now = 0.0;
  auto run = [&](double seconds, double ceiling) {
    std::vector<double> rates;
    for (double t = 0; t < seconds - 1e-9; t += 0.1, now += 0.1) rates.push_back(policy.update(now, 20.0, ceiling));
    return rates;
  };
  run(5, s.max_rate);
  ASSERT_DOUBLE_EQ(policy.rate(), s.max_rate);
  const auto down = run(0.5, 1.0);
  for (std::size_t i = 0; i < down.size(); ++i) {
    EXPECT_NEAR(down[i], std::max(1.0, s.max_rate - s.step * static_cast<double>(i + 1)), 1e-9) << i;
  }
  for (const double rate : run(3, 1.0)) EXPECT_DOUBLE_EQ(rate, 1.0);
  EXPECT_TRUE(policy.catching_up()) << "still behind: it only waits for speech";
  for (const double rate : run(3, 1.1)) EXPECT_LE(rate, 1.1 + 1e-9);
  run(3, s.max_rate);
  EXPECT_DOUBLE_EQ(policy.rate(), s.max_rate);
}

TEST(CatchUpPolicy, ALongIdleGapLetsItSettleAtOnce) {
  CatchUpPolicy policy;
  drive(policy, {{20, 10.0}});
  ASSERT_DOUBLE_EQ(policy.rate(), 1.25);
  // The next reading comes a minute later, with nothing behind: no slow ramp down left to do.
  EXPECT_DOUBLE_EQ(policy.update(80.0, 0.0), 1.0);
  EXPECT_FALSE(policy.catching_up());
}

}  // namespace
}  // namespace tolkaris::engine
