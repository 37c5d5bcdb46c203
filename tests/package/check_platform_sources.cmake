# Checks that the platform build (Android.bp) and the host build
# (client/CMakeLists.txt, pool/CMakeLists.txt) compile the same sources for
# libNimbrel and for libNimbrelPool, and that no source of theirs depends on
# anything of the host binder beyond the framework's own headers.
#   cmake -DROOT=<source dir> -P check_platform_sources.cmake
file(READ ${ROOT}/client/CMakeLists.txt cmake_text)
string(REGEX MATCH "set\\(NIMBREL_SOURCES([^)]*)\\)" _ "${cmake_text}")
string(REGEX MATCHALL "[A-Za-z_0-9]+\\.cpp" cmake_sources "${CMAKE_MATCH_1}")
list(TRANSFORM cmake_sources PREPEND "client/")
list(SORT cmake_sources)

file(READ ${ROOT}/Android.bp bp_text)
string(REGEX MATCH "srcs: \\[([^]]*)\\]" _ "${bp_text}")
string(REGEX MATCHALL "\"[^\"]+\"" bp_sources "${CMAKE_MATCH_1}")
list(TRANSFORM bp_sources REPLACE "\"" "")
list(SORT bp_sources)

# libNimbrelPool: the sources of its add_library, and of its own module.
file(READ ${ROOT}/pool/CMakeLists.txt pool_text)
string(REGEX MATCH "add_library\\(NimbrelPool SHARED([^)]*)\\)" _ "${pool_text}")
string(REGEX MATCHALL "[A-Za-z_0-9]+\\.cpp" pool_sources "${CMAKE_MATCH_1}")
list(TRANSFORM pool_sources PREPEND "pool/")
list(SORT pool_sources)
string(REGEX MATCH "name: \"libNimbrelPool\",[^}]*srcs: \\[([^]]*)\\]" _ "${bp_text}")
string(REGEX MATCHALL "\"[^\"]+\"" bp_pool_sources "${CMAKE_MATCH_1}")
list(TRANSFORM bp_pool_sources REPLACE "\"" "")
list(SORT bp_pool_sources)

set(failed FALSE)
if(NOT cmake_sources STREQUAL bp_sources)
  message(SEND_ERROR "source lists differ:\n  CMake:      ${cmake_sources}\n  Android.bp: ${bp_sources}")
  set(failed TRUE)
endif()
if(pool_sources STREQUAL "" OR NOT pool_sources STREQUAL bp_pool_sources)
  message(SEND_ERROR "libNimbrelPool's source lists differ:\n  CMake:      ${pool_sources}\n  Android.bp: ${bp_pool_sources}")
  set(failed TRUE)
endif()
if(cmake_sources STREQUAL "")
  message(SEND_ERROR "no sources found in client/CMakeLists.txt")
  set(failed TRUE)
endif()

# The framework headers that exist on the platform; anything else under
# binder/ is ours only.
set(platform_binder_headers Parcel.h IBinder.h Binder.h BpBinder.h IInterface.h
    IServiceManager.h ProcessState.h IPCThreadState.h)
file(GLOB library_files ${ROOT}/client/*.h ${ROOT}/client/*.cpp ${ROOT}/exported_api/*.h
     ${ROOT}/pool/*.h ${ROOT}/pool/*.cpp)
foreach(f ${library_files})
  file(STRINGS ${f} lines)
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<binder/([^>]+)>")
      list(FIND platform_binder_headers "${CMAKE_MATCH_1}" idx)
      if(idx EQUAL -1)
        message(SEND_ERROR "${f}: includes host-only header binder/${CMAKE_MATCH_1}")
        set(failed TRUE)
      endif()
    elseif(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
      get_filename_component(name "${CMAKE_MATCH_1}" NAME)
      if(NOT EXISTS ${ROOT}/client/${name} AND NOT EXISTS ${ROOT}/exported_api/${name}
         AND NOT EXISTS ${ROOT}/pool/${name})
        message(SEND_ERROR "${f}: includes ${CMAKE_MATCH_1}, which is not a library header")
        set(failed TRUE)
      endif()
    endif()
    if(line MATCHES "HOSTBINDER_|hostbinder/")
      message(SEND_ERROR "${f}: uses the host binder directly: ${line}")
      set(failed TRUE)
    endif()
  endforeach()
endforeach()
if(failed)
  message(FATAL_ERROR "platform build check failed")
endif()
message(STATUS "platform sources agree: ${cmake_sources} ${pool_sources}")
