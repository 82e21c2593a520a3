# ---- GPU self-test program, run three ways ----
if(TARGET tesk_selftest)
  set(selftest_run ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:tesk_selftest>)
  set(selftest_script -P ${CMAKE_CURRENT_SOURCE_DIR}/selftest/RunSelfTest.cmake)
  # The two passing runs use lavapipe when its manifest is installed, so that they check the same device on
  # every machine; otherwise the loader's own choice.
  find_file(SELFTEST_LAVAPIPE_ICD lvp_icd.x86_64.json PATHS /usr/share/vulkan/icd.d /etc/vulkan/icd.d
            NO_DEFAULT_PATH)
  set(selftest_device_env "TESK_DEVICE=unset:" "TESK_VALIDATION=unset:")
  if(SELFTEST_LAVAPIPE_ICD)
    list(APPEND selftest_device_env "VK_DRIVER_FILES=set:${SELFTEST_LAVAPIPE_ICD}"
         "VK_ICD_FILENAMES=set:${SELFTEST_LAVAPIPE_ICD}" "VK_ADD_DRIVER_FILES=unset:")
  endif()

  add_test(NAME selftest.default
           COMMAND ${selftest_run} -DEXPECT_EXIT=0 "-DEXPECT0=\n\nall checks passed\n$"
                   "-DEXPECT1=\\[ OK \\] 30 compute pipelines created" "-DREJECT=\\[FAIL\\]" ${selftest_script})
  set_tests_properties(selftest.default PROPERTIES TIMEOUT 600 LABELS "selftest"
                       ENVIRONMENT_MODIFICATION "${selftest_device_env};TESK_FORCE_FALLBACKS=unset:")

  # The subgroup-free rasterize_backward and the compare-and-swap float atomics.
  add_test(NAME selftest.fallbacks
           COMMAND ${selftest_run} -DEXPECT_EXIT=0 "-DEXPECT0=\n\nall checks passed\n$"
                   "-DEXPECT1=rasterizer backward variant: rasterize_backward:SG=0,NATIVE_ATOMIC=0\n"
                   "-DEXPECT2=\\[ OK \\] 30 compute pipelines created"
                   "-DEXPECT3=float atomics emulated, subgroup reduce no" "-DREJECT=\\[FAIL\\]"
                   ${selftest_script})
  set_tests_properties(selftest.fallbacks PROPERTIES TIMEOUT 600 LABELS "selftest"
                       ENVIRONMENT_MODIFICATION "${selftest_device_env};TESK_FORCE_FALLBACKS=set:1")

  # No driver visible to the loader: the error code and one clear line, no checks run.
  set(selftest_missing ${CMAKE_CURRENT_BINARY_DIR}/no-such-vulkan-driver.json)
  add_test(NAME selftest.no_driver
           COMMAND ${selftest_run} -DEXPECT_EXIT=2 "-DEXPECT0=^Vulkan devices:\nEXCEPTION: [^\n]+\n$"
                   ${selftest_script})
  set_tests_properties(selftest.no_driver PROPERTIES TIMEOUT 120 LABELS "selftest"
                       ENVIRONMENT_MODIFICATION
                       "VK_DRIVER_FILES=set:${selftest_missing};VK_ICD_FILENAMES=set:${selftest_missing};VK_ADD_DRIVER_FILES=unset:")
endif()
# The command-line tests start the real console program as a child process.
if(TARGET cli_tests AND TARGET CorvantisCLI)
  add_dependencies(cli_tests CorvantisCLI)
  target_compile_definitions(cli_tests PRIVATE TESK_CLI_BINARY="$<TARGET_FILE:CorvantisCLI>")
endif()
# The batch-resume test runs a saved queue in a child process (tests/engine_tools) and kills it.
if(TARGET engine_tests)
  add_executable(tesk_batch_runner ${CMAKE_CURRENT_SOURCE_DIR}/engine_tools/batch_runner_main.cpp)
  target_link_libraries(tesk_batch_runner PRIVATE tesk_engine)
  target_include_directories(tesk_batch_runner PRIVATE ${PROJECT_SOURCE_DIR})
  add_dependencies(engine_tests tesk_batch_runner)
  target_compile_definitions(engine_tests PRIVATE TESK_BATCH_RUNNER="$<TARGET_FILE:tesk_batch_runner>")
endif()

# ---- MCP server driven by the official TypeScript SDK client under Node's test runner ----
# The client packages come from tests/mcp/package-lock.json (`npm ci` there; scripts/test.sh does it).
find_program(TESK_NODE_EXECUTABLE node)
if(TARGET CorvantisCLI AND TESK_NODE_EXECUTABLE)
  add_test(NAME mcp.sdk_client COMMAND ${TESK_NODE_EXECUTABLE} --test
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/mcp)
  set_tests_properties(mcp.sdk_client PROPERTIES TIMEOUT 900 LABELS "cli;mcp"
                       ENVIRONMENT "CORVANTIS_CLI=$<TARGET_FILE:CorvantisCLI>")
endif()

# The desktop-program tests close its window as its close button does, drop files on it as a file manager
# does, and save what it shows for a person to look at (tests/app_tools).
if(TARGET app_tests)
  find_package(X11 REQUIRED)
  add_executable(tesk_close_window ${CMAKE_CURRENT_SOURCE_DIR}/app_tools/close_window_main.cpp)
  target_link_libraries(tesk_close_window PRIVATE X11::X11)
  add_executable(tesk_drop_files ${CMAKE_CURRENT_SOURCE_DIR}/app_tools/drop_files_main.cpp)
  target_link_libraries(tesk_drop_files PRIVATE X11::X11)
  add_executable(tesk_screenshot ${CMAKE_CURRENT_SOURCE_DIR}/app_tools/screenshot_main.cpp)
  target_include_directories(tesk_screenshot PRIVATE ${STB_INCLUDE_DIR})
  target_link_libraries(tesk_screenshot PRIVATE X11::X11 ${STB_LIBRARY})
  add_dependencies(app_tests tesk_close_window tesk_drop_files tesk_screenshot)
  target_compile_definitions(app_tests PRIVATE TESK_CLOSE_WINDOW="$<TARGET_FILE:tesk_close_window>"
                             TESK_DROP_FILES="$<TARGET_FILE:tesk_drop_files>"
                             TESK_SCREENSHOT="$<TARGET_FILE:tesk_screenshot>")
endif()
