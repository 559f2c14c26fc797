# Cross build for 64-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-x86-64); tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(NBL_MINGW_TRIPLE x86_64-w64-mingw32)
# The posix threading variant: GCC 12's win32 variant has no std::thread or std::mutex.
set(CMAKE_C_COMPILER ${NBL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NBL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${NBL_MINGW_TRIPLE}-windres)

# OpenSSL, libcurl and nlohmann/json for the target, built by scripts/windows-deps (run by
# scripts/install-deps --windows). Read from the environment so that try_compile projects see them too.
if(DEFINED ENV{NBL_MINGW_DEPS})
  set(NBL_MINGW_DEPS $ENV{NBL_MINGW_DEPS})
else()
  set(NBL_MINGW_DEPS /var/cache/nimbrel/mingw-deps)
endif()
# Static Qt for the window program, built by scripts/windows-qt into a cache of its own.
if(DEFINED ENV{NBL_MINGW_QT})
  set(NBL_MINGW_QT $ENV{NBL_MINGW_QT})
else()
  set(NBL_MINGW_QT /var/cache/nimbrel/mingw-qt)
endif()
set(CMAKE_FIND_ROOT_PATH ${NBL_MINGW_DEPS} ${NBL_MINGW_QT} /usr/${NBL_MINGW_TRIPLE})
# Only static OpenSSL is built; this also brings its Windows system libraries into the link.
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Self-contained executables: Wine (or a bare Windows) then needs no MinGW runtime DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Debian's wine64 package puts its loader outside PATH unless the wine wrapper package is installed too.
find_program(NBL_WINE NAMES wine64 wine PATHS /usr/lib/wine /usr/lib/wine64 NO_CMAKE_FIND_ROOT_PATH)
if(NBL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${NBL_WINE})
endif()
