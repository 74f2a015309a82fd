// What the tests of the page services share: an X display made ready for JUCE windows, and an
// editor-like window that embeds a web view.
#pragma once

#include <juce_gui_extra/juce_gui_extra.h>
#include <webview_gui/WebviewGui.h>

#include <initializer_list>
#include <memory>

namespace quorvane::test
{
/** Whether an X display is there; when it is, the atoms that a window manager would make exist,
    so that JUCE's windows work on a bare X server (Xvfb). */
bool prepareDisplay();

/** Presses the keys (X11 key symbols) in order through the X server, then releases them in
    reverse order, as a user would type a shortcut. */
void pressKeys (std::initializer_list<unsigned long> keysyms);

/** Moves the pointer to (x, y) on the screen through the X server. */
void movePointer (int x, int y);

/** Presses or releases the left mouse button through the X server. */
void leftButton (bool down);

/** The window that owns the X selection `name` ("XdndSelection" while a drag runs), 0 for none. */
unsigned long selectionOwner (const char* name);

/** Takes the X selection `name` from its owner (which keeps "XdndSelection" after its drag ended),
    so that a new owner shows a new drag. */
void clearSelection (const char* name);

/** The files that a drop target would get from the drag that runs: it asks the drag's source for
    the "text/uri-list" of the XDND selection, as a program does before it takes the drop, and
    runs the message loop until the answer comes (or 10 s pass). One URI a line, empty lines
    dropped; nothing when no answer came. */
juce::StringArray droppedUris();

/** A top-level window standing in for the editor: a web view fills it (embedded through XEmbed,
    as the editor's browser view does) and records what its page reports. The page posts
    "down:<key>", "up:<key>" and "mouseup:<x>,<y>" for its key and mouse events. */
class PageWindow : public juce::Component, private juce::Timer
{
public:
    PageWindow();
    ~PageWindow() override;

    /** Whether the page has loaded and the window is on screen. */
    bool ready() const;
    /** The X11 window of the editor (its peer). */
    unsigned long window() const;

    void resized() override;

    juce::StringArray messages; // what the page posted
    std::unique_ptr<webview_gui::WebviewGui> web;
    std::unique_ptr<juce::XEmbedComponent> embed;

private:
    void timerCallback() override;
};
} // namespace quorvane::test
