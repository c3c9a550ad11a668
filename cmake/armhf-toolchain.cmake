# Cross build for the unit's own CPU, 32-bit ARM with hardware floating point, with
# Debian's armhf cross compilers and the armhf libraries installed beside the PC's
# (multiarch: headers in /usr/include, libraries in /usr/lib/arm-linux-gnueabihf).
# Test programs run under qemu-user, named as the emulator of each test, so the host
# needs no binfmt registration.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# GCC notes at each std::vector<struct> argument that GCC 7.1 changed how such
# arguments are passed on ARM: nothing here mixes code built by so old a compiler.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

# Libraries and CMake package files are found in the armhf folders named by the
# library architecture; programs (ffmpeg, python3) are the build machine's.

# pkg-config reads the armhf .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The armhf libraries pull in Debian's armhf C library (libc6:armhf), whose loader is
# /lib/ld-linux-armhf.so.3: the programs run with that loader and C library, one
# build of glibc. The cross compiler's own copy in /usr/arm-linux-gnueabihf is an
# older build of the same version; its loader with the newer libc.so.6 crashes in
# pthread_create.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /)
