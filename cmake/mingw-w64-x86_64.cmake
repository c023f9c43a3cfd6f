# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (posix thread model: std::thread,
# shared_mutex and std::filesystem need it). Programs built here run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MINGW_HOST x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_HOST}-windres)
set(CMAKE_AR ${MINGW_HOST}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${MINGW_HOST}-ranlib CACHE FILEPATH "")

find_program(CERTNOOK_WINE NAMES wine wine64)
if(CERTNOOK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CERTNOOK_WINE})
endif()

# The cross-built dependency prefix (scripts/windows-deps prints it).
if(NOT CERTNOOK_WINDOWS_DEPS AND DEFINED ENV{CERTNOOK_WINDOWS_DEPS})
  set(CERTNOOK_WINDOWS_DEPS $ENV{CERTNOOK_WINDOWS_DEPS})
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CERTNOOK_WINDOWS_DEPS)

# Libraries come from the MinGW sysroot and the cross-built dependency prefix only, never
# from the Linux system; programs (pkg-config, wine) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_HOST} ${CERTNOOK_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
