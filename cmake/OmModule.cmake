# om_add_module(NAME panel_core DEPS provider [PRIVATE_DEPS ...] [TEST_DEPS ...] [SOURCES ...]
#               [SUBFOLDERS])
# One library per folder, aliased om::NAME. Without SOURCES it takes every *.cpp of the folder
# except the *_test.cpp files, which build NAME_tests. With SUBFOLDERS the folder's sub-folders
# are part of the module too (one folder per part, as virtualfs keeps one per provider), except
# testing/ folders, which hold only headers for the tests.
function(om_add_module)
  cmake_parse_arguments(M "SUBFOLDERS" "NAME" "SOURCES;DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  set(pattern ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(glob GLOB)
  if(M_SUBFOLDERS)
    set(glob GLOB_RECURSE)
  endif()
  if(NOT M_SOURCES)
    file(${glob} M_SOURCES CONFIGURE_DEPENDS ${pattern})
    list(FILTER M_SOURCES EXCLUDE REGEX "(_test\\.cpp|/testing/.*)$")
  endif()
  if(M_SOURCES)
    add_library(${M_NAME} STATIC ${M_SOURCES})
    target_include_directories(${M_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${M_NAME} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  else()
    add_library(${M_NAME} INTERFACE)
    target_include_directories(${M_NAME} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${M_NAME} INTERFACE ${M_DEPS})
  endif()
  add_library(om::${M_NAME} ALIAS ${M_NAME})

  if(OM_BUILD_TESTS)
    file(${glob} tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    if(tests)
      add_executable(${M_NAME}_tests ${tests})
      target_link_libraries(${M_NAME}_tests PRIVATE ${M_NAME} ${M_PRIVATE_DEPS} ${M_TEST_DEPS}
                            GTest::gtest GTest::gmock om_test_main)
      gtest_discover_tests(${M_NAME}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
    endif()
  endif()
endfunction()

# Adds every immediate subfolder of the current folder that has a CMakeLists.txt.
function(om_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
