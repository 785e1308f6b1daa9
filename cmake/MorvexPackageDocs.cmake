# The API reference: doxygen over every header in include/morvex_package,
# into <build>/api/html. The build fails on a doxygen warning (an
# undocumented public declaration among them) and on any public declaration
# that doxygen's XML shows without documentation (check_api_docs.py).
find_package(Doxygen REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(MORVEX_PACKAGE_DOCS_DIR "${PROJECT_BINARY_DIR}/api")
configure_file("${PROJECT_SOURCE_DIR}/cmake/Doxyfile.in" "${MORVEX_PACKAGE_DOCS_DIR}/Doxyfile" @ONLY)

# Globbed, so that a header added to the folder is documented and checked
# without another list to keep.
file(GLOB_RECURSE morvex_package_docs_headers CONFIGURE_DEPENDS
  "${PROJECT_SOURCE_DIR}/include/morvex_package/*.hpp")
# Rewritten only when the list changes, so that a header removed also
# rebuilds the reference.
list(JOIN morvex_package_docs_headers "\n" header_list)
file(CONFIGURE OUTPUT "${MORVEX_PACKAGE_DOCS_DIR}/headers.txt" CONTENT "${header_list}\n")

set(stamp "${MORVEX_PACKAGE_DOCS_DIR}/checked.stamp")
add_custom_command(
  OUTPUT "${stamp}"
  # Output of an earlier run would otherwise linger, such as the pages of a
  # header since removed.
  COMMAND "${CMAKE_COMMAND}" -E rm -rf "${MORVEX_PACKAGE_DOCS_DIR}/html" "${MORVEX_PACKAGE_DOCS_DIR}/xml"
  COMMAND Doxygen::doxygen "${MORVEX_PACKAGE_DOCS_DIR}/Doxyfile"
  COMMAND Python3::Interpreter "${PROJECT_SOURCE_DIR}/cmake/check_api_docs.py" "${MORVEX_PACKAGE_DOCS_DIR}/xml"
  COMMAND "${CMAKE_COMMAND}" -E touch "${stamp}"
  DEPENDS
    ${morvex_package_docs_headers}
    "${MORVEX_PACKAGE_DOCS_DIR}/headers.txt"
    "${MORVEX_PACKAGE_DOCS_DIR}/Doxyfile"
    "${PROJECT_SOURCE_DIR}/cmake/check_api_docs.py"
  WORKING_DIRECTORY "${MORVEX_PACKAGE_DOCS_DIR}"
  COMMENT "API reference (doxygen): ${MORVEX_PACKAGE_DOCS_DIR}/html/index.html"
  VERBATIM)
add_custom_target(morvex_package_docs ALL DEPENDS "${stamp}")
