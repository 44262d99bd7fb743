/*
 * Checks the bounds on depth, object count and size that a property list must keep to be read, and
 * what becomes of a preferences file that breaks them. The helpers build binary and XML lists by
 * hand, because shared or self-referring objects let a few bytes stand for a huge tree. The first
 * test gives such bytes to plistRefusal under small limits. The others go through
 * PreferencesCenter on a file in a temporary folder: one reads files past the bounds and then
 * writes, the other attempts a write whose result would be too large.
 */
#include "adapters/plist/PlistShape.h"
#include "adapters/suite/PreferencesCenter.h"
#include "adapters/plist/PropertyList.h"
#include "adapters/suite/StatCachedRead.h"
#include "adapters/suite/SuiteDefaults.h"
#include "base/log/Log.h"
#include "tests/LogCapture.h"
#include "tests/TempDir.h"

#include <gtest/gtest.h>

#include <plist/plist.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

using namespace ampora;

namespace {

// A binary property list made object by object, so that objects can share and nest as libplist's
// writer never makes them. References are two bytes wide.
std::string bigEndian(uint64_t value, size_t width) {
    // Filled from the last byte back, so 300 in two bytes becomes 01 2C. Higher bytes that do not
    // fit the width are dropped.
    std::string out(width, '\0');
    for (size_t i = width; i-- > 0; value >>= 8) out[i] = static_cast<char>(value & 0xFF);
    return out;
}

// A count below 15 sits in the low half of the marker. From 15 on that half is F and the count
// follows as a two-byte integer object: 60 characters give 5F 11 00 3C. Counts must stay below
// 65536.
std::string counted(uint8_t marker, size_t count) {
    if (count < 15) return std::string(1, static_cast<char>(marker | count));
    return std::string(1, static_cast<char>(marker | 0x0F)) + '\x11' + bigEndian(count, 2);
}

std::string ascii(const std::string& text) { return counted(0x50, text.size()) + text; }

// A reference is the index of an object in the list given to bplist, which need not hold it; one
// case refers past the end on purpose.
std::string array(const std::vector<uint16_t>& refs) {
    std::string out = counted(0xA0, refs.size());
    for (uint16_t ref : refs) out += bigEndian(ref, 2);
    return out;
}

// The format wants all key references first and then all value references, hence two loops over
// the same pairs.
std::string dict(const std::vector<std::pair<uint16_t, uint16_t>>& members) {
    std::string out = counted(0xD0, members.size());
    for (auto& m : members) out += bigEndian(m.first, 2);
    for (auto& m : members) out += bigEndian(m.second, 2);
    return out;
}

// Object 0 is the top one. Offsets are noted while the objects are appended, since the table after
// them needs each one's position in the file.
std::string bplist(const std::vector<std::string>& objects) {
    std::string out = "bplist00";
    std::vector<uint64_t> offsets;
    for (auto& object : objects) {
        offsets.push_back(out.size());
        out += object;
    }
    const uint64_t table = out.size();
    for (uint64_t offset : offsets) out += bigEndian(offset, 4);
    // The 32-byte trailer: six unused bytes, the width of an offset (4), the width of a reference
    // (2), then the object count, the top object's index and the table's position in eight bytes
    // each.
    return out + std::string(6, '\0') + '\x04' + '\x02' + bigEndian(objects.size(), 8) + bigEndian(0, 8) +
           bigEndian(table, 8);
}

// {"k": [[[... "v" ...]]]}: the top dictionary, then levels arrays each in the one before.
std::string deepBinary(size_t levels) {
    std::vector<std::string> objects{dict({{1, 2}}), ascii("k")};
    // Each array refers to the object appended next: the first is object 2 and refers to 3. With
    // the dictionary and the text around the arrays the depth is levels + 2.
    for (size_t i = 0; i < levels; ++i) objects.push_back(array({static_cast<uint16_t>(objects.size() + 1)}));
    objects.push_back(ascii("v"));
    return bplist(objects);
}

// {"k": a1}, each array referring fanOut times to the next, the last to one text.
std::string fannedBinary(size_t levels, size_t fanOut, const std::string& leaf = "v") {
    // The file grows by one object a level while the tree multiplies: 2 levels of 5 are five
    // objects in the file, but 1 + 5 arrays and 25 texts when followed.
    std::vector<std::string> objects{dict({{1, 2}}), ascii("k")};
    for (size_t i = 0; i < levels; ++i)
        objects.push_back(array(std::vector<uint16_t>(fanOut, static_cast<uint16_t>(objects.size() + 1))));
    objects.push_back(ascii(leaf));
    return bplist(objects);
}

std::string repeated(const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

std::string xml(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n" +
           body + "\n</plist>\n";
}

// The same shape as deepBinary, so both forms reach depth levels + 2.
std::string deepXml(size_t levels) {
    return xml("<dict><key>k</key>" + repeated("<array>", levels) + "<string>v</string>" +
               repeated("</array>", levels) + "</dict>");
}

} // namespace

// Small limits, so that each shape sits just inside or just past one of them: depth 4 (the top
// object is 1), 20 objects, 100 bytes of values.
TEST(PlistShape, RefusesWhatLibplistWouldRecurseOrCopyPastTheLimits) {
    const suite::PlistLimits limits{4, 20, 100};
    struct Case {
        const char* name;
        std::string bytes;
        const char* refusal; // nullptr: accepted
    };
    const std::string sixty(60, 'x');
    // Counting follows references: a text of 60 bytes referred to twice counts as 120 and passes
    // the 100. An array that holds itself would never end, and the depth limit stops it. In XML
    // the array counts too, so 20 elements inside it make 21 objects, while the white space
    // between elements adds none.
    const std::vector<Case> cases = {
        {"binary, depth 4", deepBinary(2), nullptr},
        {"binary, depth 5", deepBinary(3), "nested deeper than 4 levels"},
        {"binary, an array that holds itself", bplist({array({0})}), "nested deeper than 4 levels"},
        {"binary, 5 + 25 objects by reference", fannedBinary(2, 5), "more than 20 objects"},
        {"binary, one text of 60 bytes referred to twice", fannedBinary(1, 2, sixty), "more than 100 bytes"},
        {"binary, one text of 60 bytes", fannedBinary(1, 1, sixty), nullptr},
        {"binary, an object outside the file", bplist({array({7})}), "does not hold"},
        {"XML, depth 4", deepXml(2), nullptr},
        {"XML, depth 5", deepXml(3), "nested deeper than 4 levels"},
        {"XML, 21 objects", xml("<array>" + repeated("<true/>", 20) + "</array>"), "more than 20 objects"},
        {"XML, 20 objects, indented", xml("<array>\n\t" + repeated("<true/>\n\t\t  \n", 19) + "</array>"), nullptr},
        {"XML, 101 bytes of text", xml("<string>" + std::string(101, 'x') + "</string>"), "more than 100 bytes"},
        {"XML, 101 bytes of CDATA", xml("<string><![CDATA[" + std::string(101, 'x') + "]]></string>"),
         "more than 100 bytes"},
        {"XML, elements inside a comment", xml("<!-- " + repeated("<array>", 50) + " --><true/>"), nullptr},
        {"XML, a comment left open", xml("<array><!-- " + repeated("<array>", 50) + "</array>"), "ends inside"},
        {"XML, a '>' in an attribute", xml("<array a=\"><array>\"></array>"), nullptr},
        {"XML, a document type with an internal subset", "<!DOCTYPE plist [<!ENTITY e \"<a>\">]>" + deepXml(2),
         nullptr},
    };
    for (const auto& c : cases) {
        auto refusal = suite::plistRefusal(c.bytes, limits);
        if (!c.refusal) {
            // The message is built only when the check fails, so an empty refusal is never
            // dereferenced.
            EXPECT_FALSE(refusal) << c.name << ": " << *refusal;
        } else {
            ASSERT_TRUE(refusal) << c.name;
            EXPECT_NE(refusal->find(c.refusal), std::string::npos) << c.name << ": " << *refusal;
        }
    }
    // What is accepted here is what libplist reads: the shapes are the ones it sees.
    for (const auto& c : cases) {
        // Picks the binary and the XML case at the depth limit by the end of their names, so
        // renaming a case can drop it from this check.
        if (std::string(c.name).ends_with("depth 4")) {
            EXPECT_TRUE(suite::parsePropertyList(c.bytes)) << c.name;
        }
    }
}

namespace {

// Members are initialised in this order and each needs the one before it: the folder, the path in
// it, the defaults on that path, the center on the defaults.
struct Suite {
    test::TempDir tmp;
    std::filesystem::path file = tmp / "cfg" / "suite" / "suite.plist";
    suite::SuiteDefaults defaults{file};
    suite::PreferencesCenter center{defaults};

