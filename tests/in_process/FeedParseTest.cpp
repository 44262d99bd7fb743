/*
 * Follows an update feed from its XML to the update chosen from it. parseFeed gives items and
 * lines about skipped ones, or one error for the whole document; encodeFeed and decodeFeed carry
 * that result between two programs as a binary property list, and decodeFeed checks it anew. The
 * helpers build a document from the inside out, enclosure in item in feed, with good defaults, so
 * that a case spoils one thing. The refusal tests either change one node of a good answer or write
 * the property list's bytes by hand.
 */
#include "adapters/updater/feed/parse/FeedParser.h"
#include "adapters/updater/feed/FeedFormat.h"
#include "adapters/updater/feed/FeedText.h"
#include "adapters/updater/feed/FeedWire.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <plist/plist.h>

#include <chrono>
#include <functional>
#include <vector>

using namespace ampora::updater;

namespace {

// 64 bytes make 21 groups of three with one byte over: 84 characters, then two more and two of
// padding, 88 in all.
const std::string kSignature = std::string(86, 'A') + "=="; // base64 of 64 zero bytes

// The defaults make a good enclosure, so a case names only the arguments up to the one it spoils.
std::string enclosure(const std::string& url = "https://updates.ampora.example/Ampora-2.0.tar.xz",
                      const std::string& length = "1234", const std::string& sig = kSignature) {
    return fmt::format(R"(<enclosure url="{}" length="{}" type="application/x-xz" au:ed25519Signature="{}"/>)", url,
                       length, sig);
}

// Nothing is escaped here, so markup and entities in a case's text reach the parser as XML; the
// entity case needs this.
std::string item(const std::string& version, const std::string& extra, const std::string& enc) {
    return "<item><title>Ampora</title><au:buildVersion>" + version + "</au:buildVersion>" + extra + enc + "</item>";
}

// Declares the au prefix that item() and enclosure() use. A case that must lack the declaration,
// or has another prefix, writes its document out itself.
std::string feedOf(const std::string& items) {
    return R"(<?xml version="1.0" encoding="utf-8"?><rss version="2.0" xmlns:au="urn:ampora:update-feed:1"><channel><title>Ampora</title>)" +
           items + "</channel></rss>";
}

} // namespace

// The release notes address has a space on either side in the feed and none in the expected value,
// so the text of an element must be trimmed. The length comes out as a number, not as text.
TEST(FeedParse, ReadsEveryFieldOfAGoodItem) {
    auto result = parseFeed(feedOf(item("200",
                                        "<au:displayVersion>2.0</au:displayVersion>"
                                        "<au:releaseNotes> https://updates.ampora.example/2.0.html </au:releaseNotes>"
                                        "<au:minimumSystemVersion>5.10</au:minimumSystemVersion>",
                                        enclosure())));
    ASSERT_TRUE(result.feed) << result.error;
    ASSERT_EQ(result.feed->items.size(), 1u);
    EXPECT_TRUE(result.feed->skipped.empty());
    const auto& update = result.feed->items[0];
    EXPECT_EQ(update.version, "200");
    EXPECT_EQ(update.displayVersion, "2.0");
    EXPECT_EQ(update.releaseNotesURL, "https://updates.ampora.example/2.0.html");
    EXPECT_EQ(update.minimumSystemVersion, "5.10");
    EXPECT_EQ(update.archiveURL, "https://updates.ampora.example/Ampora-2.0.tar.xz");
    EXPECT_EQ(update.archiveLength, 1234u);
    EXPECT_EQ(update.edSignature, kSignature);
}

