// Round trips of the brain client against the hosted brain stand-in over loopback HTTPS, with one
// connection per call and with reused connections (the engine's way), and what 100 sequential calls
// cost in TLS handshakes on each side.
#include <chrono>
#include <cstdio>
#include <memory>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "engine/brain/brain_client.h"
#include "support/local_cloud_fixture.h"

namespace {

using nlohmann::json;
using tolkaris::engine::BrainClient;
using tolkaris::engine::BrainRuntimeSettings;

// Points at the instance on main's stack without owning it. It is set before the handshake runs
// and cleared after the benchmarks, and the functions below dereference it unchecked, so they may
// run only within that span.
tolkaris::testing::LocalCloudInstance* g_cloud = nullptr;

BrainRuntimeSettings settings_for(tolkaris::testing::LocalCloudInstance& cloud) { return cloud.session_settings("es"); }

// Writes the pooling choice into the caller's settings before building the client from them.
// Callers declare the settings first, so they outlive the client.
std::unique_ptr<BrainClient> make_client(BrainRuntimeSettings& settings, bool pooled) {
  settings.reuse_hosted_connections = pooled;
  return std::make_unique<BrainClient>(settings);
}

const json kEvent = {{"eventId", "brt-1-1"},
                     {"mode", "listen"},
                     {"transcriptText", "hello there"},
                     {"isFinal", false},
                     {"audioClock", 0.9},
                     {"localDecision", "wait"},
                     {"words",
                      {{{"text", "hello"}, {"start", 0.1}, {"end", 0.4}, {"isFinal", false}},
                       {{"text", "there"}, {"start", 0.5}, {"end", 0.9}, {"isFinal", false}}}}};

void BM_TranscriptEvent(benchmark::State& state) {
  BrainRuntimeSettings settings = settings_for(*g_cloud);
  auto client = make_client(settings, state.range(0) != 0);
  // Done ahead of the timed loop, so session set-up does not count towards the time per call.
  client->ensure_session();
  for (auto _ : state) benchmark::DoNotOptimize(client->transcript_event(kEvent));
  state.SetLabel(state.range(0) != 0 ? "pooled" : "per-call");
}

void BM_Translate(benchmark::State& state) {
  BrainRuntimeSettings settings = settings_for(*g_cloud);
  auto client = make_client(settings, state.range(0) != 0);
  client->ensure_session();
  for (auto _ : state) benchmark::DoNotOptimize(client->translate("the quick brown fox"));
  state.SetLabel(state.range(0) != 0 ? "pooled" : "per-call");
}

// Argument 0 runs with a connection per call, 1 with reused ones. Real time is used because CPU
// time would leave out the waiting on the network.
BENCHMARK(BM_TranscriptEvent)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Translate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void print_handshakes(bool pooled) {
  BrainRuntimeSettings settings = settings_for(*g_cloud);
  auto client = make_client(settings, pooled);
  client->ensure_session();
  // Both baselines are read after the session is set up, so a connection opened during set-up and
  // reused later adds nothing to the printed differences.
  const long server_before = localcloud::tls_handshakes(g_cloud->state());
  const long client_before = client->connections_opened();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    // Even rounds send the event and odd ones translate, 50 of each; the number in the text makes
    // each translation request different.
    if (i % 2 == 0) {
      client->transcript_event(kEvent);
    } else {
      client->translate("call " + std::to_string(i));
    }
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // The per-call figure divides by the loop's fixed 100 rounds: 250 ms in total prints as 2.50
  // ms/call. Change both together.
  std::printf(
      "%-8s client: 100 sequential calls took %8.1f ms (%.2f ms/call); TLS handshakes seen by the server: %ld; "
      "connections opened by the client: %ld\n",
      pooled ? "pooled" : "per-call", ms, ms / 100.0, localcloud::tls_handshakes(g_cloud->state()) - server_before,
      client->connections_opened() - client_before);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tolkaris::testing::LocalCloudInstance cloud;
  g_cloud = &cloud;
  // These two runs happen whatever benchmark filter was given on the command line.
  print_handshakes(false);
  print_handshakes(true);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_cloud = nullptr;
  return 0;
}