    // The iterator throws if the folder does not exist, so a file has to be written there first.
    std::vector<std::filesystem::path> keptAside() const {
        std::vector<std::filesystem::path> out;
        for (auto& e : std::filesystem::directory_iterator(file.parent_path()))
            if (e.path().filename().string().rfind("suite.plist.unreadable-", 0) == 0) out.push_back(e.path());
        return out;
    }
};

bool logged(const test::LogCapture& capture, const std::string& text) {
    for (auto& r : capture.records())
        if (r.level == log::Level::error && r.message.find(text) != std::string::npos) return true;
    return false;
}

} // namespace

// A file past the agent's bounds is one that does not parse: read as empty, never given to
// libplist, kept aside byte for byte at the next write.
TEST(PlistShape, ASuiteFilePastTheBoundsIsKeptAsideUnread) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* why;
    };
    // 200 arrays make 202 levels, past the 128. Three levels of 100 lead to 100 x 100 x 100 texts,
    // a million, from a file of six objects.
    const std::vector<Case> cases = {
        {"deep binary", deepBinary(200), "it is nested deeper than 128 levels"},
        {"deep XML", deepXml(200), "it is nested deeper than 128 levels"},
        {"binary fanned out 3 levels x 100", fannedBinary(3, 100), "it holds more than 200000 objects"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Suite s;
        test::writeFile(s.file, c.bytes);
        // Installed before the first read, which is the one that logs the reason.
        test::LogCapture capture;
        EXPECT_TRUE(s.center.devicePreferenceEntries().empty());
        EXPECT_TRUE(logged(capture, "cannot be parsed; reading it as empty (" + std::string(c.why)));

        s.center.setDevicePreferenceEntries({{"AA", "Mouse", true, 10, 1}});
        auto aside = s.keptAside();
        // Must hold before aside[0] is used.
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(test::readFile(aside[0]), c.bytes);
        // The entry just set is read back, so the new file took the place of the unreadable one.
        EXPECT_EQ(s.center.devicePreferenceEntries().size(), 1u);
    }
}

