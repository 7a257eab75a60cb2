# The stand-in driver libraries and scicos library of the loader tests, for
# the Linux and the Windows build alike: one source, built with exports left
# out or renamed. name=DEFINITION,DEFINITION
set(_fake_variants full= only_nb=FAKE_ONLY_NB no_reset=FAKE_NO_RESET no_nb=FAKE_NO_NB
    no_match=FAKE_NO_MATCH no_dinit_getconf=FAKE_NO_DINIT,FAKE_NO_GETCONF
    decorated=FAKE_DECORATED refuses=FAKE_REFUSES)
set(_fake_source_dir ${CMAKE_CURRENT_LIST_DIR})

# Builds them into `dir` (lib<target>.so, lib<target>.dll), target names in
# `out`: fake_<variant>..., scicos_standin.
function(vantrel_loader_fakes dir out)
  set(_targets)
  foreach(_f IN LISTS _fake_variants)
    string(REGEX REPLACE "=.*" "" _name "${_f}")
    string(REGEX REPLACE "^[^=]*=" "" _defs "${_f}")
    string(REPLACE "," ";" _defs "${_defs}")
    add_library(fake_${_name} SHARED ${_fake_source_dir}/fake_driver.cpp)
    target_compile_definitions(fake_${_name} PRIVATE ${_defs} VANTREL_SOVERSION="${VANTREL_SOVERSION}")
    # Quoted asm names would get ".cold" parts the assembler cannot parse (GCC
    # only: clang does not split functions unless asked).
    target_compile_options(fake_${_name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fno-reorder-blocks-and-partition>)
    target_include_directories(fake_${_name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
    target_link_libraries(fake_${_name} PRIVATE vantrel_driver_api ${CMAKE_DL_LIBS})
    list(APPEND _targets fake_${_name})
  endforeach()
  if(WIN32)
    target_sources(fake_decorated PRIVATE ${_fake_source_dir}/fake_decorated.def)
  endif()
  # scicos stands in as a library of its own, loaded before or after libvantrel.
  add_library(scicos_standin SHARED ${_fake_source_dir}/scicos_standin.cpp)
  target_include_directories(scicos_standin PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_link_libraries(scicos_standin PRIVATE vantrel_warnings)
  list(APPEND _targets scicos_standin)
  set_target_properties(${_targets} PROPERTIES
    PREFIX lib LIBRARY_OUTPUT_DIRECTORY ${dir} RUNTIME_OUTPUT_DIRECTORY ${dir} NO_SONAME ON
    CXX_VISIBILITY_PRESET hidden)
  set(${out} ${_targets} PARENT_SCOPE)
endfunction()
