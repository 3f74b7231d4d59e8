// Which files some code opened, for tests of "never opens what is not a
// regular file".
//
// `OpenWatch` reads inotify's open events of a few directories. The kernel
// queues an open's event before the open returns, so after the code under
// test has run, opening a marker file and reading events up to the
// marker's shows every open the code made there.
//
// `FifoReleaser` keeps a faulty reader from hanging the test: opening a
// FIFO for reading waits for a writer, so it opens the FIFOs for writing
// (without blocking, which succeeds only while a reader waits) and closes
// them again, until it is destroyed. The reader then sees an empty file,
// its open completes, and `OpenWatch` reports it.
//
// Thread safety: each object belongs to its test; the releaser's thread
// touches only the FIFOs it was given.
#pragma once

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace test_support {

class OpenWatch {
 public:
  explicit OpenWatch(const std::vector<std::filesystem::path>& dirs) : fd_(::inotify_init1(IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    for (const auto& dir : dirs) {
      const int wd = ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN);
      EXPECT_GE(wd, 0) << dir;
      dirs_[wd] = dir;
    }
    marker_dir_ = dirs.front();
  }
  ~OpenWatch() { ::close(fd_); }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  // The paths opened since the watch began (or since the last call).
  std::vector<std::filesystem::path> opened() {
    const std::string marker = ".open-watch-marker";
    ::close(::open((marker_dir_ / marker).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    std::vector<std::filesystem::path> paths;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return paths;
      for (ssize_t i = 0; i < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + i);
        i += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        const std::string name = ev->len ? std::string(ev->name) : std::string();
        if (name.empty()) continue;  // the directory itself, listed
        if (name == marker && dirs_[ev->wd] == marker_dir_) {
          ::unlink((marker_dir_ / marker).c_str());
          return paths;
        }
        paths.push_back(dirs_[ev->wd] / name);
      }
    }
  }

 private:
  int fd_;
  std::map<int, std::filesystem::path> dirs_;
  std::filesystem::path marker_dir_;
};

class FifoReleaser {
 public:
  explicit FifoReleaser(std::vector<std::filesystem::path> fifos)
      : fifos_(std::move(fifos)), thread_([this] { run(); }) {}
  ~FifoReleaser() {
    done_ = true;
    thread_.join();
  }
  FifoReleaser(const FifoReleaser&) = delete;
  FifoReleaser& operator=(const FifoReleaser&) = delete;

 private:
  void run() {
    while (!done_) {
      for (const auto& fifo : fifos_) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
      // A pause between rounds only spares the processor: no result
      // depends on how long it is.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::vector<std::filesystem::path> fifos_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace test_support
