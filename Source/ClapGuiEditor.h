// The native editor of a hosted CLAP plug-in that draws its own embedded window.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <clap/clap.h>

#include <memory>

/** An editor for a plug-in's own window: the plug-in's gui, made for the platform's embedded window
    interface ("x11" here), lives inside a socket that fills the editor. The editor takes the
    plug-in's size, and follows host resizes when the plug-in can be resized. Made by the hosted
    effect when asked for its editor (the rack shows it under the page's bar); hides and destroys the
    plug-in's gui when it goes. Message thread only; `beforeCall` runs before each call into the
    plug-in (the hosted effect waits there for a running process call). */
class ClapGuiEditor : public juce::AudioProcessorEditor
{
public:
    /** The editor, or null when the plug-in has no gui for an embedded window or refuses to make
        one. `plugin` and `gui` must outlive the editor. */
    static std::unique_ptr<ClapGuiEditor> create (juce::AudioProcessor& owner, const clap_plugin_t* plugin,
                                                  const clap_plugin_gui_t* gui, std::function<void()> beforeCall = {});

    ~ClapGuiEditor() override;

    void resized() override;

    /** The window interface the plug-in's gui is made for. */
    static const char* windowApi();

    struct Embedding;

private:
    ClapGuiEditor (juce::AudioProcessor& owner, const clap_plugin_t* plugin, const clap_plugin_gui_t* gui,
                   std::function<void()> beforeCall);
    void call() const;

    const clap_plugin_t* plugin;
    const clap_plugin_gui_t* gui;
    std::function<void()> beforeCall;
    std::unique_ptr<Embedding> embedding;
    bool inResize = false;

    JUCE_DECLARE_NON_COPYABLE (ClapGuiEditor)
};
