# Writes the man page of PROGRAM with help2man, from its --help and the
# --help of each of its subcommands (each becomes a section of the page).
# Run as: cmake -DPROGRAM=path -DNAME=vantrel -DDESCRIPTION=text -DVERSION=x.y
#               -DHELP2MAN=path -DOUTPUT=file.1 [-DINCLUDE=sections.h2m] -P man_page.cmake
# INCLUDE holds the sections help cannot give (ENVIRONMENT, EXIT STATUS, ...).
cmake_minimum_required(VERSION 3.25)
foreach(_v PROGRAM NAME DESCRIPTION VERSION HELP2MAN OUTPUT)
  if(NOT DEFINED ${_v})
    message(FATAL_ERROR "man_page.cmake: ${_v} is not set")
  endif()
endforeach()

function(help_of out)
  execute_process(COMMAND ${PROGRAM} ${ARGN} --help OUTPUT_VARIABLE _text ERROR_VARIABLE _err
                  RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0 AND _text STREQUAL "")
    set(_text "${_err}")
  endif()
  # The usage line names the program as it was run: show its bare name.
  string(REPLACE "${PROGRAM}" "${NAME}" _text "${_text}")
  set(${out} "${_text}" PARENT_SCOPE)
endfunction()

help_of(_main)
# Subcommands: CLI11's "Subcommands:" block, or "NAME WORD ... (NAME WORD --help)".
set(_subs)
string(REGEX MATCH "\n[Ss][Uu][Bb][Cc][Oo][Mm][Mm][Aa][Nn][Dd][Ss]:\n(  [^\n]*\n)+" _block "${_main}\n")
string(REGEX MATCHALL "\n  [a-z][a-z0-9_-]*" _found "${_block}")
foreach(_s ${_found})
  string(STRIP "${_s}" _s)
  list(APPEND _subs ${_s})
endforeach()
string(REGEX MATCHALL "\\(${NAME} [a-z][a-z0-9_-]* --help\\)" _found "${_main}")
foreach(_s ${_found})
  string(REGEX REPLACE "^\\(${NAME} ([a-z0-9_-]+) --help\\)$" "\\1" _s "${_s}")
  list(APPEND _subs ${_s})
endforeach()
list(REMOVE_DUPLICATES _subs)

# Help text as help2man reads it. help2man makes a section of a line that
# ends with a colon and is followed by indented lines, an option of an
# indented "-x,--xx" line, a tagged paragraph of "  word  description", and
# runs any other line into the one before it: such lines get a paragraph of
# their own. In a subcommand's section (SECTION true) its "Options:" heading
# goes, and its unindented lines (description, usage) are indented.
function(for_help2man out text section)
  string(ASCII 1 _semicolon)
  string(REPLACE ";" "${_semicolon}" text "${text}")
  string(REPLACE "\n" ";" _lines "${text}")
  set(_out "")
  foreach(_l IN LISTS _lines)
    if(section AND _l MATCHES "^[A-Za-z][^ ]*:$")
      continue()
    elseif(section AND _l MATCHES "^[^ ]")
      string(APPEND _out "  ${_l}\n\n")
    elseif(_l MATCHES "^ +[^ -]" AND NOT _l MATCHES "^ +[^ ]+  ")
      string(APPEND _out "${_l}\n\n")
    else()
      string(APPEND _out "${_l}\n")
    endif()
  endforeach()
  string(REPLACE "${_semicolon}" ";" _out "${_out}")
  set(${out} "${_out}" PARENT_SCOPE)
endfunction()

for_help2man(_all "${_main}" FALSE)
foreach(_s ${_subs})
  help_of(_sub ${_s})
  for_help2man(_section "${_sub}" TRUE)
  string(APPEND _all "\n${NAME} ${_s}:\n${_section}")
endforeach()

# --version, where the program has it; else the project's.
execute_process(COMMAND ${PROGRAM} --version OUTPUT_VARIABLE _ver ERROR_QUIET RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0 OR _ver STREQUAL "")
  set(_ver "${NAME} ${VERSION}\n")
endif()

# help2man reads a program: a stand-in of the same name prints the texts.
get_filename_component(_dir ${OUTPUT} DIRECTORY)
set(_work ${_dir}/.${NAME}.help2man)
file(MAKE_DIRECTORY ${_work})
file(WRITE ${_work}/help.txt "${_all}")
file(WRITE ${_work}/version.txt "${_ver}")
file(WRITE ${_work}/${NAME}
     "#!/bin/sh\nif [ \"$1\" = --version ]; then exec cat '${_work}/version.txt'; fi\nexec cat '${_work}/help.txt'\n")
file(CHMOD ${_work}/${NAME} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
     WORLD_READ WORLD_EXECUTE)
set(_include)
if(DEFINED INCLUDE)
  set(_include "--include=${INCLUDE}")
endif()
execute_process(COMMAND ${HELP2MAN} --no-info --no-discard-stderr "--name=${DESCRIPTION}" ${_include}
                        --section=1 "--source=Vantrel ${VERSION}" "--manual=Vantrel"
                        --output=${OUTPUT} ${_work}/${NAME}
                RESULT_VARIABLE _rc ERROR_VARIABLE _err)
file(REMOVE_RECURSE ${_work})
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "help2man failed for ${NAME}: ${_err}")
endif()
