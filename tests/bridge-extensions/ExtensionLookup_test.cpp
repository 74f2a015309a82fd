// Which extensions a bridged plug-in offers: exactly those its guest answers, always as the
// bridge's own shared native tables.

#include "BridgedExtensions.h"

#include "PluginGuestExtensions.h"

#include <clap/ext/draft/webview.h>

namespace quorvane::test
{
namespace
{
using ExtensionLookup = BridgedExtensions;

TEST_P (ExtensionLookup, offers_every_translated_extension_the_guest_answers_as_a_native_table)
{
    // Walking the bridge's own id list ties the guest to it: an id added there fails here until
    // the guest answers it too.
    for (size_t i = 0; i < wclap_bridge::pluginExtensionIds.size(); ++i)
    {
        const char* id = wclap_bridge::pluginExtensionIds[i];
        const void* table = plugin->get_extension (plugin, id);
        EXPECT_NE (table, nullptr) << id;
    }
}

TEST_P (ExtensionLookup, answers_the_same_shared_table_on_every_lookup_and_for_every_plugin)
{
    const void* first = plugin->get_extension (plugin, CLAP_EXT_PARAMS);
    EXPECT_EQ (plugin->get_extension (plugin, CLAP_EXT_PARAMS), first);

    // A second guest with its own host: an equal pointer shows the table belongs to no single
    // instance, so its functions can tell plug-ins apart only by the `plugin` argument.
    OpenGuest other (GetParam());
    RecordingHost otherHost;
    ASSERT_TRUE (other.createPlugin ("test.ext.full", otherHost));
    EXPECT_EQ (other.plugin->get_extension (other.plugin, CLAP_EXT_PARAMS), first);
    // `otherHost` is declared after `other` and so is destroyed first; the plug-in created with it
    // has to go before the scope ends.
    other.destroyPlugin();
}

TEST_P (ExtensionLookup, an_id_outside_the_list_that_the_guest_answers_gets_null_and_one_notice_line)
{
    ::testing::internal::CaptureStdout();
    EXPECT_EQ (plugin->get_extension (plugin, CLAP_EXT_AMBISONIC_COMPAT), nullptr);
    EXPECT_EQ (::testing::internal::GetCapturedStdout(), "pluginExtId = clap.ambisonic.draft/3\n");
}

TEST_P (ExtensionLookup, an_id_the_guest_does_not_answer_gets_null_silently)
{
    ::testing::internal::CaptureStdout();
    EXPECT_EQ (plugin->get_extension (plugin, "clap.no-such-extension"), nullptr);
    // A plug-in has no reason to answer this one: "clap.log" is an extension that hosts offer to
    // plug-ins.
    EXPECT_EQ (plugin->get_extension (plugin, CLAP_EXT_LOG), nullptr);
    EXPECT_EQ (::testing::internal::GetCapturedStdout(), "");
}

WCLAP_EXTENSION_WIDTHS (ExtensionLookup);

/** The guest that offers only "clap.webview/3", a broken state context and an unknown id. */
class BareExtensionLookup : public BridgedExtensions
{
    // `SetUp` asks for the id through this virtual function, so the override swaps the plug-in and
    // keeps the rest of the fixture.
    std::string pluginId() const override { return "test.ext.bare"; }
};

TEST_P (BareExtensionLookup, offers_nothing_the_guest_does_not_offer)
{
    ::testing::internal::CaptureStdout();
    EXPECT_EQ (plugin->get_extension (plugin, CLAP_EXT_PARAMS), nullptr);
    EXPECT_EQ (plugin->get_extension (plugin, CLAP_EXT_STATE), nullptr);
    EXPECT_EQ (plugin->get_extension (plugin, CLAP_EXT_GUI), nullptr);
    EXPECT_EQ (plugin->get_extension (plugin, "test.ext.unknown-id"), nullptr);
    // The capture spans all four lookups and is compared whole, so the three translated ids above
    // are also shown to print nothing.
    EXPECT_EQ (::testing::internal::GetCapturedStdout(), "pluginExtId = test.ext.unknown-id\n");
}

WCLAP_EXTENSION_WIDTHS (BareExtensionLookup);
} // namespace
} // namespace quorvane::test
