# The Linux programs for the Alpine distribution (-DVESK_PAYLOAD=ON, scripts/build-payload): vesk
# and veskd linked fully statically, because Alpine's C library is musl and none of glibc's shared
# objects exist there. Only those two programs and the modules they use are built; no tests.
#
# Every library is taken as its static archive with the dependencies pkg-config lists for static
# linking, declared here before the modules look for them (the finders keep a target that already
# exists). libcurl comes from VESK_PAYLOAD_CURL, a build for HTTP(S) over OpenSSL only: Debian's
# libcurl.a needs Kerberos and LDAP archives that Debian does not ship.
set(VESK_PAYLOAD_CURL "" CACHE PATH "Prefix of a static HTTP(S)-only libcurl (scripts/build-payload)")
if(NOT EXISTS "${VESK_PAYLOAD_CURL}/lib/libcurl.a")
  message(FATAL_ERROR "VESK_PAYLOAD_CURL must name a prefix with lib/libcurl.a (scripts/build-payload)")
endif()

set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(THREADS_PREFER_PTHREAD_FLAG TRUE)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(PkgConfig REQUIRED)
add_link_options(-static -s)

# Debian ships {fmt} only as a shared library.
add_library(vesk_fmt_header INTERFACE)
target_compile_definitions(vesk_fmt_header INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS vesk_fmt_header)

# A pkg-config module as an imported target carrying its static link list, plus extra libraries
# that the module's own list leaves out.
function(vesk_static_module prefix module)
  pkg_check_modules(${prefix}_PC REQUIRED ${module})
  add_library(PkgConfig::${prefix} INTERFACE IMPORTED GLOBAL)
  set_target_properties(PkgConfig::${prefix} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${${prefix}_PC_STATIC_INCLUDE_DIRS}"
    INTERFACE_LINK_LIBRARIES "${${prefix}_PC_STATIC_LIBRARIES};${ARGN}")
endfunction()
vesk_static_module(LIBARCHIVE libarchive)
# libcrypto named by its file, not by target: the link line keeps a target once, wherever it first
# appears, and ldns may come after that place.
vesk_static_module(LDNS ldns ${OPENSSL_CRYPTO_LIBRARY} ${CMAKE_DL_LIBS})
vesk_static_module(LIBNL_ROUTE libnl-route-3.0 Threads::Threads)
vesk_static_module(LIBYAML yaml-0.1)

set(CURL_NO_CURL_CMAKE ON)
set(CURL_INCLUDE_DIR "${VESK_PAYLOAD_CURL}/include" CACHE PATH "" FORCE)
set(CURL_LIBRARY_RELEASE "${VESK_PAYLOAD_CURL}/lib/libcurl.a" CACHE FILEPATH "" FORCE)
add_library(CURL::libcurl STATIC IMPORTED GLOBAL)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION "${VESK_PAYLOAD_CURL}/lib/libcurl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${VESK_PAYLOAD_CURL}/include"
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;ZLIB::ZLIB;Threads::Threads")

add_subdirectory(src)
add_subdirectory(cmd/veskd)
add_subdirectory(cmd/vesk)
include(${PROJECT_SOURCE_DIR}/cmake/unity.cmake)
