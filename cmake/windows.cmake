# The Windows build (cmake/mingw-w64.cmake): qtrak.exe statically linked, so
# that nothing has to be installed beside it.
target_compile_definitions(qtrak_core PUBLIC WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601
                           UNICODE _UNICODE)
target_link_libraries(qtrak_core PUBLIC ws2_32 winmm)
target_link_options(qtrak PRIVATE -static)

# The tests that need no POSIX host, cross-built with GoogleTest from
# Debian's sources (package googletest) and run under wine by ctest.
option(QTRAK_TESTS "Build the tests" ON)
set(QTRAK_GTEST_SOURCE /usr/src/googletest/googletest CACHE PATH "GoogleTest's sources")
if(QTRAK_TESTS AND EXISTS ${QTRAK_GTEST_SOURCE}/CMakeLists.txt)
  enable_testing()
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(${QTRAK_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set(QTRAK_WIN_TEST_SOURCES
      tests/architecture/layering_test.cpp
      tests/port/clock_test.cpp
      tests/port/line_address_test.cpp
      tests/port/time_release_test.cpp
      tests/protocol/frame_test.cpp
      tests/session/batch_test.cpp
      tests/session/options_test.cpp
      tests/support/program_fixture.cpp
      tests/support/recording_screen.cpp
      tests/support/scripted_keyboard.cpp
      tests/support/scripted_receiver.cpp
      tests/support/scripted_sender.cpp
      tests/support/sim_line.cpp
      tests/support/temp_dir.cpp
      tests/support/virtual_clock.cpp
      tests/support/wire.cpp
      tests/win/host_win_test.cpp)
  list(TRANSFORM QTRAK_WIN_TEST_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
  add_executable(qtrak_tests ${QTRAK_WIN_TEST_SOURCES})
  target_include_directories(qtrak_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(qtrak_tests PRIVATE qtrak_core qtrak_virtual_line gtest gtest_main)
  target_compile_options(qtrak_tests PRIVATE ${QTRAK_WARNINGS})
  target_link_options(qtrak_tests PRIVATE -static)
  target_compile_definitions(qtrak_tests PRIVATE
    QTRAK_VERSION="${PROJECT_VERSION}"
    QTRAK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  include(GoogleTest)
  # The first run under wine creates its prefix, which takes a while.
  gtest_discover_tests(qtrak_tests DISCOVERY_TIMEOUT 120)
endif()
