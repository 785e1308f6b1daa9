# The Debian package, made by cpack from the install rules (the package
# preset): one package, morvex-package_<version>_<arch>.deb, holding the
# shared library with its headers, CMake package, pkg-config file and
# schemas, the tool with its manual page and bash completion, and the Python
# module in the folder Debian's python3 searches.
if(NOT BUILD_SHARED_LIBS)
  message(FATAL_ERROR "The Debian package holds the shared library: configure with BUILD_SHARED_LIBS=ON")
endif()
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  # GNUInstallDirs picks Debian's multiarch library folder for /usr alone.
  message(FATAL_ERROR "The Debian package installs into /usr: configure with CMAKE_INSTALL_PREFIX=/usr")
endif()
if(NOT MORVEX_PACKAGE_INSTALL OR NOT MORVEX_PACKAGE_BUILD_TOOLS OR NOT MORVEX_PACKAGE_BUILD_PYTHON)
  message(FATAL_ERROR "The Debian package needs the install rules, the tool and the Python module")
endif()
if(NOT MORVEX_PACKAGE_PYTHON_INSTALL_DIR STREQUAL "lib/python3/dist-packages")
  message(FATAL_ERROR "Debian's python3 finds packages in /usr/lib/python3/dist-packages: "
                      "configure with MORVEX_PACKAGE_PYTHON_INSTALL_DIR=lib/python3/dist-packages")
endif()

# The module is built for one Python version (its file name says which).
find_package(Python3 COMPONENTS Interpreter REQUIRED)
math(EXPR python_next_minor "${Python3_VERSION_MINOR} + 1")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morvex-package)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "morvex_package developers <morvex-package@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "application packages of a tiled accelerator device: library, tool, Python module")
set(CPACK_PACKAGE_DESCRIPTION "\
A package tells a host runtime everything it needs to load and run one
compiled program on a tiled accelerator device. This package holds the C++
library that validates, writes, reads and takes such packages apart and
decodes their cycle profiles (with its headers, CMake package and
pkg-config file), the morvex-package command-line tool with its manual page
and bash completion, and the morvex_package module for python3.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# dpkg-shlibdeps names the libraries the binaries link; the shlibs file and
# the ldconfig trigger go with the shared library.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}), python3 (<< ${Python3_VERSION_MAJOR}.${python_next_minor})")
# Building against the library needs the headers of what it links publicly,
# and pkg-config, which Cap'n Proto's CMake package asks for its libraries.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libcapnp-dev, libexpected-dev, pkgconf")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3-numpy, bash-completion")
include(CPack)
