// The bridged plug-in factory: descriptors copied out of the guest (nulls, long strings, many
// features, missing indices), the id and name strings put around them, and plug-in creation by id.
#include "RecordingHost.h"

#include <wclap_bridge.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{
using quorvane::test::RecordingHost;

// Lets EXPECT_EQ compare text, since on two const char* it would compare addresses. A null becomes
// "<null>", because building a std::string from a null pointer is undefined.
std::string str (const char* s) { return s != nullptr ? std::string (s) : std::string ("<null>"); }

/** One opened descriptors guest at one width, its factory built with the given strings. */
class Factory : public ::testing::TestWithParam<const char*>
{
protected:
    // A failed ASSERT in SetUp makes googletest skip the test body, so no guest is opened without
    // the global initialisation.
    void SetUp() override { ASSERT_TRUE (wclap_global_init (2000)); }

    // Called by the tests instead of SetUp because the strings differ from test to test. An empty
    // `file` means the guest named by the test parameter.
    void open (const char* idPrefix = "", const char* namePrefix = "", const char* nameSuffix = "",
               const std::string& file = {})
    {
        // The strings have to be in place before the factory is fetched. They are set back to null
        // straight afterwards, yet later descriptor reads still show the prefixes, so the factory
        // can't depend on the setting staying as it was.
        wclap_set_strings (idPrefix, namePrefix, nameSuffix);
        const std::string name = file.empty() ? std::string (GetParam()) : file;
        module = wclap_open ((std::string (WASM_GUEST_DIR) + "/" + name).c_str());
        ASSERT_NE (module, nullptr);
        factory = wclap_get_factory (module, CLAP_PLUGIN_FACTORY_ID);
        // Comes before the check on `factory`, so the strings are put back even when no factory
        // was returned.
        wclap_set_strings (nullptr, nullptr, nullptr);
        ASSERT_NE (factory, nullptr);
    }

    // Plug-ins have to be destroyed by now: wclap_close aborts the process if one of the module's
    // is still alive.
    void TearDown() override
    {
        if (module != nullptr)
            wclap_close (module);
    }

    // Returns a reference, so ASSERT can't be used here (it needs a void function). A missing
    // descriptor records a failure and gives an all-null one, letting the test go on without
    // dereferencing null.
    const clap_plugin_descriptor_t& descriptor (uint32_t i)
    {
        const auto* d = factory->get_plugin_descriptor (factory, i);
        EXPECT_NE (d, nullptr);
        static const clap_plugin_descriptor_t none {};
        return d != nullptr ? *d : none;
    }

    /** Creates, initialises and destroys the plug-in; answers whether the guest made one. */
    bool creates (const char* id)
    {
        // `id` is the native id, prefix included, and the created plug-in's descriptor has to show
        // that same id, not the shorter one the guest receives.
        const clap_plugin_t* plugin = factory->create_plugin (factory, host.host(), id);
        if (plugin == nullptr)
            return false;
        EXPECT_TRUE (plugin->init (plugin));
        EXPECT_STREQ (plugin->desc->id, id);
        plugin->destroy (plugin);
        return true;
    }

    // Handed to created plug-ins, so it has to outlive them. TearDown closes the module before
    // this member is destroyed.
    RecordingHost host;
    // Stays null until `open` succeeds, which is how TearDown knows whether there is something to
    // close.
    wclap_module* module = nullptr;
    const clap_plugin_factory_t* factory = nullptr;
};

TEST_P (Factory, CopiesTheGuestDescriptorsSkippingTheMissingOne)
{
    open();
    ASSERT_EQ (factory->get_plugin_count (factory), 5u);
    // Native indices have no gap where the guest had no descriptor. The second id is the default
    // given to a descriptor without one.
    const char* ids[] = { "xy", "unknown-clap-id", "test.long", "test.refuse", "test.edge" };
    for (uint32_t i = 0; i < 5; ++i)
        EXPECT_STREQ (descriptor (i).id, ids[i]) << i;
    EXPECT_EQ (factory->get_plugin_descriptor (factory, 5), nullptr);

    const auto& plain = descriptor (0);
    EXPECT_EQ (str (plain.name), "Plain");
    EXPECT_EQ (str (plain.vendor), "Vendor");
    EXPECT_EQ (str (plain.url), "https://example.invalid");
    EXPECT_EQ (str (plain.manual_url), "https://example.invalid/manual");
    EXPECT_EQ (str (plain.support_url), "https://example.invalid/support");
    EXPECT_EQ (str (plain.version), "2.3.4");
    EXPECT_EQ (str (plain.description), "An ordinary descriptor");
    ASSERT_NE (plain.features, nullptr);
    EXPECT_EQ (str (plain.features[0]), "audio-effect");
    EXPECT_EQ (str (plain.features[1]), "stereo");
    // The copied list keeps its null terminator: two features, then null at index 2.
    EXPECT_EQ (plain.features[2], nullptr);
    EXPECT_EQ (plain.clap_version.major, CLAP_VERSION_MAJOR);
}

