// The source of vz_test_pch, which exists to build the tests' precompiled header
// (tests/CMakeLists.txt); it compiles to nothing else.
