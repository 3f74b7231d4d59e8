// Thread-sanitizer suppressions of this test binary.
//
// Debian's oneTBB is not built with the sanitizer, so the hand-off of a task
// from the spawning thread to a TBB worker (and the join back) is invisible
// to it: every parallel loop of the index worker pool would be reported as a
// race between the code before the loop and the loop's body. Reports with a
// libtbb frame on either stack are suppressed; everything else (the manager's
// locks, jobs, pending changes and queries) stays checked.
extern "C" const char* __tsan_default_suppressions() { return "race:libtbb.so\n"; }
