# Writes the bash completion script of the tool from the tool's own table of
# its command line:
#   cmake -DTOOL=<morvex-package> -DTEMPLATE=<morvex-package.bash.in> -DOUTPUT=<file> -P completion.cmake
execute_process(COMMAND "${TOOL}" --completion-table
  OUTPUT_VARIABLE MORVEX_PACKAGE_COMPLETION_TABLE
  RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR MORVEX_PACKAGE_COMPLETION_TABLE STREQUAL "")
  message(FATAL_ERROR "${TOOL} --completion-table failed (${status})")
endif()
# The table goes into a single-quoted bash string.
if(MORVEX_PACKAGE_COMPLETION_TABLE MATCHES "['@]")
  message(FATAL_ERROR "the completion table holds a quote or an @, which the script cannot carry")
endif()
string(STRIP "${MORVEX_PACKAGE_COMPLETION_TABLE}" MORVEX_PACKAGE_COMPLETION_TABLE)
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
