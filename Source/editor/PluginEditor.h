// The plug-in's editor: the rack's page in one web view, and the native side of its protocol.
#pragma once

#include "catalog/SelfUpdate.h"
#include "content/ContentStore.h"
#include "editor/BrowserView.h"
#include "hosting/WclapRender.h"
#include "mic/Pages.h"
#include "rack/PluginProcessor.h"
#include "services/Gamepads.h"
#include "services/KeyFocus.h"
#include "voice/Pages.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <map>
#include <memory>
#include <optional>
#include <set>

/** The rack's editor: one `BrowserView` showing the rack's page, the page protocol's native side
    ("shell" messages both ways), the window's layout for the page's views, and the native editors of
    effects without a page, embedded under the page's bar.

    `RackProcessor::createEditor` makes it; the framework's wrapper owns it and deletes it before the
    processor. It owns only what serves the page (native editors, the updater); the effects belong
    to the processor, which tells it of every change through `RackProcessor::Listener`. Message
    thread only. */
class RackEditor : public juce::AudioProcessorEditor,
                   private RackProcessor::Listener,
                   private juce::ComponentListener,
                   private juce::ChangeListener,
                   private juce::Timer,
                   private rack::gamepads::Listener,
                   private rack::ContentStore::Listener
{
public:
    enum class ViewMode
    {
        panel, // the catalog browser
        page,  // the selected effect's page
        editor // the selected effect's native editor
    };

    struct Size
    {
        int width = 0, height = 0;
        bool operator== (const Size& other) const noexcept { return width == other.width && height == other.height; }
    };

    explicit RackEditor (RackProcessor& processor);
    ~RackEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    void setScaleFactor (float newScale) override;

    /** One "shell" message from the page. */
    void handle (const juce::var& message);

    /** Sends "state": the catalog, the chain, the add in progress, the settings. */
    void sendState();
    /** Sends "macros" when `force` is set or its text changed since the last one sent. */
    void sendMacros (bool force);
    /** Sends "download" while the add in progress waits for its effect's content. */
    void sendDownload();

    /** Sizes the window for the view mode and shows or hides the selected effect's native editor. */
    void layoutWindow();

    /** "add" and "replace": the catalog entry the page named, added when its module is ready. */
    void choose (const juce::var& message);
    /** "refresh": the catalog, the effects' newest modules and the page. */
    void refreshAll();

    /** Forgets and deletes the native editor of `instance`, if one was made. */
    void dropEditor (juce::AudioPluginInstance* instance);

    /** Sends `message` to the effect page `pageId`, in the "host" envelope. */
    void sendToPage (int pageId, const juce::var& message);
    /** "gamepad": subscribes or unsubscribes an effect page to gamepad events. */
    void gamepad (const juce::var& request);
    /** "drag": drags one of the effect's files out of the window. */
    void dragOut (const juce::var& request);

    /** The update callback: passes the installer download's reports to the page. */
    void updateReported (const juce::String& state, double progress, const juce::String& error);

    //==============================================================================================
    // Effect pages: their files, their requests, chain files (EffectPageServing.cpp,
    // EffectPageRequests.cpp, ChainDialogs.cpp).

    /** A file of an effect page for the web view: "/fx/<page id>/..." from that effect's plug-in,
        any other path from the selected effect's. Opens the page on its first file. */
    std::optional<WebResource> serveEffectPage (const juce::String& url);
    /** The sink of the page `pageId`: the plug-in's bytes go to the page as "fx" messages. */
    std::function<void (const void* data, size_t size)> pageSinkFor (int pageId);
    /** The chain entry whose hosted effect has the page `pageId`, or null. */
    RackProcessor::Effect* effectOfPage (int pageId) const;
    /** The file an effect page names, inside its effect's folders; empty when refused. */
    juce::File fileOfEffect (int pageId, const juce::String& path, bool writable) const;
    /** Answers one request of an effect page, in the host envelope. */
    void replyToPage (int pageId, const juce::var& req, bool ok, const juce::String& error);
    /** "render": a copy of the page's effect rendered into a WAV file in its data folder. */
    void render (const juce::var& message);
    /** "content": the state of the page's effect's content (and a retry); events follow. */
    void content (const juce::var& message);
    /** Sends one page its "content" event. */
    void sendContentTo (int pageId);
    /** "saveChain" and "loadChain": the whole rack to and from a ".qvx" file. */
    void saveChain();
    void loadChain();
    /** The save dialog's answer: the file gets ".qvx" (unless it has it) and, when a file of that
        final name exists, the user is asked before it is replaced. */
    void saveChainAs (const juce::File& chosen);
    /** Writes the rack into `file`; a failure is shown in a warning box. */
    void writeChain (const juce::File& file);
    void showChainError (const juce::String& title, const juce::String& message);

    std::map<int, std::unique_ptr<WclapRender>> renders;
    std::set<int> contentPages;
    std::unique_ptr<juce::FileChooser> chooser;

    //==============================================================================================
    RackProcessor& processor;
    BrowserView browser;
    rack::keyfocus::Keeper keeper { *this };
    std::map<juce::AudioPluginInstance*, std::unique_ptr<juce::AudioProcessorEditor>> editors;
    juce::SharedResourcePointer<rack::ContentStore> contentStore;
    std::unique_ptr<SelfUpdate> updater;
    std::unique_ptr<rack::voice::Pages> voicePages;
    std::unique_ptr<rack::mic::Pages> micPages;
    std::set<int> gamepadPages;
    juce::AudioProcessorEditor* shownEditor = nullptr;
    juce::AudioPluginInstance* shownInstance = nullptr;
    ViewMode viewMode = ViewMode::panel;
    int barHeight = 40;
    Size panelSize { 1040, 680 };
    Size pageSize { 0, 0 };
    bool refreshing = false;
    bool inLayout = false;
    float scale = 1.0f;
    juce::String lastMacros;

    static constexpr int timerIntervalMs = 33;
    static constexpr int minWidth = 520, minHeight = 360, maxSide = 16384;

private:
    void rackEffectWillBeRemoved (juce::AudioPluginInstance* instance) override;
    void rackChainChanged() override;
    void rackMacrosChanged() override;
    void timerCallback() override;
    void componentMovedOrResized (juce::Component&, bool wasMoved, bool wasResized) override;
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;
    void contentChanged (const juce::File& folder) override;
    void gamepadsChanged (const juce::var& event) override;

    rack::gamepads::PageFunctions gamepadFunctions();

    /** The selected chain entry, or null when the selection lies outside the chain. */
    RackProcessor::Effect* selectedEffect() const;
    /** Sets the editor's size at its position with `inLayout` set. */
    void setOwnSize (int width, int height);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RackEditor)
};
