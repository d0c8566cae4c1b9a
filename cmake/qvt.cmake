# Helpers that give every layer the same shape: one static library of the
# folder's *.cc files, one gtest binary of its *_test.cc files, discovered by
# CTest. New files are picked up by a re-configure (CONFIGURE_DEPENDS), so a
# new component needs no edit here.

# Designated initialisers that leave members at their defaults are idiomatic.
# -Wno-restrict: g++ 12 reports false overlaps inside std::string at -O3.
set(QVT_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND QVT_WARNINGS -Wno-restrict)
endif()
if(QVT_THREAD_SAFETY)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QVT_THREAD_SAFETY needs clang (-DCMAKE_CXX_COMPILER=clang++)")
  endif()
  # Only code annotated with platform/thread_annotations.h is checked.
  list(APPEND QVT_WARNINGS -Wthread-safety)
endif()
if(QVT_WERROR)
  list(APPEND QVT_WARNINGS -Werror)
endif()

if(QVT_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # The standard library's own checks (an empty view's back(), an index past
  # the end) catch what the sanitizers cannot see inside a live object.
  add_compile_definitions(QVT_ENABLE_CHECKS=1 _GLIBCXX_ASSERTIONS)
endif()
if(QVT_FUZZ)
  # Coverage for the fuzzer everywhere; the engine itself links only into
  # the fuzz targets.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(_GLIBCXX_ASSERTIONS)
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

# Finds a system library the layers link, REQUIRED, and records the same
# call for the installed package's config, so that a consumer finds what the
# exported targets name. Usage: qvt_find_dependency(<Package> [find_package
# arguments...] [PKG_CONFIG <module>...]); the modules go into qvtcore.pc.
# A macro: what find_package sets must reach the caller.
macro(qvt_find_dependency package)
  cmake_parse_arguments(_qvt_dep "" "" "PKG_CONFIG" ${ARGN})
  get_directory_property(_qvt_dep_before IMPORTED_TARGETS)
  find_package(${package} ${_qvt_dep_UNPARSED_ARGUMENTS} REQUIRED)
  string(JOIN " " _qvt_dep_call ${package} ${_qvt_dep_UNPARSED_ARGUMENTS})
  qvt_record_dependency("find_dependency(${_qvt_dep_call})" "${_qvt_dep_before}" "${_qvt_dep_PKG_CONFIG}")
endmacro()

# The same for a library that only pkg-config knows: makes the imported
# target PkgConfig::<prefix>. Usage: qvt_find_pkg_dependency(<prefix> <module>...).
macro(qvt_find_pkg_dependency prefix)
  find_package(PkgConfig REQUIRED)
  get_directory_property(_qvt_dep_before IMPORTED_TARGETS)
  pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET ${ARGN})
  string(JOIN " " _qvt_dep_call ${prefix} REQUIRED IMPORTED_TARGET ${ARGN})
  qvt_record_dependency("find_dependency(PkgConfig)\npkg_check_modules(${_qvt_dep_call})" "${_qvt_dep_before}" "${ARGN}")
endmacro()

function(qvt_record_dependency call before pkg_config_modules)
  get_directory_property(after IMPORTED_TARGETS)
  if(before)
    list(REMOVE_ITEM after ${before})
  endif()
  set_property(GLOBAL APPEND PROPERTY QVT_DEPENDENCY_TARGETS ${after})
  set_property(GLOBAL APPEND_STRING PROPERTY QVT_DEPENDENCY_CALLS "${call}\n")
  set_property(GLOBAL APPEND PROPERTY QVT_PKG_CONFIG_REQUIRES ${pkg_config_modules})
endfunction()

# The loopback servers and the private temporary directory: no gtest in them,
# so that the demo and the benchmarks can link them too.
set(QVT_LOOPBACK_SOURCES
  ${PROJECT_SOURCE_DIR}/testing/loopback_http_server.cc
  ${PROJECT_SOURCE_DIR}/testing/certificates.cc
  ${PROJECT_SOURCE_DIR}/testing/temp_dir.cc)

