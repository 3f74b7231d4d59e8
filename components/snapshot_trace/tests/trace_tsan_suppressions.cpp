// Thread-sanitizer suppressions of this test binary.
//
// The export token cell is a std::atomic<std::shared_ptr>. libstdc++ 12 guards
// its pointer with a lock bit that `load` releases with relaxed order, so the
// sanitizer sees no ordering between a reader on the export thread and a later
// store of a new token, although the standard makes the type free of data
// races. Reports inside that implementation are suppressed; everything else
// (queue, shut-down, cancellation, bridge) stays checked.
extern "C" const char* __tsan_default_suppressions() { return "race:std::_Sp_atomic\n"; }
