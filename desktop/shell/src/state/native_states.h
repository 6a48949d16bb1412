#pragma once

#include <any>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <unordered_map>

namespace tolkaris::shell {

// The shell's shared native state, registered once at start-up and handed to the commands.
// Asking for a state that was never registered is a programming error.
// Thread safety: manage() during start-up; get() from any thread afterwards.
class NativeStates {
 public:
  template <class S>
  S& manage(std::shared_ptr<S> state) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!states_.emplace(std::type_index(typeid(S)), state).second) {
      throw std::logic_error(std::string("native state ") + typeid(S).name() + " is registered twice");
    }
    return *state;
  }

  template <class S>
  S& get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = states_.find(std::type_index(typeid(S)));
    if (it == states_.end()) {
      throw std::logic_error(std::string("native state ") + typeid(S).name() +
                             " was never registered: register it with NativeStates::manage at start-up");
    }
    return *std::any_cast<std::shared_ptr<S>>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::any> states_;
};

}  // namespace tolkaris::shell
