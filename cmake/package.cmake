# Debian packages by CPack, one per install component:
#   cpack -G DEB --config <build>/CPackConfig.cmake
# Configure with -DCMAKE_INSTALL_PREFIX=/usr for Debian's multiarch layout
# (./run packages also passes Debian's hardening flags).
set(CPACK_PACKAGE_NAME vantrel)
set(CPACK_PACKAGE_VENDOR "Vantrel")
set(VANTREL_PACKAGE_CONTACT "Vantrel developers <vantrel@vantrel.invalid>" CACHE STRING
    "Maintainer of the Debian packages")
set(CPACK_PACKAGE_CONTACT "${VANTREL_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# No CPACK_PACKAGE_DESCRIPTION_SUMMARY: CPack would put it before every
# package's own synopsis.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development tools)
if(TARGET vantrel_gw)
  list(APPEND CPACK_COMPONENTS_ALL scilab)
endif()
if(TARGET vantrel_python)
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
# Dependencies on system libraries from the binaries; between our packages
# from the component dependencies, at this exact version.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# Our own libraries are resolved inside the packages, not from dpkg's database.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${CMAKE_BINARY_DIR}/${CMAKE_INSTALL_LIBDIR} ${CMAKE_BINARY_DIR}/${VANTREL_LOADER_SUBDIR})
# A shlibs file for programs built against the libraries (CPack writes one
# for every package with a library that has a SONAME: only the runtime).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

# The runtime package is named after the SONAME's version (libvantrel0.1).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libvantrel${VANTREL_SOVERSION})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvantrel-dev)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME vantrel-tools)
set(CPACK_DEBIAN_SCILAB_PACKAGE_NAME vantrel-scilab)
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-vantrel)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS "gnuplot-nox | gnuplot, bash-completion")
# The plug-in takes Scilab's own symbols from the Scilab that loads it.
set(CPACK_DEBIAN_SCILAB_PACKAGE_DEPENDS "scilab-cli | scilab")
# The extension is built for the Python of this build; shlibdeps does not see
# the interpreter or NumPy, which the package imports. vantrel.sim runs
# vantrel-sim.
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "${VANTREL_PYTHON_DEB_DEPENDS}")
set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS "vantrel-tools (= ${PROJECT_VERSION})")

# Synopsis on the first line, then the text (CPack indents it).
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION [[
Vantrel DAQ board driver libraries and loader
The four board driver libraries of the Vantrel USB data-acquisition
boards (tavix, korvel, lundra, pimsa), their platform library, and
libvantrel, the loader that binds one of them at run time.]])
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION [[
Vantrel DAQ board libraries - development files
C headers of the board drivers' interface and of libvantrel, the link
names of the libraries, pkg-config files and the CMake package
(find_package(vantrel)).]])
set(CPACK_COMPONENT_TOOLS_DESCRIPTION [[
Vantrel DAQ board command-line tool and simulator
vantrel lists, reads, writes, scans, resets and calibrates Vantrel
boards; vantrel-sim makes simulated boards of any model appear as
present devices.]])
set(CPACK_COMPONENT_SCILAB_DESCRIPTION [[
Vantrel DAQ board plug-in for Scilab
vantrel_gw and its loader.sce give Scilab 6 the board functions of
libvantrel.]])
set(CPACK_COMPONENT_PYTHON_DESCRIPTION [[
Vantrel DAQ boards from Python 3
The vantrel package: boards, single reads and writes, scans into NumPy
arrays, background streams and the simulator's control.]])
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_COMPONENT_SCILAB_DEPENDS runtime)
set(CPACK_COMPONENT_PYTHON_DEPENDS runtime)

# Every package: its copyright file, its changelog (a native package's
# changelog.gz) and the lintian overrides that say why a warning stands.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/deb/changelog _latest LIMIT_COUNT 1)
if(NOT _latest MATCHES "^vantrel \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/deb/changelog: its latest entry is not version ${PROJECT_VERSION}: ${_latest}")
endif()
set(_changelog ${CMAKE_BINARY_DIR}/deb/changelog.gz)
add_custom_command(OUTPUT ${_changelog}
  COMMAND ${CMAKE_COMMAND} -DGZIP=${GZIP} -DINPUT=${CMAKE_CURRENT_LIST_DIR}/deb/changelog
          -DOUTPUT=${_changelog} -P ${CMAKE_CURRENT_LIST_DIR}/gzip.cmake
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/deb/changelog VERBATIM)
add_custom_target(vantrel_changelog ALL DEPENDS ${_changelog})
foreach(_c IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${_c} _C)
  set(_pkg ${CPACK_DEBIAN_${_C}_PACKAGE_NAME})
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/deb/copyright ${_changelog}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${_pkg} COMPONENT ${_c})
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/deb/overrides/${_c})
    install(FILES ${CMAKE_CURRENT_LIST_DIR}/deb/overrides/${_c}
            DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${_pkg} COMPONENT ${_c})
  endif()
endforeach()

# After the packages are built (cmake/deb_finish.cmake): the runtime's symbols
# file, checked against deb/libvantrel.symbols so that a lost export fails
# the build, and dpkg's ldconfig trigger in place of CPack's ldconfig calls.
set(CPACK_VANTREL_RUNTIME_PACKAGE ${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME})
set(CPACK_VANTREL_SYMBOLS ${CMAKE_CURRENT_LIST_DIR}/deb/libvantrel.symbols)
set(CPACK_VANTREL_PUBLIC_LIBRARIES)
foreach(_t ${VANTREL_DRIVER_PROFILES})
  list(APPEND CPACK_VANTREL_PUBLIC_LIBRARIES ${CMAKE_INSTALL_LIBDIR}/lib${_t}.so.${VANTREL_SOVERSION})
endforeach()
list(APPEND CPACK_VANTREL_PUBLIC_LIBRARIES ${VANTREL_LOADER_SUBDIR}/libvantrel.so.${VANTREL_SOVERSION})
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb_finish.cmake)

include(CPack)
