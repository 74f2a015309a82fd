/*
 * Gives the editor tests a window on the X display, a record of what is passed to xdg-open,
 * screenshots and temporary environment variables. The helper classes make their change in the
 * constructor and undo it in the destructor, so two objects that change the same variable must end
 * in the reverse order of their creation. PATH and the other variables belong to the whole
 * process, so tests that use them can't run side by side in it. The X error handler is a static,
 * set before main() begins.
 */
#include "EditorTestSupport.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>

namespace
{
// A virtual display has no window manager, and the framework then asks the server about window
// manager properties that don't exist; Xlib's default answer to such an error ends the process. The
// web views' toolkit ignores errors of connections it didn't open: so do the tests that show
// windows before it starts.
[[maybe_unused]] const auto previousXErrorHandler = XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
} // namespace

namespace quorvane::test
{
bool haveDisplay()
{
    // An empty DISPLAY counts as none, like an unset one.
    const char* display = std::getenv ("DISPLAY");
    return display != nullptr && *display != 0;
}

DesktopWindow::DesktopWindow (juce::Component& content, int width, int height)
{
    holder.setOpaque (true);
    holder.addAndMakeVisible (content);
    holder.setBounds (40, 40, width, height);
    content.setBounds (0, 0, width, height);
    // Comes after the bounds, so the native window is created at its final size with the content
    // already in it.
    holder.addToDesktop (juce::ComponentPeer::windowIsTemporary);
    holder.setVisible (true);
}

DesktopWindow::~DesktopWindow()
{
    // The content belongs to the caller, so it is taken out and not deleted.
    holder.removeAllChildren();
    holder.removeFromDesktop();
}

FakeOpener::FakeOpener()
    : folderFile ("opener"), folder (folderFile.getFile()), log (folder.getChildFile ("calls.txt")),
      savedPath (juce::SystemStats::getEnvironmentVariable ("PATH", {}))
{
    // The TemporaryFile only supplies an unused name; a folder is made there, which the destructor
    // deletes with all it holds.
    folder.createDirectory();
    const auto script = folder.getChildFile ("xdg-open");
    // The quoted "$@" keeps an argument with blanks whole. The log's path stands between single
    // quotes and so must hold none. LF line ends are asked for, because a CR after /bin/sh would
    // keep the script from starting.
    script.replaceWithText ("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log.getFullPathName() + "'; done\n", false, false, "\n");
    script.setExecutePermission (true);
    // The old PATH follows the new folder, so other programs are still found.
    setenv ("PATH", (folder.getFullPathName() + ":" + savedPath).toRawUTF8(), 1);
}

FakeOpener::~FakeOpener()
{
    setenv ("PATH", savedPath.toRawUTF8(), 1);
    folder.deleteRecursively();
}

juce::StringArray FakeOpener::calls() const
{
    juce::StringArray lines;
    // A log that doesn't exist yet reads as an empty text and gives no calls.
    lines.addLines (log.loadFileAsString());
    lines.removeEmptyStrings();
    return lines;
}

juce::File saveScreenshot (const juce::String& name)
{
    const auto file = juce::File (TEST_ARTIFACT_DIR).getChildFile (name);
    file.getParentDirectory().createDirectory();
    Display* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return {};
    const Window root = DefaultRootWindow (display);
    XWindowAttributes attributes {};
    XGetWindowAttributes (display, root, &attributes);
    XImage* shot = XGetImage (display, root, 0, 0, (unsigned) attributes.width, (unsigned) attributes.height, AllPlanes, ZPixmap);
    if (shot != nullptr)
    {
        juce::Image image (juce::Image::RGB, attributes.width, attributes.height, false);
        {
            // Lives in a block of its own, so the pixels are released before the image is encoded.
            const juce::Image::BitmapData pixels (image, juce::Image::BitmapData::writeOnly);
            for (int y = 0; y < attributes.height; ++y)
                for (int x = 0; x < attributes.width; ++x)
                {
                    // The pixel is taken as 0xRRGGBB: 0x336699 gives red 0x33, green 0x66 and blue
                    // 0x99.
                    const auto p = XGetPixel (shot, x, y);
                    pixels.setPixelColour (x, y, juce::Colour ((juce::uint8) ((p >> 16) & 0xff), (juce::uint8) ((p >> 8) & 0xff),
                                                               (juce::uint8) (p & 0xff)));
                }
        }
        XDestroyImage (shot);
        // FileOutputStream adds to the end of an existing file, so an older picture has to go
        // first.
        file.deleteFile();
        juce::FileOutputStream out (file);
        juce::PNGImageFormat().writeImageToStream (image, out);
    }
    XCloseDisplay (display);
    return file;
}

// wasSet is kept beside the value, because an unset variable and an empty one give the same text
// but have to be restored differently.
ScopedEnvironment::ScopedEnvironment (const char* nameToUse, const juce::String& value)
    : name (nameToUse), saved (juce::SystemStats::getEnvironmentVariable (nameToUse, {})),
      wasSet (std::getenv (nameToUse) != nullptr)
{
    if (value.isEmpty())
        unsetenv (nameToUse);
    else
        setenv (nameToUse, value.toRawUTF8(), 1);
}

ScopedEnvironment::~ScopedEnvironment()
{
    if (wasSet)
        setenv (name.toRawUTF8(), saved.toRawUTF8(), 1);
    else
        unsetenv (name.toRawUTF8());
}
} // namespace quorvane::test
