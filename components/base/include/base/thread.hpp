// Named threads that never let a failure escape.
//
// `spawn_thread` starts `body` on a new thread called `name` (Linux keeps 15
// bytes of a thread name; longer names are cut). A panic or any other
// exception leaving `body` is logged at ERROR (target "base::thread", fields
// `thread` and `panic`) and ends the thread quietly: an escaping exception
// would terminate the host process.
//
// Thread safety: callable from any thread.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace base {

void name_current_thread(std::string_view name);

// The thread, or the reason it could not be started.
std::expected<std::thread, std::string> spawn_thread(std::string name, std::function<void()> body);

}  // namespace base
