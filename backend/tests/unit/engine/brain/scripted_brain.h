/*
 * Runs an HTTPS server on a free loopback port and answers session, transcript, translation,
 * speech and finalize requests with what the test queued or set. Handlers run on pool threads, so
 * the decision queue, the recorded events and texts, the hooks and the chosen speeches share one
 * mutex, while the counters are atomic. A handler takes what it needs under the lock, then sleeps,
 * calls hooks and answers without it. The constructor returns once the server is running; the
 * destructor stops it and joins its thread.
 */
#pragma once

// A scripted hosted brain for the decision engine's tests: decisions, delays and translations the
// test chooses, for cases the stand-in's own policy cannot produce (a repeated unit id, a commit
// without text or id, an odd decision type). Real HTTPS on loopback with the test CA.
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/test_pki.h"

namespace tolkaris::testing {

class ScriptedBrain {
 public:
  using json = nlohmann::json;

  explicit ScriptedBrain(const localcloud::TestPki& pki) : server_(pki.server_cert.c_str(), pki.server_key.c_str()) {
    // Delayed decisions and translations sleep on a pool thread, so several threads are needed for
    // other requests to be answered meanwhile. The server owns the returned pool.
    server_.new_task_queue = [] { return new httplib::ThreadPool(16); };
    server_.Post("/api/brain/session/start", [this](const httplib::Request&, httplib::Response& res) {
      ++starts;
      reply(res, {{"ok", true}, {"sessionId", "s-1"}});
    });
    server_.Post(R"(/api/brain/session/([^/]+)/transcript-event)",
                 [this](const httplib::Request& req, httplib::Response& res) {
      Decision d;
      {
        std::lock_guard lock(mutex_);
        events_.push_back(json::parse(req.body));
        // Decisions go out in the order they were pushed, one for each event; with an empty queue
        // the event gets the default "wait" at once.
        if (!decisions_.empty()) {
          d = decisions_.front();
          decisions_.pop_front();
        }
      }
      // Sleeping after the lock is released lets later events overtake: with queued delays of 200
      // ms and 0 ms, the second event is answered first.
      if (d.delay.count() > 0) std::this_thread::sleep_for(d.delay);
      reply(res, {{"ok", true}, {"decision", d.decision}});
    });
    server_.Post(R"(/api/brain/session/([^/]+)/translate)",
                 [this](const httplib::Request& req, httplib::Response& res) {
      const std::string text = json::parse(req.body).value("text", "");
      std::function<void()> hook;
      std::function<void(const std::string&)> text_hook;
      {
        std::lock_guard lock(mutex_);
        // Recorded before the hooks and the delay, so a test can see a translation that is still
        // in progress.
        translated_.push_back(text);
        // The hooks are copied to run unlocked; one that calls events() or push_decision() would
        // otherwise deadlock on the mutex.
        hook = on_translate_;
        text_hook = on_translate_text_;
      }
      if (hook) hook();
      if (text_hook) text_hook(text);
      if (translate_delay_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(translate_delay_ms_.load()));
      // Two whole texts are special: "boom" fails with a 500 and "skip" succeeds with an empty
      // translation. Anything else gets a prefix, so "hello" becomes "[de] hello".
      if (text == "boom") return reply(res, {{"ok", false}, {"error", "Translation exploded"}}, 500);
      reply(res, {{"ok", true}, {"translatedText", text == "skip" ? "" : "[de] " + text}});
    });
    server_.Post(R"(/api/brain/session/([^/]+)/tts/stream)",
                 [this](const httplib::Request& req, httplib::Response& res) {
      // Each speech holds one constant sample value, 0.01 for the first request, 0.02 for the next...
      // unless the test chose a speech for the text.
      float value = 0.01F * static_cast<float>(++tts_calls);
      std::size_t count = tts_samples;
      {
        std::lock_guard lock(mutex_);
        const std::string text = json::parse(req.body).value("text", "");
        if (const auto it = speech_by_text_.find(text); it != speech_by_text_.end()) {
          value = it->second.first;
          count = it->second.second;
        }
      }
      std::vector<float> samples(count, value);
      // The body is the raw bytes of the floats, four for each sample: 4096 samples make 16384
      // bytes.
      res.set_content(std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float)),
                      "application/octet-stream");
    });
    server_.Post(R"(/api/brain/session/([^/]+)/usage/finalize)",
                 [this](const httplib::Request&, httplib::Response& res) {
      ++finalizes;
      reply(res, {{"ok", true}});
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The port is bound before the thread starts, so url() is valid as soon as the constructor
    // returns. Waiting for the running state keeps a quick destructor from calling stop() before
    // listening has begun.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~ScriptedBrain() {
    // stop() makes the listening call return; without it the join would wait forever.
    server_.stop();
    thread_.join();
  }

  [[nodiscard]] std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

  void push_decision(json decision, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    std::lock_guard lock(mutex_);
    decisions_.push_back({std::move(decision), delay});
  }
  static json commit(const std::string& unit_id, const std::string& text) {
    json d = {{"type", "commit_translation_unit"}};
    // An empty argument leaves its key out instead of sending an empty string: commit("", "hi")
    // has a type and a text but no unitId.
    if (!unit_id.empty()) d["unitId"] = unit_id;
    if (!text.empty()) d["text"] = text;
    return d;
  }
  void set_translate_delay(std::chrono::milliseconds delay) { translate_delay_ms_ = static_cast<int>(delay.count()); }
  void on_translate(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    on_translate_ = std::move(hook);
  }

  // Called with each text to translate, on the server's thread, before the answer (may sleep).
  void on_translate_text(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mutex_);
    on_translate_text_ = std::move(hook);
  }
  // The speech of `text` (a translation) holds `count` samples of `value`.
  void set_speech(const std::string& text, float value, std::size_t count) {
    std::lock_guard lock(mutex_);
    speech_by_text_[text] = {value, count};
  }

  std::vector<json> events() {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the test can walk it while handlers keep appending.
    return events_;
  }
  std::vector<std::string> translated() {
    std::lock_guard lock(mutex_);
    return translated_;
  }

  std::atomic<int> starts{0};
  std::atomic<int> finalizes{0};
  // Also numbers the default speeches. A request with a chosen speech still counts, so if the
  // first was chosen, the second default value is 0.02.
  std::atomic<int> tts_calls{0};
  std::size_t tts_samples = 4096;

 private:
  struct Decision {
    json decision = {{"type", "wait"}};
    std::chrono::milliseconds delay{0};
  };

  static void reply(httplib::Response& res, const json& body, int status = 200) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  }

  httplib::SSLServer server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::deque<Decision> decisions_;
  std::vector<json> events_;
  std::vector<std::string> translated_;
  std::function<void()> on_translate_;
  std::function<void(const std::string&)> on_translate_text_;
  std::map<std::string, std::pair<float, std::size_t>> speech_by_text_;
  std::atomic<int> translate_delay_ms_{0};
};

}  // namespace tolkaris::testing
