#include "base/thread.hpp"

#include <pthread.h>

#include <exception>

#include "base/error.hpp"
#include "base/log.hpp"

namespace base {

void name_current_thread(std::string_view name) {
  const std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::expected<std::thread, std::string> spawn_thread(std::string name, std::function<void()> body) {
  try {
    return std::thread([name = std::move(name), body = std::move(body)] {
      name_current_thread(name);
      try {
        body();
      } catch (...) {
        const PanicReport report = describe_exception(std::current_exception());
        LOG_ERROR("base::thread", "thread ended by an uncaught failure", {"thread", name}, {"panic", report.text});
      }
    });
  } catch (const std::exception& error) {  // std::system_error, or no memory for the closure
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace base
