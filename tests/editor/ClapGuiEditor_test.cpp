// A bridged plug-in's own window in a native editor: a demo effect, opened through the bridge, with
// its gui made for an embedded X11 window inside the editor.
#include "ClapGuiEditor.h"

#include "BridgeReady.h"
#include "EditorTestSupport.h"
#include "JuceTestSupport.h"
#include "RackFixture.h"
#include "RecordingHost.h"

#include <wclap_bridge.h>

#include <gtest/gtest.h>

using namespace quorvane::test;
// The editor's owner the framework wants; the bridged plug-in lives beside it.
using Owner = rack::test::RecordingInstance;

namespace
{
// Opens the demo module through the bridge and holds the module, the plug-in and its gui. A step
// that fails ends the constructor, so `gui` is set only if the steps before it worked, and a test
// needs to check nothing else.
struct BridgedDemo
{
    // Has to outlive the plug-in, which was created with its pointer; the destructor's body
    // destroys the plug-in before any member goes.
    RecordingHost host;
    wclap_module* module = nullptr;
    const clap_plugin_t* plugin = nullptr;
    const clap_plugin_gui_t* gui = nullptr;

    BridgedDemo()
    {
        if (! rack::bridgeReady())
            return;
        module = wclap_open ((juce::String (WASM_GUEST_DIR) + "/demo_filter.wasm").toRawUTF8());
        if (module == nullptr)
            return;
        auto* factory = static_cast<const clap_plugin_factory_t*> (wclap_get_factory (module, CLAP_PLUGIN_FACTORY_ID));
        if (factory == nullptr || factory->get_plugin_count (factory) == 0)
            return;
        plugin = factory->create_plugin (factory, host.host(), factory->get_plugin_descriptor (factory, 0)->id);
        // CLAP allows asking for extensions only after init(). If that fails, `plugin` stays set,
        // because destroy() is due all the same.
        if (plugin == nullptr || ! plugin->init (plugin))
            return;
        gui = static_cast<const clap_plugin_gui_t*> (plugin->get_extension (plugin, CLAP_EXT_GUI));
    }

    ~BridgedDemo()
    {
        // The plug-in goes before its module, whose code destroy() still runs.
        if (plugin != nullptr)
            plugin->destroy (plugin);
        if (module != nullptr)
            wclap_close (module);
    }
};

} // namespace

TEST (ClapGuiEditor, EmbedsThePluginsWindowAndEndsItsGui)
{
    EDITOR_TEST_NEEDS_DISPLAY();
    BridgedDemo demo;
    ASSERT_NE (demo.gui, nullptr) << "the demo effect offers a gui";
    Owner owner;
    int calls = 0;

    auto editor = ClapGuiEditor::create (owner, demo.plugin, demo.gui, [&] { ++calls; });
    ASSERT_NE (editor, nullptr);
    EXPECT_GT (calls, 0) << "every call into the plug-in is announced";
    uint32_t width = 0, height = 0;
    // Asks the plug-in itself, so the editor's size is compared with its source.
    ASSERT_TRUE (demo.gui->get_size (demo.plugin, &width, &height));
    EXPECT_EQ (editor->getWidth(), (int) width);
    EXPECT_EQ (editor->getHeight(), (int) height);

    {
        juce::Component holder;
        DesktopWindow window (holder, editor->getWidth(), editor->getHeight() + 40);
        holder.addAndMakeVisible (*editor);
        // Leaves the top 40 pixels free, the amount by which the window is taller than the editor.
        editor->setTopLeftPosition (0, 40);
        runMessageLoopFor (3000);
        saveScreenshot ("clap-gui-editor.png");
        // The unique_ptr owns the editor, not the holder, so it is taken out before the holder
        // ends.
        holder.removeChildComponent (editor.get());
    }
    editor.reset();
    // A second gui can be made once the first is destroyed.
    auto again = ClapGuiEditor::create (owner, demo.plugin, demo.gui);
    EXPECT_NE (again, nullptr);
}

TEST (ClapGuiEditor, RefusesPluginsWithoutAnEmbeddedWindow)
{
    Owner owner;
    EXPECT_EQ (ClapGuiEditor::create (owner, nullptr, nullptr), nullptr);
    // The zeroed struct has only null function pointers, so create() has to refuse it without
    // calling one.
    clap_plugin_gui_t none {};
    clap_plugin_t plugin {};
    EXPECT_EQ (ClapGuiEditor::create (owner, &plugin, &none), nullptr);
    // Now the functions exist and create would succeed, but just "cocoa" is supported, so the
    // refusal has to come from this answer.
    none.is_api_supported = [] (const clap_plugin_t*, const char* api, bool floating) { return ! floating && std::string (api) == "cocoa"; };
    none.create = [] (const clap_plugin_t*, const char*, bool) { return true; };
    EXPECT_EQ (ClapGuiEditor::create (owner, &plugin, &none), nullptr) << "no x11 window";
}
