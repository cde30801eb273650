# hivora_add_test(NAME SOURCES a.cpp ... [LIBS lib ...] [XVFB] [WINDOW] [TIMEOUT s])
# One QtTest executable, registered with CTest, run in a fresh HOME and XDG folders
# of its own (cmake/run-test.sh), on the offscreen platform unless XVFB asks for a display.
# WINDOW marks a test that opens the community window: WebEngine has no offscreen rendering,
# so with it the test gets a display.
function(hivora_add_test name)
    cmake_parse_arguments(T "XVFB;WINDOW" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
    if(T_WINDOW AND HIVORA_WEB_ENGINE STREQUAL "WebEngine")
        set(T_XVFB ON)
    endif()
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE hivora hivora_testcommon Qt::Test ${T_LIBS})
    set(home ${CMAKE_BINARY_DIR}/testhome/${name})
    if(T_XVFB)
        add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/cmake/run-test.sh --xvfb ${home} $<TARGET_FILE:${name}>)
    else()
        add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/cmake/run-test.sh ${home} $<TARGET_FILE:${name}>)
    endif()
    # A unit test takes a few seconds at most, even sanitized on two busy cores: a hang fails
    # within a minute, under its own name. End-to-end cases set their own.
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 60)
    endif()
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
        ENVIRONMENT "HIVORA_BUILD_DIR=${CMAKE_BINARY_DIR};HIVORA_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
