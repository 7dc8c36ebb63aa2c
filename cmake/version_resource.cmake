# zovcp_version_resource(TARGET DESCRIPTION): gives the target's binary a version resource. Every shipped
# binary gets one from the one template, cmake/version.rc.in, so that the file and product version always
# equal project(ZovCP VERSION ...), the product, company and description fields are the project's, and each
# carries the build id (the commit it was built from, cmake/build_id.cmake) and the copyright line. A program
# also gets tools/version/tool_version.cpp, which answers its --version from that resource.

# The copyright line of every binary; the last year is raised with a release of a new year.
set(ZOVCP_COPYRIGHT "Copyright (C) 2026-2027 ${ZOVCP_COMPANY}")

set(ZOVCP_BUILD_ID_HEADER ${CMAKE_BINARY_DIR}/version/build_id.h)
set(ZOVCP_BUILD_ID_WRITE ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DVERSION=${PROJECT_VERSION} -DOUTPUT=${ZOVCP_BUILD_ID_HEADER}
    -P ${PROJECT_SOURCE_DIR}/cmake/build_id.cmake)
# Once now, so that the header exists before the first build; then at every build.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/version)
execute_process(COMMAND ${ZOVCP_BUILD_ID_WRITE})
add_custom_target(zovcp_build_id ALL COMMAND ${ZOVCP_BUILD_ID_WRITE} BYPRODUCTS ${ZOVCP_BUILD_ID_HEADER}
  COMMENT "Build id")

add_library(zovcp_tool_version STATIC ${PROJECT_SOURCE_DIR}/tools/version/tool_version.cpp)
target_include_directories(zovcp_tool_version PUBLIC ${PROJECT_SOURCE_DIR}/tools/version)
target_link_libraries(zovcp_tool_version PUBLIC version kernel32)

function(zovcp_version_resource target description)
  get_target_property(type ${target} TYPE)
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  if(type STREQUAL "SHARED_LIBRARY")
    get_target_property(suffix ${target} SUFFIX)
    if(NOT suffix)
      set(suffix ${CMAKE_SHARED_LIBRARY_SUFFIX})
    endif()
    set(ZOVCP_VR_FILETYPE VFT_DLL)
  elseif(type STREQUAL "EXECUTABLE")
    set(suffix ${CMAKE_EXECUTABLE_SUFFIX})
    set(ZOVCP_VR_FILETYPE VFT_APP)
    target_link_libraries(${target} PRIVATE zovcp_tool_version)
  else()
    message(FATAL_ERROR "zovcp_version_resource: ${target} is neither a DLL nor a program")
  endif()
  set(ZOVCP_VR_NAME ${name})
  set(ZOVCP_VR_FILE ${name}${suffix})
  set(ZOVCP_VR_DESCRIPTION ${description})
  set(rc ${CMAKE_BINARY_DIR}/version/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  # The resource is compiled again whenever the build id changes.
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${ZOVCP_BUILD_ID_HEADER})
  add_dependencies(${target} zovcp_build_id)
endfunction()
