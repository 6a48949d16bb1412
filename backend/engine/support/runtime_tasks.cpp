#include "engine/support/runtime_tasks.h"

#include "engine/audio/audio_layer.h"
#include "engine/brain/brain_client.h"
#include "engine/net/http_client.h"

namespace tolkaris::engine::runtime {

std::string error_type_name(const std::exception_ptr& error) {
  if (!error) return "None";
  try {
    std::rethrow_exception(error);
  } catch (const TimeoutError&) {
    return "TimeoutError";
  } catch (const net::NetworkError& e) {
    return e.timed_out() ? "TimeoutError" : "NetworkError";
  } catch (const BrainError&) {
    return "BrainError";
  } catch (const AudioError&) {
    return "AudioError";
  } catch (const std::runtime_error&) {
    return "RuntimeError";
  } catch (const std::exception&) {
    return "Exception";
  } catch (...) {
    return "UnknownError";
  }
}

std::string error_message(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace tolkaris::engine::runtime
