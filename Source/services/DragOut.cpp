#include "services/DragOut.h"

#include "catalog/BackgroundWork.h"
#include "content/ContentFolder.h"
#include "services/DropFiles.h"
#include "Paths.h"

#include <atomic>
#include <memory>

namespace rack::dragout
{
namespace
{
/** The copies that drags wait for, each on a thread of its own; at the process's end (or the
    plug-in's unloading) those still running are stopped and their temporary files removed. */
BackgroundWork& copying()
{
    static BackgroundWork work;
    return work;
}
} // namespace

void start (juce::Component& from, const juce::StringArray& files, std::function<void (bool)> done)
{
    if (files.isEmpty())
    {
        done (false);
        return;
    }
    if (const int number = startWhenReady (from, std::move (done)); number != 0)
        filesReady (number, files);
}

void handleRequest (juce::Component& editor, const juce::var& request, RequestFunctions functions)
{
    const int pageId = request["id"];
    const auto req = request["req"];
    const auto page = functions.fileOfEffect (pageId, request["path"].toString());
    if (page.folder == juce::File() || page.file == juce::File())
    {
        functions.replyToPage (pageId, req, false, "no such file");
        return;
    }
    // Opened now, and made into what is handed out from this descriptor only.
    const ContentFolder effectFolder (page.folder);
    auto file = std::make_shared<ContentFolder::Reader> (effectFolder, page.file, maxDragBytes);
    if (! file->isOpen())
    {
        const bool tooLarge = file->refused() == ContentFolder::Reader::Refused::tooLarge;
        functions.replyToPage (pageId, req, false, tooLarge ? "the drag didn't start" : "no such file");
        return;
    }

    // Set once the drag has ended or could not start: a copy still running stops.
    auto over = std::make_shared<std::atomic<bool>> (false);
    juce::Component::SafePointer<juce::Component> alive (&editor);
    const int number = startWhenReady (editor,
                                       [alive, pageId, req, over, reply = std::move (functions.replyToPage)] (bool ok)
                                       {
                                           *over = true;
                                           if (alive != nullptr)
                                               reply (pageId, req, ok, ok ? juce::String() : juce::String ("the drag didn't start"));
                                       });
    if (number == 0)
        return;

    const DropFiles drops (paths::dragFiles());
    const auto name = page.file.getFileName();
    if (const auto linked = drops.link (*file, name); linked != juce::File())
    {
        filesReady (number, { linked.getFullPathName() });
        return;
    }
    copying().launch (
        [drops, file, name, over, number]
        {
            const auto copied = drops.copy (*file, name, *over);
            const auto files = copied == juce::File() ? juce::StringArray() : juce::StringArray (copied.getFullPathName());
            juce::MessageManager::callAsync ([number, files] { filesReady (number, files); });
        });
}
} // namespace rack::dragout
