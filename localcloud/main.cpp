// tolkaris-localcloud: the local stand-ins of the outside services (hosted service, identity
// service, streaming recognition) for the demo and manual runs. Not the real services.
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "hosted/hosted_engines.h"
#include "hosted/speech_synth.h"
#include "local_cloud.h"
#include "recognition/speech_decoder.h"
#include "relay/latency_relay.h"

namespace {

// Set by the signal handler and polled by the main loop. A handler may do very little, so it
// stores a flag of the one type the language lets it write, and the shutdown work stays in main().
volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

// Looks for `name` and returns the word after it. The first match wins. The loop ends one short of
// the last argument, so a name given last, with no value after it, yields the fallback.
std::string arg_value(int argc, char** argv, const std::string& name, const std::string& fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return argv[i + 1];
  }
  return fallback;
}

bool has_flag(int argc, char** argv, const std::string& name) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == name) return true;
  }
  return false;
}

constexpr const char* kUsage =
    "usage: tolkaris-localcloud [OPTIONS]\n"
    "Local stand-ins of the hosted service, the identity service and streaming recognition.\n"
    "\n"
    "  --host ADDRESS            address to serve on (127.0.0.1)\n"
    "  --port N                  hosted and identity services, HTTPS (8800)\n"
    "  --recognition-port N      streaming recognition, secure WebSocket at /v1/listen (8801)\n"
    "  --pki-dir DIR             where the test CA and the server certificate are kept (.localcloud/pki)\n"
    "  --recognition MODE        listen: recognise the audio each connection sends (English model);\n"
    "                            script: answer the demo's sentences, paced by the audio (default);\n"
    "                            follow-speech: place those sentences on each stretch of speech heard\n"
    "  --translation ENGINE      apertium: the installed translation pairs (default); tagged: \"[es] text\"\n"
    "  --speech ENGINE           espeak-ng: synthesised speech (default); tone: a tone per text\n"
    "  --warm-up SOURCE:TARGET   load that translation pair at start\n"
    "  --relay RTT_MS[:JITTER_MS]  also serve both services through latency relays\n"
    "  --relay-port N            hosted service through the relay (8810)\n"
    "  --relay-recognition-port N  recognition through the relay (8811)\n"
    "  --help                    print this and exit\n"
    "\n"
    "Environment: LOCALCLOUD_DEMO_EMAIL, LOCALCLOUD_DEMO_PASSWORD, LOCALCLOUD_JWT_SECRET.\n";

// A variable that is set but empty counts as unset, so the fallback stays.
std::string env_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : fallback;
}

}  // namespace

