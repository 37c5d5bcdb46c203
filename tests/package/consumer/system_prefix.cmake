# Makes the consumer take the prefix's include folder for one of the
# compiler's own, as /usr/include is when the library is installed under /usr:
# such folders are left off the command line and searched last.
foreach(_lang C CXX)
  list(APPEND CMAKE_${_lang}_IMPLICIT_INCLUDE_DIRECTORIES ${CMAKE_PREFIX_PATH}/include)
endforeach()
