# The part of a Debian multiarch cross build that every target shares: the
# triplet's compilers, its library folder, and pkg-config kept to the
# target's own .pc files (else it hands out the host's libraries).
set(CMAKE_LIBRARY_ARCHITECTURE ${NIMBREL_TARGET_TRIPLET})
set(CMAKE_C_COMPILER ${NIMBREL_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${NIMBREL_TARGET_TRIPLET}-g++)
# -Wno-psabi: GCC notes each function that passes a structure whose ARM
# calling convention changed in GCC 7.1 (and 9.1 on arm64); everything here,
# Debian's libraries included, is built by one GCC after the change, so the
# notes say nothing and bury the build's real warnings.
set(CMAKE_C_FLAGS_INIT "${NIMBREL_TARGET_FLAGS} -Wno-psabi")
set(CMAKE_CXX_FLAGS_INIT "${NIMBREL_TARGET_FLAGS} -Wno-psabi")
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${NIMBREL_TARGET_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
