# Runs one benchmark with a JSON report and checks that standard output is one JSON document: the
# program's log must not land in it. -DBENCH=<zelk_bench> -DFILTER=<benchmark filter>
execute_process(
  COMMAND ${BENCH} --benchmark_filter=${FILTER} --benchmark_min_time=0.01 --benchmark_format=json
  OUTPUT_VARIABLE report
  ERROR_VARIABLE log
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "zelk_bench failed (${status}):\n${log}")
endif()
string(JSON count ERROR_VARIABLE error LENGTH "${report}" benchmarks)
if(error)
  message(FATAL_ERROR "the report is not JSON (${error}):\n${report}")
endif()
if(count LESS 1)
  message(FATAL_ERROR "the report holds no benchmark:\n${report}")
endif()
message(STATUS "JSON report with ${count} benchmark(s); the log went to standard error")
