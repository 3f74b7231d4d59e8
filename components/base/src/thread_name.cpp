#include "base/thread_name.hpp"

#include <pthread.h>

namespace base {

std::string cut_thread_name(std::string_view name) {
  std::string cut(name.substr(0, kThreadNameLimit));
  // A NUL inside would cut the name earlier anyway.
  if (auto nul = cut.find('\0'); nul != std::string::npos) cut.resize(nul);
  return cut;
}

void set_current_thread_name(std::string_view name) {
  const std::string cut = cut_thread_name(name);
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace base
