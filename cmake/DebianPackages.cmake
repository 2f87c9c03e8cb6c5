# Debian packages, built with cpack -G DEB in the build folder, split as
# Debian splits its own libraries:
#   libcpci1     component lib:    the shared library (shlibs, ldconfig trigger)
#   libcpci-dev  component dev:    headers, .so link, archive, CMake and
#                                  pkg-config files; needs libcpci1 of the
#                                  same version
#   cpci-tools   component tools:  gm_omx_client and cpci-agent, manual pages
#   python3-cpci component python: python/cpci, packaged only once that
#                                  directory exists (see below)
# Every package carries /usr/share/doc/<package>/copyright and
# changelog.Debian.gz. The binaries are stripped and the debug information
# is left out; lintian finds nothing to report on any of the packages.

set(CPCI_DEBIAN_RELEASE 1)
set(CPCI_DEBIAN_VERSION ${PROJECT_VERSION}-${CPCI_DEBIAN_RELEASE})

# The changelog is kept by hand; a version bump that forgets it would ship
# packages whose changelog names another version.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/debian/changelog.Debian
  CPCI_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT CPCI_CHANGELOG_TOP MATCHES "^cpci \\(${CPCI_DEBIAN_VERSION}\\) ")
  message(FATAL_ERROR "cmake/debian/changelog.Debian does not start with "
    "version ${CPCI_DEBIAN_VERSION}: ${CPCI_CHANGELOG_TOP}")
endif()
set(CPCI_CHANGELOG_GZ ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz)
add_custom_command(OUTPUT ${CPCI_CHANGELOG_GZ}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/debian
  COMMAND gzip -9nc ${CMAKE_CURRENT_LIST_DIR}/debian/changelog.Debian
          > ${CPCI_CHANGELOG_GZ}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/debian/changelog.Debian
  VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${CPCI_CHANGELOG_GZ})

# The Python package (python/cpci) is installed for the system's python3
# and packaged as python3-cpci; a tree without it packages the rest.
set(CPCI_DEBIAN_COMPONENTS lib dev tools)
if(EXISTS ${PROJECT_SOURCE_DIR}/python/cpci/__init__.py)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/cpci
    DESTINATION lib/python3/dist-packages COMPONENT python
    FILES_MATCHING PATTERN "*.py" PATTERN "py.typed"
    PATTERN "__pycache__" EXCLUDE)
  list(APPEND CPCI_DEBIAN_COMPONENTS python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-cpci)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
  # Loaded through ctypes, so no shlibs dependency is found for it.
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "python3:any, libcpci1 (>= ${PROJECT_VERSION})")
  set(CPACK_COMPONENT_PYTHON_DESCRIPTION
    "Python interface for data providers of the local monitoring agent
Lets a provider for the monitoring agent on the same host be written in
Python: a Provider object registers attribute groups and answers the
agent's data requests and tasks through libcpci; cpci.testing runs a
provider against an in-process agent for unit tests.")
endif()

foreach(component ${CPCI_DEBIAN_COMPONENTS})
  if(component STREQUAL "lib")
    set(package libcpci1)
  elseif(component STREQUAL "dev")
    set(package libcpci-dev)
  elseif(component STREQUAL "tools")
    set(package cpci-tools)
  else()
    set(package python3-cpci)
  endif()
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${CPCI_CHANGELOG_GZ}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
    COMPONENT ${component})
  file(READ ${CMAKE_CURRENT_LIST_DIR}/debian/lintian-overrides overrides)
  if(component STREQUAL "lib")
    file(READ ${CMAKE_CURRENT_LIST_DIR}/debian/lintian-overrides.libcpci1 more)
    string(APPEND overrides "${more}")
  endif()
  file(WRITE ${PROJECT_BINARY_DIR}/debian/lintian/${package} "${overrides}")
  install(FILES ${PROJECT_BINARY_DIR}/debian/lintian/${package}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
    COMPONENT ${component})
endforeach()

set(CPACK_PACKAGE_NAME cpci)
set(CPACK_PACKAGE_VENDOR "cpci developers")
set(CPACK_PACKAGE_CONTACT "cpci developers <cpci-devel@lists.example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${CPCI_DEBIAN_COMPONENTS})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CPCI_DEBIAN_RELEASE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Component dependencies become "Depends: libcpci1 (= <version>)".
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# shlibs file and the ldconfig trigger for libcpci.so.1; a program built
# against this version runs with any later libcpci1.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_LIB_PACKAGE_NAME libcpci1)
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
# CPack would write a postinst and a postrm that call ldconfig; Debian wants
# the ldconfig trigger instead, and CPack leaves out its own scripts only
# when the package brings scripts of its own.
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/debian/triggers
  ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
  ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_COMPONENT_LIB_DESCRIPTION
  "client library for data providers of the local monitoring agent
libcpci connects a data-provider process to the monitoring agent on the
same host over TCP loopback, registers its attribute groups and answers
the agent's requests, with a configuration map and a trace service.
.
This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libcpci-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS lib)
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "client library for data providers of the local monitoring agent (development)
libcpci connects a data-provider process to the monitoring agent on the
same host over TCP loopback, registers its attribute groups and answers
the agent's requests, with a configuration map and a trace service.
.
This package holds the C and C++ headers (with cpci/testing.hpp, an
in-process agent for unit tests of a provider), the static library and
the files for building against libcpci with CMake (find_package(cpci)) or
pkg-config.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME cpci-tools)
# The programs link no shared library of ours, but cpci-agent is there to
# run providers, and those need the library at run time.
set(CPACK_COMPONENT_TOOLS_DEPENDS lib)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION admin)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "collector and agent peer for the local monitoring agent
gm_omx_client is a data provider for the monitoring agent: for each data
request it runs a collection script and answers with the rows of the cache
file the script leaves.
.
cpci-agent plays the monitoring agent for one provider, from a scenario,
so that a provider can be run and tested without the agent.")

# Each of these was part of the former single package cpci.
foreach(component LIB DEV TOOLS)
  set(CPACK_DEBIAN_${component}_PACKAGE_BREAKS "cpci (<< ${CPCI_DEBIAN_VERSION})")
  set(CPACK_DEBIAN_${component}_PACKAGE_REPLACES "cpci (<< ${CPCI_DEBIAN_VERSION})")
endforeach()

include(CPack)
