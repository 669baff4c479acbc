# Cross build for the hub's 32-bit ARM processor (armhf: ARMv7-A, hard-float) with Debian's
# cross compiler (g++-arm-linux-gnueabihf) and the multiarch :armhf development packages in
# /usr/lib/arm-linux-gnueabihf. Code generators (protoc, grpc_cpp_plugin) are the build
# machine's own. scripts/install-deps-armhf installs all of it; scripts/build-armhf uses it:
#   cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
# Test programs run under qemu-user (CMAKE_CROSSCOMPILING_EMULATOR), so gtest discovery and
# ctest work in the cross build directory.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(VZ_CROSS_TRIPLET arm-linux-gnueabihf)

set(CMAKE_C_COMPILER ${VZ_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VZ_CROSS_TRIPLET}-g++)
# Multiarch: find_library and find_package look in /usr/lib/<triplet>, headers in
# /usr/include (and /usr/include/<triplet>, which the compiler searches itself).
set(CMAKE_LIBRARY_ARCHITECTURE ${VZ_CROSS_TRIPLET})

# simdjson's development files cannot be co-installed for two architectures; the install
# script unpacks the armhf ones here.
set(VZ_ARMHF_EXTRA "/opt/vizuzado-armhf" CACHE PATH "Privately unpacked armhf development files")
list(APPEND CMAKE_PREFIX_PATH "${VZ_ARMHF_EXTRA}/usr")

# pkg-config answers for armhf (pkgconf:armhf installs the triplet-named wrapper).
find_program(PKG_CONFIG_EXECUTABLE NAMES ${VZ_CROSS_TRIPLET}-pkg-config pkg-config)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${VZ_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")

# The ARM programs load the multiarch loader and libraries (libc6:armhf): no QEMU_LD_PREFIX
# and no -L. Pointing qemu at /usr/arm-linux-gnueabihf would pair the cross toolchain's
# ld-linux-armhf.so.3 with the multiarch libc.so.6 of another glibc build, and pthread_create
# then crashes.
# The end-to-end test programs make their private sandbox under qemu as natively (the sandbox
# tells qemu's own thread apart, see tests/support/sandbox).
find_program(VZ_QEMU_ARM NAMES qemu-arm-static qemu-arm)
if(VZ_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${VZ_QEMU_ARM}")
endif()

# Debian packaging of the cross build.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
