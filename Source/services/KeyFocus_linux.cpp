// The keyboard keeper on X11: the editor's window and the web view (a GTK plug embedded through
// XEmbed) each receive the keys while they hold the X input focus. The focus moves through
// JUCE's focus of the editor or of the embedding component (which hands the X focus to the plug).
// Key events that reach the web view are watched through the web-view layer before WebKit sees
// them; those that reach the editor through a key listener. An event that belongs to the other
// side moves the focus there and is handed over, so that no key is lost on the way.

#include "services/KeyFocus.h"

#include <juce_gui_extra/juce_gui_extra.h>
#include <webview_gui/NativeInput.h>

#include <map>

namespace rack::keyfocus
{
namespace
{
namespace input = webview_gui::input;

KeyEvent eventOf (const input::Key& key)
{
    KeyEvent event;
    event.kind = key.isModifier ? KeyEvent::Kind::modifiers : key.press ? KeyEvent::Kind::down : KeyEvent::Kind::up;
    event.keyval = key.keyval;
    event.code = key.code;
    if (key.character >= 0x20 && key.character != 0x7f)
        event.characters = juce::String::charToString ((juce::juce_wchar) key.character);
    event.super = (key.modifiers & input::super) != 0;
    event.ctrl = (key.modifiers & input::control) != 0;
    event.alt = (key.modifiers & input::alt) != 0;
    event.shift = (key.modifiers & input::shift) != 0;
    return event;
}

/** The X11 key symbol of a key press as JUCE reports it. */
unsigned int keyvalOf (const juce::KeyPress& key)
{
    static const std::pair<int, unsigned int> named[] = {
        { juce::KeyPress::returnKey, 0xff0d }, { juce::KeyPress::tabKey, 0xff09 },
        { juce::KeyPress::spaceKey, 0x0020 },  { juce::KeyPress::backspaceKey, 0xff08 },
        { juce::KeyPress::escapeKey, 0xff1b }, { juce::KeyPress::homeKey, 0xff50 },
        { juce::KeyPress::pageUpKey, 0xff55 }, { juce::KeyPress::deleteKey, 0xffff },
        { juce::KeyPress::endKey, 0xff57 },    { juce::KeyPress::pageDownKey, 0xff56 },
        { juce::KeyPress::leftKey, 0xff51 },   { juce::KeyPress::rightKey, 0xff53 },
        { juce::KeyPress::downKey, 0xff54 },   { juce::KeyPress::upKey, 0xff52 },
    };
    for (const auto& [code, keyval] : named)
        if (key.getKeyCode() == code)
            return keyval;
    auto c = key.getTextCharacter();
    if (c < 0x20)
        c = (juce::juce_wchar) key.getKeyCode();
    c = juce::CharacterFunctions::toLowerCase (c);
    if (c < 0x20 || c > 0x10ffff)
        return 0;
    return c < 0x100 ? (unsigned int) c : 0x01000000u | (unsigned int) c;
}

juce::XEmbedComponent* findEmbed (juce::Component& component)
{
    if (auto* embed = dynamic_cast<juce::XEmbedComponent*> (&component))
        return embed;
    for (auto* child : component.getChildren())
        if (auto* embed = findEmbed (*child))
            return embed;
    return nullptr;
}
} // namespace

struct Keeper::Impl final : private juce::KeyListener
{
    explicit Impl (juce::Component& editor) : component (&editor)
    {
        editor.setWantsKeyboardFocus (true);
        editor.addKeyListener (this);
        watchWebView();
    }

    ~Impl() override
    {
        if (monitor != 0)
            input::removeKeyMonitor (monitor);
        if (component != nullptr)
            component->removeKeyListener (this);
    }

    /** The web view's key monitor, once the web-view layer runs (it does once a web view exists). */
    void watchWebView()
    {
        if (monitor == 0)
            monitor = input::addKeyMonitor ([this] (const input::Key& key) { return webKey (key); });
    }

    struct Views
    {
        juce::Component* editor = nullptr;
        juce::ComponentPeer* peer = nullptr;
        unsigned long window = 0;
        unsigned long webView = 0;
        juce::XEmbedComponent* embed = nullptr;
    };

