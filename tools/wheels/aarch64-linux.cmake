# CMake toolchain file for the aarch64 wheel, cross-built on an x86-64 Linux
# host (dev.sh wheels-aarch64). The compiler comes from CXX, a wrapper around
# `zig c++ -target aarch64-linux-gnu.2.17`; the Python headers are the host
# interpreter's, which are the same on both processors for one CPython minor
# version, and the module suffix comes from PYTHON_MODULE_EXTENSION.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

# The host's strip does not read aarch64 objects: Debian's cross binutils do,
# and without them the modules keep their symbol tables.
find_program(VK_AARCH64_STRIP NAMES aarch64-linux-gnu-strip)
if(VK_AARCH64_STRIP)
  set(CMAKE_STRIP "${VK_AARCH64_STRIP}" CACHE FILEPATH "strip for aarch64 objects")
else()
  set(CMAKE_STRIP "true" CACHE FILEPATH "no strip for aarch64 objects on this host")
endif()
