# CPack post-build script (package.cmake): finishes the runtime package.
# - DEBIAN/symbols from dpkg-gensymbols against deb/libvantrel.symbols: an
#   export of the public libraries that is missing fails the package build;
#   one that is new is reported (add it to deb/libvantrel.symbols).
# - dpkg's ldconfig trigger instead of the postinst and postrm that CPack
#   writes only to call ldconfig.
find_program(DPKG_DEB dpkg-deb REQUIRED)
find_program(DPKG_GENSYMBOLS dpkg-gensymbols REQUIRED)

set(_found FALSE)
foreach(_deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(_name ${_deb} NAME)
  if(NOT _name MATCHES "^${CPACK_VANTREL_RUNTIME_PACKAGE}_")
    continue()
  endif()
  set(_found TRUE)
  set(_dir ${_deb}.tree)
  file(REMOVE_RECURSE ${_dir})
  execute_process(COMMAND ${DPKG_DEB} -R ${_deb} ${_dir} COMMAND_ERROR_IS_FATAL ANY)

  foreach(_script postinst postrm)
    if(EXISTS ${_dir}/DEBIAN/${_script})
      file(READ ${_dir}/DEBIAN/${_script} _text)
      # Only CPack's own ldconfig call goes; anything else is a surprise.
      string(REGEX REPLACE "#!/bin/sh|set -e|if \\[ \"\\$1\" = \"[a-z]+\" \\]; then|ldconfig|fi|[ \t\n]" "" _rest "${_text}")
      if(NOT _rest STREQUAL "")
        message(FATAL_ERROR "${_name}: ${_script} does more than call ldconfig:\n${_text}")
      endif()
      file(REMOVE ${_dir}/DEBIAN/${_script})
    endif()
  endforeach()
  file(WRITE ${_dir}/DEBIAN/triggers "activate-noawait ldconfig\n")

  set(_libs)
  foreach(_lib IN LISTS CPACK_VANTREL_PUBLIC_LIBRARIES)
    list(APPEND _libs -e${_dir}${CPACK_PACKAGING_INSTALL_PREFIX}/${_lib})
  endforeach()
  # -c1 fails when a symbol of the list is missing, but forgives that in a
  # symbol that first came in the version being built (never released): the
  # check runs as a later version, so that every listed export counts.
  execute_process(
    COMMAND ${DPKG_GENSYMBOLS} -c1 -p${CPACK_VANTREL_RUNTIME_PACKAGE} -v${CPACK_PACKAGE_VERSION}+check
            -P${_dir} -I${CPACK_VANTREL_SYMBOLS} -O/dev/null ${_libs}
    RESULT_VARIABLE _rc OUTPUT_VARIABLE _check ERROR_VARIABLE _check)
  execute_process(
    COMMAND ${DPKG_GENSYMBOLS} -c0 -p${CPACK_VANTREL_RUNTIME_PACKAGE} -v${CPACK_PACKAGE_VERSION}
            -P${_dir} -I${CPACK_VANTREL_SYMBOLS} -O${_dir}/DEBIAN/symbols ${_libs}
    OUTPUT_VARIABLE _diff ERROR_VARIABLE _err COMMAND_ERROR_IS_FATAL ANY)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "${_name}: exports missing against ${CPACK_VANTREL_SYMBOLS}:\n${_check}")
  elseif(NOT _diff STREQUAL "")
    message(WARNING "${_name}: exports not yet in ${CPACK_VANTREL_SYMBOLS}:\n${_diff}${_err}")
  endif()

  execute_process(COMMAND ${DPKG_DEB} --root-owner-group -Zxz -b ${_dir} ${_deb}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${_dir})
endforeach()
if(NOT _found)
  message(FATAL_ERROR "no ${CPACK_VANTREL_RUNTIME_PACKAGE} package among: ${CPACK_PACKAGE_FILES}")
endif()
