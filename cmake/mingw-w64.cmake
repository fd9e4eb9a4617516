# Cross-build for 64-bit Windows with Debian's mingw-w64:
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# The posix-threads variant of the compiler, so that std::thread and
# std::mutex are there for the tests.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QTRAK_MINGW_PREFIX x86_64-w64-mingw32)
find_program(CMAKE_CXX_COMPILER NAMES ${QTRAK_MINGW_PREFIX}-g++-posix ${QTRAK_MINGW_PREFIX}-g++)
find_program(CMAKE_C_COMPILER NAMES ${QTRAK_MINGW_PREFIX}-gcc-posix ${QTRAK_MINGW_PREFIX}-gcc)
find_program(CMAKE_RC_COMPILER NAMES ${QTRAK_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QTRAK_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Built programs run under wine on this host (gtest_discover_tests, ctest),
# quietly and in a prefix of the build's own, made on first use (~20 s).
find_program(QTRAK_WINE NAMES wine wine64 PATHS /usr/lib/wine)
if(QTRAK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env WINEDEBUG=-all
      WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix ${QTRAK_WINE})
endif()
