#include "api/state/session_registry.h"

namespace tolkaris::api {

Json SessionRegistry::idle_status() {
  return Json{{"running", false}, {"ready", false}, {"mode", nullptr}, {"error", nullptr}, {"warning", nullptr}};
}

void SessionRegistry::stop_active_session() {
  std::shared_ptr<SessionRunnerBase> runner;
  {
    std::lock_guard lock(session_lock_);
    runner = std::move(session_runner_);
    session_runner_.reset();
  }
  if (runner) runner->stop();
}

Json SessionRegistry::get_session_status_payload() {
  std::shared_ptr<SessionRunnerBase> runner;
  {
    std::lock_guard lock(session_lock_);
    runner = session_runner_;
  }
  return runner ? runner->status() : idle_status();
}

Json SessionRegistry::get_translation_log_payload() {
  std::shared_ptr<SessionRunnerBase> runner;
  {
    std::lock_guard lock(session_lock_);
    runner = session_runner_;
  }
  return runner ? runner->translation_log() : Json::array();
}

}  // namespace tolkaris::api
