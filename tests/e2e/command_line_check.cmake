# The program's command line, run for real: each case gives the arguments,
# the exit status and a text the output must hold. No window opens for any.
#   cmake -DPROGRAM=<kestrova-encoder> -P command_line_check.cmake
set(cases
  "--version|0|Professional Audio Encoder"
  "--help|0|--config-dir DIR"
  "--bogus|2|opción desconocida: --bogus"
  "--config-dir|2|--config-dir necesita una carpeta")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 argument)
  list(GET fields 1 expected_status)
  list(GET fields 2 expected_text)
  execute_process(COMMAND "${PROGRAM}" ${argument}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 10)
  if(NOT status STREQUAL expected_status)
    message(FATAL_ERROR "${argument}: exit status ${status}, expected ${expected_status}\n${out}${err}")
  endif()
  string(FIND "${out}${err}" "${expected_text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${argument}: no \"${expected_text}\" in:\n${out}${err}")
  endif()
  if(expected_status STREQUAL "2")
    string(FIND "${err}" "Uso:" usage)
    if(usage EQUAL -1)
      message(FATAL_ERROR "${argument}: no usage on standard error:\n${err}")
    endif()
  endif()
endforeach()
