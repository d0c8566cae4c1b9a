# Helpers that give every layer the same shape: one static library of the
# folder's *.cc files, one gtest binary of its *_test.cc files, discovered by
# CTest. New files are picked up by a re-configure (CONFIGURE_DEPENDS), so a
# new component needs no edit here.

# Designated initialisers that leave members at their defaults are idiomatic.
# -Wno-restrict: g++ 12 reports false overlaps inside std::string at -O3.
set(QVT_WARNINGS -Wall -Wextra -Wno-missing-field-initializers -Wno-restrict)
if(QVT_WERROR)
  list(APPEND QVT_WARNINGS -Werror)
endif()

if(QVT_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(QVT_ENABLE_CHECKS=1)
endif()
if(QVT_FUZZ)
  # Coverage for the fuzzer everywhere; the engine itself links only into
  # the fuzz targets.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(QVT_TSAN)
  # -Wno-tsan: ThreadSanitizer does not model fences; code that needs one
  # (the reference count's release path) still builds under it.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
  add_compile_definitions(QVT_ENABLE_CHECKS=1 QVT_TSAN=1)
endif()
# Checks stay on in the optimised build the tests run.
add_compile_definitions(QVT_ENABLE_CHECKS=1)

# The shared test fixtures (loopback servers, fakes, oracle helpers).
function(qvt_add_testing_library)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/testing/*.cc")
  list(FILTER sources EXCLUDE REGEX "_test\\.cc$")
  if(NOT sources)
    set(sources "${CMAKE_SOURCE_DIR}/cmake/empty.cc")
  endif()
  add_library(qvt_testing STATIC ${sources})
  target_include_directories(qvt_testing PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_compile_options(qvt_testing PRIVATE ${QVT_WARNINGS})
  target_compile_definitions(qvt_testing PUBLIC
    QVT_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QVT_BINARY_DIR="${CMAKE_BINARY_DIR}"
    QVT_SYSTEM_PYTHON="${QVT_SYSTEM_PYTHON}")
  target_link_libraries(qvt_testing PUBLIC qvt_platform GTest::gtest GTest::gmock)
endfunction()

function(qvt_add_layer name dir)
  cmake_parse_arguments(ARG "" "" "DEPS;LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${dir}/*.cc")
  list(FILTER sources EXCLUDE REGEX "_test\\.cc$")
  if(NOT sources)
    set(sources "${CMAKE_SOURCE_DIR}/cmake/empty.cc")
  endif()
  # Shared libraries: classes register themselves by name at static
  # initialisation, and a static archive would let the linker drop a class
  # that nothing references by symbol.
  add_library(${name} SHARED ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_compile_options(${name} PRIVATE ${QVT_WARNINGS})
  target_link_options(${name} PRIVATE "LINKER:--no-undefined")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} ${ARG_LIBS})

  if(name STREQUAL "qvt_platform")
    qvt_add_testing_library()
  endif()

  file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${dir}/*_test.cc")
  if(tests)
    add_executable(${name}_tests ${tests})
    target_compile_options(${name}_tests PRIVATE ${QVT_WARNINGS})
    target_link_options(${name}_tests PRIVATE "LINKER:--no-as-needed")
    target_link_libraries(${name}_tests PRIVATE ${name} qvt_testing GTest::gtest_main GTest::gmock)
    gtest_discover_tests(${name}_tests
      DISCOVERY_TIMEOUT 120
      DISCOVERY_MODE PRE_TEST
      PROPERTIES TIMEOUT 300
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  endif()
endfunction()
