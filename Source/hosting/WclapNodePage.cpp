// A hosted effect's page: its size, URI, files (with the process-wide page file cache), the bytes
// the page sends, and the native editor that shows the plug-in's own embedded view.
#include "hosting/WclapNode.h"

#include "GlibPump.h"
#include "hosting/CallTimer.h"
#include "hosting/WclapParameter.h"

#include <clap/ext/gui.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

namespace
{
/** Page files of every node, by bundle path and resource path. Entries are never evicted. */
struct PageFileCache
{
    static constexpr size_t smallest = 16384;      // smaller files are fetched every time
    static constexpr size_t capacity = 268435456;  // 256 MiB in all

    // Guards both the map and the running total. It is held for a lookup or an insertion only, not
    // while the plug-in produces a file.
    std::mutex mutex;
    // The key is bundle path, "|" and resource path, so nodes of the same bundle share entries.
    // The value holds the file's bytes and its media type.
    std::map<juce::String, std::pair<juce::MemoryBlock, juce::String>> files;
    // Sum of the stored files' sizes. A file that would push it past capacity is still served but
    // not kept, while a smaller one may still fit later.
    size_t total = 0;
};

PageFileCache& pageFiles()
{
    static PageFileCache cache;
    return cache;
}

/** Files that change while the page runs (the effect's own folders, queries) are never cached. */
bool cacheable (const juce::String& path)
{
    // Plain substring tests anywhere in the path: "/app/files/a.png" is fetched anew each time,
    // and so is "/app.js?v=2", while "/app.js" may be kept.
    return ! path.contains ("/files/") && ! path.contains ("/fu/") && ! path.contains ("/data/") && ! path.contains ("?");
}

// Lets a plug-in write into a MemoryBlock through CLAP's C stream interface. The stream's ctx
// points at this very object, so it must stay where it was built while the stream is in use.
struct BlockStream
{
    clap_ostream_t stream {};
    juce::MemoryBlock& bytes;
    // Bytes really received. The block itself may be larger because it grows ahead, so the user of
    // the stream has to trim it to this count.
    size_t written = 0;

    explicit BlockStream (juce::MemoryBlock& into) : bytes (into)
    {
        stream.ctx = this;
        stream.write = [] (const clap_ostream_t* s, const void* buffer, uint64_t size) -> int64_t {
            auto& self = *static_cast<BlockStream*> (s->ctx);
            // The result is a signed 64-bit count, so a larger size could not be reported back. A
            // null buffer is accepted only for an empty write.
            if (size > (uint64_t) std::numeric_limits<int64_t>::max() || (size != 0 && buffer == nullptr))
                return -1;
            try
            {
                // Doubling keeps many small writes from reallocating each time: with 1000 bytes
                // full, 10 more grow the block to 2000, and the next 990 fit without another
                // allocation.
                if (self.bytes.getSize() < self.written + (size_t) size)
                    self.bytes.setSize (std::max (self.written + (size_t) size, self.bytes.getSize() * 2));
                if (size != 0)
                    std::memcpy (static_cast<char*> (self.bytes.getData()) + self.written, buffer, (size_t) size);
            }
            catch (const std::bad_alloc&)
            {
                // An exception must not travel through the C callback into the plug-in. The
                // written count is still unchanged here, so the failed write leaves no trace in
                // it.
                return -1;
            }
            self.written += (size_t) size;
            return (int64_t) size;
        };
    }
};

const juce::Colour editorBackground = juce::Colour::fromFloatRGBA (10.0f / 255.0f, 10.0f / 255.0f, 16.0f / 255.0f, 1.0f);
} // namespace

//==================================================================================================
WclapNode::PageSize WclapNode::getPageSize() const
{
    // These stand when the plug-in has no get_size or leaves them untouched, since its result is
    // not checked.
    uint32_t width = 600, height = 400;
    if (gui != nullptr && gui->get_size != nullptr)
    {
        CallTimer timer ("page.size");
        gui->get_size (plugin, &width, &height);
    }
    // The limit keeps the conversion to int positive: 4294967295 becomes 1073741824 instead of a
    // negative size.
    return { (int) std::min<uint32_t> (width, 1u << 30), (int) std::min<uint32_t> (height, 1u << 30) };
}

