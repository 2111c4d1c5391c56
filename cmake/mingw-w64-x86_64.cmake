# Cross-building tovix_proxy.exe for 64-bit Windows on Debian: mingw-w64's
# posix-thread compilers (std::thread, std::mutex), a static program that
# imports only system DLLs, zlib from libz-mingw-w64-dev, and wine64 to run the
# tests. Used by `make windows` and `make test-windows`.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TOOLCHAIN_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TOOLCHAIN_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOOLCHAIN_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TOOLCHAIN_PREFIX}-windres)
set(CMAKE_AR ${TOOLCHAIN_PREFIX}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${TOOLCHAIN_PREFIX}-gcc-ranlib-posix CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${TOOLCHAIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One file to hand out: the C and C++ runtimes, winpthreads and zlib inside.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
# Without it FindZLIB takes the import library of zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)

# Test programs, gtest discovery and ctest run the .exe files through wine, in
# the build's own wine prefix (`make test-windows` makes it), with wine's own
# diagnostics off: they would land on the standard error that tests read.
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_COMMAND} -E env WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix WINEDEBUG=-all /usr/lib/wine/wine64)
