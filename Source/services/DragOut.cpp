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

/** Files that have their names already. */
class Named final : public HandOut
{
public:
    explicit Named (juce::StringArray f) : files (std::move (f)) {}
    juce::StringArray place() override { return files; }

private:
    juce::StringArray files;
};

/** A copy that takes its name in the drags' folder only as its drag starts. */
class PlacedCopy final : public HandOut
{
public:
    explicit PlacedCopy (std::shared_ptr<DropFiles::Copy> c) : copy (std::move (c)) {}

    juce::StringArray place() override
    {
        const auto placed = copy->place();
        return placed == juce::File() ? juce::StringArray() : juce::StringArray (placed.getFullPathName());
    }

    void unplace() override { copy->unplace(); }

private:
    std::shared_ptr<DropFiles::Copy> copy;
};
} // namespace

void start (juce::Component& from, const juce::StringArray& files, std::function<void (bool)> done)
{
    if (files.isEmpty())
    {
        done (false);
        return;
    }
    if (const int number = startWhenReady (from, std::move (done)); number != 0)
        filesReady (number, std::make_unique<Named> (files));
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

    // The copy goes with the last of its holders unless its drag started: when the drag ends
    // otherwise, when a newer drag replaces it, or when it is made too late.
    copying().launch (
        [drops = DropFiles (paths::dragFiles()), file, name = page.file.getFileName(), over, number]
        {
            std::shared_ptr<DropFiles::Copy> copy = drops.copy (*file, name, *over);
            juce::MessageManager::callAsync (
                [number, copy] { filesReady (number, copy != nullptr ? std::make_unique<PlacedCopy> (copy) : nullptr); });
        });
}
} // namespace rack::dragout
