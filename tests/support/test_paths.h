// Where this build put the programs the tests run, and where the shipped files are.
//
// The build writes these into one small generated source per test program (vz_test_paths in
// cmake/VizuzadoHelpers.cmake), not onto the compiler's command line: there, a clone's absolute
// path would make every source of the program differ from the same source in another clone, and
// none of them would come from the shared compiler cache. A program that uses a path its build
// does not give fails to link.
#pragma once

namespace vizuzado::testing::paths {

// Programs of this build.
extern const char kVizuzado[];
extern const char kCtl[];
extern const char kLoginWrapper[];
extern const char kChildHelper[];
extern const char kSandboxRunner[];
extern const char kStandinSkyrelay[];
extern const char kStandinTunnelService[];
extern const char kSignalApp[];
extern const char kStartupSignalApp[];
extern const char kFdProbe[];
extern const char kBenchLoad[];
extern const char kBenchEcho[];
extern const char kBenchIdle[];

// Files as the package ships them, in the source tree.
extern const char kShippedConfig[];
extern const char kShippedConfigDir[];
extern const char kShippedSshdConfig[];
extern const char kShippedMosquittoConf[];
extern const char kShippedMosquittoAcl[];

}  // namespace vizuzado::testing::paths
