# The layers' include rule (docs/architecture.md): base/ uses nothing of ours; core/ uses base/;
# adapters/ use core/ and base/; programs/ use everything. Neither base/ nor core/ includes
# sd-bus, libplist or the D-Bus code generated from dbus/.
#
# Included by CMakeLists.txt, it checks the source tree at configure time. As a script it checks
# another tree (the test's fixture): cmake -DLAYERS_ROOT=<dir> -P CheckLayers.cmake
# Either way it fails with every include that breaks the rule.

function(ampora_check_layers root)
    set(forbidden_base "core/" "adapters/" "programs/" "dbus/" "sdbus-c++/" "plist/" "systemd/sd-bus")
    set(forbidden_core "adapters/" "programs/" "dbus/" "sdbus-c++/" "plist/" "systemd/sd-bus")
    set(forbidden_adapters "programs/")
    set(may_base "no other layer, nor sd-bus, libplist or the generated D-Bus code")
    set(may_core "base/ only, and neither sd-bus, libplist nor the generated D-Bus code")
    set(may_adapters "core/ and base/")
    set(broken "")
    foreach(layer base core adapters)
        file(GLOB_RECURSE sources RELATIVE ${root}
             ${root}/${layer}/*.h ${root}/${layer}/*.hpp ${root}/${layer}/*.cpp ${root}/${layer}/*.cc)
        foreach(source ${sources})
            list(APPEND checked ${root}/${source})
            file(STRINGS ${root}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
            foreach(line ${includes})
                string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*)[\">].*" "\\1" header "${line}")
                foreach(prefix ${forbidden_${layer}})
                    string(FIND "${header}" "${prefix}" at)
                    if(at EQUAL 0)
                        string(APPEND broken "\n  ${source} includes ${header}: ${layer}/ may use ${may_${layer}}")
                    endif()
                endforeach()
            endforeach()
        endforeach()
    endforeach()
    if(broken)
        message(FATAL_ERROR "A layer includes what it may not use (see docs/architecture.md):${broken}")
    endif()
    set(ampora_layer_sources ${checked} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
    if(NOT LAYERS_ROOT)
        message(FATAL_ERROR "usage: cmake -DLAYERS_ROOT=<dir> -P CheckLayers.cmake")
    endif()
    ampora_check_layers(${LAYERS_ROOT})
    message(STATUS "${LAYERS_ROOT}: the layers keep their include rule")
else()
    ampora_check_layers(${PROJECT_SOURCE_DIR})
    # Again at build time whenever a layer's source changes.
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/layers.checked
        COMMAND ${CMAKE_COMMAND} -DLAYERS_ROOT=${PROJECT_SOURCE_DIR} -P ${CMAKE_CURRENT_LIST_FILE}
        COMMAND ${CMAKE_COMMAND} -E touch ${PROJECT_BINARY_DIR}/layers.checked
        DEPENDS ${ampora_layer_sources} ${CMAKE_CURRENT_LIST_FILE} VERBATIM)
    add_custom_target(ampora_layers ALL DEPENDS ${PROJECT_BINARY_DIR}/layers.checked)
endif()
