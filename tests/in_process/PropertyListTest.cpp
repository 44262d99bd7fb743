#include "adapters/plist/PropertyList.h"
#include "tests/LogCapture.h"
#include "tests/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace ampora;

namespace {

// The file as a conforming reader sees it: Python's plistlib (expat underneath), its values as
// JSON with every character outside ASCII escaped; "refused" when it does not parse.
std::string readByPlistlib(const test::TempDir& dir, const std::string& xml) {
    test::writeFile(dir / "in.plist", xml);
    const std::string command = std::string(AMPORA_PYTHON3) +
                                " -c 'import json, plistlib, sys\n"
                                "try: v = plistlib.load(open(sys.argv[1], \"rb\"))\n"
                                "except Exception: v = \"refused\"\n"
                                "json.dump(v, open(sys.argv[2], \"w\"), sort_keys=True)' " +
                                (dir / "in.plist").string() + " " + (dir / "out.json").string();
    if (std::system(command.c_str()) != 0) return "python failed";
    return test::readFile(dir / "out.json");
}

} // namespace

// What the suite file keeps of others (the main application's keys, entries of an earlier
// version) may hold characters that XML cannot carry; the file written must still parse.
TEST(PropertyList, WritesWhatAConformingReaderTakes) {
    test::TempDir dir;
    suite::Plist dict(plist_new_dict());
    plist_t d = static_cast<plist_t>(dict.get());
    plist_dict_set_item(d, "theme", plist_new_string("dark\x01"));
    plist_dict_set_item(d, "note", plist_new_string("one\r\ntwo\rthree\tfour"));
    plist_dict_set_item(d, "bad\x02key", plist_new_bool(1));
    plist_t list = plist_new_array();
    // U+FFFE, U+FFFF, a stray byte, a sequence cut short.
    plist_array_append_item(list, plist_new_string("\xEF\xBF\xBE\xEF\xBF\xBF|\xFF|\xC3"));
    // What XML carries is written as it is, right-to-left override, DEL and C1 included.
    plist_array_append_item(list, plist_new_string("Caf\xC3\xA9 \xE2\x80\xAE\x7F\xC2\x85 <&>"));
    plist_dict_set_item(d, "list", list);

    test::LogCapture capture;
    const std::string xml = suite::xmlPropertyList(d);
    EXPECT_EQ(
        readByPlistlib(dir, xml),
        R"({"bad\ufffdkey": true, "list": ["\ufffd\ufffd|\ufffd|\ufffd", "Caf\u00e9 \u202e\u007f\u0085 <&>"], )"
        R"("note": "one\r\ntwo\rthree\tfour", "theme": "dark\ufffd"})");
    EXPECT_EQ(capture.messages(),
              std::vector<std::string>{
                  "property list holds 6 characters that XML cannot carry, written as U+FFFD"});

    // Read back by us: the same values, and a second write is the same file, with no line.
    capture.clear();
    suite::Plist back = suite::parsePropertyList(xml);
    ASSERT_TRUE(back);
    EXPECT_EQ(suite::stringValue(back.get(), "note"), "one\r\ntwo\rthree\tfour");
    EXPECT_EQ(suite::stringValue(back.get(), "theme"), "dark\xEF\xBF\xBD");
    EXPECT_EQ(suite::xmlPropertyList(back.get()), xml);
    EXPECT_TRUE(capture.records().empty());
    EXPECT_EQ(suite::xmlCarriableText("a\x01\r\xEF\xBF\xBF"), "a\xEF\xBF\xBD\r\xEF\xBF\xBD");
}

// A string with a NUL inside (raw in an XML file, or from a binary list) is read, not the end
// of the process, and written as what XML carries.
TEST(PropertyList, ReadsAndWritesAStringWithANulInside) {
    const std::string file = std::string("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>id</key><string>a") +
                             '\0' + "bc</string><key>list</key><array><dict><key>k</key><string>d" + '\0' +
                             "e</string></dict></array></dict></plist>";
    suite::Plist dict = suite::parsePropertyList(file);
    ASSERT_TRUE(dict);
    EXPECT_EQ(suite::stringValue(dict.get(), "id"), "a\xEF\xBF\xBD");
    test::TempDir dir;
    EXPECT_EQ(readByPlistlib(dir, suite::xmlPropertyList(dict.get())), R"({"id": "a\ufffd", "list": [{"k": "d\ufffd"}]})");
}