// A binary file of 3 MiB of data reads, but as XML (base64) it would pass the size the next read
// takes: the write is refused and the file stays as it was.
TEST(PlistShape, AFileOurNextReadWouldRefuseIsNeverWritten) {
    Suite s;
    plist_t root = plist_new_dict();
    // Base64 writes four characters for three bytes, so these 3145728 bytes become 4194304
    // characters, exactly 4 MiB before any markup is added.
    const std::string blob(3 << 20, '\x01');
    // The dictionary takes over the data node, so freeing the root frees both.
    plist_dict_set_item(root, "mainAppBlob", plist_new_data(blob.data(), blob.size()));
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &bin, &length);
    // Copied out before libplist's buffer is freed on the next line.
    const std::string bytes(bin, length);
    plist_to_bin_free(bin);
    plist_free(root);
    test::writeFile(s.file, bytes);

    test::LogCapture capture;
    s.center.setDevicePreferenceEntries({{"AA", "Mouse", true, 10, 1}});
    EXPECT_TRUE(logged(capture, "what it would hold could not be read back: it is larger than 4 MiB"));
    EXPECT_EQ(test::readFile(s.file), bytes);
    // Nothing is set aside, because this file can be read; it is the write that is refused.
    EXPECT_TRUE(s.keptAside().empty());
    EXPECT_FALSE(suite::StatCachedRead::refusalOf(bytes)) << "the file itself is read";
}
