# Writes the tool's manual page from its own help, so that the page says what
# the tool it came with does: help2man turns `morvex-package --help` and
# `--version` into the page, and every subcommand's `--help` follows in a
# section of its own.
#   cmake -DTOOL=<morvex-package> -DHELP2MAN=<help2man> -DGZIP=<gzip> -DOUTPUT=<page.1> -P manual.cmake
# writes <page.1> and, compressed as Debian keeps manual pages, <page.1>.gz.

function(run_tool output_variable)
  execute_process(COMMAND "${TOOL}" ${ARGN} OUTPUT_VARIABLE output RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${TOOL} ${ARGN} failed (${status})")
  endif()
  set(${output_variable} "${output}" PARENT_SCOPE)
endfunction()

# Help text as roff lines kept as they are: backslashes and dashes escaped,
# and no line read as a request.
function(roff_literal output_variable text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${output_variable} "${text}" PARENT_SCOPE)
endfunction()

run_tool(help --help)
string(REGEX MATCH "^[^\n]+" summary "${help}")
string(REGEX REPLACE "\\.$" "" summary "${summary}")
string(TOLOWER "${summary}" summary)

run_tool(table --completion-table)
string(REGEX MATCHALL "(^|\n)command\t[^\n]+" command_lines "${table}")
set(sections "[COMMANDS]\nEach subcommand takes the options below, and the options of the tool itself before or after its name.\n")
foreach(line IN LISTS command_lines)
  string(REGEX REPLACE "^\n?command\t" "" command "${line}")
  run_tool(command_help "${command}" --help)
  roff_literal(command_help "${command_help}")
  string(APPEND sections ".SS ${command}\n.nf\n${command_help}.fi\n")
endforeach()
if(NOT command_lines)
  message(FATAL_ERROR "${TOOL} --completion-table lists no subcommand")
endif()
file(WRITE "${OUTPUT}.include" "${sections}")

execute_process(
  COMMAND "${HELP2MAN}" --no-info --section=1 --source=morvex_package "--name=${summary}"
          "--include=${OUTPUT}.include" "--output=${OUTPUT}" "${TOOL}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man failed (${status})")
endif()
execute_process(COMMAND "${GZIP}" -9 -n -c "${OUTPUT}" OUTPUT_FILE "${OUTPUT}.gz" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip failed (${status})")
endif()
