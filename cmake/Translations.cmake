# The catalogues of the texts a person reads (docs/translations.md): po/<language>.po, made into
# <language>/LC_MESSAGES/ampora-helper.mo by msgfmt, which refuses a catalogue whose
# translations do not fit their texts (-c). The build tree holds them twice: in the agent
# bundle's Contents/Resources/locale, which travels with the bundle that the tests copy, and in
# build/locale beside ampora-ctl. Installed in the system's locale folder, where both programs
# find them from their own installed paths, whatever the prefix.
find_program(AMPORA_MSGFMT msgfmt REQUIRED)
set(AMPORA_TEXT_DOMAIN ampora-helper)
file(GLOB po_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/po/*.po)
set(AMPORA_LANGUAGES)
set(catalogues)
foreach(po ${po_files})
    get_filename_component(language ${po} NAME_WE)
    list(APPEND AMPORA_LANGUAGES ${language})
    set(mo ${AMPORA_BUNDLE_DIR}/Contents/Resources/locale/${language}/LC_MESSAGES/${AMPORA_TEXT_DOMAIN}.mo)
    set(copy ${PROJECT_BINARY_DIR}/locale/${language}/LC_MESSAGES/${AMPORA_TEXT_DOMAIN}.mo)
    add_custom_command(OUTPUT ${mo} ${copy}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${AMPORA_BUNDLE_DIR}/Contents/Resources/locale/${language}/LC_MESSAGES
        COMMAND ${AMPORA_MSGFMT} -c --check-format -o ${mo} ${po}
        COMMAND ${CMAKE_COMMAND} -E copy ${mo} ${copy}
        DEPENDS ${po} VERBATIM)
    list(APPEND catalogues ${mo} ${copy})
    install(FILES ${mo} DESTINATION ${CMAKE_INSTALL_LOCALEDIR}/${language}/LC_MESSAGES)
endforeach()
add_custom_target(translations DEPENDS ${catalogues})
add_dependencies(ampora-helper translations)
add_dependencies(ampora-ctl translations)

# Where each program finds the installed catalogues, relative to its own installed path.
foreach(pair "ampora-helper|${AMPORA_INSTALL_AGENT_BUNDLE}/Contents/MacOS" "ampora-ctl|${CMAKE_INSTALL_BINDIR}")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 program)
    list(GET pair 1 folder)
    file(RELATIVE_PATH installed /prefix/${folder} /prefix/${CMAKE_INSTALL_LOCALEDIR})
    target_compile_definitions(${program} PRIVATE AMPORA_INSTALLED_CATALOGUES="${installed}")
endforeach()

# The template of the catalogues, po/ampora-helper.pot, made by xgettext from every tr() text of
# the sources; each catalogue then takes in the new texts (msgmerge), to be translated. A test
# (tests/CMakeLists.txt) fails while a text of the sources is missing from them.
set(AMPORA_TRANSLATIONS_TOOL ${PROJECT_SOURCE_DIR}/tools/translations.py)
add_custom_target(translations-update
    COMMAND Python3::Interpreter ${AMPORA_TRANSLATIONS_TOOL} update ${PROJECT_SOURCE_DIR} ${PROJECT_VERSION}
    VERBATIM)
