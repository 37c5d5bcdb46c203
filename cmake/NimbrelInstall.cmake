# Installation: shared objects with SONAME, public headers, tools, a CMake
# package (find_package(Nimbrel) -> Nimbrel::Nimbrel, Nimbrel::NimbrelPool),
# pkg-config files (nimbrel, nimbrel-pool) and the daemons' systemd user units.
include(CMakePackageConfigHelpers)

set(NIMBREL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Nimbrel)
set(NIMBREL_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/nimbrel)

set_target_properties(hostbinder PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  EXPORT_NAME hostbinder)
set_target_properties(Nimbrel PROPERTIES EXPORT_NAME Nimbrel)
set_target_properties(NimbrelPool PROPERTIES EXPORT_NAME NimbrelPool)
# The host binder's headers get a folder of their own: under a prefix of /usr
# a plain include/ is a system folder, searched after /usr/include/android,
# where the platform's binder headers sit beside the libutils ones we need.
set(NIMBREL_INSTALL_BINDER_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/hostbinder)
target_include_directories(hostbinder PUBLIC $<INSTALL_INTERFACE:${NIMBREL_INSTALL_BINDER_INCLUDEDIR}>)
target_include_directories(Nimbrel PUBLIC $<INSTALL_INTERFACE:${NIMBREL_INSTALL_INCLUDEDIR}>)
target_include_directories(NimbrelPool PUBLIC $<INSTALL_INTERFACE:${NIMBREL_INSTALL_INCLUDEDIR}>)

# Installed programs and libraries find their neighbours relative to where
# they are, so the tree works under whatever prefix `cmake --install` gets.
file(RELATIVE_PATH _nimbrel_bin_to_lib /_/${CMAKE_INSTALL_BINDIR} /_/${CMAKE_INSTALL_LIBDIR})
set_target_properties(hostbinder Nimbrel NimbrelPool PROPERTIES
  INSTALL_RPATH "$ORIGIN;${ANDROID_LIB_DIR}")

install(TARGETS hostbinder Nimbrel NimbrelPool EXPORT NimbrelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The binder headers keep their platform paths (<binder/...>); the library's
# own headers share one folder, since they include each other by plain name.
# Only what callers include: util_dbg.h and util_threads.h are the library's
# own (their exported symbols stay for the programs already linked to them).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/hostbinder/include/binder
  DESTINATION ${NIMBREL_INSTALL_BINDER_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
install(FILES
  ${PROJECT_SOURCE_DIR}/exported_api/NimbrelEvent.h
  ${PROJECT_SOURCE_DIR}/exported_api/NimbrelClientInterface.h
  ${PROJECT_SOURCE_DIR}/exported_api/NimbrelExport.h
  ${PROJECT_SOURCE_DIR}/pool/NimbrelPool.h
  ${PROJECT_SOURCE_DIR}/pool/NimbrelWatch.h
  ${PROJECT_SOURCE_DIR}/client/NimbrelClient.h
  ${PROJECT_SOURCE_DIR}/client/INimbrel.h
  ${PROJECT_SOURCE_DIR}/client/INimbrelClient.h
  ${PROJECT_SOURCE_DIR}/client/INimbrelService.h
  ${PROJECT_SOURCE_DIR}/client/util_binder.h
  ${PROJECT_BINARY_DIR}/include/NimbrelVersion.h
  DESTINATION ${NIMBREL_INSTALL_INCLUDEDIR})

# The cross toolchain files, for a project of one's own built for a set's
# processor: -DCMAKE_TOOLCHAIN_FILE=PREFIX/share/nimbrel/toolchains/arm64.cmake.
install(FILES ${PROJECT_SOURCE_DIR}/cmake/toolchains/armhf.cmake
              ${PROJECT_SOURCE_DIR}/cmake/toolchains/arm64.cmake
              ${PROJECT_SOURCE_DIR}/cmake/toolchains/multiarch.cmake
  DESTINATION ${CMAKE_INSTALL_DATADIR}/nimbrel/toolchains)

foreach(_tool hbinderd hbinder nimbrel-sim nimbrelctl)
  if(TARGET ${_tool})
    set_target_properties(${_tool} PROPERTIES
      INSTALL_RPATH "$ORIGIN/${_nimbrel_bin_to_lib};${ANDROID_LIB_DIR}")
    install(TARGETS ${_tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

install(EXPORT NimbrelTargets NAMESPACE Nimbrel:: DESTINATION ${NIMBREL_INSTALL_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/NimbrelConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/NimbrelConfig.cmake
  INSTALL_DESTINATION ${NIMBREL_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/NimbrelConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/NimbrelConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/NimbrelConfigVersion.cmake
  ${PROJECT_SOURCE_DIR}/cmake/AndroidLibs.cmake
  DESTINATION ${NIMBREL_INSTALL_CMAKEDIR})

# systemd user units for the hub and the reference service. They name the
# programs by absolute path, so they are written at install time, for the
# prefix that `cmake --install` was given, straight into that prefix: two
# installs from one build tree never share a file.
set(NIMBREL_INSTALL_SYSTEMD_USERUNITDIR lib/systemd/user CACHE STRING
  "Folder of the systemd user units, relative to the install prefix")
if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
  set(_nimbrel_unit_bindir "${CMAKE_INSTALL_BINDIR}")
else()
  set(_nimbrel_unit_bindir "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}")
endif()
# Their Documentation= names the installed manual page by its path, so that
# it resolves under any prefix, on MANPATH or not.
if(IS_ABSOLUTE "${CMAKE_INSTALL_MANDIR}")
  set(_nimbrel_unit_mandir "${CMAKE_INSTALL_MANDIR}")
else()
  set(_nimbrel_unit_mandir "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}")
endif()
foreach(_unit hbinderd nimbrel-sim)
  install(CODE "
    set(NIMBREL_UNIT_BINDIR \"${_nimbrel_unit_bindir}\")
    set(NIMBREL_UNIT_MANDIR \"${_nimbrel_unit_mandir}\")
    set(_unit_file
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${NIMBREL_INSTALL_SYSTEMD_USERUNITDIR}/${_unit}.service\")
    message(STATUS \"Installing: \${_unit_file}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/cmake/systemd/${_unit}.service.in\" \"\${_unit_file}\" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_unit_file}\")")
endforeach()

# The pkg-config files name their prefix relative to themselves, for the same reason.
file(RELATIVE_PATH NIMBREL_PC_TO_PREFIX /_/${CMAKE_INSTALL_LIBDIR}/pkgconfig /_)
string(REGEX REPLACE "/$" "" NIMBREL_PC_TO_PREFIX "${NIMBREL_PC_TO_PREFIX}")
# libNimbrelPool's own, which names nimbrel's as a requirement.
configure_file(${PROJECT_SOURCE_DIR}/cmake/nimbrel-pool.pc.in ${CMAKE_CURRENT_BINARY_DIR}/nimbrel-pool.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/nimbrel-pool.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
configure_file(${PROJECT_SOURCE_DIR}/cmake/nimbrel.pc.in ${CMAKE_CURRENT_BINARY_DIR}/nimbrel.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/nimbrel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

include(${PROJECT_SOURCE_DIR}/cmake/NimbrelManPages.cmake)
