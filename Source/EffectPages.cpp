/*
 * Turns page paths into files on disk, builds tagged message objects, takes "/fx/" URLs apart and
 * adjusts a file's bytes and media type. The functions share no state and need no order of calls.
 * The lookups refuse by value, with an empty File or nullopt, so a caller must test what it gets
 * back.
 */
#include "EffectPages.h"

#include "ContentFolder.h"

#include <climits>

namespace rack::pages
{
namespace
{
juce::var object (std::initializer_list<std::pair<const char*, juce::var>> fields)
{
    // The returned var holds a counted reference, so the object goes with its last holder and
    // nobody deletes it.
    auto* o = new juce::DynamicObject();
    for (const auto& [key, value] : fields)
        o->setProperty (key, value);
    return juce::var (o);
}

bool fitsTheFileSystem (const juce::String& path)
{
    // PATH_MAX counts the closing null, so a path of exactly that many bytes is already too long.
    // NAME_MAX does not count it, hence the `>` below.
    if (path.getNumBytesAsUTF8() >= PATH_MAX)
        return false;
    for (const auto& part : juce::StringArray::fromTokens (path, "/", {}))
        if (part.getNumBytesAsUTF8() > NAME_MAX)
            return false;
    return true;
}
} // namespace

// "data/a/b.wav" becomes a/b.wav below the data folder. "presets/" matches only when reading, so a
// writable request for it gets an empty File.
juce::File fileInFolders (const WclapNode::Folders& folders, const juce::String& path, bool writable)
{
    juce::File root;
    if (path.startsWith ("data/"))
        root = folders.data;
    else if (! writable && path.startsWith ("presets/"))
        root = folders.presets;
    else
        return {};

    const auto rest = path.fromFirstOccurrenceOf ("/", false, false);
    if (root == juce::File() || rest.isEmpty() || rest.containsAnyOf ("\\:"))
        return {};
    for (const auto c : rest)
        if (c < 0x20 || c == 0x7f)
            return {};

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
    // A successful reply drops any error text the caller passed.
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

// "/fx/12/ui/a.js" gives page 12 and path "/ui/a.js"; "/fx/12" gives path "/". An id that does not
// start with a digit reads as 0.
std::optional<FxPath> fxPathOf (const juce::String& url)
{
    if (! url.startsWith ("/fx/"))
        return std::nullopt;
    const auto rest = url.substring (4);
    const auto slash = rest.indexOfChar ('/');
    const auto idText = slash < 0 ? rest : rest.substring (0, slash);
    FxPath result;
    result.pageId = idText.initialSectionContainingOnly ("0123456789").getIntValue();
    result.path = "/" + (slash < 0 ? juce::String() : rest.substring (slash + 1));
    return result;
}

void prepareServedFile (juce::MemoryBlock& bytes, juce::String& mediaType)
{
    if (mediaType.startsWithIgnoreCase ("text/html"))
    {
        // A URL that starts with a slash resolves from the server's root; the relative form
        // resolves beside the page itself.
        const auto text = juce::String::fromUTF8 (static_cast<const char*> (bytes.getData()), (int) bytes.getSize())
                              .replace ("src=\"/wclap.js\"", "src=\"wclap.js\"");
        bytes.replaceAll (text.toRawUTF8(), text.getNumBytesAsUTF8());
    }
    if (mediaType.isEmpty())
        mediaType = "application/octet-stream";
}
} // namespace rack::pages
