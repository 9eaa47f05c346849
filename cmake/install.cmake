# Installation: the programs, the public headers, the object modules, the
# static library and a CMake package so that other projects can
#   find_package(dctsuite)
# and link dctsuite::denoise_core, dctsuite::transforms or dctsuite::dctsuite.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(SUITE_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/dctsuite)
set(SUITE_INSTALL_OBJDIR ${CMAKE_INSTALL_LIBDIR}/dctsuite/obj)
set(SUITE_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/dctsuite)

install(TARGETS dctdenoise estimate-sigma RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES man/dctdenoise.1 man/estimate-sigma.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
if(TARGET tarnel)
  install(TARGETS tarnel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES man/tarnel.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# Public headers keep their directory, so "denoise/DCTdenoising.h" resolves
# against the installed include directory as it does against src/.
foreach(header io/io_png.h io/safe_output.h io/png_background.h noise/mt19937ar.h
               noise/gaussian_noise.h denoise/DCT2D.h denoise/DCT2D16x16.h
               denoise/DCTdenoising.h parallel/parallel.h transforms/lib_transforms.h
               estimate/noise_estimate.h imagefile/image_file.h)
  get_filename_component(subdir ${header} DIRECTORY)
  install(FILES src/${header} DESTINATION ${SUITE_INSTALL_INCLUDEDIR}/${subdir})
endforeach()

# Every object module that suite_module() made.
get_property(suite_modules GLOBAL PROPERTY SUITE_MODULES)
install(FILES ${suite_modules} DESTINATION ${SUITE_INSTALL_OBJDIR})

target_include_directories(dctsuite PUBLIC $<INSTALL_INTERFACE:${SUITE_INSTALL_INCLUDEDIR}>)
install(TARGETS dctsuite EXPORT dctsuiteTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT dctsuiteTargets NAMESPACE dctsuite:: DESTINATION ${SUITE_INSTALL_CMAKEDIR})

configure_package_config_file(cmake/dctsuiteConfig.cmake.in
  ${PROJECT_BINARY_DIR}/dctsuiteConfig.cmake
  INSTALL_DESTINATION ${SUITE_INSTALL_CMAKEDIR}
  PATH_VARS SUITE_INSTALL_INCLUDEDIR SUITE_INSTALL_OBJDIR)
# 0.x releases promise nothing across minor versions.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/dctsuiteConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/dctsuiteConfig.cmake
  ${PROJECT_BINARY_DIR}/dctsuiteConfigVersion.cmake
  DESTINATION ${SUITE_INSTALL_CMAKEDIR})
