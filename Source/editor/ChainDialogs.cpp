// Saving and loading whole chains through the native file dialogs.
#include "editor/PluginEditor.h"

#include "catalog/BrowserSettings.h"
#include "catalog/PluginCatalog.h"
#include "editor/ChainFiles.h"

void RackEditor::saveChain()
{
    juce::SharedResourcePointer<BrowserSettings> settings;
    const auto folder = settings->getChainFolder();
    // The display names, in the rack's order, serve only to suggest a file name.
    juce::StringArray names;
    for (auto& effect : processor.effects)
        names.add (PluginCatalog::getDisplayName (effect->description));

    // The dialog doesn't ask about replacing a file: the name it gives may still get ".qvx", and the
    // question must be about the file that will be written (saveChainAs asks).
    chooser = std::make_unique<juce::FileChooser> ("Save Chain", folder.getChildFile (rack::chains::suggestedName (names)),
                                                   "*.qvx", true, false, this);
    // Returns at once; the answer comes later on the message thread. The chooser is a member
    // because a local one would be destroyed on return, and its callback with it. For the same
    // reason the callback may use `this`: the chooser goes when the editor goes.
    chooser->launchAsync (juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles,
                          [this] (const juce::FileChooser& dialog) { saveChainAs (dialog.getResult()); });
}

void RackEditor::saveChainAs (const juce::File& chosen)
{
    // A cancelled dialog gives an empty File, so the remembered folder stays as it was.
    if (chosen == juce::File())
        return;
    // "Lead" becomes "Lead.qvx" before the existence test, so the test and the question concern
    // the file that is really written.
    const auto file = rack::chains::withChainExtension (chosen);
    juce::SharedResourcePointer<BrowserSettings> settings;
    // Remembered before anything is written, so the next dialog opens in this folder even if the
    // user declines to replace or the write fails.
    settings->properties.setValue ("chainFolder", file.getParentDirectory().getFullPathName());
    if (! file.exists())
    {
        writeChain (file);
        return;
    }
    // The box doesn't block, and the editor can be closed while it is open; the SafePointer then
    // turns null. The file is captured by value because `chosen` is only a reference.
    juce::Component::SafePointer<RackEditor> self (this);
    juce::AlertWindow::showOkCancelBox (juce::MessageBoxIconType::WarningIcon, "Replace \"" + file.getFileName() + "\"?",
                                        "A chain of that name is already in " + file.getParentDirectory().getFullPathName()
                                            + ". Replacing it overwrites the chain it holds.",
                                        "Replace", "Cancel", this,
                                        juce::ModalCallbackFunction::create ([self, file] (int result) {
                                            // 0 is the Cancel button.
                                            if (self != nullptr && result != 0)
                                                self->writeChain (file);
                                        }));
}

void RackEditor::writeChain (const juce::File& file)
{
    // False covers both a state that couldn't be made and a file that couldn't be written; the
    // user gets the same message for either.
    if (! rack::chains::save (processor, file))
        showChainError ("Couldn't save the chain", "\"" + file.getFileName() + "\" couldn't be written to "
                                                       + file.getParentDirectory().getFullPathName()
                                                       + ". Check that the folder is writable, or save it somewhere else.");
}

void RackEditor::loadChain()
{
    juce::SharedResourcePointer<BrowserSettings> settings;
    chooser = std::make_unique<juce::FileChooser> ("Load Chain", settings->getChainFolder(), "*.qvx", true, false, this);
    chooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                          [this] (const juce::FileChooser& dialog) {
                              const auto file = dialog.getResult();
                              if (file == juce::File())
                                  return;
                              // Taken anew because the pointer in the enclosing method is gone by
                              // the time the dialog answers.
                              juce::SharedResourcePointer<BrowserSettings> s;
                              s->properties.setValue ("chainFolder", file.getParentDirectory().getFullPathName());
                              // An empty string means success; anything else is a finished
                              // sentence for the user. The folder has been stored by then, so a
                              // refused file still moves the next dialog to its folder.
                              if (const auto why = rack::chains::load (processor, file); why.isNotEmpty())
                                  showChainError ("Couldn't load the chain", why);
                          });
}

void RackEditor::showChainError (const juce::String& title, const juce::String& message)
{
    // Asynchronous, so the message thread isn't held in a modal loop while the box is open.
    juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::WarningIcon, title, message, "OK", this);
}
