# Linux on x86-64 with the musl C library (Alpine and most containers), built with zig c++
# (see zig.cmake) into a static program that runs here.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MIVO_ZIG_TARGET x86_64-linux-musl)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
