# A set with a 32-bit ARM user space: Debian's armhf (ARMv7, hard float).
# Cross compiler and target libraries from Debian multiarch; the programs run
# here under qemu user-mode emulation through binfmt_misc (./run.sh cross armhf).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(NIMBREL_TARGET_TRIPLET arm-linux-gnueabihf)
# 64-bit file offsets, as a set's own build has them: without, readdir on a
# file system with 64-bit inode numbers fails with EOVERFLOW.
set(NIMBREL_TARGET_FLAGS "-D_FILE_OFFSET_BITS=64")
include(${CMAKE_CURRENT_LIST_DIR}/multiarch.cmake)
