# Cross-compiling for 32-bit Windows with Debian's MinGW-w64 packages
# g++-mingw-w64-i686-posix (POSIX thread model, so std::thread works) and
# binutils-mingw-w64-i686.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/i686-w64-mingw32.cmake ...
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(TRAWLER_MINGW_TRIPLE i686-w64-mingw32)

set(CMAKE_C_COMPILER   ${TRAWLER_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TRAWLER_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER  ${TRAWLER_MINGW_TRIPLE}-windres)
set(CMAKE_AR           ${TRAWLER_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB       ${TRAWLER_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

# Look for headers and libraries in the target's sysroot (and in any
# CMAKE_FIND_ROOT_PATH / Boost_ROOT given), programs on the build host.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${TRAWLER_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A self-contained executable: no libgcc/libstdc++/winpthread DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
