# Project-wide compile flags and the two helpers every component uses:
#   vz_library(<name> SRCS ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
#   vz_test(<name> SRCS ... DEPS ... [LABELS ...])
# Every library is static, includes resolve from src/, and dependencies are spelled out so
# the link graph mirrors the architecture.

set(VZ_WARNINGS -Wall -Wextra -Werror)

set(VZ_SAN_FLAGS "")
if(VZ_SANITIZE STREQUAL "address")
  set(VZ_SAN_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(VZ_SANITIZE STREQUAL "thread")
  set(VZ_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT VZ_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VZ_SANITIZE must be address, thread or empty")
endif()
if(VZ_SAN_FLAGS)
  add_compile_options(${VZ_SAN_FLAGS})
  add_link_options(${VZ_SAN_FLAGS})
  # GCC 12's flow analysis reports false "may be used uninitialized" inside libstdc++ (std::regex,
  # std::function) once the sanitizers' instrumentation is in; it is no finding of ours.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()

# libstdc++ offers std::expected only to compilers that announce conditionally trivial special
# members (__cpp_concepts 202002). Clang implements them from 16 on but announces them only
# from 19; older Clang cannot compile <expected> at all.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "Clang ${CMAKE_CXX_COMPILER_VERSION} cannot build std::expected; use clang++-16")
  elseif(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
    add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts;-D__cpp_concepts=202002L>")
  endif()
endif()

function(vz_library name)
  cmake_parse_arguments(A "" "" "SRCS;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SRCS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${VZ_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# A header-only component.
function(vz_interface_library name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  add_library(${name} INTERFACE)
  target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} INTERFACE ${A_DEPS})
endfunction()

function(vz_test name)
  cmake_parse_arguments(A "" "" "SRCS;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SRCS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE ${VZ_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 600 LABELS "${A_LABELS}")
endfunction()
