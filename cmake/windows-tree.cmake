# The Windows build tree (-DVESK_WINDOWS=ON with cmake/mingw-w64.cmake): only the Windows programs
# and the portable libraries they use. No daemon, no tests, no benchmarks; the header-only
# libraries of the host (nlohmann-json, {fmt}, stb) are reached through a folder of links, because
# putting /usr/include itself on the path would pull in glibc's headers.
set(host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${host_headers})
foreach(dir nlohmann fmt stb)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing (bash scripts/install-deps)")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${host_headers}/${dir} SYMBOLIC)
endforeach()

# GCC 12 at -O3 reports impossible overlaps inside std::string (GCC bug 105329).
target_compile_options(vesk_warnings INTERFACE -Wno-restrict)

add_library(vesk_host_headers INTERFACE)
target_include_directories(vesk_host_headers SYSTEM INTERFACE ${host_headers})
add_library(fmt::fmt ALIAS vesk_host_headers)
add_library(nlohmann_json::nlohmann_json ALIAS vesk_host_headers)
target_compile_definitions(vesk_host_headers INTERFACE FMT_HEADER_ONLY UNICODE _UNICODE
  WIN32_LEAN_AND_MEAN NOMINMAX)

# The part of util that needs no POSIX: errors, the JSON writer and reader, UTF-8 and UTF-16,
# quoting, Base64, SHA-256.
set(util ${PROJECT_SOURCE_DIR}/src/util)
add_library(vesk_util ${util}/base64.cc ${util}/error.cc ${util}/gojson.cc ${util}/jsondecode.cc
  ${util}/quote.cc ${util}/sha256_portable.cc ${util}/utf8.cc ${util}/version.cc ${util}/wide.cc)
set_source_files_properties(${util}/version.cc PROPERTIES COMPILE_DEFINITIONS "VESK_VERSION=\"${PROJECT_VERSION}\"")
target_include_directories(vesk_util PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vesk_util PUBLIC vesk_host_headers PRIVATE vesk_warnings)

include(${PROJECT_SOURCE_DIR}/cmake/windows-resources.cmake)

add_subdirectory(src/windows/desktop)
add_subdirectory(src/windows/brand)
add_subdirectory(src/windows/webview)
add_subdirectory(src/windows/app)
add_subdirectory(cmd/vesk-app)
add_subdirectory(cmd/vesk-windows)
add_subdirectory(tests/desktop/wine)

# The installer and the uninstaller draw their pages in the web view host, so they are built once
# the tree has one; VeskSetup also embeds VeskApp and the Linux programs made to run inside Alpine.
if(TARGET vesk_webview)
  add_subdirectory(src/windows/setup)
  add_subdirectory(src/windows/uninstall)
  add_subdirectory(cmd/vesk-uninstall)
  set(VESK_LINUX_PAYLOAD_DIR "${PROJECT_SOURCE_DIR}/build-payload/bin" CACHE PATH
    "Folder holding the static Linux programs vesk and veskd (scripts/build-payload)")
  if(TARGET vesk-app AND EXISTS ${VESK_LINUX_PAYLOAD_DIR}/vesk AND EXISTS ${VESK_LINUX_PAYLOAD_DIR}/veskd)
    add_subdirectory(cmd/vesk-setup)
  else()
    message(STATUS "VeskSetup skipped: needs the vesk-app target and ${VESK_LINUX_PAYLOAD_DIR}/{vesk,veskd}")
  endif()
else()
  message(STATUS "VeskSetup and VeskUninstall skipped: no web view host in this tree yet")
endif()
