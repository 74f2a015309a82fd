#include "services/DragOut.h"

namespace rack::dragout
{
void handleRequest (juce::Component& editor, const juce::var& request, RequestFunctions functions)
{
    const int pageId = request["id"];
    const auto req = request["req"];
    const auto file = functions.fileOfEffect (pageId, request["path"].toString());
    if (file == juce::File() || ! file.existsAsFile())
    {
        functions.replyToPage (pageId, req, false, "no such file");
        return;
    }
    juce::Component::SafePointer<juce::Component> alive (&editor);
    start (editor, { file.getFullPathName() },
           [alive, pageId, req, reply = std::move (functions.replyToPage)] (bool ok)
           {
               if (alive != nullptr)
                   reply (pageId, req, ok, ok ? juce::String() : juce::String ("the drag didn't start"));
           });
}
} // namespace rack::dragout
