# What differs between the compilers and generators the tree is built with: warning flags, the
# sanitizers, where the build writes what it makes, the installation's relative run paths, and
# how the build runs programs of its own.

if(MSVC)
    # The sources are UTF-8 without a byte order mark; MSVC would read them in the code page.
    add_compile_options(/W4 /permissive- /utf-8)
else()
    add_compile_options(-Wall -Wextra)
endif()

# Nothing Qt deprecated before 5.15 may be used: what 5.15 still deprecates is gone in Qt 6.
set(HIVORA_QT_DEPRECATED_BEFORE 0x050F00 CACHE STRING "QT_DISABLE_DEPRECATED_BEFORE for every source")
add_compile_definitions(QT_DISABLE_DEPRECATED_BEFORE=${HIVORA_QT_DEPRECATED_BEFORE})

if(HIVORA_SANITIZE)
    if(MSVC OR NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang" OR (MINGW AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU"))
        message(FATAL_ERROR "HIVORA_SANITIZE needs GCC or Clang on Linux or macOS, not "
                            "${CMAKE_CXX_COMPILER_ID} on ${CMAKE_SYSTEM_NAME}: configure with -DHIVORA_SANITIZE=OFF")
    endif()
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()

# The build folder is laid out as an installation is (bin/, plugins/, Icons/ side by side),
# since the host looks for its plug-ins and images beside bin/. Multi-configuration
# generators would add a folder per configuration below each; every configuration writes
# to the same folders instead.
set(HIVORA_CONFIGURATIONS ${CMAKE_CONFIGURATION_TYPES} ${CMAKE_BUILD_TYPE} Debug Release RelWithDebInfo MinSizeRel)
list(REMOVE_DUPLICATES HIVORA_CONFIGURATIONS)

# hivora_output_directory(<RUNTIME|LIBRARY|ARCHIVE> <folder> [TARGET <target>])
# Without TARGET: the default for every target made afterwards.
function(hivora_output_directory kind folder)
    cmake_parse_arguments(O "" "TARGET" "" ${ARGN})
    set(names ${kind}_OUTPUT_DIRECTORY)
    foreach(configuration ${HIVORA_CONFIGURATIONS})
        string(TOUPPER ${configuration} configuration)
        list(APPEND names ${kind}_OUTPUT_DIRECTORY_${configuration})
    endforeach()
    foreach(name ${names})
        if(O_TARGET)
            set_property(TARGET ${O_TARGET} PROPERTY ${name} ${folder})
        else()
            set(CMAKE_${name} ${folder} PARENT_SCOPE)
        endif()
    endforeach()
endfunction()

hivora_output_directory(RUNTIME ${CMAKE_BINARY_DIR}/bin)
hivora_output_directory(LIBRARY ${CMAKE_BINARY_DIR}/lib)
hivora_output_directory(ARCHIVE ${CMAKE_BINARY_DIR}/lib)
set(HIVORA_PLUGIN_DIR ${CMAKE_BINARY_DIR}/plugins)

# An installation's folders, relative to its prefix. The framework's DLL goes beside the
# executables on Windows, where the loader looks for it; elsewhere into lib/.
set(HIVORA_INSTALL_BINDIR bin)
set(HIVORA_INSTALL_LIBDIR lib)
set(HIVORA_INSTALL_PLUGINDIR plugins)
set(HIVORA_INSTALL_ICONSDIR Icons)
set(HIVORA_INSTALL_SITECONTENTDIR site-content)

# Installed programs and the module find the framework relative to themselves, so that an
# installation works wherever it is unpacked or copied. bin/ and plugins/ are both one level
# below the prefix.
if(APPLE)
    set(CMAKE_INSTALL_RPATH "@loader_path/../${HIVORA_INSTALL_LIBDIR}")
elseif(UNIX)
    set(CMAKE_INSTALL_RPATH "$ORIGIN/../${HIVORA_INSTALL_LIBDIR}")
endif()

# The command that runs a program the build made (hivora_tool_command(<variable>), then
# `COMMAND ${<variable>} $<TARGET_FILE:tool> ...`): without a display, and on Windows with the
# DLLs of Qt and libzip on PATH, since nothing installs them beside the tool.
function(hivora_tool_command variable)
    set(command ${CMAKE_COMMAND} -E env)
    if(WIN32)
        set(libraries Qt${HIVORA_QT_MAJOR}::Core)
        # libzip's CMake package (vcpkg) names its DLL; found by pkg-config, it must be on PATH.
        if(TARGET libzip::zip)
            list(APPEND libraries libzip::zip)
        endif()
        foreach(library ${libraries})
            list(APPEND command --modify "PATH=path_list_prepend:$<TARGET_FILE_DIR:${library}>")
        endforeach()
    endif()
    list(APPEND command QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0 --)
    set(${variable} ${command} PARENT_SCOPE)
endfunction()
