# Shared helpers for the module CMakeLists.

# Internal code of libtickwire is hidden by default; only classes marked TICKWIRE_EXPORT and
# named in src/tickwire.map reach applications.
set(TICKWIRE_HIDDEN_PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

# tickwire_add_test(<name> [TSAN] SOURCES <files...> LIBS <targets...>)
# One GoogleTest executable; its cases are discovered when ctest runs, not at build time,
# so the build stays lean on small CI machines. TSAN marks a test of threads talking to each
# other (the consumer's): it also runs in the ThreadSanitizer tree, which holds nothing else.
if(TICKWIRE_BUILD_TESTS AND TICKWIRE_TSAN_TREE)
  add_custom_target(tsan-tests)
endif()
function(tickwire_add_test name)
  if(NOT TICKWIRE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "TSAN" "WORKING_DIRECTORY" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(TICKWIRE_TSAN_TREE AND NOT T_TSAN)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  if(TICKWIRE_TSAN_TREE)
    add_dependencies(tsan-tests ${name})
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/test-support/src/TsanLibzmq.cpp)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} test-support GTest::gmock GTest::gtest_main Threads::Threads)
  # Lets a test find the bundled configuration and sample data wherever ctest runs it.
  target_compile_definitions(${name} PRIVATE TICKWIRE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(NOT T_WORKING_DIRECTORY)
    set(T_WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${T_WORKING_DIRECTORY}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${T_PROPERTIES})
endfunction()

# tickwire_add_fuzz(<name> SOURCES <files...> LIBS <targets...> CORPUS <dir>)
# A fuzz target defines LLVMFuzzerTestOneInput. With TICKWIRE_FUZZ=ON and clang (scripts/fuzz)
# it becomes a libFuzzer program, and the target fuzz-targets builds all of them and only what
# they link; in every other build it is linked with a small driver that replays the seed
# corpus, registered as a ctest so CI always runs the corpus.
if(TICKWIRE_FUZZ)
  add_custom_target(fuzz-targets)
endif()
function(tickwire_add_fuzz name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(TICKWIRE_FUZZ)
    add_executable(${name} ${F_SOURCES})
    add_dependencies(fuzz-targets ${name})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${F_LIBS})
  elseif(TICKWIRE_BUILD_TESTS AND NOT TICKWIRE_TSAN_TREE)
    add_executable(${name}_replay ${F_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_link_libraries(${name}_replay PRIVATE ${F_LIBS})
    add_test(NAME ${name}_corpus COMMAND ${name}_replay ${F_CORPUS})
  endif()
endfunction()
