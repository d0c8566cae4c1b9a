# The installed package: the layer libraries and their headers, the exported
# targets (qvtcore::qvtcore and the layers by their short names), a package
# config that finds the same system libraries, its version file, and
# qvtcore.pc. Included last, once every layer and dependency is known.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

get_property(qvt_layers GLOBAL PROPERTY QVT_LAYERS)
get_property(qvt_dependency_targets GLOBAL PROPERTY QVT_DEPENDENCY_TARGETS)
get_property(QVT_FIND_DEPENDENCIES GLOBAL PROPERTY QVT_DEPENDENCY_CALLS)

# An imported target that a layer exports but no qvt_find_dependency made
# would be unknown to a consumer of the installed package: refuse it here,
# where the fix is one line, rather than in the consumer's build.
foreach(layer IN LISTS qvt_layers)
  get_target_property(linked ${layer} INTERFACE_LINK_LIBRARIES)
  foreach(item IN LISTS linked)
    if(TARGET ${item})
      get_target_property(imported ${item} IMPORTED)
      get_target_property(aliased ${item} ALIASED_TARGET)
      if(aliased)
        get_target_property(imported ${aliased} IMPORTED)
        set(item ${aliased})
      endif()
      if(imported AND NOT item IN_LIST qvt_dependency_targets)
        message(FATAL_ERROR "${layer} links ${item}, which no qvt_find_dependency() call made: find its package "
          "with qvt_find_dependency(<Package> ...) in CMakeLists.txt, before any other find_package that "
          "could make it, so that the installed package finds it too.")
      endif()
    endif()
  endforeach()
endforeach()

install(TARGETS ${qvt_layers} qvtcore EXPORT qvtcoreTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qvtcore)
install(EXPORT qvtcoreTargets NAMESPACE qvtcore:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qvtcore)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qvtcoreConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qvtcoreConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qvtcore)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qvtcoreConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qvtcoreConfig.cmake ${PROJECT_BINARY_DIR}/qvtcoreConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qvtcore)

# qvtcore.pc: relocatable (the prefix is found from the file's own place),
# the libraries in link order, the system libraries' modules as private
# requirements (their flags for the headers, their libraries for static use).
file(RELATIVE_PATH QVT_PC_PREFIX_FROM_PCFILEDIR ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" QVT_PC_PREFIX_FROM_PCFILEDIR "${QVT_PC_PREFIX_FROM_PCFILEDIR}")
set(QVT_PC_LIBS "")
list(REVERSE qvt_layers)
foreach(layer IN LISTS qvt_layers)
  string(APPEND QVT_PC_LIBS " -l${layer}")
endforeach()
get_property(qvt_pc_requires GLOBAL PROPERTY QVT_PKG_CONFIG_REQUIRES)
list(REMOVE_DUPLICATES qvt_pc_requires)
string(JOIN " " QVT_PC_REQUIRES ${qvt_pc_requires})
configure_file(${PROJECT_SOURCE_DIR}/cmake/qvtcore.pc.in ${PROJECT_BINARY_DIR}/qvtcore.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qvtcore.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
