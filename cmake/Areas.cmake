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

# quillmarrow_test(<area> <name> SOURCES ... LIBS ...): one GoogleTest executable.
function(quillmarrow_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} qm_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# quillmarrow_library(<name> SOURCES ... PUBLIC_LIBS ... PRIVATE_LIBS ...): one area library.
# Every area library is also collected into `qm_all`, which the executable's
# command table and the benchmarks link.
function(quillmarrow_library name)
  cmake_parse_arguments(L "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src" "${PROJECT_BINARY_DIR}/generated")
  target_link_libraries(${name} PUBLIC ${L_PUBLIC_LIBS} PRIVATE ${L_PRIVATE_LIBS})
  set_property(GLOBAL APPEND PROPERTY QM_AREA_LIBS ${name})
endfunction()
