# Compiler settings shared by every target of ours, and the helpers that make
# one library per source folder and one test program per library.

add_library(quarvane_options INTERFACE)
target_compile_options(quarvane_options INTERFACE -Wall -Wextra)
target_include_directories(quarvane_options INTERFACE ${PROJECT_SOURCE_DIR})

# The per-pixel loops are written to vectorise; give them the widest vectors
# the build machine has: AVX-512 (x86-64-v4, 512-bit vectors preferred, since
# the kernels are compute-bound and the cores run two 512-bit FMAs a cycle),
# else AVX2/FMA (x86-64-v3), else the baseline.
set(QUARVANE_ARCH_FLAGS "" CACHE STRING "Target architecture flags; empty selects automatically")
if(QUARVANE_ARCH_FLAGS STREQUAL "" AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  if(EXISTS /proc/cpuinfo)
    file(READ /proc/cpuinfo _cpuinfo LIMIT 8192)
    if(_cpuinfo MATCHES " avx2 " AND _cpuinfo MATCHES " fma " AND _cpuinfo MATCHES " bmi2 ")
      set(QUARVANE_ARCH_FLAGS_EFFECTIVE -march=x86-64-v3)
      if(_cpuinfo MATCHES " avx512f " AND _cpuinfo MATCHES " avx512bw " AND _cpuinfo MATCHES " avx512dq "
         AND _cpuinfo MATCHES " avx512vl ")
        set(QUARVANE_ARCH_FLAGS_EFFECTIVE -march=x86-64-v4 -mprefer-vector-width=512)
      endif()
    endif()
  endif()
elseif(NOT QUARVANE_ARCH_FLAGS STREQUAL "")
  separate_arguments(QUARVANE_ARCH_FLAGS_EFFECTIVE UNIX_COMMAND "${QUARVANE_ARCH_FLAGS}")
endif()
target_compile_options(quarvane_options INTERFACE ${QUARVANE_ARCH_FLAGS_EFFECTIVE})

if(QUARVANE_SANITIZE)
  set(_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_compile_options(quarvane_options INTERFACE ${_san})
  target_link_options(quarvane_options INTERFACE ${_san})
endif()

# quarvane_library(<target> [DEPS <targets...>]) — one library from the *.cpp
# files of the current source folder (not its subfolders). A folder without
# sources yet gives an interface target so that dependants can already link it.
function(quarvane_library target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(_sources)
    add_library(${target} STATIC ${_sources})
    target_link_libraries(${target} PUBLIC quarvane_options ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE quarvane_options ${ARG_DEPS})
  endif()
endfunction()

# quarvane_test(<library target> [DEPS <targets...>]) — one GoogleTest program
# from the *_test.cpp files of the current folder, registered with CTest.
function(quarvane_test library)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT _sources)
    return()
  endif()
  file(GLOB _support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_support.cpp)
  set(_name ${library}_tests)
  add_executable(${_name} ${_sources} ${_support})
  target_link_libraries(${_name} PRIVATE ${library} quarvane_test_support ${ARG_DEPS} GTest::gmock_main)
  gtest_discover_tests(${_name} DISCOVERY_TIMEOUT 120)
endfunction()