TEST_P (Factory, GivesNullStringsTheirDefaultsWithoutPrefixOrSuffix)
{
    // Non-empty strings are needed here: with them, a default that was wrongly wrapped would read
    // "abcdeunknown-clap-id" or "[Unknown CLAP plugin]".
    open ("abcde", "[", "]");
    const auto& empty = descriptor (1);
    EXPECT_EQ (str (empty.id), "unknown-clap-id");
    EXPECT_EQ (str (empty.name), "Unknown CLAP plugin");
    for (const char* s : { empty.vendor, empty.url, empty.manual_url, empty.support_url, empty.version, empty.description })
        EXPECT_EQ (s, nullptr);
    // Even without features the list itself is non-null and starts with its terminator, so a host
    // can walk it without a null check.
    ASSERT_NE (empty.features, nullptr);
    EXPECT_EQ (empty.features[0], nullptr);
    EXPECT_EQ (empty.clap_version.major, 1u);
    EXPECT_EQ (empty.clap_version.minor, 2u);
    EXPECT_EQ (empty.clap_version.revision, 3u);
}

TEST_P (Factory, PutsThePrefixesOnIdsAndNamesOnly)
{
    open ("abcde", "[", "]");
    const auto& plain = descriptor (0);
    EXPECT_EQ (str (plain.id), "abcdexy");
    EXPECT_EQ (str (plain.name), "[Plain]");
    EXPECT_EQ (str (plain.vendor), "Vendor");
    EXPECT_EQ (str (plain.features[0]), "audio-effect");
}

TEST_P (Factory, CutsLongNamesAndFeatureLists)
{
    open ("", "<", ">");
    const auto& big = descriptor (2);
    const std::string name = str (big.name);
    // The limit of 2048 applies to the guest's own characters. The prefix and suffix are added
    // after the cut, giving 2050.
    ASSERT_EQ (name.size(), 2048u + 2);
    EXPECT_EQ (name.front(), '<');
    EXPECT_EQ (name.back(), '>');
    EXPECT_EQ (name.substr (1, 3), "abc");
    // The last guest character kept. The prefix takes index 0, so index 2048 holds guest character
    // 2047, and 2047 % 26 is 19, a 't'.
    EXPECT_EQ (name[2048], static_cast<char> ('a' + 2047 % 26));

    size_t count = 0;
    // Ends only at the null after the last kept feature, so the cut list has to be terminated at
    // index 1000.
    while (big.features[count] != nullptr)
        ++count;
    EXPECT_EQ (count, 1000u);
    EXPECT_EQ (str (big.features[0]), "f0000");
    EXPECT_EQ (str (big.features[999]), "f0999");
}

TEST_P (Factory, EndsAGuestStringThatRunsToTheEndOfGuestMemory)
{
    open();
    // The guest's vendor is its memory's last four bytes with no NUL after them: the native string
    // holds them and ends there.
    EXPECT_EQ (str (descriptor (4).vendor), "wxyz");
}

TEST_P (Factory, CreatesPluginsByNativeIdAndPassesTheGuestIdWithoutThePrefix)
{
    open ("abcde");
    struct Case
    {
        const char* id;
        bool created;
        const char* why;
    };
    // Ids are matched against the native descriptors first, and only then is the prefix removed.
    // The default id shows why removal can't be blind: dropping five characters from
    // "unknown-clap-id" would hand the guest "wn-clap-id".
    const Case cases[] = {
        { "abcdexy", true, "the guest gets \"xy\"" },
        { "xy", false, "no native descriptor has the bare guest id" },
        { "abcdetest.long", true, "a second descriptor" },
        { "unknown-clap-id", true, "a default id has no prefix to strip and reaches the guest whole" },
        { "abcdetest.refuse", false, "the guest's create_plugin answers null" },
        { "abcde", false, "the prefix alone names nothing" },
        { "", false, "the empty id names nothing" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (creates (c.id), c.created) << c.id << ": " << c.why;
    EXPECT_EQ (factory->create_plugin (factory, host.host(), nullptr), nullptr);
}

TEST_P (Factory, CreatedPluginsCarryTheFactoryDescriptor)
{
    open();
    const clap_plugin_t* a = factory->create_plugin (factory, host.host(), "xy");
    const clap_plugin_t* b = factory->create_plugin (factory, host.host(), "xy");
    ASSERT_NE (a, nullptr);
    ASSERT_NE (b, nullptr);
    EXPECT_NE (a, b);
    // Compares addresses, not contents: both instances share the factory's descriptor instead of
    // owning copies.
    EXPECT_EQ (a->desc, &descriptor (0));
    EXPECT_EQ (b->desc, &descriptor (0));
    a->destroy (a);
    b->destroy (b);
}

TEST_P (Factory, StopsAskingAGuestThatCountsBillionsOfPlugins)
{
    // Swaps the 11 letters of "descriptors" and keeps the width, so "descriptors32.wasm" becomes
    // "descriptors_huge32.wasm".
    const std::string huge = std::string (GetParam()).replace (std::string (GetParam()).find ("descriptors"), 11, "descriptors_huge");
    open ("", "", "", huge);
    // Five real descriptors among the first indices; every later index answers null.
    EXPECT_EQ (factory->get_plugin_count (factory), 5u);
    // Stopping the search early must leave the factory able to create the plug-ins it did find.
    EXPECT_TRUE (creates ("xy"));
}

// The file name can't serve as the test name, because googletest doesn't accept the dot in it.
INSTANTIATE_TEST_SUITE_P (Widths, Factory, ::testing::Values ("descriptors32.wasm", "descriptors64.wasm"),
                          [] (const auto& info) { return std::string (info.param).find ("64") != std::string::npos ? "memory64" : "wasm32"; });

} // namespace
