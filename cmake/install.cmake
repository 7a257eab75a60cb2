# The install tree: the build tree's shape under the prefix, so that it works
# wherever it is put. Components are the Debian packages of package.cmake:
#   runtime      libvantrel-platform, the four drivers, libvantrel, the driver links
#   development  public headers, libvantrel's link name, pkg-config and CMake packages
#   tools        vantrel, vantrel-sim, their man pages, bash completion, udev rules
#   scilab       the Scilab plug-in and its loader.sce
include(CMakePackageConfigHelpers)

set(_vantrel_drivers ${VANTREL_DRIVER_PROFILES})

# ---------------------------------------------------------------- libraries
set(_vantrel_exported vantrel_platform ${_vantrel_drivers} libvantrel)
set_target_properties(vantrel_platform PROPERTIES EXPORT_NAME platform)
set_target_properties(libvantrel PROPERTIES EXPORT_NAME vantrel)
foreach(_t ${_vantrel_exported})
  set_target_properties(${_t} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${VANTREL_SOVERSION})
endforeach()
foreach(_t ${_vantrel_drivers} libvantrel)
  target_include_directories(${_t} INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endforeach()

# Nothing links the platform library by name: no link name.
install(TARGETS vantrel_platform EXPORT vantrelTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_SKIP)
# The loader and the tool open the drivers by their SONAME (libtavix.so.0.1);
# the link name is for programs linked against them.
install(TARGETS ${_vantrel_drivers} EXPORT vantrelTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
install(TARGETS libvantrel EXPORT vantrelTargets
        LIBRARY DESTINATION ${VANTREL_LOADER_SUBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
# libvantrel's search folder, kept by links to the drivers (see loader/CMakeLists.txt).
install(DIRECTORY ${VANTREL_THIRD_PARTY_DIR}/ DESTINATION ${VANTREL_THIRD_PARTY_SUBDIR}
        COMPONENT runtime)
if(TARGET vantrel_gw)
  install(TARGETS vantrel_gw LIBRARY DESTINATION ${VANTREL_PACKAGE_SUBDIR} COMPONENT scilab)
  install(FILES ${PROJECT_SOURCE_DIR}/gateway/loader.sce DESTINATION ${VANTREL_PACKAGE_SUBDIR}
          COMPONENT scilab)
endif()

# ---------------------------------------------------------------- programs
install(TARGETS vantrel vantrel-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
# bash-completion loads a command's completion by the command's name: the
# one file serves both programs.
foreach(_p vantrel vantrel-sim)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/vantrel.bash-completion
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${_p}
          COMPONENT tools)
endforeach()
# udev rules for real boards, where a component provides them.
if(VANTREL_UDEV_RULES_FILE)
  install(FILES ${VANTREL_UDEV_RULES_FILE} DESTINATION lib/udev/rules.d COMPONENT tools)
endif()

# Man pages from the programs' own help, made at build time so that they
# cannot drift from it; installed compressed.
find_program(HELP2MAN help2man)
find_program(GZIP gzip REQUIRED)
option(VANTREL_MAN "Make the man pages of vantrel and vantrel-sim (needs help2man)" ON)
if(VANTREL_MAN AND NOT HELP2MAN)
  message(STATUS "help2man not found: no man pages")
elseif(VANTREL_MAN AND CMAKE_CROSSCOMPILING)
  message(STATUS "cross-compiling: the programs cannot run here, no man pages")
elseif(VANTREL_MAN)
  set(_pages)
  foreach(_p vantrel vantrel-sim)
    if(_p STREQUAL "vantrel")
      set(_name "list, read, write and scan Vantrel data-acquisition boards")
      set(_include ${PROJECT_SOURCE_DIR}/tools/vantrel.h2m)
    else()
      set(_name "simulated Vantrel boards for the drivers, the tool and Scilab")
      set(_include ${PROJECT_SOURCE_DIR}/sim/vantrel-sim.h2m)
    endif()
    set(_page ${CMAKE_BINARY_DIR}/man/${_p}.1)
    add_custom_command(OUTPUT ${_page} ${_page}.gz
      COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${_p}> -DNAME=${_p} "-DDESCRIPTION=${_name}"
              -DVERSION=${PROJECT_VERSION} -DHELP2MAN=${HELP2MAN} -DOUTPUT=${_page}
              -DINCLUDE=${_include} -P ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
      COMMAND ${CMAKE_COMMAND} -DGZIP=${GZIP} -DINPUT=${_page} -DOUTPUT=${_page}.gz
              -P ${PROJECT_SOURCE_DIR}/cmake/gzip.cmake
      DEPENDS ${_p} ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake ${_include}
      COMMENT "Man page of ${_p}" VERBATIM)
    list(APPEND _pages ${_page}.gz)
  endforeach()
  add_custom_target(vantrel_man ALL DEPENDS ${_pages})
  install(FILES ${_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endif()

# ---------------------------------------------------------------- development
# Public C headers: the top level of each component's include/vantrel/ folder
# (its subfolders are the components' own).
file(GLOB _vantrel_headers CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/include/vantrel/*.h
     ${PROJECT_SOURCE_DIR}/DllUsb/include/vantrel/*.h
     ${PROJECT_SOURCE_DIR}/common/include/vantrel/*.h
     ${PROJECT_SOURCE_DIR}/loader/include/vantrel/*.h)
install(FILES ${_vantrel_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vantrel COMPONENT development)

# pkg-config: vantrel (libvantrel) and vantrel-<driver>. Paths follow the .pc
# file, so the tree stays relocatable.
set(_pcdir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH _pc_to_root /root/${_pcdir} /root)
string(REGEX REPLACE "/$" "" _pc_to_root "${_pc_to_root}")
set(PC_PREFIX "\${pcfiledir}/${_pc_to_root}")
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
set(PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
set(PC_LOADERDIR "\${prefix}/${VANTREL_LOADER_SUBDIR}")
set(PC_VERSION ${PROJECT_VERSION})
configure_file(${PROJECT_SOURCE_DIR}/cmake/vantrel.pc.in ${CMAKE_BINARY_DIR}/pkgconfig/vantrel.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/vantrel.pc DESTINATION ${_pcdir} COMPONENT development)
foreach(PC_DRIVER ${_vantrel_drivers})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/vantrel-driver.pc.in
                 ${CMAKE_BINARY_DIR}/pkgconfig/vantrel-${PC_DRIVER}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/vantrel-${PC_DRIVER}.pc DESTINATION ${_pcdir}
          COMPONENT development)
endforeach()

# CMake package: find_package(vantrel) gives vantrel::vantrel (libvantrel),
# vantrel::tavix, vantrel::korvel, vantrel::lundra, vantrel::pimsa.
set(_cmakedir ${CMAKE_INSTALL_LIBDIR}/cmake/vantrel)
install(EXPORT vantrelTargets NAMESPACE vantrel:: DESTINATION ${_cmakedir} COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vantrelConfig.cmake.in
  ${CMAKE_BINARY_DIR}/cmake/vantrelConfig.cmake INSTALL_DESTINATION ${_cmakedir})
# The versions that share an interface, as the SONAME (CMakeLists.txt).
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/vantrelConfigVersion.cmake
  COMPATIBILITY ${VANTREL_COMPATIBILITY})
install(FILES ${CMAKE_BINARY_DIR}/cmake/vantrelConfig.cmake ${CMAKE_BINARY_DIR}/cmake/vantrelConfigVersion.cmake
        DESTINATION ${_cmakedir} COMPONENT development)
