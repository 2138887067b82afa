# Unity trees (CMAKE_UNITY_BUILD=ON, as scripts/test builds its trees) compile a target's files a
# batch at a time, which reads the common headers once per batch instead of once per file. These
# files have file-local names that meet another file's of the same target, so they are compiled
# on their own there. A build without unity ignores the list.
set(vesk_unity_alone
  src/api/credentials.cc
  src/api/registry.cc
  src/api/safepath.cc
  src/client/interactive.cc
  src/image/pull.cc
  src/network/net_files.cc
  src/util/sha256_openssl.cc
  tests/e2e/log_bounds_test.cc
  tests/e2e/stop_init_test.cc
  tests/image/registry_fuzz_test.cc
  tests/installer/uninstall_test.cc
  tests/network/lifecycle_test.cc
  tests/veskfile/rules_test.cc
)
foreach(file IN LISTS vesk_unity_alone)
  get_filename_component(dir ${PROJECT_SOURCE_DIR}/${file} DIRECTORY)
  set_source_files_properties(${PROJECT_SOURCE_DIR}/${file} DIRECTORY ${dir}
    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endforeach()
