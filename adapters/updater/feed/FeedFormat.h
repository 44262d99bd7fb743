#pragma once
// The update feed's vocabulary, in one place (docs/update-feed.md describes the format).
//
// An RSS 2.0 document; each <item> of its <channel> offers one build of the application. The
// update's own fields are elements and one attribute in the namespace below, under whatever
// prefix the document binds to it.
#include <cstddef>
#include <cstdint>

namespace ampora::updater::feed {

inline constexpr const char* kNamespaceURI = "urn:ampora:update-feed:1";

// Plain RSS names.
inline constexpr const char* kRssElement = "rss";
inline constexpr const char* kChannelElement = "channel";
inline constexpr const char* kItemElement = "item";
inline constexpr const char* kEnclosureElement = "enclosure";
inline constexpr const char* kUrlAttribute = "url";
inline constexpr const char* kLengthAttribute = "length";

// Names in the update namespace (local parts).
inline constexpr const char* kBuildVersionElement = "buildVersion";                 // required
inline constexpr const char* kDisplayVersionElement = "displayVersion";             // optional
inline constexpr const char* kReleaseNotesElement = "releaseNotes";                 // optional URL
inline constexpr const char* kMinimumSystemVersionElement = "minimumSystemVersion"; // optional
inline constexpr const char* kSignatureAttribute = "ed25519Signature";              // on <enclosure>, required

// Limits.
inline constexpr size_t kMaxFeedBytes = 1024 * 1024;
inline constexpr size_t kMaxItems = 1000;
inline constexpr uint64_t kMaxArchiveBytes = 1024ull * 1024 * 1024;

} // namespace ampora::updater::feed
