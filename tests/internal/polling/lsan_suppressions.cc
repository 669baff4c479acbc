// Debian 12's c-ares (1.18) leaks a few bytes on each lookup of "localhost", which these tests
// dial; the leak is the resolver's, not ours, so leak-checking builds skip it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcares.so\n"; }