function(qvt_add_loopback_library)
  add_library(qvt_loopback STATIC ${QVT_LOOPBACK_SOURCES})
  target_include_directories(qvt_loopback PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_compile_options(qvt_loopback PRIVATE ${QVT_WARNINGS})
  target_compile_definitions(qvt_loopback PUBLIC
    QVT_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QVT_BINARY_DIR="${PROJECT_BINARY_DIR}"
    QVT_SYSTEM_PYTHON="${QVT_SYSTEM_PYTHON}")
  target_link_libraries(qvt_loopback PUBLIC qvt_platform)
endfunction()

# The shared test fixtures (fakes, oracle helpers) over the loopback servers.
function(qvt_add_testing_library)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/testing/*.cc")
  list(FILTER sources EXCLUDE REGEX "_test\\.cc$")
  list(REMOVE_ITEM sources ${QVT_LOOPBACK_SOURCES})
  if(NOT sources)
    set(sources "${PROJECT_SOURCE_DIR}/cmake/empty.cc")
  endif()
  add_library(qvt_testing STATIC ${sources})
  target_compile_options(qvt_testing PRIVATE ${QVT_WARNINGS})
  target_link_libraries(qvt_testing PUBLIC qvt_loopback GTest::gtest GTest::gmock)
endfunction()

# Headers a layer installs: all of its own but those only its tests use.
function(qvt_layer_headers out dir)
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${dir}/*.h")
  list(FILTER headers EXCLUDE REGEX "(_test_support\\.h|/test_schemas/.*)$")
  set(${out} ${headers} PARENT_SCOPE)
endfunction()

function(qvt_add_layer name dir)
  cmake_parse_arguments(ARG "" "" "DEPS;LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${dir}/*.cc")
  list(FILTER sources EXCLUDE REGEX "_test\\.cc$")
  if(NOT sources)
    set(sources "${PROJECT_SOURCE_DIR}/cmake/empty.cc")
  endif()
  # Shared libraries: classes register themselves by name at static
  # initialisation, and a static archive would let the linker drop a class
  # that nothing references by symbol.
  add_library(${name} SHARED ${sources})
  qvt_layer_headers(headers ${dir})
  target_sources(${name} PUBLIC FILE_SET HEADERS BASE_DIRS ${PROJECT_SOURCE_DIR} FILES ${headers})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}> $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}>)
  target_compile_features(${name} PUBLIC cxx_std_20)
  target_compile_options(${name} PRIVATE ${QVT_WARNINGS})
  target_link_options(${name} PRIVATE "LINKER:--no-undefined")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} ${ARG_LIBS})
  # Installed, the layers find each other beside themselves; the exported
  # names drop the prefix (qvtcore::platform, qvtcore::base, ...).
  string(REGEX REPLACE "^qvt_" "" export_name ${name})
  set_target_properties(${name} PROPERTIES INSTALL_RPATH "$ORIGIN" EXPORT_NAME ${export_name})
  set_property(GLOBAL APPEND PROPERTY QVT_LAYERS ${name})

  file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${dir}/*_test.cc")
  if(tests AND BUILD_TESTING)
    add_executable(${name}_tests ${tests})
    target_compile_options(${name}_tests PRIVATE ${QVT_WARNINGS})
    # -rdynamic: stack shots taken in tests name the tests' own functions.
    target_link_options(${name}_tests PRIVATE "LINKER:--no-as-needed" -rdynamic)
    target_link_libraries(${name}_tests PRIVATE ${name} qvt_testing GTest::gtest_main GTest::gmock)
    gtest_discover_tests(${name}_tests
      DISCOVERY_TIMEOUT 120
      DISCOVERY_MODE PRE_TEST
      PROPERTIES TIMEOUT 300
      WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
    qvt_label_concurrency_tests(${name}_tests ${dir})
  endif()
endfunction()

# The tests that CI also runs under ThreadSanitizer carry the CTest label
# "concurrency" (ctest -L concurrency). A layer names them in
# <dir>/concurrency_tests.txt, one a line: a suite (all of its tests) or
# Suite.Test (that one test). Tests are discovered when CTest starts, and
# discovery's PROPERTIES apply to every test of a binary, so a script that
# CTest reads after the discovered tests labels them one by one.
function(qvt_label_concurrency_tests target dir)
  set(list_file "${PROJECT_SOURCE_DIR}/${dir}/concurrency_tests.txt")
  if(NOT EXISTS "${list_file}")
    return()
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${list_file}")
  file(STRINGS "${list_file}" lines)
  set(entries)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    if(line STREQUAL "")
      continue()
    endif()
    if(NOT line MATCHES "^[A-Za-z_][A-Za-z0-9_]*(\\.[A-Za-z_][A-Za-z0-9_]*)?$")
      message(FATAL_ERROR "${list_file}: \"${line}\" is neither Suite nor Suite.Test")
    endif()
    list(APPEND entries "${line}")
  endforeach()
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
  file(CONFIGURE OUTPUT "${script}" @ONLY CONTENT [==[
set(QVT_LABEL_TARGET [=[@target@]=])
set(QVT_LABEL_ENTRIES [=[@entries@]=])
set(QVT_LABEL_SOURCE [=[@list_file@]=])
set(QVT_LABEL_CMAKE [=[@CMAKE_COMMAND@]=])
include([=[@PROJECT_SOURCE_DIR@/cmake/concurrency_labels.cmake]=])
]==])
  # After gtest_discover_tests' own include file, so that the tests exist.
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()
