# A set with a 64-bit ARM user space: Debian's arm64 (AArch64). Cross compiler
# and target libraries from Debian multiarch; the programs run here under qemu
# user-mode emulation through binfmt_misc (./run.sh cross arm64).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(NIMBREL_TARGET_TRIPLET aarch64-linux-gnu)
set(NIMBREL_TARGET_FLAGS "")
include(${CMAKE_CURRENT_LIST_DIR}/multiarch.cmake)
