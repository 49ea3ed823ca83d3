/*
 * Checks a webhook address with libcurl's URL parser and returns two forms of it: the whole URL
 * for requests, and a shown form of scheme, host, port and path without user, password, query or
 * fragment.
 */
#include "controller/alerts/webhook_url.h"

#include <curl/curl.h>

#include <memory>

namespace tqc {

namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct TextDeleter {
    void operator()(char* s) const { curl_free(s); }
};

// A part of the URL, or empty when it has none.
std::string part(CURLU* url, CURLUPart which, unsigned flags = 0) {
    char* raw = nullptr;
    if (curl_url_get(url, which, &raw, flags) != CURLUE_OK || raw == nullptr) {
        return {};
    }
    // curl_url_get allocates the text; the owner frees it with curl_free after the return copies
    // it into a std::string.
    std::unique_ptr<char, TextDeleter> owned(raw);
    return raw;
}

} // namespace

Result<WebhookUrl> parse_webhook_url(const std::string& text) {
    const char* const expected = "expected http://HOST[:PORT]/PATH or https://...";
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url) {
        return fail("out of memory");
    }
    // Any scheme is parsed, so that the error can name the wrong one.
    if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
        CURLUE_OK) {
        return fail(std::string("not a URL; ") + expected);
    }
    const std::string scheme = part(url.get(), CURLUPART_SCHEME);
    if (scheme != "http" && scheme != "https") {
        // Only the parsed scheme goes into the error, never the rest of the text.
        return fail("the scheme is " + scheme + ", not http or https; " + expected);
    }
    const std::string host = part(url.get(), CURLUPART_HOST);
    if (host.empty()) {
        return fail(std::string("a URL without a host; ") + expected);
    }
    WebhookUrl out;
    out.url = part(url.get(), CURLUPART_URL);
    out.shown = scheme + "://" + host + ":" + part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT) +
                part(url.get(), CURLUPART_PATH);
    return out;
}

} // namespace tqc
