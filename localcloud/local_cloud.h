#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "common/cloud_server.h"
#include "common/cloud_state.h"
#include "recognition/recognition_server.h"

namespace localcloud {

struct LocalCloudOptions {
  std::string host = "127.0.0.1";
  int https_port = 0;        // hosted service + identity service; 0 picks a free port
  int recognition_port = 0;  // streaming recognition (secure WebSocket); 0 picks a free port
  std::filesystem::path pki_dir;
  CloudConfig config;
};

// Every stand-in of one instance, started in-process: tests own one, the program wraps one.
class LocalCloud {
 public:
  explicit LocalCloud(LocalCloudOptions options);
  ~LocalCloud();
  void start();
  void stop();  // idempotent

  CloudState& state() { return state_; }
  [[nodiscard]] std::string https_url() const { return server_.base_url(); }
  [[nodiscard]] int https_port() const { return server_.port(); }
  [[nodiscard]] const TestPki& pki() const { return server_.pki(); }
  RecognitionServer& recognition() { return recognition_; }
  [[nodiscard]] std::string recognition_url() const { return recognition_.url(); }  // wss://127.0.0.1:PORT/v1/listen

 private:
  CloudState state_;
  CloudServer server_;
  RecognitionServer recognition_;
};

}  // namespace localcloud
