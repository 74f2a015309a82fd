/*
 * Tests page addresses by their scheme and converts between the address a caller gives, the URL
 * the web view loads and the path a request asks for. hasScheme is the syntax test underneath:
 * schemeOf cuts out the scheme once it passes, and the comparisons then ignore letter case. No
 * state is kept, and a mismatch is answered with nothing or false.
 */
#include "webview_gui/PageAddress.h"

#include <cctype>

namespace webview_gui::helpers {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    // std::tolower is undefined for negative values, which a plain char may hold for a non-ASCII
    // byte, hence the casts.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The scheme of `uri` without its ":", or nothing.
std::optional<std::string_view> schemeOf(std::string_view uri) {
    // The result is a view into `uri` and must not outlive that text.
    if (!hasScheme(uri))
        return std::nullopt;
    return uri.substr(0, uri.find(':'));
}

// "host:port" of a URL with an authority ("scheme://authority/..."), or nothing.
std::optional<std::string_view> authorityOf(std::string_view url) {
    const auto scheme = schemeOf(url);
    if (!scheme)
        return std::nullopt;
    std::string_view rest = url.substr(scheme->size() + 1);
    if (rest.substr(0, 2) != "//")
        return std::nullopt;
    rest.remove_prefix(2);
    return rest.substr(0, rest.find_first_of("/?#"));
}

} // namespace

bool hasScheme(std::string_view uri) {
    if (uri.empty() || uri[0] == ':')
        return false;
    for (const char c : uri) {
        if (c == ':')
            return true;
        // Any other character ends the search, so the colon in "a/b:c" does not make a scheme.
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return false;
    }
    return false;
}

bool hasSchemeNamed(std::string_view uri, std::string_view scheme) {
    const auto own = schemeOf(uri);
    return own && equalsIgnoringCase(*own, scheme);
}

std::optional<std::string> pageUrlOf(std::string_view uri) {
    if (hasScheme(uri)) {
        if (hasSchemeNamed(uri, "javascript"))
            return std::nullopt;
        return std::string(uri);
    }
    std::string url(pageScheme);
    url += "://";
    // The authority stays empty: "a.html" becomes pageScheme plus ":///a.html", from which
    // requestPathOf gives back "/a.html".
    if (uri.empty() || uri[0] != '/')
        url += '/';
    url += uri;
    return url;
}

std::optional<std::string> requestPathOf(std::string_view requestUrl) {
    if (!hasSchemeNamed(requestUrl, pageScheme))
        return std::nullopt;
    // The schemes matched in full length, so this offset holds even where their letter case
    // differs.
    const std::string_view rest = requestUrl.substr(pageScheme.size() + 1);
    if (rest.substr(0, 2) != "//")
        return std::nullopt;
    return std::string(rest.substr(2));
}

bool isSameDocument(std::string_view pageUrl, std::string_view currentUrl) {
    const auto expectedScheme = schemeOf(pageUrl);
    const auto currentScheme = schemeOf(currentUrl);
    if (!expectedScheme || !currentScheme || !equalsIgnoringCase(*expectedScheme, *currentScheme))
        return false;
    if (equalsIgnoringCase(*expectedScheme, pageScheme))
        return true;
    const auto pageAuthority = authorityOf(pageUrl);
    if (pageAuthority) {
        const auto currentAuthority = authorityOf(currentUrl);
        return currentAuthority && equalsIgnoringCase(*pageAuthority, *currentAuthority);
    }
    // Without an authority, as in a "data:" URL, just the identical text matches.
    return pageUrl == currentUrl;
}

std::optional<std::string> localPathOfFileUri(std::string_view uri) {
    if (!hasSchemeNamed(uri, "file"))
        return std::nullopt;
    std::string_view path = uri.substr(5);
    const auto firstOther = path.find_first_not_of('/');
    // Leading slashes shrink to one: "///tmp/a" has three, so two go and "/tmp/a" remains.
    const std::size_t slashes = firstOther == std::string_view::npos ? path.size() : firstOther;
    if (slashes > 1)
        path.remove_prefix(slashes - 1);
    return std::string(path);
}

} // namespace webview_gui::helpers