// Two kinds of failure are kept apart. A bad item is left out with a line that says why, and the
// rest of the feed stands; a document that can't be read as a feed gives an error and no feed. An
// empty channel is neither: a feed with no items.
TEST(FeedParse, ItemsAndDocuments) {
    // Some values sit just past a rule: "AAAA" is good base64 but only three bytes, not 64, and a
    // feed cut at 120 bytes leaves its channel open. The huge document's description alone fills
    // the size limit, so the tags around it take it over. In the case of three items the second is
    // bad, so two remain and the line says "item 2": items count from 1.
    struct Case {
        const char* name;
        std::string document;
        bool documentError;       // the whole feed is refused
        size_t validItems;
        const char* skippedReason; // in the first skipped line, when an item is left out
    } cases[] = {
        {"display version defaults to the build version", feedOf(item("3.1", "", enclosure())), false, 1, nullptr},
        {"any prefix, declared on the item",
         R"(<rss version="2.0"><channel><item xmlns:x="urn:ampora:update-feed:1"><x:buildVersion>2</x:buildVersion>)"
         R"(<enclosure url="https://a.example/a.tar.xz" length="5" x:ed25519Signature=")" + kSignature +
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
        {"huge", feedOf(item("200", "<description>" + std::string(feed::kMaxFeedBytes, 'x') + "</description>", enclosure())),
         true, 0, nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = parseFeed(c.document);
        // A refused document must say why, and the checks below would read a feed that isn't
        // there.
        if (c.documentError) {
            EXPECT_FALSE(result.feed);
            EXPECT_FALSE(result.error.empty());
            continue;
        }
        ASSERT_TRUE(result.feed) << result.error;
        EXPECT_EQ(result.feed->items.size(), c.validItems);
        // With no reason named, not one item may have been skipped. The message with front() is
        // built only when that check fails, so it isn't run on an empty list.
        if (c.skippedReason) {
            ASSERT_FALSE(result.feed->skipped.empty());
            EXPECT_NE(result.feed->skipped.front().find(c.skippedReason), std::string::npos) << result.feed->skipped.front();
        } else {
            EXPECT_TRUE(result.feed->skipped.empty()) << result.feed->skipped.front();
        }
    }
}

// Text of the feed reaches a notification's title and the logs: cleaned as a device's name is,
// bounded, and the items left out said in one line.
TEST(FeedParse, FeedTextIsCleanedAndBoundedAndSkippedItemsMakeOneLine) {
    // U+FFFD in UTF-8. It takes three bytes, which count towards the limits below, as those are in
    // bytes and not in characters.
    const std::string replaced = "\xef\xbf\xbd";
    // An escape sequence, a right-to-left override, a line break, a byte that is not UTF-8, and
    // far more than a title holds.
    const std::string dirty = "2.0\x1b[31m \u202e\nOK \xff" + std::string(300, 'x');
    // The first item is good but for its text, the second has a version far too long, the third a
    // length with an escape in it. The escape character and the byte 0xFF are not legal in XML
    // 1.0, so a strict reading of the raw text would refuse the whole document and not give the
    // one item expected here.
    auto result = parseFeed(feedOf(item("200", "<au:displayVersion>" + dirty + "</au:displayVersion>", enclosure()) +
                                   item("\u202e" + std::string(5000, '9'), "", enclosure()) +
                                   item("1", "", enclosure("https://a.example/a", "12\x1b[2J"))));
    ASSERT_TRUE(result.feed) << result.error;
    ASSERT_EQ(result.feed->items.size(), 1u);
    // One mark stands for each bad character: the escape, the override, the line break and the
    // stray byte. The "[31m" after the escape stays, as it is plain text by itself. That makes 23
    // bytes, and the x's fill the rest up to the limit.
    const std::string shown = "2.0" + replaced + "[31m " + replaced + replaced + "OK " + replaced;
    EXPECT_EQ(result.feed->items[0].displayVersion, shown + std::string(kMaxShownVersionBytes - shown.size(), 'x'));
    ASSERT_EQ(result.feed->skipped.size(), 2u);
    // The quoted version is cut to its limit with the mark's three bytes counted in, so 5000 nines
    // become the limit less three.
    EXPECT_EQ(result.feed->skipped[0],
              "item 2: build version \"" + replaced + std::string(kMaxQuotedFeedBytes - replaced.size(), '9') +
                  "\" is not a dotted number");
    EXPECT_EQ(result.feed->skipped[1], "item 3: enclosure length \"12" + replaced +
                                           "[2J\" is not a size between 1 and 1073741824 bytes");
    // The agent takes the cleaned result from the transfer program as it is.
    std::string why;
    // decodeFeed refuses control characters and overlong versions, so this trip shows that the
    // parser's cleaning meets the reader's rules, with nothing changed on the way.
    auto handed = decodeFeed(encodeFeed(result), &why);
    ASSERT_TRUE(handed && handed->feed) << why;
    EXPECT_EQ(handed->feed->items, result.feed->items);

    // A thousand items left out, and more past the bound: one line, the first and the count.
    std::string items;
    // Five items more than the parser looks at, with a bad version in each. The first 1000 give a
    // line each and the five past the bound share one, so there are 1001 lines: the first is
    // quoted and "1000 more" counts the others.
    for (size_t i = 0; i < feed::kMaxItems + 5; ++i) items += item("x\u202e", "", enclosure());
    auto many = parseFeed(feedOf(items));
    ASSERT_TRUE(many.feed) << many.error;
    EXPECT_EQ(many.feed->skipped.size(), feed::kMaxItems + 1);
    EXPECT_EQ(skippedItemsLine(many.feed->skipped),
              "item 1: build version \"x" + replaced + "\" is not a dotted number, and 1000 more");
    // A single line stands without a count, and no lines give an empty string.
    EXPECT_EQ(skippedItemsLine({"item 4: no enclosure"}), "item 4: no enclosure");
    EXPECT_EQ(skippedItemsLine({}), "");
}

// Versions and minimums must be compared as numbers, part by part. On 6.1.0 the item 300 needs 99
// and drops out, and 120 wins over 110 and 90; as text, 90 would win. On 5.10 the item 120 needs
// 6.1, which leaves 110. On 100 even 300 may run. The items are in no order, so the first that
// fits is not the answer.
TEST(FeedParse, NewestItemThatRunsOnThisSystem) {
    auto make = [](std::string version, std::string minimum) {
        UpdateItem i;
        i.version = std::move(version);
        i.minimumSystemVersion = std::move(minimum);
        return i;
    };
    std::vector<UpdateItem> items{make("110", ""), make("300", "99"), make("120", "6.1"), make("90", "")};
    EXPECT_EQ(newestApplicableItem(items, "6.1.0")->version, "120");
    EXPECT_EQ(newestApplicableItem(items, "5.10")->version, "110");
    EXPECT_EQ(newestApplicableItem(items, "100")->version, "300");
    EXPECT_FALSE(newestApplicableItem({}, "6.1"));
}

// What the transfer program hands over is the parser's result exactly, and the agent takes
// nothing else for one.
TEST(FeedWire, HandsOverTheParseResultAndRefusesAnythingElse) {
    UpdateItem update;
    update.version = "200";
    using namespace std::string_literals;
    // Beta, a right-to-left mark and the replacement character must all pass unchanged. The cases
    // below refuse the override U+202E, which shows that the check is not simply against text
    // outside ASCII or against marks of direction.
    update.displayVersion = "2.0 \u03b2\u200f\xef\xbf\xbd"s; // clean, not ASCII
    update.releaseNotesURL = "https://updates.ampora.example/2.0.html";
    update.minimumSystemVersion = "5.10";
    update.archiveURL = "https://updates.ampora.example/Ampora-2.0.tar.xz";
    // The largest length allowed; a case below refuses one byte more.
    update.archiveLength = feed::kMaxArchiveBytes;
    update.edSignature = kSignature;
    FeedParseResult good;
    good.feed = Feed{{update, update},
                     {"item 2: no enclosure", "item 3: build version \"\xef\xbf\xbd\" is not a dotted number"}};
    // The other shape of an answer: a reason and no feed. Both shapes must come back as they were
    // sent, with the feed present in one and absent in the other.
    FeedParseResult refused;
    refused.error = "the feed has no <channel>";
    for (const auto* result : {&good, &refused}) {
        std::string why;
        auto handed = decodeFeed(encodeFeed(*result), &why);
        ASSERT_TRUE(handed) << why;
        EXPECT_EQ(handed->error, result->error);
        ASSERT_EQ(handed->feed.has_value(), result->feed.has_value());
        if (result->feed) {
            EXPECT_EQ(handed->feed->items, result->feed->items);
            EXPECT_EQ(handed->feed->skipped, result->feed->skipped);
        }
    }

    // Each case changes the good result's property list, then reads it back.
    auto item0 = [](plist_t root) { return plist_array_get_item(plist_dict_get_item(root, "items"), 0); };
    // A field of the first item set to what the feed's parser would never have let through.
    auto itemField = [&](const char* key, std::string text) {
        // Captured by value, as the change is run from the loop further down, when the argument
        // text is gone. The new node belongs to the tree once set and replaces the old one. Data
        // with an explicit length can carry bytes that are not valid UTF-8.
        return [=](plist_t root) { plist_dict_set_item(item0(root), key, plist_new_data(text.data(), text.size())); };
    };
    // The length is an unsigned integer node where the text fields are data. A case below sends it
    // as data, which must be refused even though the text is a number.
    auto itemLength = [&](uint64_t length) {
        return [=](plist_t root) { plist_dict_set_item(item0(root), "archiveLength", plist_new_uint(length)); };
    };
    // Each change leaves a well-formed property list, so it is the check of the content that has
    // to refuse it, not the reading of the format.
    struct Case {
        const char* name;
        std::function<void(plist_t)> change;
    } cases[] = {
        {"a build version that is not a dotted number", itemField("version", "2.0-beta")},
        {"no version to show", itemField("displayVersion", "")},
        {"a version to show with a control character", itemField("displayVersion", "2.0\x1b[31m")},
        {"a version to show with a right-to-left override", itemField("displayVersion", "2.0\u202e")},
        {"a version to show of two lines", itemField("displayVersion", "2.0\nInstall now")},
        {"a version to show that is not UTF-8", itemField("displayVersion", "2.0 \xff")},
        {"a version to show past the bound", itemField("displayVersion", std::string(kMaxShownVersionBytes + 1, '2'))},
        {"a minimum system version that is not one", itemField("minimumSystemVersion", "6.x")},
        {"an archive over plain http", itemField("archiveURL", "http://updates.ampora.example/a.tar.xz")},
        {"an archive address with a password", itemField("archiveURL", "https://u:p@updates.ampora.example/a.tar.xz")},
        {"a file archive while file addresses are off", itemField("archiveURL", "file:///tmp/a.tar.xz")},
        {"release notes over plain http", itemField("releaseNotesURL", "http://updates.ampora.example/2.0.html")},
        {"an empty archive", itemLength(0)},
        {"an archive over the size limit", itemLength(feed::kMaxArchiveBytes + 1)},
        {"a signature that is not base64", itemField("edSignature", "%%%")},
        {"a signature of the wrong size", itemField("edSignature", "AAAA")},
        {"a reason as well as a feed", [](plist_t root) { plist_dict_set_item(root, "error", plist_new_data("x", 1)); }},
        {"an empty reason and nothing else",
         [](plist_t root) {
             // Without items and skipped, this is the shape of an answer that gives a reason. Only
             // the empty reason is wrong then: it would leave a result with neither a feed nor an
             // explanation.
             plist_dict_remove_item(root, "items");
             plist_dict_remove_item(root, "skipped");
             plist_dict_set_item(root, "error", plist_new_data("", 0));
         }},
        {"a reason as a string",
         [](plist_t root) {
             // The same shape with a reason that would do as data; only the type of the node is
             // wrong.
             plist_dict_remove_item(root, "items");
             plist_dict_remove_item(root, "skipped");
             plist_dict_set_item(root, "error", plist_new_string("x"));
         }},
        {"items that are not a list", [](plist_t root) { plist_dict_set_item(root, "items", plist_new_dict()); }},
        {"an item without its signature", [&](plist_t root) { plist_dict_remove_item(item0(root), "edSignature"); }},
        {"an item with a field too many", [&](plist_t root) { plist_dict_set_item(item0(root), "extra", plist_new_data("", 0)); }},
        {"a length that is text", [&](plist_t root) { plist_dict_set_item(item0(root), "archiveLength", plist_new_data("1", 1)); }},
        {"a skipped line with a control character",
         [](plist_t root) {
             plist_array_set_item(plist_dict_get_item(root, "skipped"), plist_new_data("a\x07", 2), 0);
         }},
        {"a reason for no feed of two lines",
         [](plist_t root) {
             plist_dict_remove_item(root, "items");
             plist_dict_remove_item(root, "skipped");
             plist_dict_set_item(root, "error", plist_new_data("a\nb", 3));
         }},
        {"a skipped line that is a number",
         [](plist_t root) { plist_array_set_item(plist_dict_get_item(root, "skipped"), plist_new_uint(3), 0); }},
        {"more entries than a feed may hold",
         [](plist_t root) {
             // Fills skipped up to 1000 lines while items keeps its two. Neither list is over 1000
             // by itself, so the two must be counted together: 1002 here, against the 1001 of the
             // largest answer that passes in the last test.
             plist_t skipped = plist_dict_get_item(root, "skipped");
             while (plist_array_get_size(skipped) < feed::kMaxItems) plist_array_append_item(skipped, plist_new_data("s", 1));
         }},
    };
    // Encoded once and read anew for each case, so that one case's change can't reach the next.
    auto bytes = encodeFeed(good);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        plist_t root = nullptr;
        plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
        ASSERT_TRUE(root);
        c.change(root);
        char* changed = nullptr;
        uint32_t length = 0;
        plist_to_bin(root, &changed, &length);
        // The bytes hold zeros, so the copy is made by length. libplist's buffer and the tree,
        // with the nodes the case put in, are freed before the checks.
        std::string changedBytes(changed, length);
        plist_to_bin_free(changed);
        plist_free(root);
        std::string why;
        // A refusal must come with a reason, as the agent has nothing else to report.
        EXPECT_FALSE(decodeFeed(changedBytes, &why));
        EXPECT_FALSE(why.empty());
    }
    // Called without a place for the reason, which must be no obstacle to refusing.
    EXPECT_FALSE(decodeFeed("<rss/>"));
    EXPECT_FALSE(decodeFeed(""));
}

namespace {

// A binary property list written by hand, objects in order: libplist's own writer recurses too,
// and the shapes below are what a hostile transfer program would send, not what a writer makes.
std::string binaryPlist(const std::vector<std::string>& objects, uint32_t top = 0) {
    // The number in big-endian order, highest byte first: be(258, 4) gives 00 00 01 02.
    auto be = [](uint64_t value, int width) {
        std::string out;
        for (int i = width - 1; i >= 0; --i) out += static_cast<char>(value >> (8 * i) & 0xFF);
        return out;
    };
    std::string out = "bplist00", table;
    for (auto& object : objects) {
        // The offset is taken before the object is appended, so it is where the object begins; the
        // first is at 8, right after the header.
        table += be(out.size(), 4);
        out += object;
    }
    uint64_t tableAt = out.size();
    // The trailer: six zero bytes, the width of a table entry and of a reference (four bytes
    // each), then the number of objects, the top object and the table's offset in eight bytes
    // each. arrayOf() has to write references of the same width.
    return out + table + std::string(6, '\0') + be(4, 1) + be(4, 1) + be(objects.size(), 8) + be(top, 8) + be(tableAt, 8);
}

// An array (marker 0xA) of four-byte references.
std::string arrayOf(const std::vector<uint32_t>& refs) {
    std::string out;
    // Up to 14 references the count fits in the marker's low four bits, so three give A3. A 15
    // there says that the count comes next as an integer: 255 references start with AF 12 00 00 00
    // FF.
    if (refs.size() < 15) {
        out += static_cast<char>(0xA0 | refs.size());
    } else {
        out += "\xAF\x12"; // the count follows, four bytes
        for (int i = 3; i >= 0; --i) out += static_cast<char>(refs.size() >> (8 * i) & 0xFF);
    }
    for (uint32_t ref : refs)
        for (int i = 3; i >= 0; --i) out += static_cast<char>(ref >> (8 * i) & 0xFF);
    return out;
}

} // namespace

// What libplist's reader cannot take (it recurses once per level and builds a shared object again
// for every reference) is refused before it reads, at once.
TEST(FeedWire, RefusesShapesThatWouldSinkThePropertyListReader) {
    // Object i holds only object i + 1, and the last is an empty array, so the 100,000 objects
    // form one chain with no object shared. Depth is the only thing wrong with it.
    std::vector<std::string> deep;
    for (uint32_t i = 0; i + 1 < 100000; ++i) deep.push_back(arrayOf({i + 1}));
    deep.push_back(arrayOf({}));
    // Seven levels of 255 references each to the next: a few kilobytes, 255^7 objects once read.
    std::vector<std::string> wide;
    // The file holds just eight objects, so a count of the objects in it would show nothing odd.
    // The references have to be counted as often as they would be followed.
    for (uint32_t i = 0; i < 7; ++i) wide.push_back(arrayOf(std::vector<uint32_t>(255, i + 1)));
    wide.push_back("\x40"); // empty data
    // As many references as fit in the answer, all to one object, one level down.
    std::vector<std::string> flat{arrayOf(std::vector<uint32_t>(1000000, 1)), "\x40"};
    // One megabyte of data, referred to a hundred times: a hundred copies once read.
    std::vector<std::string> copies{arrayOf(std::vector<uint32_t>(100, 1)),
                                    std::string("\x4F\x12\x00\x10\x00\x00", 6) + std::string(1 << 20, 'x')};
    // The reason is a piece of the expected message, so a case passes only if the check meant for
    // it refuses the bytes. The list that holds itself has no end and so meets the limit on depth.
    // The count of eight FF bytes is the largest 64-bit number, with which a sum or product in a
    // bounds check can wrap around.
    struct Case {
        const char* name;
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"nested 100,000 deep", binaryPlist(deep), "nested deeper"},
        {"shared objects that multiply", binaryPlist(wide), "more than"},
        {"a million references", binaryPlist(flat), "more than"},
        {"one large value referred to again and again", binaryPlist(copies), "bytes of values"},
        {"a list that holds itself", binaryPlist({arrayOf({0})}), "nested deeper"},
        {"a reference past the objects", binaryPlist({arrayOf({7})}), "does not hold"},
        {"a count past the end", binaryPlist({"\xAF\x13\xff\xff\xff\xff\xff\xff\xff\xff"}), "outside"},
        {"an XML property list", "<?xml version=\"1.0\"?><plist><dict/></plist>", "not a binary property list"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The bytes were built with the table of cases, so only the refusal is timed. The limit of
        // a second would catch a decoder that first builds the tree and then looks at its size.
        auto started = std::chrono::steady_clock::now();
        std::string why;
        EXPECT_FALSE(decodeFeed(c.bytes, &why));
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    }
    // The largest answer the parser can give still passes.
    Feed most;
    UpdateItem update;
    update.version = update.displayVersion = "200";
    update.archiveURL = "https://updates.ampora.example/Ampora-2.0.tar.xz";
    update.archiveLength = 1;
    update.edSignature = kSignature;
    // The limits must not be so tight that they refuse a real answer: a full 1000 items and the
    // one line about those past the bound, 1001 entries in all.
    most.items.assign(feed::kMaxItems, update);
    most.skipped = {"items after the first 1000 are ignored"};
    FeedParseResult largest{most, ""};
    std::string why;
    auto handed = decodeFeed(encodeFeed(largest), &why);
    ASSERT_TRUE(handed && handed->feed) << why;
    EXPECT_EQ(handed->feed->items.size(), feed::kMaxItems);
}
