#include "support/live_backend.h"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "support/varied_script.h"

namespace tolkaris::testing {

using nlohmann::json;

LiveBackend::LiveBackend(AudioRig& rig) : rig_(rig), cloud_(std::make_unique<LocalCloudInstance>()) {
  // The backend and the speech use this rig, whichever rig the process environment named last.
  rig_.apply_environment();
  cloud_->cloud().recognition().set_script(varied_speech_script(2000));
}

// The feeder goes first: it uses the rig and `feeding_`, and destroying a joinable std::thread
// ends the program. The backend then goes before the cloud it talks to.
LiveBackend::~LiveBackend() {
  feeding_ = false;
  if (feeder_.joinable()) feeder_.join();
  backend_.reset();
  cloud_.reset();
}

void LiveBackend::start_backend(std::map<std::string, std::string> extra_env) {
  auto env = cloud_->backend_environment();
  for (auto& [k, v] : extra_env) env[k] = v;
  backend_ = std::make_unique<BackendProcess>(env, dir_.path());
  // A failed expectation does not return, so the client and token are set up even then.
  EXPECT_TRUE(backend_->wait_healthy()) << backend_->process().output();
  client_ = std::make_unique<httplib::Client>("127.0.0.1", backend_->port());
  client_->set_read_timeout(30, 0);
  token_ = cloud_->access_token();
}

// Does not throw on a bad answer: no response gives null and an unreadable body a discarded value.
// Neither is an object, which is why the callers test is_object().
json LiveBackend::get(const std::string& path) {
  auto r = client_->Get(path.c_str(), {{"Authorization", "Bearer " + token_}});
  return r ? json::parse(r->body, nullptr, false) : json();
}

std::pair<int, json> LiveBackend::post(const std::string& path, const std::string& body) {
  auto r = client_->Post(path.c_str(), {{"Authorization", "Bearer " + token_}}, body, "application/json");
  // Status 0 stands for no answer at all.
  if (!r) return {0, json()};
  return {r->status, json::parse(r->body, nullptr, false)};
}

// The state returned need not satisfy `done`, as the time may have run out, so callers test it
// again. The deadline is checked between requests only, so a slow request can overrun `limit`.
json LiveBackend::poll_live_state(const std::function<bool(const json&)>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  json live;
  while (std::chrono::steady_clock::now() < deadline) {
    live = get("/api/session/live-state");
    if (live.is_object() && done(live)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return live;
}

std::size_t LiveBackend::translations(const json& live) {
  std::size_t count = 0;
  if (live.is_object() && live.contains("translationLog")) {
    for (const auto& e : live["translationLog"]) count += e["type"] == "translated" ? 1 : 0;
  }
  return count;
}

// Any earlier speech must be stopped first: assigning to `feeder_` while it is joinable ends the
// program. A failed ASSERT leaves this function only, not the calling test.
void LiveBackend::start_session(const std::string& route) {
  const auto [status, answer] = post("/api/session/" + route + "/start");
  ASSERT_EQ(status, 200) << answer.dump() << backend_->process().output();
  const auto wav = speech_wav(dir_.path());
  feeding_ = true;
  // `wav` is captured by copy because the thread outlives this call. The flag is read between
  // plays, so joining waits for the play under way.
  feeder_ = std::thread([this, wav] {
    while (feeding_) {
      try {
        rig_.play_into_microphone(wav);
      } catch (const std::exception&) {
        // The microphone's feed was unplugged; speech goes on once it is back.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }
  });
  ASSERT_TRUE(has_translation(poll_live_state(has_translation))) << backend_->process().output();
}

void LiveBackend::stop_speech() {
  // The flag must fall before the join, or the feeder would loop forever. Without a running feeder
  // this does nothing.
  feeding_ = false;
  if (feeder_.joinable()) feeder_.join();
}

void LiveBackend::stop_session() {
  // EXPECT rather than ASSERT, so the feeder is joined even when the stop request fails.
  EXPECT_EQ(post("/api/session/stop").first, 200);
  stop_speech();
}

std::pair<int, json> LiveBackend::patch_settings(const json& patch) {
  auto r = client_->Patch("/api/settings", {{"Authorization", "Bearer " + token_}}, patch.dump(), "application/json");
  if (!r) return {0, json()};
  return {r->status, json::parse(r->body, nullptr, false)};
}

void LiveBackend::choose_output(const std::string& name) {
  const json listing = get("/api/audio/devices");
  // The API takes an id, so the name is looked up in the listing first; the first speaker with
  // that name is used.
  for (const auto& d : listing["speakers"]) {
    if (d["name"] == name) {
      auto r = client_->Patch("/api/audio/devices", {{"Authorization", "Bearer " + token_}},
                              json{{"outputDeviceId", d["id"]}}.dump(), "application/json");
      ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
      return;
    }
  }
  FAIL() << "no output device " << name << " in " << listing.dump();
}

bool LiveBackend::has_translation(const json& live) {
  if (!live.is_object() || !live.contains("translationLog")) return false;
  for (const auto& e : live["translationLog"]) {
    if (e["type"] == "translated") return true;
  }
  return false;
}

std::filesystem::path LiveBackend::speech_wav(const std::filesystem::path& dir) {
  const auto wav = dir / "speech.wav";
  write_paused_speech(wav);
  return wav;
}

ProcSample LiveBackend::settled_sample() {
  // Threads that serve a request linger a few seconds; wait until the count stops moving.
  ProcSample last = sample_process(pid()).value_or(ProcSample{});
  // Samples every 250 ms and returns at the fifth at the earliest, about 1.25 s in, once threads
  // and descriptors equal the previous sample; RSS is not compared. After 40 rounds, about 10 s,
  // the last sample is returned unsettled. A process that is gone reads as zeros, which also count
  // as settled.
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const ProcSample now = sample_process(pid()).value_or(ProcSample{});
    if (now.threads == last.threads && now.descriptors == last.descriptors && i >= 4) return now;
    last = now;
  }
  return last;
}

}  // namespace tolkaris::testing
