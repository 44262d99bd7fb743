# Copies a D-Bus interface XML with every method marked org.freedesktop.DBus.Method.Async
# "client", so that the proxy sdbus-c++-xml2cpp generates from the copy never waits for a reply:
# the call returns at once and the answer comes to an on<Method>Reply handler.
# cmake -DIN=<installed xml> -DOUT=<copy> -P AsyncClientMethods.cmake
if(NOT IN OR NOT OUT)
    message(FATAL_ERROR "usage: cmake -DIN=<xml> -DOUT=<xml> -P AsyncClientMethods.cmake")
endif()
file(READ ${IN} xml)
set(async "<annotation name=\"org.freedesktop.DBus.Method.Async\" value=\"client\"/>")
# A method without arguments may be written as one empty element.
string(REGEX REPLACE "(<method[ \t\r\n]+name=\"[^\"]*\"[ \t\r\n]*)/>" "\\1></method>" xml "${xml}")
string(REGEX REPLACE "(<method[ \t\r\n]+name=\"[^\"]*\"[ \t\r\n]*>)" "\\1${async}" xml "${xml}")
file(WRITE ${OUT} "${xml}")
