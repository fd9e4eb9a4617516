# The Windows build (cmake/mingw-w64.cmake): qtrak.exe statically linked, so
# that nothing has to be installed beside it.
target_compile_definitions(qtrak_core PUBLIC WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601
                           UNICODE _UNICODE)
target_link_libraries(qtrak_core PUBLIC ws2_32 winmm)
target_link_options(qtrak PRIVATE -static)
