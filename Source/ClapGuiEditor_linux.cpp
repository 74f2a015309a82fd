// The plug-in's window as an XEmbed client of a socket inside the editor.
#include "ClapGuiEditor.h"

#include "GlibPump.h"
#include "XEmbedFollower.h"

// Members are destroyed in reverse order, so the follower goes before the socket it refers to, and
// the pump outlasts both.
struct ClapGuiEditor::Embedding
{
    juce::SharedResourcePointer<GlibPump> pump; // the plug-in's window may be a GTK one
    juce::XEmbedComponent socket { true, true };
    XEmbedFollower follower { socket };
};

const char* ClapGuiEditor::windowApi() { return CLAP_WINDOW_API_X11; }

std::unique_ptr<ClapGuiEditor> ClapGuiEditor::create (juce::AudioProcessor& owner, const clap_plugin_t* plugin,
                                                      const clap_plugin_gui_t* gui, std::function<void()> beforeCall)
{
    if (plugin == nullptr || gui == nullptr || gui->is_api_supported == nullptr || gui->create == nullptr)
        return nullptr;
    if (beforeCall)
        beforeCall();
    if (! gui->is_api_supported (plugin, windowApi(), false) || ! gui->create (plugin, windowApi(), false))
        return nullptr;
    // The private constructor rules out std::make_unique. It runs only after gui->create has
    // succeeded, so the destructor's gui->destroy has a gui to match.
    return std::unique_ptr<ClapGuiEditor> (new ClapGuiEditor (owner, plugin, gui, std::move (beforeCall)));
}

ClapGuiEditor::ClapGuiEditor (juce::AudioProcessor& owner, const clap_plugin_t* pluginToUse,
                              const clap_plugin_gui_t* guiToUse, std::function<void()> beforeCallToUse)
    : juce::AudioProcessorEditor (owner), plugin (pluginToUse), gui (guiToUse), beforeCall (std::move (beforeCallToUse)),
      embedding (std::make_unique<Embedding>())
{
    uint32_t width = 400, height = 300;
    call();
    // Both values are set again because a failed get_size may have written one of them. A reported
    // 0 x 600 also becomes 400 x 300.
    if (gui->get_size == nullptr || ! gui->get_size (plugin, &width, &height) || width == 0 || height == 0)
        width = 400, height = 300;
    call();
    const bool resizable = gui->can_resize != nullptr && gui->can_resize (plugin);
    setResizable (resizable, false);

    addAndMakeVisible (embedding->socket);
    {
        // setSize calls resized at once; inResize limits that call to laying out the socket, as
        // the plug-in has no parent window yet.
        const juce::ScopedValueSetter<bool> quiet (inResize, true);
        setSize ((int) width, (int) height);
    }

    clap_window_t window {};
    window.api = windowApi();
    // The socket's window is handed over before show, since an embedded gui needs its parent
    // first.
    window.x11 = (clap_xwnd) embedding->socket.getHostWindowID();
    call();
    if (gui->set_parent != nullptr)
        gui->set_parent (plugin, &window);
    call();
    if (gui->set_size != nullptr)
        gui->set_size (plugin, width, height);
    call();
    if (gui->show != nullptr)
        gui->show (plugin);
}

ClapGuiEditor::~ClapGuiEditor()
{
    call();
    if (gui->hide != nullptr)
        gui->hide (plugin);
    call();
    if (gui->destroy != nullptr)
        gui->destroy (plugin);
    // The socket's window goes last, after the plug-in has destroyed what it put inside.
    embedding.reset();
}

void ClapGuiEditor::call() const
{
    if (beforeCall)
        beforeCall();
}

// When the host sets 500 x 333 and the plug-in adjusts that to 500 x 320, the editor resizes
// itself to 500 x 320, and inResize ends the nested call after the socket's layout. If set_size
// refuses, the editor keeps the host's size.
void ClapGuiEditor::resized()
{
    embedding->socket.setBounds (getLocalBounds());
    if (inResize || ! isResizable() || gui->set_size == nullptr)
        return;
    // The plug-in may keep to sizes of its own: the editor takes the size it settled on.
    auto width = (uint32_t) juce::jmax (1, getWidth());
    auto height = (uint32_t) juce::jmax (1, getHeight());
    call();
    if (gui->adjust_size != nullptr)
        gui->adjust_size (plugin, &width, &height);
    call();
    if (! gui->set_size (plugin, width, height))
        return;
    if ((int) width != getWidth() || (int) height != getHeight())
    {
        const juce::ScopedValueSetter<bool> quiet (inResize, true);
        setSize ((int) width, (int) height);
    }
}
