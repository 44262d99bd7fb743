# cmake -DBINARY=<file> -DEXPECT=absent|present -P CheckFeedParser.cmake
# Reads the symbols BINARY defines or takes from a library and fails unless the XML parser of the
# update feed (pugixml) is absent, or for EXPECT=present, there: the transfer program reads the
# feed, and the agent, which runs all day, neither parses it nor maps the parser.
find_program(NM nm REQUIRED)
execute_process(COMMAND ${NM} --demangle ${BINARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "cannot read the symbols of ${BINARY}")
endif()
string(FIND "${symbols}" "pugi::xml_document::" at)
if(EXPECT STREQUAL "absent" AND NOT at EQUAL -1)
    message(FATAL_ERROR "${BINARY} carries the feed's XML parser: the feed is read in the transfer program only")
elseif(EXPECT STREQUAL "present" AND at EQUAL -1)
    message(FATAL_ERROR "${BINARY} does not carry the feed's XML parser")
endif()
message(STATUS "${BINARY}: feed parser ${EXPECT}")
