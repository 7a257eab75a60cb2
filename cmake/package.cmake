# Debian packages by CPack, one per install component:
#   cpack -G DEB --config <build>/CPackConfig.cmake
# Configure with -DCMAKE_INSTALL_PREFIX=/usr for Debian's multiarch layout.
set(CPACK_PACKAGE_NAME vantrel)
set(CPACK_PACKAGE_VENDOR "Vantrel")
set(CPACK_PACKAGE_CONTACT "Vantrel developers <vantrel@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "drivers, loader, tools and Scilab plug-in for Vantrel DAQ boards")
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

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libvantrel${VANTREL_SOVERSION})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvantrel-dev)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME vantrel-tools)
set(CPACK_DEBIAN_SCILAB_PACKAGE_NAME vantrel-scilab)
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-vantrel)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# A shlibs file for programs built against the libraries, and ldconfig run at
# install and removal so that they are found without a RUNPATH.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS "gnuplot-nox | gnuplot, bash-completion")
# The plug-in takes Scilab's own symbols from the Scilab that loads it.
set(CPACK_DEBIAN_SCILAB_PACKAGE_DEPENDS "scilab-cli | scilab")
# The extension is built for the Python of this build; shlibdeps does not see
# the interpreter or NumPy, which the package imports.
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "${VANTREL_PYTHON_DEB_DEPENDS}")

set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "Vantrel board driver libraries and loader\n The four board driver libraries (tavix, korvel, lundra, pimsa), their\n platform library and libvantrel, the loader that binds one of them at run time.")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "Vantrel development files\n C headers of the drivers' interface and of libvantrel, pkg-config files\n and the CMake package (find_package(vantrel)).")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "Vantrel command-line tool and board simulator\n vantrel lists, reads, writes and scans boards; vantrel-sim makes\n simulated boards of any model appear as present devices.")
set(CPACK_COMPONENT_SCILAB_DESCRIPTION
    "Vantrel plug-in for Scilab\n vantrel_gw and its loader.sce give Scilab the board functions.")
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_COMPONENT_SCILAB_DEPENDS runtime)
set(CPACK_COMPONENT_PYTHON_DESCRIPTION
    "Vantrel boards from Python\n The vantrel package: boards, single reads and writes, scans into NumPy\n arrays, background streams and the simulator's control.")
set(CPACK_COMPONENT_PYTHON_DEPENDS runtime)

include(CPack)
