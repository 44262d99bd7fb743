#pragma once
// The update feed's vocabulary, in one place (docs/update-feed.md describes the format).
//
// An RSS 2.0 document; each <item> of its <channel> offers one build of the application. The
// update's own fields are elements and one attribute in the namespace below, under whatever
// prefix the document binds to it.
#include <cstddef>
#include <cstdint>

namespace ampora::updater::feed {

inline constexpr const char* namespaceURI = "urn:ampora:update-feed:1";

// Plain RSS names.
inline constexpr const char* rssElement = "rss";
inline constexpr const char* channelElement = "channel";
inline constexpr const char* itemElement = "item";
inline constexpr const char* titleElement = "title";
inline constexpr const char* enclosureElement = "enclosure";
inline constexpr const char* urlAttribute = "url";
inline constexpr const char* lengthAttribute = "length";

// Names in the update namespace (local parts).
inline constexpr const char* buildVersionElement = "buildVersion";                 // required
inline constexpr const char* displayVersionElement = "displayVersion";             // optional
inline constexpr const char* releaseNotesElement = "releaseNotes";                 // optional URL
inline constexpr const char* minimumSystemVersionElement = "minimumSystemVersion"; // optional
inline constexpr const char* signatureAttribute = "ed25519Signature";              // on <enclosure>, required

// Limits.
inline constexpr size_t maxFeedBytes = 1024 * 1024;
inline constexpr size_t maxItems = 1000;
inline constexpr uint64_t maxArchiveBytes = 1024ull * 1024 * 1024;

} // namespace ampora::updater::feed
