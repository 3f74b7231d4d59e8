// Chains of git configuration includes, nested to git's depth and past it,
// for the tests that hold a reader of configurations to `git config`.
//
// Thread safety: plain functions over a directory of the caller's.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace varno::testing {

struct IncludeChain {
  const char* name;
  int files;           // included one inside the other: "inc1" includes "inc2", ...
  const char* beyond;  // what the last one includes: "missing", "fifo", "loop" (back to "inc1") or none
};

// Nine, ten and eleven nested files; ten, then a missing or a FIFO
// eleventh; a loop.
inline std::vector<IncludeChain> include_chains() {
  return {{"nine", 9, nullptr},
          {"ten", 10, nullptr},
          {"eleven", 11, nullptr},
          {"ten, then a missing one", 10, "missing"},
          {"ten, then a FIFO", 10, "fifo"},
          {"a loop", 3, "loop"}};
}

// Writes the chain's files into `dir` (each sets "s<i>.k", the last
// "last.k = v<files>"); the caller's configuration includes "inc1". False
// when the FIFO cannot be made.
inline bool write_include_chain(const std::filesystem::path& dir, const IncludeChain& chain) {
  for (int i = 1; i <= chain.files; ++i) {
    std::string text = "[s" + std::to_string(i) + "]\n\tk = v\n";
    if (i < chain.files) text += "[include]\n\tpath = inc" + std::to_string(i + 1) + "\n";
    else text += "[last]\n\tk = v" + std::to_string(i) + "\n";
    if (i == chain.files && chain.beyond != nullptr) {
      const std::string beyond = chain.beyond;
      const std::string next = beyond == "loop" ? std::string("inc1") : "inc" + std::to_string(i + 1);
      text += "[include]\n\tpath = " + next + "\n";
      if (beyond == "fifo" && ::mkfifo((dir / next).c_str(), 0600) != 0) return false;
    }
    std::ofstream(dir / ("inc" + std::to_string(i))) << text;
  }
  return true;
}

}  // namespace varno::testing
