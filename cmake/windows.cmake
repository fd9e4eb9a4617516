# The Windows build (cmake/mingw-w64.cmake): qtrak.exe statically linked, so
# that nothing has to be installed beside it.
target_compile_definitions(qtrak_core PUBLIC WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601
                           UNICODE _UNICODE)
target_link_libraries(qtrak_core PUBLIC ws2_32 winmm)
target_link_options(qtrak PRIVATE -static)

# cpack -G ZIP: qtrak.exe, the README and the manual as HTML (mandoc) or, without
# mandoc, as text (groff), in one folder to unpack anywhere.
install(TARGETS qtrak RUNTIME DESTINATION .)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/doc/copyright DESTINATION .)
find_program(QTRAK_MANDOC mandoc)
find_program(QTRAK_GROFF groff)
if(QTRAK_MANDOC)
  set(QTRAK_MANUAL ${CMAKE_BINARY_DIR}/qtrak.html)
  set(QTRAK_MANUAL_COMMAND ${QTRAK_MANDOC} -Thtml ${CMAKE_SOURCE_DIR}/man/qtrak.1)
elseif(QTRAK_GROFF)
  set(QTRAK_MANUAL ${CMAKE_BINARY_DIR}/qtrak.txt)
  set(QTRAK_MANUAL_COMMAND ${QTRAK_GROFF} -man -Tascii -P-cbou ${CMAKE_SOURCE_DIR}/man/qtrak.1)
endif()
if(QTRAK_MANUAL)
  add_custom_command(OUTPUT ${QTRAK_MANUAL}
                     COMMAND ${QTRAK_MANUAL_COMMAND} > ${QTRAK_MANUAL}
                     DEPENDS ${CMAKE_SOURCE_DIR}/man/qtrak.1 VERBATIM)
  add_custom_target(qtrak_manual ALL DEPENDS ${QTRAK_MANUAL})
  install(FILES ${QTRAK_MANUAL} DESTINATION .)
endif()
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME qtrak)
set(CPACK_PACKAGE_FILE_NAME qtrak-${PROJECT_VERSION}-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)

# The tests that need no POSIX host, cross-built with GoogleTest from
# Debian's sources (package googletest) and run under wine by ctest.
option(QTRAK_TESTS "Build the tests" ON)
set(QTRAK_GTEST_SOURCE /usr/src/googletest/googletest CACHE PATH "GoogleTest's sources")
if(QTRAK_TESTS AND EXISTS ${QTRAK_GTEST_SOURCE}/CMakeLists.txt)
  enable_testing()
  qtrak_add_sim_library()
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(${QTRAK_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set(QTRAK_WIN_TEST_SOURCES
      tests/architecture/layering_test.cpp
      tests/port/clock_test.cpp
      tests/port/line_address_test.cpp
      tests/port/tcp_send_queue_test.cpp
      tests/port/time_release_test.cpp
      tests/protocol/frame_test.cpp
      tests/session/batch_test.cpp
      tests/session/options_test.cpp
      tests/sim/sim_test.cpp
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
  target_link_libraries(qtrak_tests PRIVATE qtrak_core qtrak_sim qtrak_virtual_line gtest gtest_main)
  target_compile_options(qtrak_tests PRIVATE ${QTRAK_WARNINGS})
  target_link_options(qtrak_tests PRIVATE -static)
  target_compile_definitions(qtrak_tests PRIVATE
    QTRAK_VERSION="${PROJECT_VERSION}"
    QTRAK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # A board's start of an external protocol on a socket, for the end-to-end
  # run against the Linux build (tools/win-e2e.sh).
  add_executable(qtrak-launcher ${CMAKE_SOURCE_DIR}/tests/win/launcher.cpp)
  target_compile_options(qtrak-launcher PRIVATE ${QTRAK_WARNINGS})
  target_link_libraries(qtrak-launcher PRIVATE ws2_32)
  target_link_options(qtrak-launcher PRIVATE -static)
  include(GoogleTest)
  # The first run under wine creates its prefix, which takes a while.
  # Left out: the simulation's hostile names are POSIX names (a colon names
  # an alternate data stream on Windows, and the simulation writes the
  # sender's files under them); under wine that scenario does not end.
  gtest_discover_tests(qtrak_tests DISCOVERY_TIMEOUT 120
                       TEST_FILTER -Simulation.HostileNamesLandBareInTheUploadDirectoryOrNotAtAll)
endif()
