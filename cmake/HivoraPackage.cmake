# The packages of a host installation (cmake/HivoraPlatform.cmake has its layout): the archive a
# user unpacks anywhere (.zip on Windows, .tar.gz elsewhere) and, on Linux, a .deb of the
# stand-in host with the plug-in. Tests and benchmarks have no install rules and stay out.

# MSVC's runtime DLLs beside the executables, for machines without the redistributable.
if(MSVC)
    set(CMAKE_INSTALL_SYSTEM_RUNTIME_DESTINATION ${HIVORA_INSTALL_BINDIR})
    include(InstallRequiredSystemLibraries)
endif()

set(CPACK_PACKAGE_NAME kelvara-hivora)
set(CPACK_PACKAGE_VENDOR "Hivora developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Kelvara stand-in host with the Kelvara Community plug-in")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
if(WIN32)
    set(CPACK_GENERATOR ZIP)
else()
    set(CPACK_GENERATOR TGZ)
    find_program(HIVORA_DPKG_SHLIBDEPS dpkg-shlibdeps)
    if(HIVORA_DPKG_SHLIBDEPS)
        list(APPEND CPACK_GENERATOR DEB)
    endif()
endif()

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Hivora developers")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The Qt, QtWebKit, libzip and OpenSSL packages the binaries link, found by dpkg-shlibdeps;
# the framework library is the package's own (found through the binaries' run paths).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The archive keeps the installation relocatable; the package puts it where its folders
# (bin/, plugins/, Icons/ side by side) can stay together.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/HivoraPackageGenerator.cmake)
include(CPack)
