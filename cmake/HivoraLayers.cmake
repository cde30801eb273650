# The plug-in's folders are layers, each its own static library hivora_<folder>:
#
#     hivora_add_layer(<folder> SOURCES a.h a.cpp ... [DEPENDS <lower folders>] [LIBS <libraries>])
#
# DEPENDS states which of our folders the layer sits on (and, through them, theirs). The
# build checks every source and header of the layer and refuses an include of any other
# of our folders, so an include that climbs a layer, or closes a cycle, fails at once.
set(HIVORA_LAYERS core network transfer splash library browser plugin)

function(hivora_add_layer folder)
    cmake_parse_arguments(L "" "" "SOURCES;DEPENDS;LIBS" ${ARGN})
    set(target hivora_${folder})
    add_library(${target} STATIC ${L_SOURCES})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
    target_compile_definitions(${target} PRIVATE ${HIVORA_STRICT_DEFINITIONS})
    target_link_libraries(${target} PUBLIC ${L_LIBS})

    set(allowed ${folder})
    foreach(dependency ${L_DEPENDS})
        target_link_libraries(${target} PUBLIC hivora_${dependency})
        get_property(below GLOBAL PROPERTY HIVORA_LAYER_${dependency})
        list(APPEND allowed ${below})
    endforeach()
    list(REMOVE_DUPLICATES allowed)
    set_property(GLOBAL PROPERTY HIVORA_LAYER_${folder} ${allowed})

    list(TRANSFORM L_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE files)
    string(REPLACE ";" "|" allowed_arg "${allowed}")
    string(REPLACE ";" "|" layers_arg "${HIVORA_LAYERS}")
    string(REPLACE ";" "|" files_arg "${files}")
    set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.layer-checked)
    add_custom_command(OUTPUT ${stamp}
        COMMAND ${CMAKE_COMMAND} -DFOLDER=${folder} -DALLOWED=${allowed_arg} -DLAYERS=${layers_arg}
                -DFILES=${files_arg} -DSTAMP=${stamp} -P ${CMAKE_SOURCE_DIR}/cmake/CheckLayer.cmake
        DEPENDS ${files} ${CMAKE_SOURCE_DIR}/cmake/CheckLayer.cmake
        COMMENT "Checking the includes of ${folder}/"
        VERBATIM)
    add_custom_target(${target}_layer DEPENDS ${stamp})
    add_dependencies(${target} ${target}_layer)
endfunction()
