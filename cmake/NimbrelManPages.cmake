# The tools' manual pages: kept in docs/man, made from each tool's --help by
# help2man (the man-pages target rewrites them; a test keeps them in step),
# installed under share/man/man1.
set(NIMBREL_MAN_PAGES
  "hbinderd|the host binder's hub, playing the binder driver and the service manager"
  "hbinder|list, check, wait for and call the services on the host binder's hub"
  "nimbrel-sim|the reference browser service, to develop against off the set"
  "nimbrelctl|drive the browser service from the command line through the C functions")

find_program(NIMBREL_HELP2MAN help2man)
set(_man_update_commands "")
foreach(_entry IN LISTS NIMBREL_MAN_PAGES)
  string(REPLACE "|" ";" _parts "${_entry}")
  list(GET _parts 0 _tool)
  list(GET _parts 1 _name)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/man/${_tool}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  if(NIMBREL_HELP2MAN)
    list(APPEND _man_update_commands
      COMMAND ${CMAKE_COMMAND} -DHELP2MAN=${NIMBREL_HELP2MAN} -DTOOL=$<TARGET_FILE:${_tool}>
              "-DNAME=${_name}" -DPAGE=${PROJECT_SOURCE_DIR}/docs/man/${_tool}.1
              -DOUT=${PROJECT_BINARY_DIR}/man/${_tool}.1 -DMODE=update
              -P ${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake)
  endif()
endforeach()
if(NIMBREL_HELP2MAN)
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/man)
  add_custom_target(man-pages ${_man_update_commands}
    DEPENDS hbinderd hbinder nimbrel-sim nimbrelctl
    COMMENT "Rewriting docs/man from the tools' --help"
    VERBATIM)
endif()

# The library's pages in section 3, made by tools/man/md_to_man.py from the
# reference pages in docs/ (their one source) and the installed headers: one
# page for the C functions and one for the class, and for each C function a
# page of its name that leads to its description. The man-pages target
# rewrites them too; package.man3_in_step keeps them in step.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
file(GLOB NIMBREL_MAN3_PAGES ${PROJECT_SOURCE_DIR}/docs/man/*.3)
install(FILES ${NIMBREL_MAN3_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
add_custom_target(man3-pages
  COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tools/man/md_to_man.py
          --root ${PROJECT_SOURCE_DIR} --out ${PROJECT_SOURCE_DIR}/docs/man
  COMMENT "Rewriting docs/man/*.3 from docs/ and the headers"
  VERBATIM)
if(TARGET man-pages)
  add_dependencies(man-pages man3-pages)
endif()
