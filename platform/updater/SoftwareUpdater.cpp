/*
 * Parses an address with libcurl and returns the URL rebuilt from its parts.
 */
#include "platform/updater/SoftwareUpdater.h"

#include <curl/curl.h>

namespace ampora::updater {

std::optional<std::string> SoftwareUpdater::parseFeedURL(const std::string& text) {
    CURLU* url = curl_url();
    if (!url) return std::nullopt;
    std::optional<std::string> out;
    // Without flags libcurl refuses text that has no scheme, such as "host/feed.xml", and schemes
    // it does not support.
    if (curl_url_set(url, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
        char* full = nullptr;
        if (curl_url_get(url, CURLUPART_URL, &full, 0) == CURLUE_OK && full) {
            out = full;
            curl_free(full);
        }
    }
    curl_url_cleanup(url);
    return out;
}

std::shared_ptr<SoftwareUpdater> SoftwareUpdater::updaterForBundle(const std::optional<bundle::Bundle>&) {
    return nullptr;
}

} // namespace ampora::updater
