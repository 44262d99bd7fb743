/*
 * Checks how parseFeed turns the text of an update feed into items, and how newestApplicableItem
 * picks one of them for a given system version. The helpers nest: an enclosure goes into an item
 * and items go into a feed, so a case spells out just the part it varies. Two kinds of failure are
 * kept apart. A document that cannot be used gives an error and no feed, while a bad item is left
 * out of a feed that still counts as read, with the reason noted in skipped.
 */
#include "adapters/updater/Feed.h"
#include "adapters/updater/FeedFormat.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

using namespace ampora::updater;

namespace {

const std::string signature = std::string(86, 'A') + "=="; // base64 of 64 zero bytes

// The defaults make an acceptable enclosure, so a case overrides just the attribute it wants
// refused. Values are inserted as given, without XML escaping.
std::string enclosure(const std::string& url = "https://updates.ampora.example/Ampora-2.0.tar.xz",
                      const std::string& length = "1234", const std::string& sig = signature) {
    return fmt::format(R"(<enclosure url="{}" length="{}" type="application/x-xz" au:ed25519Signature="{}"/>)", url,
                       length, sig);
}

// Optional elements go in through extra, and an empty enc yields an item without an enclosure.
std::string item(const std::string& version, const std::string& extra, const std::string& enc) {
    return "<item><title>Ampora</title><au:buildVersion>" + version + "</au:buildVersion>" + extra + enc + "</item>";
}

// Declares the au prefix on the root element, which the text from item and enclosure relies on.
// The cases about prefixes write their own root instead.
std::string feedOf(const std::string& items) {
    return R"(<?xml version="1.0" encoding="utf-8"?><rss version="2.0" xmlns:au="urn:ampora:update-feed:1"><channel><title>Ampora</title>)" +
           items + "</channel></rss>";
}

} // namespace

TEST(FeedParse, ReadsEveryFieldOfAGoodItem) {
    auto result = parseFeed(feedOf(item("200",
                                        "<au:displayVersion>2.0</au:displayVersion>"
                                        "<au:releaseNotes> https://updates.ampora.example/2.0.html </au:releaseNotes>"
                                        "<au:minimumSystemVersion>5.10</au:minimumSystemVersion>",
                                        enclosure())));
    // An ASSERT, since the lines below dereference the feed and would be undefined without one.
    ASSERT_TRUE(result.feed) << result.error;
    ASSERT_EQ(result.feed->items.size(), 1u);
    EXPECT_TRUE(result.feed->skipped.empty());
    const auto& update = result.feed->items[0];
    EXPECT_EQ(update.version, "200");
    EXPECT_EQ(update.displayVersion, "2.0");
    // The feed pads this address with a space on each side, so the match also shows that
    // surrounding whitespace is trimmed.
    EXPECT_EQ(update.releaseNotesURL, "https://updates.ampora.example/2.0.html");
    EXPECT_EQ(update.minimumSystemVersion, "5.10");
    EXPECT_EQ(update.archiveURL, "https://updates.ampora.example/Ampora-2.0.tar.xz");
    EXPECT_EQ(update.archiveLength, 1234u);
    EXPECT_EQ(update.edSignature, signature);
}

