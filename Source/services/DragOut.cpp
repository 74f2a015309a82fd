#include "services/DragOut.h"

#include "content/ContentFolder.h"
#include "Paths.h"
#include "WriteAtomically.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>

namespace rack::dragout
{
namespace
{
/** This process's copies of dragged files: dragCopies()/<process id>/<drag number>/<name>. */
class Copies
{
public:
    // At the process's end (or the plug-in's unloading) nothing of this process is dragged.
    ~Copies() { own().deleteRecursively(); }

    /** Removes the folders of drags that have ended and of processes that are gone. */
    void removeOld() const
    {
        for (const auto& drag : own().findChildFiles (juce::File::findDirectories, false))
            if (running.count (drag.getFileName().getIntValue()) == 0)
                drag.deleteRecursively();
        for (const auto& process : paths::dragCopies().findChildFiles (juce::File::findDirectories, false))
        {
            const auto pid = process.getFileName().getIntValue();
            if (process.getFileName() == juce::String (pid) && processHasEnded (pid))
                process.deleteRecursively();
        }
    }

    /** A new, empty folder of its own for the next drag and its number; the empty file when it
        can't be made. */
    juce::File make (int& number)
    {
        number = ++last;
        const auto folder = own().getChildFile (juce::String (number));
        if (! paths::makeFolder (own()) || ::mkdir (folder.getFullPathName().toRawUTF8(), 0755) != 0)
            return {};
        return folder;
    }

    std::set<int> running; // drags whose copy is in use: from the drag's start to its end

private:
    static juce::File own() { return paths::dragCopies().getChildFile (juce::String ((int) ::getpid())); }

    int last = 0;
};

Copies& copies()
{
    static Copies c;
    return c;
}

/** A copy of the page's file as it is now, for drag `number`; the empty file (and `error` set)
    when there is none. */
juce::File copyOf (const PageFile& page, int& number, juce::String& error)
{
    error = "no such file";
    if (page.folder == juce::File() || page.file == juce::File())
        return {};
    const ContentFolder from (page.folder);
    ContentFolder::Reader in (from, page.file, maxDragBytes);
    if (! in.isOpen())
    {
        if (in.refused() == ContentFolder::Reader::Refused::tooLarge)
            error = "the drag didn't start";
        return {};
    }

    error = "the drag didn't start";
    const auto folder = copies().make (number);
    if (folder == juce::File())
        return {};
    const auto copy = folder.getChildFile (page.file.getFileName());
    const ContentFolder to (folder);
    ContentFolder::Writer out (to, copy);
    constexpr size_t blockBytes = 1 << 20;
    juce::HeapBlock<char> block (blockBytes);
    for (;;)
    {
        const auto got = in.read (block.get(), blockBytes);
        if (got < 0 || (got > 0 && ! out.write (block.get(), (size_t) got)))
            return {};
        if (got == 0)
            break;
    }
    if (! out.commit())
        return {};
    error = {};
    return copy;
}
} // namespace

void handleRequest (juce::Component& editor, const juce::var& request, RequestFunctions functions)
{
    const int pageId = request["id"];
    const auto req = request["req"];
    copies().removeOld();
    int number = 0;
    juce::String error;
    const auto copy = copyOf (functions.fileOfEffect (pageId, request["path"].toString()), number, error);
    if (copy == juce::File())
    {
        functions.replyToPage (pageId, req, false, error);
        return;
    }
    copies().running.insert (number);
    juce::Component::SafePointer<juce::Component> alive (&editor);
    start (editor, { copy.getFullPathName() },
           [alive, pageId, req, number, reply = std::move (functions.replyToPage)] (bool ok)
           {
               copies().running.erase (number);
               if (alive != nullptr)
                   reply (pageId, req, ok, ok ? juce::String() : juce::String ("the drag didn't start"));
           });
}
} // namespace rack::dragout
