# Cross build of kelm.exe with Debian's MinGW-w64 (the POSIX-threads flavour:
# std::thread, std::jthread and std::mutex need it). Libraries come from two
# places only: the MinGW sysroot (system import libraries, zlib) and the prefix
# that scripts/windows-deps.sh builds (OpenSSL, RE2, cmark, yaml-cpp, fmt,
# GoogleTest, and links to the header-only libraries). /usr/include is never
# searched: its glibc headers do not belong in a Windows build.
#
# KELM_WINDOWS_PREFIX (cache or environment) names that prefix.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)
set(CMAKE_AR ${_triple}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_triple}-ranlib CACHE FILEPATH "")

if(NOT KELM_WINDOWS_PREFIX)
  set(KELM_WINDOWS_PREFIX "$ENV{KELM_WINDOWS_PREFIX}")
endif()
if(NOT KELM_WINDOWS_PREFIX)
  message(FATAL_ERROR "KELM_WINDOWS_PREFIX is not set: run scripts/windows-deps.sh (KELM_PRESET=windows ./build.sh does)")
endif()
set(KELM_WINDOWS_PREFIX "${KELM_WINDOWS_PREFIX}" CACHE PATH "MinGW dependency prefix")
# try_compile projects see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KELM_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${_triple} ${KELM_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must read the prefix's .pc files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "${KELM_WINDOWS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Boost and the other header-only libraries reach the compiler through the
# prefix's include folder of links (never through /usr/include itself).
set(Boost_NO_BOOST_CMAKE ON)
set(Boost_INCLUDE_DIR "${KELM_WINDOWS_PREFIX}/include")
set(ZLIB_USE_STATIC_LIBS ON)

# Statically linked: kelm.exe needs only system DLLs (no libstdc++-6.dll,
# libwinpthread-1.dll or libgcc_s_seh-1.dll beside it).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests run under wine: one wine start per test executable (see
# scripts/wine-run.sh for the private prefix and quiet settings).
get_filename_component(_kelm_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${_kelm_root}/scripts/wine-run.sh")
