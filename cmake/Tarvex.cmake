# Helpers shared by every folder of the tree.
#
# tvx_add_library(NAME [DEPENDS lib...])
#   One static library per subsystem folder, from every .cpp in the folder
#   (new files are picked up at the next build). Headers are included as
#   "folder/file.h" from src/.
# tvx_add_test(NAME SOURCES f.cpp... [LIBS lib...] [LABELS l...] [TSAN] [QT])
#   A GoogleTest executable, run as one CTest test.
#   TSAN marks it for the ThreadSanitizer run (threaded code).
#   QT marks it as a Qt test (offscreen platform, skipped in headless builds).
# tvx_add_fuzzer(NAME SOURCES f.cpp... LIBS lib... CORPUS dir [SECONDS n])
#   A libFuzzer target with a short run over its seed corpus as a CTest test.
# tvx_add_bench(NAME SOURCES f.cpp... LIBS lib...)
#   A Google Benchmark executable run by `make bench`.

set(TVX_SRC_ROOT ${CMAKE_SOURCE_DIR}/src)

function(tvx_add_library name)
  cmake_parse_arguments(A "" "" "DEPENDS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB hdrs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  if(NOT srcs)
    return()  # a folder whose first unit has not been written yet
  endif()
  add_library(tvx_${name} STATIC ${srcs} ${hdrs})
  target_include_directories(tvx_${name} PUBLIC ${TVX_SRC_ROOT})
  target_link_libraries(tvx_${name} PUBLIC ${A_DEPENDS} Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY TVX_CORE_LIBS tvx_${name})
endfunction()

function(tvx_add_test name)
  cmake_parse_arguments(A "TSAN;QT" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(TARVEX_FUZZ)
    return()
  endif()
  if(A_QT AND NOT TARVEX_BUILD_APP)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  set(labels ${A_LABELS})
  if(A_TSAN)
    list(APPEND labels tsan)
    set_property(GLOBAL APPEND PROPERTY TVX_TSAN_TESTS ${name})
  endif()
  set(env "TVX_TEST_DATA=${CMAKE_CURRENT_SOURCE_DIR}")
  if(A_QT)
    list(APPEND labels qt)
    list(APPEND env "QT_QPA_PLATFORM=offscreen")
  endif()
  # One CTest test per executable: properties that are lists (labels, the
  # environment) stay intact, and GoogleTest names every failing case.
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  set_tests_properties(${name} PROPERTIES TIMEOUT 1200 ENVIRONMENT "${env}")
  if(labels)
    set_tests_properties(${name} PROPERTIES LABELS "${labels}")
  endif()
endfunction()

function(tvx_add_fuzzer name)
  cmake_parse_arguments(A "" "CORPUS;SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT TARVEX_FUZZ)
    return()
  endif()
  if(NOT A_SECONDS)
    set(A_SECONDS 20)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY TVX_FUZZERS ${name})
  # The run works on a copy so the seed corpus in the tree stays as committed.
  add_test(NAME fuzz_${name}
    COMMAND ${CMAKE_COMMAND}
      -DFUZZER=$<TARGET_FILE:${name}> -DCORPUS=${A_CORPUS}
      -DWORK=${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus -DSECONDS=${A_SECONDS}
      -P ${CMAKE_SOURCE_DIR}/cmake/RunFuzzer.cmake)
  set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()

function(tvx_add_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY TVX_BENCHES ${name})
endfunction()

# Aggregate targets, made once every folder has declared its parts.
function(tvx_finish_targets)
  get_property(tsan GLOBAL PROPERTY TVX_TSAN_TESTS)
  add_custom_target(tsan_tests)
  if(tsan)
    add_dependencies(tsan_tests ${tsan})
  endif()
  get_property(fuzzers GLOBAL PROPERTY TVX_FUZZERS)
  add_custom_target(fuzzers)
  if(fuzzers)
    add_dependencies(fuzzers ${fuzzers})
  endif()
  get_property(benches GLOBAL PROPERTY TVX_BENCHES)
  add_custom_target(benches)
  if(benches)
    add_dependencies(benches ${benches})
  endif()
  file(WRITE ${CMAKE_BINARY_DIR}/benches.txt "")
  foreach(b ${benches})
    file(APPEND ${CMAKE_BINARY_DIR}/benches.txt "$<TARGET_FILE:${b}>\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/benches.list INPUT ${CMAKE_BINARY_DIR}/benches.txt)
endfunction()
