# Cross build for 64-bit Windows with Debian's MinGW-w64, POSIX threads flavour (std::thread and
# std::mutex come from winpthreads). Libraries are searched in the MinGW sysroot and in the
# directory the Windows dependencies were built into (OSTREL_WINDOWS_DEPS), programs on the host
# (protoc, openssl).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ostrel_triple x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${ostrel_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ostrel_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${ostrel_triple}-windres)
set(CMAKE_AR ${ostrel_triple}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${ostrel_triple}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT OSTREL_WINDOWS_DEPS AND DEFINED ENV{OSTREL_WINDOWS_DEPS})
  set(OSTREL_WINDOWS_DEPS $ENV{OSTREL_WINDOWS_DEPS})
endif()
set(OSTREL_WINDOWS_DEPS "${OSTREL_WINDOWS_DEPS}" CACHE PATH "Prefix of the cross-built Windows libraries")
set(CMAKE_FIND_ROOT_PATH /usr/${ostrel_triple})
if(OSTREL_WINDOWS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${OSTREL_WINDOWS_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every executable carries its C and C++ runtimes and winpthreads, so that it runs from any
# directory (and under Wine) without DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# ctest runs the test programs through Wine when it is there.
find_program(OSTREL_WINE_PROGRAM NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(OSTREL_WINE_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${OSTREL_WINE_PROGRAM})
endif()
