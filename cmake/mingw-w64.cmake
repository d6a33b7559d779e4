# Cross-builds the Windows program on Debian with mingw-w64 (package
# g++-mingw-w64-x86-64-posix: the posix thread model, which std::thread needs).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Asio is header-only, but Debian installs it in /usr/include beside the Linux
# C library, whose headers must never shadow mingw's: only Asio's own headers
# are linked into a directory of their own.
if(NOT ASIO_INCLUDE_DIR AND EXISTS /usr/include/asio.hpp)
  set(vorn_asio_headers "${CMAKE_BINARY_DIR}/asio-headers")
  file(MAKE_DIRECTORY "${vorn_asio_headers}")
  file(CREATE_LINK /usr/include/asio.hpp "${vorn_asio_headers}/asio.hpp" SYMBOLIC)
  file(CREATE_LINK /usr/include/asio "${vorn_asio_headers}/asio" SYMBOLIC)
  set(ASIO_INCLUDE_DIR "${vorn_asio_headers}" CACHE PATH "Asio's headers, apart from the host's")
endif()

# Test programs run under Wine where it is installed.
find_program(VORN_WINE NAMES wine wine64)
if(VORN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${VORN_WINE}")
endif()
