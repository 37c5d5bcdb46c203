# Debian's packaging of the platform's libutils and liblog: headers under
# /usr/include/android, libraries in the multiarch android/ folder (not on the
# default search path, so consumers link them with an rpath).
include(GNUInstallDirs)
find_path(ANDROID_INCLUDE_DIR utils/RefBase.h PATHS /usr/include/android NO_DEFAULT_PATH REQUIRED)
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(_android_libdir /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android)
else()
  set(_android_libdir /usr/lib/android)
endif()
find_library(ANDROID_UTILS_LIBRARY utils PATHS ${_android_libdir} NO_DEFAULT_PATH REQUIRED)
find_library(ANDROID_LOG_LIBRARY log PATHS ${_android_libdir} NO_DEFAULT_PATH REQUIRED)
get_filename_component(ANDROID_LIB_DIR ${ANDROID_UTILS_LIBRARY} DIRECTORY)

add_library(Android::utils SHARED IMPORTED GLOBAL)
set_target_properties(Android::utils PROPERTIES
  IMPORTED_LOCATION ${ANDROID_UTILS_LIBRARY}
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${ANDROID_INCLUDE_DIR}
  INTERFACE_INCLUDE_DIRECTORIES ${ANDROID_INCLUDE_DIR})
add_library(Android::log SHARED IMPORTED GLOBAL)
set_target_properties(Android::log PROPERTIES
  IMPORTED_LOCATION ${ANDROID_LOG_LIBRARY}
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${ANDROID_INCLUDE_DIR}
  INTERFACE_INCLUDE_DIRECTORIES ${ANDROID_INCLUDE_DIR})

# Everything we build finds the android/ folder at run time, installed or not.
list(APPEND CMAKE_BUILD_RPATH ${ANDROID_LIB_DIR})
list(APPEND CMAKE_INSTALL_RPATH ${ANDROID_LIB_DIR} ${CMAKE_INSTALL_FULL_LIBDIR})
