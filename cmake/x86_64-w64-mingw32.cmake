# Cross build of the patch executable for 64-bit Windows with mingw-w64.
#
#   cmake -S . -B build/win64 -DCMAKE_TOOLCHAIN_FILE=cmake/x86_64-w64-mingw32.cmake
#
# The win32 thread model is preferred: the patch starts no threads, and that
# runtime links statically without dragging in a winpthread DLL.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUORRIN_MINGW_PREFIX x86_64-w64-mingw32)

find_program(QUORRIN_MINGW_CXX NAMES ${QUORRIN_MINGW_PREFIX}-g++-win32 ${QUORRIN_MINGW_PREFIX}-g++ REQUIRED)
find_program(QUORRIN_MINGW_CC NAMES ${QUORRIN_MINGW_PREFIX}-gcc-win32 ${QUORRIN_MINGW_PREFIX}-gcc)
find_program(QUORRIN_MINGW_WINDRES NAMES ${QUORRIN_MINGW_PREFIX}-windres REQUIRED)

set(CMAKE_CXX_COMPILER ${QUORRIN_MINGW_CXX})
if(QUORRIN_MINGW_CC)
  set(CMAKE_C_COMPILER ${QUORRIN_MINGW_CC})
endif()
set(CMAKE_RC_COMPILER ${QUORRIN_MINGW_WINDRES})

# Headers and libraries come from the cross sysroot only; programs run during
# the build come from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${QUORRIN_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
