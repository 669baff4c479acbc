# What makes a build cheaper without changing what it builds:
# - ccache, when installed, shared between clones: paths under the source tree are hashed
#   relative to it and debug information names files relative to it, so a second clone of the
#   same commit (CI's, say) reuses the first one's objects;
# - mold (or lld) as the linker when the compiler can use it: the suite links ~60 programs;
# - line tables only (-g1) in the default build: call stacks, crash reports and sanitizer reports
#   keep their file names and lines, and the compiler writes a fraction of the debug information
#   (nobody steps through the test programs' variables).
# VZ_CCACHE=OFF, VZ_FAST_LINKER=OFF or VZ_LINE_TABLES=OFF (full -g) turn each off.
option(VZ_CCACHE "Compile through ccache when it is installed" ON)
option(VZ_FAST_LINKER "Link with mold or lld when available" ON)
option(VZ_LINE_TABLES "Debug information as line tables only (-g1) in RelWithDebInfo" ON)

if(VZ_LINE_TABLES)
  # After CMAKE_<LANG>_FLAGS_RELWITHDEBINFO's -g on the command line, so it is the one that holds.
  add_compile_options($<$<CONFIG:RelWithDebInfo>:-g1>)
endif()

if(VZ_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(VZ_CCACHE_PROGRAM ccache)
  if(VZ_CCACHE_PROGRAM)
    # ccache's settings travel with the command, not with the machine's ccache.conf, so every
    # clone and CI run hashes the same way. Depend mode runs no preprocessor, on a hit or a miss:
    # it keys a result by the compiler's own dependency file (-MD, which Ninja builds always
    # have), where a miss in the default mode preprocesses each source once more, some 10% of a
    # cold build's compiling.
    set(vz_launcher
        ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=20G
        CCACHE_DEPEND=1
        CCACHE_SLOPPINESS=time_macros,include_file_mtime,include_file_ctime,pch_defines
        ${VZ_CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${vz_launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${vz_launcher})
    add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)
  endif()
endif()

if(VZ_FAST_LINKER)
  include(CheckLinkerFlag)
  foreach(linker mold lld)
    check_linker_flag(CXX -fuse-ld=${linker} VZ_LINKER_${linker})
    if(VZ_LINKER_${linker})
      add_link_options(-fuse-ld=${linker})
      break()
    endif()
  endforeach()
endif()