TEST(FeedParse, ItemsAndDocuments) {
    struct Case {
        const char* name;
        std::string document;
        bool documentError;       // the whole feed is refused
        size_t validItems;
        // Matched as a substring; nullptr demands that nothing was skipped. Positions in these
        // lines count from 1: of the versions 1, x and 2, the bad one is reported as "item 2".
        const char* skippedReason; // in the first skipped line, when an item is left out
    } cases[] = {
        {"display version defaults to the build version", feedOf(item("3.1", "", enclosure())), false, 1, nullptr},
        {"any prefix, declared on the item",
         R"(<rss version="2.0"><channel><item xmlns:x="urn:ampora:update-feed:1"><x:buildVersion>2</x:buildVersion>)"
         R"(<enclosure url="https://a.example/a.tar.xz" length="5" x:ed25519Signature=")" + signature +
             R"("/></item></channel></rss>)",
         false, 1, nullptr},
        {"missing enclosure", feedOf(item("200", "", "")), false, 0, "no enclosure"},
        {"letters in length", feedOf(item("200", "", enclosure("https://a.example/a", "12a"))), false, 0, "length"},
        {"zero length", feedOf(item("200", "", enclosure("https://a.example/a", "0"))), false, 0, "length"},
        {"length above the limit", feedOf(item("200", "", enclosure("https://a.example/a", "99999999999"))), false, 0,
         "length"},
        {"plain http archive", feedOf(item("200", "", enclosure("http://a.example/a.tar.xz"))), false, 0, "loopback"},
        {"signature not base64", feedOf(item("200", "", enclosure("https://a.example/a", "5", "%%%"))), false, 0,
         "signature"},
        {"signature of the wrong size", feedOf(item("200", "", enclosure("https://a.example/a", "5", "AAAA"))), false, 0,
         "signature"},
        {"no build version", feedOf("<item>" + enclosure() + "</item>"), false, 0, "no build version"},
        {"namespace not declared",
         R"(<rss version="2.0"><channel><item><au:buildVersion>2</au:buildVersion>)" + enclosure() +
             "</item></channel></rss>",
         false, 0, "namespace"},
        {"version not a number", feedOf(item("2.0-beta", "", enclosure())), false, 0, "build version"},
        {"one bad item among good ones", feedOf(item("1", "", enclosure()) + item("x", "", enclosure()) + item("2", "", enclosure())),
         false, 2, "item 2"},
        {"empty channel", feedOf(""), false, 0, nullptr},
        {"external entity is not expanded",
         R"(<?xml version="1.0"?><!DOCTYPE rss [<!ENTITY x SYSTEM "file:///etc/passwd">]>)"
         R"(<rss version="2.0" xmlns:au="urn:ampora:update-feed:1"><channel>)" +
             item("&x;", "", enclosure()) + "</channel></rss>",
         false, 0, "build version"},
        {"malformed XML", feedOf(item("200", "", enclosure())).substr(0, 120), true, 0, nullptr},
        {"not XML at all", "<<<>>>", true, 0, nullptr},
        {"not RSS", R"(<feed xmlns="http://www.w3.org/2005/Atom"></feed>)", true, 0, nullptr},
        {"no channel", R"(<rss version="2.0"></rss>)", true, 0, nullptr},
        {"huge", feedOf(item("200", "<description>" + std::string(feed::maxFeedBytes, 'x') + "</description>", enclosure())),
         true, 0, nullptr},
    };
    // Two documents are broken by size. Cutting at 120 characters ends the text inside the closing
    // tag of the channel title, leaving elements open. In the huge case the description alone is
    // maxFeedBytes long, so the markup around it pushes the document over the limit.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = parseFeed(c.document);
        if (c.documentError) {
            EXPECT_FALSE(result.feed);
            EXPECT_FALSE(result.error.empty());
            continue;
        }
        ASSERT_TRUE(result.feed) << result.error;
        EXPECT_EQ(result.feed->items.size(), c.validItems);
        if (c.skippedReason) {
            ASSERT_FALSE(result.feed->skipped.empty());
            EXPECT_NE(result.feed->skipped.front().find(c.skippedReason), std::string::npos) << result.feed->skipped.front();
        } else {
            // The message after << is evaluated only when the check fails, so front() is not
            // called on an empty list.
            EXPECT_TRUE(result.feed->skipped.empty()) << result.feed->skipped.front();
        }
    }
}

TEST(FeedParse, NewestItemThatRunsOnThisSystem) {
    auto make = [](std::string version, std::string minimum) {
        UpdateItem i;
        i.version = std::move(version);
        i.minimumSystemVersion = std::move(minimum);
        return i;
    };
    // An empty minimum means the item runs on any system. The list is unsorted, so the choice
    // cannot depend on position.
    std::vector<UpdateItem> items{make("110", ""), make("300", "99"), make("120", "6.1"), make("90", "")};
    // 300 needs system 99 and drops out; 120 stays because 6.1.0 satisfies a minimum of 6.1.
    EXPECT_EQ(newestApplicableItem(items, "6.1.0")->version, "120");
    // 5.10 is below 6.1, which leaves 110 and 90. Compared as text 90 would win, so this also pins
    // numeric comparison.
    EXPECT_EQ(newestApplicableItem(items, "5.10")->version, "110");
    EXPECT_EQ(newestApplicableItem(items, "100")->version, "300");
    EXPECT_FALSE(newestApplicableItem({}, "6.1"));
}
