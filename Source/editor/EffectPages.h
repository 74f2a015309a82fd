// What the editor does for effect pages, apart from the editor itself: where a page's paths lead,
// the messages it sends them, and how their URLs map to their plug-ins' files.
#pragma once

#include "content/ContentStore.h"
#include "hosting/WclapNode.h"

#include <juce_core/juce_core.h>

#include <optional>

namespace rack::pages
{
/** The file an effect page names by `path` inside its effect's folders, or the empty file when the
    path is refused. "data/..." names the data folder's files (read and written); "presets/..." the
    presets folder's, only when `writable` is false. The rest of the path may not be empty, hold
    "\", ":" or control characters, name the folder itself, nor lead out of it: neither by "..",
    by an absolute path, nor through a symbolic link (both sides are compared resolved, case
    sensitively as the file system does); a path too long for the file system is refused too.
    The file returned is the path as named, not its resolved form. [thread-safe] */
juce::File fileInFolders (const WclapNode::Folders& folders, const juce::String& path, bool writable);

/** The folder of `folders` that a page path names: the data folder for "data/...", the presets
    folder for "presets/..." when `writable` is false, else the empty file. [thread-safe] */
juce::File folderOf (const WclapNode::Folders& folders, const juce::String& path, bool writable);

/** The "host" envelope that carries `message` to the effect page `pageId`:
    {"type": "host", "id": pageId, "message": message}. */
juce::var hostEnvelope (int pageId, const juce::var& message);

/** The answer to one request: {"type": "reply", "req": req, "ok": ok, "error": error}. */
juce::var reply (const juce::var& req, bool ok, const juce::String& error);

/** The bytes a plug-in sent to its page: {"type": "fx", "id": pageId, "data": Base64}. */
juce::var fxMessage (int pageId, const void* data, size_t size);

/** A page's "content" event: {"type", "state" by name, "done", "total", "error"}. */
juce::var contentEvent (const ContentStore::Status& status);

/** The page message of an add waiting for its content: {"type": "download", "name", "done", "total"}. */
juce::var downloadMessage (const juce::String& name, const ContentStore::Status& status);

/** A URL the rack's web view asks for, as an effect page's file: under "/fx/<page id>/" the page id
    and the plug-in's path ("/fx/7/ui/a.js" gives 7 and "/ui/a.js"; "/fx/7" gives 7 and "/"). */
struct FxPath
{
    int pageId = 0;
    juce::String path;
};
std::optional<FxPath> fxPathOf (const juce::String& url);

/** A page file as served to the rack's web view: HTML loads "wclap.js" beside itself instead of at
    the root and, when `startScript` is given, runs it first (`withStartScript`); a file without a
    media type is "application/octet-stream". */
void prepareServedFile (juce::MemoryBlock& bytes, juce::String& mediaType, const juce::String& startScript = {});

/** `html` with `script` in a script element at the start of the document: just inside its head,
    else just inside its html element, else after its doctype, else first of all (a doctype stays
    first, so the page keeps its standards mode). Pure. */
juce::String withStartScript (const juce::String& html, const juce::String& script);
} // namespace rack::pages
