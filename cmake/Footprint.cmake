# What the programs weigh on a hub, whose flash and memory are small:
# - optimised for size (-Os) in the default and release builds: a running program maps its
#   code whole (the kernel maps the cached pages around each one it touches), so every byte of
#   code is a byte of resident memory. -Os takes the service's code from 1.48 to 1.1 MB on
#   x86-64; its hot paths spend their time in the broker, the kernel and libraries, not in it.
# - each function and datum in a section of its own, and the sections nothing uses left out
#   of the programs (--gc-sections).
# VZ_SIZE=OFF builds with the build type's own optimisation.
option(VZ_SIZE "Optimise for size and drop unused code from the programs" ON)

if(VZ_SIZE)
  # After the build type's -O2 on the command line, so that it is the one that holds.
  add_compile_options($<$<CONFIG:RelWithDebInfo,Release>:-Os>)
  add_compile_options(-ffunction-sections -fdata-sections)
  add_link_options(-Wl,--gc-sections)
  # GCC 12's flow analysis sees std::stop_source's members as "maybe used uninitialized" once
  # -Os inlines differently; it is no finding of ours (the sanitizer builds say the same).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options($<$<CONFIG:RelWithDebInfo,Release>:-Wno-maybe-uninitialized>)
  endif()
endif()