// Exit codes: 0 after the help text or a stop signal, 2 for an unknown mode or a missing
// recognition model, 1 for an exception, such as a port that is not a number.
int main(int argc, char** argv) {
  // Help is looked for before anything is parsed, so it works even next to arguments that would be
  // refused.
  if (has_flag(argc, argv, "--help") || has_flag(argc, argv, "-h")) {
    std::cout << kUsage;
    return 0;
  }
  try {
    localcloud::LocalCloudOptions options;
    options.host = arg_value(argc, argv, "--host", "127.0.0.1");
    // std::stoi throws on text that does not start with a number; the handler at the end of main()
    // turns that into exit code 1.
    options.https_port = std::stoi(arg_value(argc, argv, "--port", "8800"));
    options.recognition_port = std::stoi(arg_value(argc, argv, "--recognition-port", "8801"));
    options.pki_dir = arg_value(argc, argv, "--pki-dir", ".localcloud/pki");
    // The configuration's own defaults serve as fallbacks, so a variable that is not set leaves
    // its field unchanged.
    options.config.demo_email = env_or("LOCALCLOUD_DEMO_EMAIL", options.config.demo_email);
    options.config.demo_password = env_or("LOCALCLOUD_DEMO_PASSWORD", options.config.demo_password);
    options.config.jwt_secret = env_or("LOCALCLOUD_JWT_SECRET", options.config.jwt_secret);

    const std::string translation = arg_value(argc, argv, "--translation", "apertium");
    const std::string speech = arg_value(argc, argv, "--speech", "espeak-ng");
    const std::string recognition = arg_value(argc, argv, "--recognition", "script");
    const std::string warm_up = arg_value(argc, argv, "--warm-up", "");
    // --relay RTT_MS[:JITTER_MS]: both services are also reached through latency relays.
    const std::string relay = arg_value(argc, argv, "--relay", "");
    // Modes are checked before any server exists, so a misspelt one ends the program without
    // opening a port.
    if ((translation != "apertium" && translation != "tagged") || (speech != "espeak-ng" && speech != "tone") ||
        (recognition != "script" && recognition != "follow-speech" && recognition != "listen")) {
      std::cerr << kUsage;
      return 2;
    }
    // Checked up front because each connection loads its decoder later, on its own thread, where a
    // missing model would surface as a failed stream instead of a failed start.
    if (recognition == "listen" && !localcloud::SpeechDecoder::Model::english().installed()) {
      std::cerr << "localcloud: --recognition listen needs the English recognition model (pocketsphinx-en-us)"
                << std::endl;
      return 2;
    }

    localcloud::LocalCloud cloud(options);
    localcloud::HostedEngines engines;
    // With "tagged" the pointer stays null, which also switches off the warm-up further down.
    if (translation == "apertium") engines.translation = std::make_shared<localcloud::TranslationEngine>();
    if (speech == "espeak-ng") {
      engines.speech = std::make_shared<localcloud::SpeechEngine>(localcloud::kSpeechSampleRate);
      if (!engines.speech->available()) {
        std::cerr << "localcloud: the speech synthesiser could not start; speaking tones" << std::endl;
        // Dropping the engine makes the rest of the program treat this run as "tone", including
        // the status line printed below.
        engines.speech.reset();
      }
    }
    // Engines and script are put in place before start(), so they are there for the first request.
    // In "script" mode the recognition server keeps the script it was built with.
    localcloud::use_hosted_engines(cloud.state(), engines);
    if (recognition == "follow-speech") cloud.recognition().set_script(localcloud::speech_following_script());
    if (recognition == "listen") cloud.recognition().set_script(localcloud::listening_script());
    cloud.start();
    std::vector<std::unique_ptr<localcloud::LatencyRelay>> relays;
    if (!relay.empty()) {
      // "80:20" has its colon at 2 and gives 80 ms round trip with 20 ms jitter. "80" has none:
      // substr up to npos takes the whole text, and the jitter is 0.
      const auto colon = relay.find(':');
      const std::chrono::milliseconds rtt(std::stoi(relay.substr(0, colon)));
      const std::chrono::milliseconds jitter(colon == std::string::npos ? 0 : std::stoi(relay.substr(colon + 1)));
      // The relays need the ports the servers are really listening on, so this runs after
      // cloud.start(). The order of the two entries matters: the message after the loop takes
      // relays[0] as the hosted service and relays[1] as recognition.
      for (const auto& [port_arg, fallback, target] :
           {std::tuple{"--relay-port", "8810", cloud.https_port()},
            std::tuple{"--relay-recognition-port", "8811", cloud.recognition().port()}}) {
        localcloud::LatencyRelay::Options o;
        o.listen_host = options.host;
        o.listen_port = std::stoi(arg_value(argc, argv, port_arg, fallback));
        o.target_host = options.host;
        o.target_port = target;
        o.round_trip = rtt;
        o.jitter = jitter;
        relays.push_back(std::make_unique<localcloud::LatencyRelay>(o));
        relays.back()->start();
      }
      std::cout << "localcloud: " << rtt.count() << " ms round trip (jitter " << jitter.count()
                << " ms) through relays: hosted at https://" << options.host << ":" << relays[0]->port()
                << ", recognition at wss://" << options.host << ":" << relays[1]->port() << "/v1/listen" << std::endl;
    }
    // Loads the pair's dictionaries now, so the first sentence is not the one that waits for them.
    std::thread warming;
    if (engines.translation && !warm_up.empty()) {
      // "es:en" splits into source "es" and target "en"; without a colon the whole text is the
      // source and the target is empty.
      const auto colon = warm_up.find(':');
      // The thread gets its own copies of the two names and a share in the engine, so it does not
      // depend on main()'s variables while it loads.
      warming = std::thread([t = engines.translation, source = warm_up.substr(0, colon),
                             target = colon == std::string::npos ? std::string() : warm_up.substr(colon + 1)] {
        // Stop signals belong to the main thread, which waits for them in pause().
        sigset_t stop_signals;
        sigemptyset(&stop_signals);
        sigaddset(&stop_signals, SIGINT);
        sigaddset(&stop_signals, SIGTERM);
        // The handler would set g_stop on any thread, but pause() returns just in the thread that
        // ran the handler; a signal taken here would leave the main thread asleep.
        pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
        const auto pair = t->pair_for(source, target);
        std::cerr << "localcloud: translator "
                  << (pair ? *pair + (t->warm_up(source, target) ? " ready" : " failed")
                           : "for " + source + " -> " + target + " not installed")
                  << std::endl;
      });
    }
    // Names the engine in use, which is "tone" if the synthesiser was asked for but could not
    // start.
    std::cerr << "localcloud: translation " << translation << ", speech " << (engines.speech ? speech : "tone")
              << ", recognition " << recognition << std::endl;
    // Up to this point both signals keep their default action and end the process at once, even in
    // the middle of a slow start.
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    // The addresses go to standard output and the status lines to standard error, so a script can
    // read the first alone. std::endl flushes them at once, even into a pipe.
    std::cout << "localcloud: local stand-ins of the hosted and identity services at " << cloud.https_url()
              << ", streaming recognition at " << cloud.recognition_url()
              << " (test CA: " << cloud.pki().ca_cert.string() << ")" << std::endl;
    while (!g_stop) pause();
    // The relays forward to the servers, so they stop first, while their targets still listen.
    for (auto& r : relays) r->stop();
    cloud.stop();
    // A std::thread that is still joinable when destroyed terminates the program. The join waits
    // for a load in progress to finish, so stopping during the warm-up can take that long.
    if (warming.joinable()) warming.join();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "localcloud: " << e.what() << std::endl;
    return 1;
  }
}
