/*
 * Turns what an effect page asks for into files and messages, without touching the editor. A page
 * path first picks a folder by its prefix, then the rest is checked as text, for length and for
 * staying inside that folder; a failed check gives the empty file. URLs under "/fx/" are split
 * into a page id and a path, and served HTML is adjusted so it finds its script and runs a start
 * script before its own. The functions share no state and work on their arguments alone.
 */
#include "editor/EffectPages.h"

#include "content/ContentFolder.h"

#include <climits>
#include <cstring>

namespace rack::pages
{
namespace
{
juce::var object (std::initializer_list<std::pair<const char*, juce::var>> fields)
{
    auto* o = new juce::DynamicObject();
    for (const auto& [key, value] : fields)
        o->setProperty (key, value);
    return juce::var (o);
}

// Both limits count UTF-8 bytes, not characters. PATH_MAX includes the terminating null, so a path
// of exactly that many bytes is refused, while NAME_MAX doesn't, so a name of exactly that length
// passes.
bool fitsTheFileSystem (const juce::String& path)
{
    if (path.getNumBytesAsUTF8() >= PATH_MAX)
        return false;
    for (const auto& part : juce::StringArray::fromTokens (path, "/", {}))
        if (part.getNumBytesAsUTF8() > NAME_MAX)
            return false;
    return true;
}
} // namespace

juce::File folderOf (const WclapNode::Folders& folders, const juce::String& path, bool writable)
{
    // The slash is part of the prefix, so "data" alone or "database/x" names no folder.
    if (path.startsWith ("data/"))
        return folders.data;
    if (! writable && path.startsWith ("presets/"))
        return folders.presets;
    return {};
}

juce::File fileInFolders (const WclapNode::Folders& folders, const juce::String& path, bool writable)
{
    const auto root = folderOf (folders, path, writable);
    // "data/takes/a.wav" leaves "takes/a.wav"; "data/" leaves nothing and is refused below.
    const auto rest = path.fromFirstOccurrenceOf ("/", false, false);
    if (root == juce::File() || rest.isEmpty() || rest.containsAnyOf ("\\:"))
        return {};
    for (const auto c : rest)
        if (c < 0x20 || c == 0x7f)
            return {};

    // `getChildFile` follows ".." and returns an absolute argument as it is: "data//etc/x" leaves
    // "/etc/x", which leads out of the root. So the result has to pass `contains` below before it
    // may be returned.
    const auto candidate = root.getChildFile (rest);
    if (! fitsTheFileSystem (candidate.getFullPathName()))
        return {};
    // Strictly inside as named and as resolved (through its deepest existing ancestor).
    if (! ContentFolder (root).contains (candidate))
        return {};
    return candidate;
}

juce::var hostEnvelope (int pageId, const juce::var& message)
{
    return object ({ { "type", "host" }, { "id", pageId }, { "message", message } });
}

juce::var reply (const juce::var& req, bool ok, const juce::String& error)
{
    return object ({ { "type", "reply" }, { "req", req }, { "ok", ok }, { "error", ok ? juce::String() : error } });
}

juce::var fxMessage (int pageId, const void* data, size_t size)
{
    return object ({ { "type", "fx" }, { "id", pageId }, { "data", juce::Base64::toBase64 (data, size) } });
}

juce::var contentEvent (const ContentStore::Status& status)
{
    return object ({ { "type", "content" },
                     { "state", ContentStore::getPageName (status.state) },
                     { "done", status.done },
                     { "total", status.total },
                     { "error", status.message } });
}

juce::var downloadMessage (const juce::String& name, const ContentStore::Status& status)
{
    return object ({ { "type", "download" }, { "name", name }, { "done", status.done }, { "total", status.total } });
}

std::optional<FxPath> fxPathOf (const juce::String& url)
{
    if (! url.startsWith ("/fx/"))
        return std::nullopt;
    const auto rest = url.substring (4);
    const auto slash = rest.indexOfChar ('/');
    const auto idText = slash < 0 ? rest : rest.substring (0, slash);
    FxPath result;
    // Digits are read up to the first other character, so "7?x" gives 7. An id that doesn't begin
    // with a digit gives 0.
    result.pageId = idText.initialSectionContainingOnly ("0123456789").getIntValue();
    result.path = "/" + (slash < 0 ? juce::String() : rest.substring (slash + 1));
    return result;
}

juce::String withStartScript (const juce::String& html, const juce::String& script)
{
    const auto element = "<script>" + script + "</script>";
    // Just past the '>' that ends the tag starting at `at` (quoted attribute values may hold '>').
    const auto tagEnd = [&] (int at) -> int {
        // Holds the quote character that opened the current attribute value, or 0 outside one. In
        // `<html title="a>b">` the first '>' is skipped and the second ends the tag; a tag that
        // never ends gives -1.
        juce::juce_wchar quote = 0;
        for (int i = at; i < html.length(); ++i)
        {
            const auto c = html[i];
            if (quote != 0)
                quote = c == quote ? 0 : quote;
            else if (c == '"' || c == '\'')
                quote = c;
            else if (c == '>')
                return i + 1;
        }
        return -1;
    };
    // Just past the first opening tag named `name` (not one whose name only begins with it).
    const auto afterTag = [&] (const char* name) -> int {
        const auto length = (int) std::strlen (name);
        for (int at = html.indexOfIgnoreCase (name); at >= 0; at = html.indexOfIgnoreCase (at + 1, name))
        {
            // For "<head" this turns down "<header>", whose next character is 'e', and the search
            // goes on behind it.
            const auto next = html[at + length];
            if (next == '>' || next == '/' || juce::CharacterFunctions::isWhitespace (next))
                return tagEnd (at);
        }
        return -1;
    };
    // The first place found wins. A tag that is missing or never closed gives -1 and leaves the
    // choice to the next one.
    for (const auto* name : { "<head", "<html" })
        if (const auto at = afterTag (name); at >= 0)
            return html.substring (0, at) + element + html.substring (at);
    // Whitespace may stand before the doctype, so its position is measured first and the script
    // goes in behind the doctype's own '>'.
    const auto start = html.length() - html.trimStart().length();
    if (html.substring (start).startsWithIgnoreCase ("<!doctype"))
        if (const auto end = tagEnd (start); end >= 0)
            return html.substring (0, end) + element + html.substring (end);
    return element + html;
}

void prepareServedFile (juce::MemoryBlock& bytes, juce::String& mediaType, const juce::String& startScript)
{
    if (mediaType.startsWithIgnoreCase ("text/html"))
    {
        // Done before the start script goes in, so the script's own text is never rewritten. The
        // match is exact: other spellings of the attribute stay as they are.
        auto text = juce::String::fromUTF8 (static_cast<const char*> (bytes.getData()), (int) bytes.getSize())
                        .replace ("src=\"/wclap.js\"", "src=\"wclap.js\"");
        if (startScript.isNotEmpty())
            text = withStartScript (text, startScript);
        bytes.replaceAll (text.toRawUTF8(), text.getNumBytesAsUTF8());
    }
    if (mediaType.isEmpty())
        mediaType = "application/octet-stream";
}
} // namespace rack::pages
