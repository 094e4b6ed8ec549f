# Each area lives in its own folder with its own CMakeLists.txt; the folders are
# found by globbing, so adding an area never touches a shared file.
function(quillmarrow_add_area_dirs base)
  file(GLOB children LIST_DIRECTORIES true RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}/${base}"
       "${CMAKE_CURRENT_SOURCE_DIR}/${base}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${base}/${child}/CMakeLists.txt")
      add_subdirectory("${base}/${child}")
    endif()
  endforeach()
endfunction()

# Unity batches: each area target compiles its C++ sources a few at a time in
# one unit, so that the headers they share are parsed and their templates
# instantiated and optimised once per batch instead of once per file. The
# batch files include the sources by paths relative to themselves, so that
# clones at other places hit the same compiler-cache entries. A source with
# SKIP_UNITY_BUILD_INCLUSION stays a unit of its own (as does every source of
# a target built with QUILLMARROW_UNITY_BUILD off: incremental builds of one
# file are then cheapest).
option(QUILLMARROW_UNITY_BUILD "Compile the sources of each area in batches" ON)
set(QUILLMARROW_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity batch")

function(quillmarrow_unity target)
  if(NOT QUILLMARROW_UNITY_BUILD OR QUILLMARROW_UNITY_BATCH_SIZE LESS 2)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  set(kept)
  set(batched)
  foreach(source IN LISTS sources)
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    get_source_file_property(skip "${source}" SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(generated "${source}" GENERATED)
    if(path MATCHES "\\.cpp$" AND NOT skip AND NOT generated AND NOT source MATCHES "\\$<")
      list(APPEND batched "${path}")
    else()
      list(APPEND kept "${source}")
    endif()
  endforeach()
  list(LENGTH batched count)
  if(count LESS 2)
    return()
  endif()
  list(SORT batched)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/${target}_unity")
  set(index 0)
  set(size 0)
  set(content "")
  foreach(path IN LISTS batched)
    file(RELATIVE_PATH relative "${dir}" "${path}")
    string(APPEND content "#include \"${relative}\"\n")
    math(EXPR size "${size} + 1")
    if(size EQUAL QUILLMARROW_UNITY_BATCH_SIZE)
      file(CONFIGURE OUTPUT "${dir}/batch_${index}.cpp" CONTENT "${content}")
      list(APPEND kept "${dir}/batch_${index}.cpp")
      math(EXPR index "${index} + 1")
      set(size 0)
      set(content "")
    endif()
  endforeach()
  if(size GREATER 0)
    file(CONFIGURE OUTPUT "${dir}/batch_${index}.cpp" CONTENT "${content}")
    list(APPEND kept "${dir}/batch_${index}.cpp")
  endif()
  # The layering check reads which files a library holds from here.
  set_property(TARGET ${target} PROPERTY QUILLMARROW_SOURCES ${sources})
  set_property(TARGET ${target} PROPERTY SOURCES ${kept})
endfunction()

# The compile options of the tests' own code. It is optimised less: a quarter
# cheaper to compile, and the code under test comes from the area libraries,
# built as they ship.
function(quillmarrow_test_options name)
  # The shared precompiled header is valid for a unit only when both were
  # compiled alike: -pthread everywhere, as the window's libraries ask for it.
  # -fpch-preprocess lets the compiler cache see through the header. With the
  # header, GCC 12 reports bounds and overflows in std::string's inlined
  # copies (`std::string(n, c) + "text"`) that no code exceeds, so the tests'
  # own code leaves those two checks out; the libraries keep them.
  target_compile_options(${name} PRIVATE $<$<CONFIG:Release,RelWithDebInfo>:-O1> -pthread -fpch-preprocess
                                         -Wno-array-bounds -Wno-stringop-overflow)
endfunction()

# quillmarrow_test(<area> <name> SOURCES ... LIBS ...): one GoogleTest executable.
function(quillmarrow_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  quillmarrow_unity(${name})
  quillmarrow_test_options(${name})
  target_precompile_headers(${name} REUSE_FROM qm_test_pch)
  target_link_libraries(${name} PRIVATE ${T_LIBS} qm_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# quillmarrow_library(<name> SOURCES ... PUBLIC_LIBS ... PRIVATE_LIBS ...): one area library.
# Every area library is also collected into `qm_all`, which the executable's
# command table and the benchmarks link.
function(quillmarrow_library name)
  cmake_parse_arguments(L "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  quillmarrow_unity(${name})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src" "${PROJECT_BINARY_DIR}/generated")
  target_link_libraries(${name} PUBLIC ${L_PUBLIC_LIBS} PRIVATE ${L_PRIVATE_LIBS})
  set_property(GLOBAL APPEND PROPERTY QM_AREA_LIBS ${name})
endfunction()
