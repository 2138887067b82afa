# Unity trees (CMAKE_UNITY_BUILD=ON: the sanitizer and payload trees of scripts/test) compile a
# target's files a batch at a time, which reads the common headers once per batch. These
# files have file-local names that meet another file's of the same target, so they are compiled
# on their own there. A build without unity ignores the list.
set(vesk_unity_alone
  src/api/credentials.cc
  src/api/export.cc
  src/api/registry.cc
  src/api/safepath.cc
  src/api/save.cc
  src/api/tarwriter.cc
  src/build/copy.cc
  src/build/executor.cc
  src/client/interactive.cc
  src/compose/yaml.cc
  src/image/pull.cc
  src/image/push.cc
  src/network/net_files.cc
  src/util/sha256_openssl.cc
  tests/app/app_test.cc
  tests/e2e/lifecycle_test.cc
  tests/e2e/log_bounds_test.cc
  tests/e2e/stop_init_test.cc
  tests/image/push_api_test.cc
  tests/image/registry_fuzz_test.cc
  tests/installer/uninstall_test.cc
  tests/network/lifecycle_test.cc
  tests/veskfile/rules_test.cc
)
# Only directories this tree added can hold properties (the payload tree has no tests).
function(vesk_added_dirs dir out)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  set(all ${dir})
  foreach(sub IN LISTS subdirs)
    vesk_added_dirs(${sub} more)
    list(APPEND all ${more})
  endforeach()
  set(${out} ${all} PARENT_SCOPE)
endfunction()
vesk_added_dirs(${PROJECT_SOURCE_DIR} vesk_dirs)
foreach(file IN LISTS vesk_unity_alone)
  get_filename_component(dir ${PROJECT_SOURCE_DIR}/${file} DIRECTORY)
  if(dir IN_LIST vesk_dirs)
    set_source_files_properties(${PROJECT_SOURCE_DIR}/${file} DIRECTORY ${dir}
      PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endforeach()
