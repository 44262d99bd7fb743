/*
 * Reads and writes a small text record that pairs request identifiers with the numbers a
 * notification server gave them. readKeptNotifications() passes the file's text to parse(), which
 * accepts it whole or not at all, and writeKeptNotifications() produces the same format. Both log
 * a failure and then return an empty result or false.
 */
#include "adapters/desktopnotifications/KeptNotifications.h"

#include "adapters/state/StateFolder.h"
#include "base/io/SmallFile.h"
#include "base/log/Log.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>

namespace ampora::desktopnotifications {
namespace fs = std::filesystem;
namespace {

// A few warnings at most: one for each of the user's devices.
constexpr size_t kMaxRecordBytes = 64 * 1024;
constexpr std::string_view kBusField = "bus ";
constexpr std::string_view kServerField = "server ";

// The record's text: "bus <identity>", "server <unique name>", then "<number>\t<identifier>" for each.
std::optional<KeptNotifications> parse(std::string_view text) {
    KeptNotifications kept;
    size_t line = 0;
    while (!text.empty()) {
        auto end = text.find('\n');
        if (end == std::string_view::npos) return std::nullopt; // cut short
        auto field = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (line == 0 || line == 1) {
            auto name = line == 0 ? kBusField : kServerField;
            // A field with nothing after its prefix is refused too, so that server.front() below
            // has a character to read.
            if (field.substr(0, name.size()) != name || field.size() == name.size()) return std::nullopt;
            (line == 0 ? kept.bus : kept.server) = field.substr(name.size());
        } else {
            // Split at the first tab, so the identifier may hold tabs itself: 7, a tab and mouse
            // give number 7 for mouse.
            auto tab = field.find('\t');
            if (tab == std::string_view::npos || tab + 1 == field.size()) return std::nullopt;
            uint32_t id = 0;
            auto [stop, ec] = std::from_chars(field.data(), field.data() + tab, id);
            // The digits must reach exactly to the tab and fit 32 bits: 12x and 4294967296 are
            // both refused.
            if (ec != std::errc() || stop != field.data() + tab || id == 0) return std::nullopt;
            // An identifier listed twice would leave it open which number counts, so the whole
            // record is refused.
            if (!kept.ids.emplace(std::string(field.substr(tab + 1)), id).second) return std::nullopt;
        }
        ++line;
    }
    // Both header lines are required even when no numbers follow. A unique bus name begins with a
    // colon, which a well-known name cannot.
    if (line < 2 || kept.server.front() != ':') return std::nullopt;
    return kept;
}

} // namespace

fs::path defaultKeptNotificationsRecord() {
    auto folder = state::defaultStateDirectory();
    // Without a folder the path stays empty; appending the file name would give one relative to
    // the working directory.
    return folder.empty() ? fs::path() : folder / "low-battery-notifications";
}

KeptNotifications readKeptNotifications(const fs::path& record) {
    auto read = io::readSmallFile(record, kMaxRecordBytes);
    // A file over the size limit goes on to the check below and is reported as not being a record.
    // A missing file is the ordinary empty case and logs nothing.
    if (!read.text && read.error != EFBIG) {
        if (read.error != ENOENT)
            log::helperLog().error("the low battery notifications on screen cannot be read from {}: {}; ignored",
                                   record.string(), std::strerror(read.error));
        return {};
    }
    auto kept = read.text ? parse(*read.text) : std::nullopt;
    if (!kept) {
        log::helperLog().error("{} does not hold the low battery notifications on screen; ignored", record.string());
        return {};
    }
    return *kept;
}

bool writeKeptNotifications(const fs::path& record, const KeptNotifications& kept) {
    std::string failed;
    if (kept.ids.empty()) {
        // Removing a record that is already absent sets no error, so clearing it twice succeeds.
        std::error_code ec;
        fs::remove(record, ec);
        if (ec) failed = ec.message();
    } else {
        // bus and server must be non-empty and hold no newline, or parse() refuses the record when
        // it is read back.
        std::string text = fmt::format("{}{}\n{}{}\n", kBusField, kept.bus, kServerField, kept.server);
        for (auto& [identifier, id] : kept.ids) {
            // A line of the record each: an identifier that could break one is not kept.
            if (identifier.empty() || identifier.find('\n') != std::string::npos) continue;
            text += fmt::format("{}\t{}\n", id, identifier);
        }
        failed = io::replaceSmallFile(record, text);
    }
    if (failed.empty()) return true;
    log::helperLog().error("cannot keep the low battery notifications on screen in {}: {}", record.string(), failed);
    return false;
}

} // namespace ampora::desktopnotifications
