// Thread names as the system shows them (/proc/<pid>/task/<tid>/comm).
//
// Linux keeps at most 15 bytes of a thread's name; longer names are cut, not
// refused, so "snapvault-worker" shows as "snapvault-worke".
//
// Thread safety: names the calling thread only.
#pragma once

#include <string>
#include <string_view>

namespace base {

inline constexpr std::size_t kThreadNameLimit = 15;

// The name as the system will keep it.
std::string cut_thread_name(std::string_view name);
// Names the calling thread; failures are ignored (a name is cosmetic).
void set_current_thread_name(std::string_view name);

}  // namespace base
