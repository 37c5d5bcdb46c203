# One tool's manual page made by Debian's help2man from its --help and
# --version, the one source of both.
#   cmake -DHELP2MAN=<help2man> -DTOOL=<program> -DNAME=<one line> -DPAGE=<docs/man/x.1>
#         -DOUT=<build file> -DMODE=check|update -P ManPage.cmake
# check: PAGE says what help2man says now, but for its date and help2man's
# own version; update: PAGE is rewritten.
execute_process(
  COMMAND ${HELP2MAN} --no-info --section 1 --source libNimbrel --name ${NAME}
          --output ${OUT} ${TOOL}
  RESULT_VARIABLE rc ERROR_VARIABLE errors)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man ${TOOL} failed (${rc}): ${errors}")
endif()
# help2man makes a section of "Environment:" but only a subsection of "Exit
# status:"; the page has the section a reader looks for.
file(READ ${OUT} _page)
string(REPLACE ".SS \"Exit status:\"" ".SH \"EXIT STATUS\"" _page "${_page}")
file(WRITE ${OUT} "${_page}")
if(MODE STREQUAL "update")
  configure_file(${OUT} ${PAGE} COPYONLY)
  return()
endif()

function(_page_body path out)
  file(STRINGS ${path} lines)
  set(kept "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^\\.TH " OR line MATCHES "^\\.\\\\\" DO NOT MODIFY THIS FILE!")
      continue()
    endif()
    string(APPEND kept "${line}\n")
  endforeach()
  set(${out} "${kept}" PARENT_SCOPE)
endfunction()

if(NOT EXISTS ${PAGE})
  message(FATAL_ERROR "${PAGE} is missing: cmake --build --preset default --target man-pages")
endif()
_page_body(${PAGE} kept_page)
_page_body(${OUT} kept_now)
if(NOT kept_page STREQUAL kept_now)
  execute_process(COMMAND diff -u ${PAGE} ${OUT} OUTPUT_VARIABLE diff)
  message(FATAL_ERROR "${PAGE} is out of step with ${TOOL} --help "
                      "(cmake --build --preset default --target man-pages rewrites it):\n${diff}")
endif()
