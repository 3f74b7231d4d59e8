// Keeps our threads out of libraries whose global state is torn down by the
// process's exit handlers. OpenSSL registers `OPENSSL_cleanup` with `atexit`
// (under node, the copy our calls bind to is node's own, initialised before
// any module loads). Threads nobody joins, such as the snapshot worker of a
// client whose JavaScript environment has ended and the hashing threads it
// starts, may still be hashing while `exit` runs those handlers; a call into
// the library after its clean-up crashes the process.
//
// Every call into such a library runs while an `ExitGate::Pass` lives,
// including the libcurl calls that do TLS (libcurl's TLS is OpenSSL's).
// `install_exit_hook`, called once the library is initialised (its handler is
// then registered before ours, and handlers run in reverse order), makes exit
// close the process's gate first and wait, at most `kExitDrainBound`, for the
// passes in use to end. A thread that asks for a pass after the gate closed
// never gets one: it sleeps until the process is gone.
//
// Thread safety: everything may be used from any thread. A pass costs one
// atomic increment and one decrement while the gate is open.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace base {

class ExitGate {
 public:
  static constexpr std::chrono::milliseconds kExitDrainBound{5000};

  // The gate `install_exit_hook` closes at exit; never destroyed.
  static ExitGate& process();

  // Registers (once per process) the exit handler that closes `process()`.
  static void install_exit_hook();

  ExitGate() = default;
  ExitGate(const ExitGate&) = delete;
  ExitGate& operator=(const ExitGate&) = delete;

  // Held around a call into the library; blocks forever once the gate closed.
  class Pass {
   public:
    Pass() : Pass(ExitGate::process()) {}
    explicit Pass(ExitGate& gate);
    ~Pass();
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

   private:
    ExitGate& gate_;
  };

  // Closes the gate, then waits until no pass is held or `bound` has passed;
  // true when every pass ended in time.
  bool close(std::chrono::milliseconds bound);

  bool closed() const { return (state_.load(std::memory_order_acquire) & kClosed) != 0; }

  // Threads waiting forever for a pass they will never get.
  std::uint32_t refused() const { return refused_.load(std::memory_order_acquire); }

 private:
  static constexpr std::uint64_t kClosed = std::uint64_t{1} << 63;

  // Passes held, with `kClosed` once the gate closed.
  std::atomic<std::uint64_t> state_{0};
  std::atomic<std::uint32_t> refused_{0};
};

// A deleter that frees a library's object under a pass of the process's
// gate, e.g. `std::unique_ptr<EVP_MD_CTX, FreeUnderExitGate<&EVP_MD_CTX_free>>`.
template <auto Free>
struct FreeUnderExitGate {
  template <typename T>
  void operator()(T* object) const {
    ExitGate::Pass pass;
    Free(object);
  }
};

}  // namespace base
