# The program's icon files, rendered at build time by nbl-icon (tools/icon) into ${NBL_ICON_DIR}: icon.ico and
# hicolor/NxN/apps/nimbrel.png. The target nbl_icons makes them. A cross build runs a build-machine nbl-icon.
set(NBL_ICON_DIR ${CMAKE_BINARY_DIR}/icons)
set(NBL_ICON_ICO ${NBL_ICON_DIR}/icon.ico)
if(CMAKE_CROSSCOMPILING)
  include(ExternalProject)
  set(host_dir ${CMAKE_BINARY_DIR}/host-tools)
  # Empty toolchain and compilers: the build machine's own, with its own Qt.
  ExternalProject_Add(nbl_icon_host
    SOURCE_DIR ${PROJECT_SOURCE_DIR}/tools/icon
    BINARY_DIR ${host_dir}
    CMAKE_GENERATOR Ninja
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${host_dir}/nbl-icon
    BUILD_ALWAYS ON)
  set(nbl_icon_tool ${host_dir}/nbl-icon)
  set(nbl_icon_depends nbl_icon_host ${host_dir}/nbl-icon)
else()
  set(NBL_SOURCE_DIR ${PROJECT_SOURCE_DIR})
  add_subdirectory(${PROJECT_SOURCE_DIR}/tools/icon ${CMAKE_BINARY_DIR}/tools/icon)
  set(nbl_icon_tool $<TARGET_FILE:nbl-icon>)
  set(nbl_icon_depends nbl-icon)
endif()
add_custom_command(OUTPUT ${NBL_ICON_ICO}
  COMMAND ${nbl_icon_tool} ${NBL_ICON_DIR}
  DEPENDS ${nbl_icon_depends}
  COMMENT "Rendering the program's icons"
  VERBATIM)
add_custom_target(nbl_icons DEPENDS ${NBL_ICON_ICO})
