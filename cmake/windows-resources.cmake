# What every Windows program carries: the Vesk icon, version information from the one project
# version, an application manifest (per-monitor DPI awareness, so that windows are sharp at
# 125-150 % scaling; common controls 6, so that dialogs are drawn in the current style; the
# execution level), and a load configuration whose DependentLoadFlags restrict the program's own
# imports to the system folder. vesk_windows_program(target NAME ... DESCRIPTION ...) adds them.
#
# The icon file is made from src/windows/brand/logo.png by a small tool built with the build host's own
# compiler (the logo is a PNG; the icon holds it at every size the shell asks for).
find_program(VESK_HOST_CXX NAMES g++ c++ REQUIRED)
set(vesk_make_ico ${CMAKE_BINARY_DIR}/host/make-ico)
set(vesk_icon ${CMAKE_BINARY_DIR}/vesk.ico)
add_custom_command(OUTPUT ${vesk_make_ico}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host
  COMMAND ${VESK_HOST_CXX} -std=c++20 -O1 -w -o ${vesk_make_ico}
    ${PROJECT_SOURCE_DIR}/src/windows/brand/tools/make_ico.cc
  DEPENDS ${PROJECT_SOURCE_DIR}/src/windows/brand/tools/make_ico.cc
  COMMENT "Building make-ico for the build host")
add_custom_command(OUTPUT ${vesk_icon}
  COMMAND ${vesk_make_ico} ${PROJECT_SOURCE_DIR}/src/windows/brand/logo.png ${vesk_icon}
  DEPENDS ${vesk_make_ico} ${PROJECT_SOURCE_DIR}/src/windows/brand/logo.png
  COMMENT "Making vesk.ico from the logo")
add_custom_target(vesk_icon DEPENDS ${vesk_icon})

# binutils 2.40 neither fills a program's load configuration entry nor knows
# --dependent-load-flag: a host tool points the entry at the structure after each link.
set(vesk_set_load_config ${CMAKE_BINARY_DIR}/host/set-load-config)
add_custom_command(OUTPUT ${vesk_set_load_config}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host
  COMMAND ${VESK_HOST_CXX} -std=c++20 -O1 -o ${vesk_set_load_config}
    ${PROJECT_SOURCE_DIR}/src/windows/desktop/tools/set_load_config.cc
  DEPENDS ${PROJECT_SOURCE_DIR}/src/windows/desktop/tools/set_load_config.cc
  COMMENT "Building set-load-config for the build host")
add_custom_target(vesk_set_load_config DEPENDS ${vesk_set_load_config})

set(vesk_resource_templates ${CMAKE_CURRENT_LIST_DIR}/windows)

function(vesk_windows_program target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "NAME;DESCRIPTION" "")
  set(VESK_NAME ${arg_NAME})
  set(VESK_DESCRIPTION ${arg_DESCRIPTION})
  set(VESK_LEVEL asInvoker)  # VeskSetup asks for rights itself, and only when it needs them
  set(VESK_VERSION ${PROJECT_VERSION})
  set(VESK_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
  set(VESK_VERSION_DOTS "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
  set(VESK_ICON ${vesk_icon})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}-resources)
  set(VESK_MANIFEST ${dir}/${arg_NAME}.manifest)
  configure_file(${vesk_resource_templates}/program.manifest.in ${VESK_MANIFEST} @ONLY)
  configure_file(${vesk_resource_templates}/program.rc.in ${dir}/program.rc @ONLY)
  set_source_files_properties(${dir}/program.rc PROPERTIES
    OBJECT_DEPENDS "${vesk_icon};${VESK_MANIFEST}")
  target_sources(${target} PRIVATE ${dir}/program.rc
    ${PROJECT_SOURCE_DIR}/src/windows/desktop/load_config_windows.cc)
  add_dependencies(${target} vesk_icon vesk_set_load_config)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${vesk_set_load_config} $<TARGET_FILE:${target}>
    COMMENT "Setting the load configuration of ${arg_NAME}.exe")
endfunction()
