# project_library(<target> [DEPS ...] [PRIVATE_DEPS ...] [EXCLUDE file.cpp ...])
# One static library per folder, made of every .cpp in that folder (not its subfolders), less EXCLUDE.
function(project_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(x IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${x})
  endforeach()
  if(NOT sources)
    return()  # a folder without sources yet adds no library
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# project_tests(<executable> [LABEL <label>] [NO_MAIN] [SOURCES ...] [DEPS ...])
# A GoogleTest executable; without SOURCES it takes every *_test.cpp of the current folder.
# NO_MAIN: the sources bring their own main() (e.g. one that creates a QApplication).
# Labels: unit (fast, no outside service), firebird (embedded or loopback Firebird), gui (offscreen Qt), fuzz.
function(project_tests exe)
  cmake_parse_arguments(ARG "NO_MAIN" "LABEL" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  endif()
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  add_executable(${exe} ${ARG_SOURCES})
  target_link_libraries(${exe} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest)
  if(NOT ARG_NO_MAIN)
    target_link_libraries(${exe} PRIVATE GTest::gtest_main)
  endif()
  target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${exe} PRIVATE
    PROJECT_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    SHARED_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/../shared/fixtures")
  gtest_discover_tests(${exe}
    PROPERTIES LABELS ${ARG_LABEL} ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
    DISCOVERY_TIMEOUT 60)
endfunction()

# project_glob(<var> <pattern>): the files of the current source folder matching pattern (may be empty).
function(project_glob var pattern)
  file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${pattern})
  set(${var} ${found} PARENT_SCOPE)
endfunction()