juce::String WclapNode::getPageUri() const
{
    if (webview == nullptr || gui == nullptr || webview->get_uri == nullptr)
        return {};
    char buffer[2048] = {};
    int32_t length = 0;
    {
        CallTimer timer ("page.uri");
        length = webview->get_uri (plugin, buffer, (uint32_t) sizeof (buffer));
    }
    buffer[sizeof (buffer) - 1] = 0; // the plug-in may fill the buffer to its end
    // The length only tells whether there is a URI at all. The text ends at its terminator, so a
    // reported length beyond the buffer yields the part that fitted.
    return length >= 1 ? juce::String::fromUTF8 (buffer) : juce::String();
}

// Does nothing while the page is open, so the earlier sink stays in place. After a failed create
// the page counts as closed, and a later call sets its own sink and tries again.
void WclapNode::openPage (std::function<void (const void*, size_t)> sink)
{
    if (pageOpen)
        return;
    // Stored before create and show run, so that it is already in place if the plug-in calls back
    // from inside them.
    pageSink = std::move (sink);
    if (webview == nullptr || gui == nullptr || gui->create == nullptr)
        return;
    {
        CallTimer timer ("page.create");
        pageOpen = gui->create (plugin, "webview", false);
    }
    if (pageOpen && gui->show != nullptr)
    {
        CallTimer timer ("page.show");
        gui->show (plugin);
    }
}

bool WclapNode::getPageResource (const juce::String& path, juce::MemoryBlock& bytes, juce::String& mediaType) const
{
    if (webview == nullptr || webview->get_resource == nullptr)
        return false;
    const juce::String key = bundle.getFullPathName() + "|" + path;
    const bool cached = cacheable (path);
    auto& cache = pageFiles();
    if (cached)
    {
        const std::lock_guard lock (cache.mutex);
        if (auto found = cache.files.find (key); found != cache.files.end())
        {
            // Copied out under the lock, so the caller owns its bytes independently of the cache.
            bytes = found->second.first;
            mediaType = found->second.second;
            return true;
        }
    }

    char mime[256] = {};
    // From here on the caller's block is the stream's target. On failure it may hold a partial
    // file, while mediaType is left as it was.
    bytes.reset();
    BlockStream stream (bytes);
    waitForProcess();
    bool ok = false;
    {
        CallTimer timer ("page.resource", &path);
        ok = webview->get_resource (plugin, path.toRawUTF8(), mime, (uint32_t) sizeof (mime), &stream.stream);
    }
    if (! ok)
        return false;
    // Drops the spare room that doubling left. It must happen before the size is compared with the
    // cache limits or handed to the caller.
    bytes.setSize (stream.written);
    mime[sizeof (mime) - 1] = 0;
    mediaType = juce::String::fromUTF8 (mime);

    if (cached && bytes.getSize() >= PageFileCache::smallest)
    {
        const std::lock_guard lock (cache.mutex);
        // The lock was released during the fetch, so another thread may have stored the same file
        // meanwhile. Checking again keeps its size from being added to the total twice.
        if (cache.total + bytes.getSize() <= PageFileCache::capacity && cache.files.count (key) == 0)
        {
            cache.files.emplace (key, std::make_pair (bytes, mediaType));
            cache.total += bytes.getSize();
        }
    }
    return true;
}

// The plug-in takes a 32-bit size, so a longer message is dropped whole rather than cut short.
void WclapNode::receiveFromPage (const void* data, size_t size)
{
    if (webview == nullptr || webview->receive == nullptr || size > 0xffffffffu)
        return;
    static const char none = 0; // an empty message still points somewhere
    waitForProcess();
    CallTimer timer ("page.receive", data, size);
    webview->receive (plugin, data != nullptr ? data : &none, (uint32_t) size);
}

