# Cross-build for 64-bit Windows with Debian's mingw-w64 compilers, posix thread model (std::thread
# and OpenMP run on winpthreads). Programs built here run under Wine through
# CMAKE_CROSSCOMPILING_EMULATOR.
#
# KORVEL_WINDOWS_DEPS: the prefix scripts/windows-deps fills with what Debian has no mingw build
# of (GoogleTest, libpng) and with views of the header-only libraries that keep the host's
# /usr/include out of the compiler's search.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KORVEL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KORVEL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KORVEL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KORVEL_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${KORVEL_MINGW_TRIPLE}-objdump CACHE FILEPATH "objdump for PE files")

# try_compile projects see the toolchain again, not the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KORVEL_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${KORVEL_MINGW_TRIPLE})
if(KORVEL_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${KORVEL_WINDOWS_DEPS})
  # Searched like the host's /usr/include: the OpenCL headers are included without the backend.
  set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${KORVEL_WINDOWS_DEPS}/include)
  set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${KORVEL_WINDOWS_DEPS}/include)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The toolchain's own runtime (libstdc++, libgcc, libgomp, winpthread) and zlib linked into every
# program and DLL: the build folder runs on a Windows that has none of them, and a host that has
# loaded another build of those DLLs cannot hand the module its copy.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -static)
set(ZLIB_USE_STATIC_LIBS ON)
# FindOpenMP would take the import library of libgomp's DLL.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libgomp.a
                OUTPUT_VARIABLE _korvel_gomp OUTPUT_STRIP_TRAILING_WHITESPACE)
set(OpenMP_gomp_LIBRARY ${_korvel_gomp} CACHE FILEPATH "libgomp, linked statically")

find_program(KORVEL_WINE NAMES wine wine64 DOC "Wine, to run the Windows programs")
if(KORVEL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KORVEL_WINE})
endif()