    /** The views, found anew each time; nothing when any is missing. */
    std::optional<Views> views() const
    {
        Views v;
        v.editor = component.getComponent();
        v.peer = v.editor != nullptr ? v.editor->getPeer() : nullptr;
        v.window = v.peer != nullptr ? (unsigned long) (juce::pointer_sized_uint) v.peer->getNativeHandle() : 0;
        v.webView = input::findWebView (v.window);
        v.embed = v.editor != nullptr ? findEmbed (*v.editor) : nullptr;
        if (v.webView == 0 || v.embed == nullptr)
            return std::nullopt;
        return v;
    }

    static void giveWeb (const Views& v)
    {
        if (! input::hasKeyboard (v.webView))
            v.embed->grabKeyboardFocus();
        input::focusWebView (v.webView);
    }

    static void giveHost (const Views& v)
    {
        if (input::hasKeyboard (v.webView))
            v.editor->grabKeyboardFocus();
    }

    void set (bool typing, const juce::StringArray& keys)
    {
        router.set (typing, keys);
        watchWebView();
        if (const auto v = views())
        {
            if (typing)
                giveWeb (*v);
            else
                giveHost (*v);
        }
    }

    /** A key event that reached the web view. True: it was handed to the editor instead. */
    bool webKey (const input::Key& key)
    {
        if (router.isTyping())
            return false;
        const auto v = views();
        if (! v || key.window != v->webView)
            return false;
        const auto target = router.route (eventOf (key));
        if (! key.press)
            routedFromHost.erase (key.code);
        if (target != Router::Target::host)
            return false;
        giveHost (*v);
        input::sendKeyToWindow (v->window, key);
        return true;
    }

    /** A key press that reached the editor. True: it went to the web view. */
    bool keyPressed (const juce::KeyPress& press, juce::Component*) override
    {
        watchWebView();
        if (router.isTyping())
            return false;
        const auto v = views();
        if (! v)
            return false;
        input::Key key;
        key.keyval = keyvalOf (press);
        key.code = input::codeOfKeyval (key.keyval);
        key.character = key.keyval < 0x100 ? key.keyval : (key.keyval & 0x00ffffffu);
        if (key.keyval > 0xff00 && key.keyval < 0x01000000)
            key.character = 0;
        // JUCE knows the modifiers of the event but not the Super key: that one is read now.
        const auto mods = press.getModifiers();
        key.modifiers = (input::modifiersNow() & input::super) | (mods.isCtrlDown() ? input::control : 0u)
                        | (mods.isAltDown() ? input::alt : 0u) | (mods.isShiftDown() ? input::shift : 0u);
        key.window = v->webView;
        if (router.route (eventOf (key)) != Router::Target::web)
            return false;
        giveWeb (*v);
        input::sendKey (v->webView, key);
        if (router.routedKeyCodes().count (key.code) > 0)
            routedFromHost[key.code] = key;
        return true;
    }

    /** A key-up that reached the editor before the keyboard moved: one of a key-down handed to
        the web view follows it there. */
    bool keyStateChanged (bool isKeyDown, juce::Component*) override
    {
        if (isKeyDown || router.isTyping())
            return false;
        const auto v = views();
        bool handed = false;
        for (auto it = routedFromHost.begin(); it != routedFromHost.end();)
        {
            if (input::isKeyDown (it->first) || router.routedKeyCodes().count (it->first) == 0)
            {
                it = router.routedKeyCodes().count (it->first) == 0 ? routedFromHost.erase (it) : std::next (it);
                continue;
            }
            auto up = it->second;
            up.press = false;
            if (router.route (eventOf (up)) == Router::Target::web && v)
            {
                input::sendKey (v->webView, up);
                handed = true;
            }
            it = routedFromHost.erase (it);
        }
        return handed;
    }

    juce::Component::SafePointer<juce::Component> component;
    Router router;
    std::map<unsigned int, input::Key> routedFromHost; // key-downs handed over, by key code
    int monitor = 0;
};

Keeper::Keeper (juce::Component& editor) : impl (std::make_unique<Impl> (editor)) {}

Keeper::~Keeper() = default;

void Keeper::set (bool typing, const juce::StringArray& keys) { impl->set (typing, keys); }
} // namespace rack::keyfocus