//==================================================================================================
/**
    The plug-in's own view, embedded into the editor through XEmbed. A cover with the effect's cover
    image and a spinner hides the view for its first moments (at once gone when the plug-in made no
    view).
*/
class WclapNode::Editor : public juce::AudioProcessorEditor, private juce::Timer
{
public:
    // Needs a node whose gui is not null, which createEditor checks. The view is created first,
    // then asked for its size, and only then given its parent window and shown.
    explicit Editor (WclapNode& n) : juce::AudioProcessorEditor (n), node (n), holder (true, false)
    {
        setOpaque (true);
        uint32_t width = 600, height = 400;
        if (node.gui->create != nullptr)
        {
            CallTimer timer ("gui.create");
            created = node.gui->create (node.plugin, CLAP_WINDOW_API_X11, false);
        }
        if (created && node.gui->get_size != nullptr)
            node.gui->get_size (node.plugin, &width, &height);

        if (node.coverImage.getFullPathName().isNotEmpty())
            cover.image = juce::ImageFileFormat::loadFrom (node.coverImage);
        holder.setVisible (false); // behind the cover until the page had its first moments
        addChildComponent (holder);
        addAndMakeVisible (cover);
        // This calls resized() at once when the size changes, so both children must be added and
        // created must be settled by now. The plug-in thus gets its set_size before its parent
        // window.
        setSize (editorExtent (width), editorExtent (height));

        if (created)
        {
            clap_window_t window {};
            window.api = CLAP_WINDOW_API_X11;
            window.x11 = holder.getHostWindowID();
            if (node.gui->set_parent != nullptr)
                node.gui->set_parent (node.plugin, &window);
            if (node.gui->show != nullptr)
                node.gui->show (node.plugin);
            // Used as a one-shot: the callback stops it and swaps the cover for the view after
            // about 200 ms.
            startTimer (200);
        }
        else
        {
            cover.setVisible (false);
        }
        node.nativeEditor = this;
    }

    // Undoes the constructor. The timer and the node's pointer go first, then the view is hidden
    // and destroyed while its host window still exists, and only if create had succeeded.
    ~Editor() override
    {
        stopTimer();
        node.nativeEditor = nullptr;
        if (created)
        {
            CallTimer timer ("gui.hide+destroy");
            if (node.gui->hide != nullptr)
                node.gui->hide (node.plugin);
            if (node.gui->destroy != nullptr)
                node.gui->destroy (node.plugin);
        }
        holder.removeClient();
    }

    void paint (juce::Graphics& g) override { g.fillAll (editorBackground); }

    void resized() override
    {
        holder.setBounds (getLocalBounds());
        cover.setBounds (getLocalBounds());
        if (created && node.gui->set_size != nullptr)
            node.gui->set_size (node.plugin, (uint32_t) getWidth(), (uint32_t) getHeight());
    }

    bool coverShown() const { return cover.isVisible(); }
    bool viewCreated() const { return created; }

private:
    struct Cover : juce::Component, juce::Timer
    {
        juce::Image image;
        Cover() { startTimerHz (30); }
        // The look and feel draws the spinner from the current time, so repainting is all it takes
        // to turn it.
        void timerCallback() override { repaint(); }
        void paint (juce::Graphics& g) override
        {
            g.fillAll (editorBackground);
            const auto area = getLocalBounds().toFloat();
            if (image.isValid())
            {
                g.setOpacity (0.28f);
                // A tenth is left free on each side: a 600 by 400 editor gives the image 480 by
                // 320, in which it keeps its proportions.
                g.drawImage (image, area.reduced (area.getWidth() * 0.1f, area.getHeight() * 0.1f),
                             juce::RectanglePlacement::centred);
                g.setOpacity (1.0f);
            }
            getLookAndFeel().drawSpinningWaitAnimation (g, juce::Colours::white, getWidth() / 2 - 16,
                                                        getHeight() / 2 - 16, 32, 32);
        }
    };

    void timerCallback() override
    {
        stopTimer();
        cover.setVisible (false);
        holder.setVisible (true);
    }

    WclapNode& node;
    // Declared before the holder and the cover, so it is destroyed after them.
    juce::SharedResourcePointer<GlibPump> pump; // the plug-in's view is a GTK window
    juce::XEmbedComponent holder;
    Cover cover;
    // True only when the plug-in's create succeeded. Each later call on the view, from set_size to
    // destroy, depends on it.
    bool created = false;

    friend class WclapNode;
};

bool WclapNode::hasEditor() const { return gui != nullptr; }

juce::AudioProcessorEditor* WclapNode::createEditor()
{
    if (gui == nullptr)
        return nullptr;
    // The caller owns the editor. It keeps a reference to this node and uses it in its destructor,
    // so it must be deleted before the node.
    return new Editor (*this);
}
