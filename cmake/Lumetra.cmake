# Shared build rules: warnings, sanitizers, ccache and the helpers every folder uses.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
endif()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

option(LUMETRA_WERROR "Treat warnings in our own code as errors (on in the test command)" OFF)
set(LUMETRA_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(LUMETRA_WERROR)
  list(APPEND LUMETRA_WARNINGS -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND LUMETRA_WARNINGS -Wthread-safety)
endif()

if(LUMETRA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # For the few tests whose subject the sanitizers' own runtime changes (malloc, descriptors).
  add_compile_definitions(LUMETRA_SANITIZED=1)
endif()
if(LUMETRA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "LUMETRA_FUZZ needs clang")
  endif()
  add_compile_options(-fsanitize=address,undefined,fuzzer-no-link -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
# clang 14 cannot emit UBSan's function-type check for C++20 coroutines ("Cannot represent a
# difference across sections" on any Asio awaitable); leave out that one check,
# after the options above, since a later -fsanitize=undefined turns it back on.
if((LUMETRA_SANITIZE OR LUMETRA_FUZZ) AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(-fno-sanitize=function)
endif()

# GCC 12 at -O3 reports -Wrestrict, -Wstringop-overread, -Warray-bounds and -Wstringop-overflow
# inside libstdc++ (string concatenation, vector comparison) where nothing can overlap or overrun.
# cmake/Gcc12FalsePositives.cmake lists the sources where they fire and which ones; only those
# sources lose only those warnings, and every other file and compiler keeps them all.
# lumetra_quiet_false_positives() runs once, after every folder is added.
function(lumetra_gcc12_false_positive source)
  set_property(GLOBAL APPEND PROPERTY LUMETRA_GCC12_SOURCES ${source})
  set_property(GLOBAL PROPERTY LUMETRA_GCC12_${source} ${ARGN})
endfunction()
function(_lumetra_folders dir out)
  set(all ${dir})
  get_property(subs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subs})
    _lumetra_folders(${sub} found)
    list(APPEND all ${found})
  endforeach()
  set(${out} ${all} PARENT_SCOPE)
endfunction()
function(lumetra_quiet_false_positives)
  if(NOT (CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
          AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13))
    return()
  endif()
  include(${PROJECT_SOURCE_DIR}/cmake/Gcc12FalsePositives.cmake)
  _lumetra_folders(${PROJECT_SOURCE_DIR} folders)
  get_property(sources GLOBAL PROPERTY LUMETRA_GCC12_SOURCES)
  foreach(source ${sources})
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${source})
      message(FATAL_ERROR "cmake/Gcc12FalsePositives.cmake names ${source}, which does not exist")
    endif()
    get_property(warnings GLOBAL PROPERTY LUMETRA_GCC12_${source})
    list(TRANSFORM warnings PREPEND -Wno-)
    set_property(SOURCE ${PROJECT_SOURCE_DIR}/${source} DIRECTORY ${folders}
                 APPEND PROPERTY COMPILE_OPTIONS ${warnings})
  endforeach()
endfunction()

# lumetra_library(<name> DIR <dir> [RECURSE] [EXCLUDE <regex>] [LIBS ...] [PRIVATE_LIBS ...])
# A static library of every .cpp in a folder; our own code builds with warnings as errors.
# LIBS are what its headers expose; PRIVATE_LIBS (system libraries above all) stay inside it.
function(lumetra_library name)
  cmake_parse_arguments(L "RECURSE" "DIR;EXCLUDE" "LIBS;SOURCES;PRIVATE_LIBS" ${ARGN})
  if(L_RECURSE)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${L_DIR}/*.cpp")
  else()
    file(GLOB srcs CONFIGURE_DEPENDS "${L_DIR}/*.cpp")
  endif()
  if(L_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${L_EXCLUDE}")
  endif()
  list(APPEND srcs ${L_SOURCES})
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${LUMETRA_WARNINGS})
    target_link_libraries(${name} PUBLIC ${L_LIBS})
    if(L_PRIVATE_LIBS)
      target_link_libraries(${name} PRIVATE ${L_PRIVATE_LIBS})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${L_LIBS} ${L_PRIVATE_LIBS})
  endif()
endfunction()

# lumetra_topics(<umbrella>): every sub-folder with a CMakeLists.txt is one topic library; the
# umbrella target links them all, for programs and tests that want the whole module.
macro(lumetra_topics umbrella)
  add_library(${umbrella} INTERFACE)
  file(GLOB _topics CONFIGURE_DEPENDS LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _topics)
  foreach(_topic ${_topics})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_topic} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_topic}/CMakeLists.txt)
      add_subdirectory(${_topic})
    endif()
  endforeach()
endmacro()

# lumetra_test(<name> SOURCES ... LIBS ... [LABELS ...] [FIXTURES ...] [ENV ...] [TIMEOUT s] [LOCKS ...] [SERIAL])
# One GoogleTest executable; every test case is registered with CTest.
# LABELS: "unit" runs in the sanitizer stage too; "x11", "root", "net" say what it needs.
# LOCKS: CTest resource locks, for tests that change one shared server and must not overlap.
# SERIAL: runs with no other test beside it, for figures that need the machine's CPU.
function(lumetra_test name)
  cmake_parse_arguments(T "SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS;FIXTURES;ENV;LOCKS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${LUMETRA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE LUMETRA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                              LUMETRA_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT})
  # gtest_discover_tests flattens list values ("LABELS x11 root" would lose every property
  # after the first label), so the list properties are set by a script CTest reads after the
  # discovered tests, over the test list that discovery defines.
  set(props "LABELS [==[${T_LABELS}]==]")
  if(T_FIXTURES)
    string(APPEND props " FIXTURES_REQUIRED [==[${T_FIXTURES}]==]")
  endif()
  if(T_ENV)
    string(APPEND props " ENVIRONMENT [==[${T_ENV}]==]")
  endif()
  if(T_LOCKS)
    string(APPEND props " RESOURCE_LOCK [==[${T_LOCKS}]==]")
  endif()
  if(T_SERIAL)
    string(APPEND props " RUN_SERIAL TRUE")
  endif()
  set(propfile ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  file(WRITE ${propfile} "foreach(t IN LISTS ${name}_TESTS)\n  set_tests_properties(\"\${t}\" PROPERTIES ${props})\nendforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${propfile})
endfunction()

# lumetra_x_fixture(<name> KIND xvfb|...): a CTest fixture that starts a test X server before the
# tests that require <name> and stops it after. Tests find the display with
# lumetra::test::useTestDisplay("<name>") from tests/support/TestDisplay.hpp.
function(lumetra_x_fixture name)
  cmake_parse_arguments(X "" "KIND" "" ${ARGN})
  get_property(done GLOBAL PROPERTY LUMETRA_X_FIXTURE_${name})
  if(done)
    return()
  endif()
  set_property(GLOBAL PROPERTY LUMETRA_X_FIXTURE_${name} TRUE)
  set(dir ${PROJECT_BINARY_DIR}/xservers/${name})
  add_test(NAME xserver.${name}.start COMMAND ${PROJECT_SOURCE_DIR}/scripts/test-xserver start ${X_KIND} ${dir})
  add_test(NAME xserver.${name}.stop COMMAND ${PROJECT_SOURCE_DIR}/scripts/test-xserver stop ${dir})
  set_tests_properties(xserver.${name}.start PROPERTIES FIXTURES_SETUP ${name} LABELS "x11;fixture")
  set_tests_properties(xserver.${name}.stop PROPERTIES FIXTURES_CLEANUP ${name} LABELS "x11;fixture")
endfunction()
