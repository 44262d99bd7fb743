#include "adapters/updater/feed/URLPolicy.h"
#include "adapters/updater/feed/Version.h"

#include <gtest/gtest.h>

using namespace ampora::updater;

TEST(UpdaterVersion, ComparesComponentByComponentAsNumbers) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    } cases[] = {
        {"1.2", "1.2.0", 0},     {"1.10", "1.9", 1},     {"2", "10", -1},       {"01.2", "1.2", 0},
        {"1.2.3", "1.2.4", -1},  {"130", "129.9", 1},    {"1.0.1", "1", 1},     {"0", "0.0.0", 0},
        {"99999999999999999999", "99999999999999999998", 1}, // beyond 64 bits
    };
    for (auto& c : cases) {
        auto result = compareVersions(c.a, c.b);
        ASSERT_TRUE(result) << c.a << " vs " << c.b;
        EXPECT_EQ(*result, c.expected) << c.a << " vs " << c.b;
        EXPECT_EQ(*compareVersions(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
    }
    for (const char* bad : {"", "1..2", ".1", "1.", "1.a", "1.2b3", "-1", " 1", "1.2 "}) {
        EXPECT_FALSE(isValidVersion(bad)) << '"' << bad << '"';
        EXPECT_FALSE(compareVersions(bad, "1")) << '"' << bad << '"';
    }
}

TEST(UpdaterVersion, SystemVersionIsTheKernelReleasesNumericPart) {
    EXPECT_EQ(leadingVersion("6.1.0-18-amd64"), "6.1.0");
    EXPECT_EQ(leadingVersion("5.15.0.rc1"), "5.15.0");
    EXPECT_EQ(leadingVersion("rc"), "");
    EXPECT_TRUE(isValidVersion(systemVersion()));
}

TEST(UpdaterURLPolicy, AcceptsHttpsAndLoopbackHttpOnly) {
    struct Case {
        const char* url;
        bool accepted;
    } cases[] = {
        {"https://updates.ampora.example/linux/feed.xml", true},
        {"HTTPS://updates.ampora.example/x", true},
        {"http://127.0.0.1:8000/feed.xml", true},
        {"http://127.3.4.5/feed.xml", true},
        {"http://localhost:8000/feed.xml", true},
        {"http://[::1]:8000/feed.xml", true},
        {"http://updates.ampora.example/feed.xml", false},
        {"http://127.example.com/feed.xml", false},
        {"http://128.0.0.1/feed.xml", false},
        {"http://[::2]/feed.xml", false},
        {"https://user:secret@updates.ampora.example/feed.xml", false},
        {"ftp://updates.ampora.example/feed.xml", false},
        {"file:///tmp/feed.xml", false},
        {"https://", false},
        {"not a url", false},
        {" https://updates.ampora.example/feed.xml", false},
        {"", false},
        // Addresses that read as loopback to one parser and as another host to the next.
        {"http://127.0.0.1.evil.example/feed.xml", false},
        {"http://localhost.evil.example/feed.xml", false},
        {"http://127.0.0.1@evil.example/feed.xml", false},
        {"http://evil.example#@127.0.0.1/feed.xml", false},
        {"http://evil.example?@127.0.0.1/feed.xml", false},
        {"http://127.0.0.1\\.evil.example/feed.xml", false},
        {"http://[::1%25lo]/feed.xml", false},
        {"http://0x7f.0.0.1/feed.xml", false},
        {"http://127.1/feed.xml", false},
        {"http://[::1/feed.xml", false},
        {"https://updates.ampora.example:99999/feed.xml", false},
        {"https://updates.ampora.example:8443", true},
        {"https://updates.ampora.example/feed.xml#@127.0.0.1", true},
    };
    for (auto& c : cases) {
        std::string why;
        auto checked = checkURL(c.url, &why);
        EXPECT_EQ(checked.has_value(), c.accepted) << c.url << ": " << why;
        if (!c.accepted) {
            EXPECT_FALSE(why.empty()) << c.url;
        }
    }
}

TEST(UpdaterURLPolicy, NormalisesWhatItAccepts) {
    setFileURLsAllowedForTesting(true);
    struct Case {
        const char* url;
        const char* normalised;
    } cases[] = {
        {"HTTPS://Updates.Ampora.Example", "https://updates.ampora.example/"},
        {"http://127.0.0.1:8000?x=1#f", "http://127.0.0.1:8000/?x=1#f"},
        {"http://[::1]:8000/a", "http://[::1]:8000/a"},
        {"https://updates.ampora.example/\xc3\xa4.xml", "https://updates.ampora.example/%C3%A4.xml"},
        {"file://localhost/tmp/feed.xml", "file:///tmp/feed.xml"},
    };
    for (auto& c : cases) {
        auto checked = checkURL(c.url);
        ASSERT_TRUE(checked) << c.url;
        EXPECT_EQ(checked->url, c.normalised);
        EXPECT_EQ(checkURL(checked->url)->url, checked->url) << "stable";
    }
    EXPECT_FALSE(checkURL("file://otherhost/etc/passwd"));
    EXPECT_FALSE(checkURL("file:relative"));
    setFileURLsAllowedForTesting(false);
}

TEST(UpdaterURLPolicy, FileURLsOnlyWhileATestAllowsThem) {
    EXPECT_FALSE(checkURL("file:///tmp/feed.xml"));
    setFileURLsAllowedForTesting(true);
    auto checked = checkURL("file:///tmp/feed.xml");
    setFileURLsAllowedForTesting(false);
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->scheme, "file");
    EXPECT_FALSE(checkURL("file:///tmp/feed.xml"));
}
