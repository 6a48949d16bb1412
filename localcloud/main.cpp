// tolkaris-localcloud: the local stand-ins of the outside services (hosted service, identity
// service, streaming recognition) for the demo and manual runs. Not the real services.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <unistd.h>
#include <string>

#include "local_cloud.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

std::string arg_value(int argc, char** argv, const std::string& name, const std::string& fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return argv[i + 1];
  }
  return fallback;
}

std::string env_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    localcloud::LocalCloudOptions options;
    options.host = arg_value(argc, argv, "--host", "127.0.0.1");
    options.https_port = std::stoi(arg_value(argc, argv, "--port", "8800"));
    options.recognition_port = std::stoi(arg_value(argc, argv, "--recognition-port", "8801"));
    options.pki_dir = arg_value(argc, argv, "--pki-dir", ".localcloud/pki");
    options.config.demo_email = env_or("LOCALCLOUD_DEMO_EMAIL", options.config.demo_email);
    options.config.demo_password = env_or("LOCALCLOUD_DEMO_PASSWORD", options.config.demo_password);
    options.config.jwt_secret = env_or("LOCALCLOUD_JWT_SECRET", options.config.jwt_secret);

    localcloud::LocalCloud cloud(options);
    cloud.start();
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::cout << "localcloud: local stand-ins of the hosted and identity services at " << cloud.https_url()
              << ", streaming recognition at " << cloud.recognition_url() << " (test CA: " << cloud.pki().ca_cert.string() << ")" << std::endl;
    while (!g_stop) pause();
    cloud.stop();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "localcloud: " << e.what() << std::endl;
    return 1;
  }
}
