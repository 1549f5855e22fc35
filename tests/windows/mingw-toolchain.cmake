# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the POSIX-threads flavour, so
# std::thread and std::mutex work).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# The Windows builds of the libraries the service links (OpenSSL, libcurl, SQLite, PCRE2,
# utf8proc, zlib, fmt; nlohmann-json and cpp-httplib headers), made by
# scripts/build-windows-deps: a second root, so
# find_package(OpenSSL / CURL / SQLite3 / fmt / nlohmann_json) and pkg-config (libpcre2-8,
# libutf8proc) find them there and never the host's Linux builds.
set(TILVO_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../../build-windows/deps/prefix" CACHE PATH
    "prefix of the Windows builds of the libraries")
if(EXISTS "${TILVO_WINDOWS_DEPS}/lib")
  get_filename_component(_tilvo_deps "${TILVO_WINDOWS_DEPS}" ABSOLUTE)
  list(APPEND CMAKE_FIND_ROOT_PATH "${_tilvo_deps}")
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(ENV{PKG_CONFIG_LIBDIR} "${_tilvo_deps}/lib/pkgconfig:${_tilvo_deps}/share/pkgconfig")
  unset(ENV{PKG_CONFIG_PATH})
  unset(ENV{PKG_CONFIG_SYSROOT_DIR})
endif()
