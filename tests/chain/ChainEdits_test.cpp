/*
 * These tests drive a rack through adds, replaces, moves, removals and catalog updates, and check
 * the chain, the selection, each effect's state and the error text. An add or replace that must
 * fetch its module starts with addWhenReady and ends later on the message loop, so a test reads
 * the outcome after running the loop until `adding` is empty. addEffect, replaceEffect, moveEffect
 * and removeEffect are checked directly after the call. The fixture's local server supplies
 * catalog, modules and content. Its request counts show what was downloaded again and what was
 * reused.
 */
#include "ChainFixture.h"

#include "content/ContentStore.h"

#include <atomic>
#include <thread>

using namespace rack::test;
using quorvane::test::runMessageLoopFor;
using quorvane::test::runMessageLoopUntil;

namespace
{
// Lists the chain from first to last by display name. That name leaves out the "Quorvane " of the
// catalog, so the offer "Quorvane Half" is compared as "Half".
juce::StringArray namesOf (const RackProcessor& rack)
{
    juce::StringArray names;
    for (auto& e : rack.effects)
        names.add (PluginCatalog::getDisplayName (e->description));
    return names;
}

// The state of the gain effect is the four raw bytes of one float, which is why the tests pass a
// size of 4 along with this block's data.
juce::MemoryBlock gainState (float gain)
{
    return juce::MemoryBlock (&gain, sizeof (gain));
}

// Reads the gain back out of the effect's saved state. A state of any size but four bytes gives
// -1, a gain that no test sets, so a missing or foreign state can't pass for an expected value.
float stateGain (const RackProcessor::Effect& effect)
{
    juce::MemoryBlock state;
    effect.instance->getStateInformation (state);
    float gain = -1.0f;
    if (state.getSize() == sizeof (gain))
        std::memcpy (&gain, state.getData(), sizeof (gain));
    return gain;
}

/** Counts the chain notices the rack sends. */
struct ChainWatcher : RackProcessor::Listener
{
    void rackChainChanged() override { ++changes; }
    // The pointers are kept for comparison only. They must not be dereferenced, because the
    // instance is on its way out of the chain when the notice comes.
    void rackEffectWillBeRemoved (juce::AudioPluginInstance* instance) override { removed.push_back (instance); }
    int changes = 0;
    std::vector<juce::AudioPluginInstance*> removed;
};
} // namespace

using ChainEdits = ChainFixture;

TEST_F (ChainEdits, addsFromTheCatalogOnceTheModuleIsReady)
{
    auto& r = open();
    ChainWatcher watcher;
    r.addListener (&watcher);

    bool done = false;
    r.addWhenReady (entry ("fx.half"), -1, [&] { done = true; });
    EXPECT_EQ (r.adding, "Half");
    EXPECT_TRUE (r.effects.empty());
    // An add is refused while another is being prepared: its callback must not run, and the chain
    // below ends up with Half alone.
    r.addWhenReady (entry ("fx.pass"), -1, [] { ADD_FAILURE() << "a second add while one runs"; });
    // The loop waits for `adding` to clear instead of for `done`, because `done` stays false after
    // a failed add and the wait would then last the full minute.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return r.adding.isEmpty(); }, 60000));

    EXPECT_TRUE (done);
    EXPECT_EQ (namesOf (r), juce::StringArray { "Half" });
    EXPECT_EQ (r.lastError, "");
    ASSERT_NE (r.effects[0]->node, nullptr);
    EXPECT_TRUE (r.effects[0]->layoutOk.load());
    EXPECT_FALSE (r.effects[0]->usesSidechain.load());
    EXPECT_GE (watcher.changes, 2); // loading, then the new chain
    EXPECT_EQ (server.countRequests ("/m/fx.half-1.wasm"), 1);
    // The watcher is a local and goes before the fixture destroys the rack, so it has to be taken
    // off the list here.
    r.removeListener (&watcher);
}

TEST_F (ChainEdits, aModuleThatFailsLeavesOneSentenceAndTheChainAsItWas)
{
    auto& r = open();
    ASSERT_TRUE (addReady ("fx.pass"));

    // The sentence begins as given (the runtime's own reason follows for a module that doesn't
    // compile).
    struct Case { const char* id; const char* error; };
    // fx.missing has no guest module, so the server has no route for it and answers 404. fx.broken
    // downloads without trouble, but its ten bytes don't compile, so the failure comes at opening.
    const Case cases[] = {
        { "fx.missing", "Couldn't download the plug-in (HTTP 404)" },
        { "fx.broken", "could not open WCLAP: invalid module: " },
    };
    for (auto& c : cases)
    {
        // -1 appends and 0 replaces Pass. The replace is the riskier case, since Pass must stay in
        // its place until the new effect has really opened.
        for (int index : { -1, 0 })
        {
            EXPECT_FALSE (addReady (c.id, index)) << c.id;
            EXPECT_TRUE (r.lastError.startsWith (c.error)) << r.lastError;
            EXPECT_FALSE (r.lastError.containsChar ('\n')) << c.id;
            EXPECT_EQ (namesOf (r), juce::StringArray { "Pass" }) << c.id;
            EXPECT_TRUE (r.adding.isEmpty());
        }
    }

    // Opened directly, without preparation: the same sentences, and a module the bridge can't
    // open leaves the cache so that the next try downloads it again.
    EXPECT_FALSE (r.addEffect (entry ("fx.broken")));
    EXPECT_TRUE (r.lastError.startsWith ("could not open WCLAP: invalid module: ")) << r.lastError;
    EXPECT_FALSE (WclapFormat::isDownloaded (entry ("fx.broken").fileOrIdentifier));
    auto other = entry ("fx.pass");
    // Only the copy's format name changes. The module is the good one of fx.pass, so the refusal
    // can come only from the choice of format.
    other.pluginFormatName = "VST3";
    EXPECT_FALSE (r.addEffect (other));
    EXPECT_EQ (r.lastError, "No compatible plug-in format exists for this plug-in");
    EXPECT_EQ (namesOf (r), juce::StringArray { "Pass" });

    // A successful add clears the error.
    ASSERT_TRUE (addReady ("fx.half"));
    EXPECT_EQ (r.lastError, "");
}

TEST_F (ChainEdits, anAddWaitsForItsContentThenFinishes)
{
    auto& r = open();
    bool done = false;
    r.addWhenReady (entry ("fx.delay"), -1, [&] { done = true; });
    // The server holds the content file back for 200 ms, which gives this loop time to see the add
    // between its finished preparation and its finished content.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return r.waiting.has_value(); }, 60000));
    EXPECT_EQ (r.adding, "Delay");
    EXPECT_TRUE (r.effects.empty());
    EXPECT_EQ (r.waiting->folder, WclapFormat::foldersFor (entry ("fx.delay")).data);

    ASSERT_TRUE (runMessageLoopUntil ([&] { return r.adding.isEmpty(); }, 60000));
    EXPECT_TRUE (done);
    EXPECT_FALSE (r.waiting.has_value());
    EXPECT_EQ (namesOf (r), juce::StringArray { "Delay" });
    const auto folder = WclapFormat::foldersFor (entry ("fx.delay")).data;
    EXPECT_EQ (folder.getChildFile ("impulse.bin").loadFileAsString().toStdString(), contentFile);

    // Installed content: the next add of the effect needs no wait.
    ASSERT_TRUE (addReady ("fx.delay"));
    // Two adds of the effect have ended by now, and the one request belongs to the first.
    EXPECT_EQ (server.countRequests ("/c/fx.delay/impulse.bin"), 1);
}

TEST_F (ChainEdits, aFailedContentDownloadEndsTheAdd)
{
    // This replaces the route that the fixture's constructor set up. The manifest is still served,
    // so the add gets as far as the file itself and the message can name it.
    server.route ("/c/fx.delay/impulse.bin", quorvane::test::TestResponse::withStatus (500));
    auto& r = open();
    EXPECT_FALSE (addReady ("fx.delay"));
    EXPECT_TRUE (r.effects.empty());
    EXPECT_FALSE (r.waiting.has_value());
    EXPECT_EQ (r.lastError, "Delay's content stopped downloading (HTTP 500 for impulse.bin). What arrived is kept: try again to go on from there.");
}

TEST_F (ChainEdits, editsKeepSelectionStateAndOrder)
{
    auto& r = open();
    for (auto* id : { "fx.pass", "fx.half", "fx.swap" })
        ASSERT_TRUE (addReady (id));
    // Each add selects the effect it appended, so after three adds the selection is on index 2,
    // Swap.
    EXPECT_EQ (r.selected, 2);
    ChainWatcher watcher;
    r.addListener (&watcher);
    std::vector<juce::AudioPluginInstance*> leaving; // each instance as it is edited away, in order

    r.moveEffect (2, 0);
    EXPECT_EQ (namesOf (r), (juce::StringArray { "Swap", "Pass", "Half" }));
    EXPECT_EQ (r.selected, 0);
    // Index 1 is Pass. Moving Swap from 0 to the end shifts Pass down to 0, and the selection has
    // to go with it.
    r.setSelected (1);
    r.moveEffect (0, 99); // clamped to the end; the selection follows its effect
    EXPECT_EQ (namesOf (r), (juce::StringArray { "Pass", "Half", "Swap" }));
    EXPECT_EQ (r.selected, 0);
    // A source index outside the chain makes the move do nothing, unlike a target index, which is
    // clamped.
    r.moveEffect (7, 0);
    r.moveEffect (-1, 0);
    EXPECT_EQ (namesOf (r), (juce::StringArray { "Pass", "Half", "Swap" }));

    // Removing remembers the state; adding the effect again resumes it.
    r.effects[1]->instance->setStateInformation (gainState (0.125f).getData(), 4);
    r.setSelected (2);
    // The instance is noted before the edit, because afterwards index 1 belongs to Swap.
    leaving.push_back (r.effects[1]->instance.get());
    r.removeEffect (1);
    EXPECT_EQ (namesOf (r), (juce::StringArray { "Pass", "Swap" }));
    EXPECT_EQ (r.selected, 1);
    EXPECT_EQ (r.retired.size(), 1u);
    ASSERT_TRUE (addReady ("fx.half"));
    // The new Half was appended at index 2. Its gain of 0.125 comes from the state remembered at
    // the removal, as nothing has set it on this instance.
    EXPECT_EQ (stateGain (*r.effects[2]), 0.125f);

    // Removing the selected last effect selects the new last one.
    leaving.push_back (r.effects[2]->instance.get());
    r.removeEffect (2);
    EXPECT_EQ (r.selected, 1);
    // Removing or bypassing at an index past the end is ignored. The watcher's list at the end
    // also proves that no removal notice went out for it.
    r.removeEffect (5);
    r.setEffectBypassed (9, true);
    EXPECT_EQ (r.effects.size(), 2u);

    // Replacing by the same effect keeps its state and bypass switch; by another, the other's
    // remembered state and no bypass.
    r.effects[0]->instance->setStateInformation (gainState (0.75f).getData(), 4);
    r.setEffectBypassed (0, true);
    leaving.push_back (r.effects[0]->instance.get());
    ASSERT_TRUE (r.replaceEffect (0, entry ("fx.pass")));
    EXPECT_EQ (stateGain (*r.effects[0]), 0.75f);
    EXPECT_TRUE (r.effects[0]->bypassed.load());
    leaving.push_back (r.effects[0]->instance.get());
    ASSERT_TRUE (r.replaceEffect (0, entry ("fx.half")));
    // Half last left the chain with a gain of 0.125, so that is what comes back here, and not the
    // 0.75 of the Pass it replaces.
    EXPECT_EQ (stateGain (*r.effects[0]), 0.125f);
    EXPECT_FALSE (r.effects[0]->bypassed.load());
    EXPECT_EQ (r.selected, 0);

    // Told before each effect leaves, with its instance; never for edits that change nothing.
    EXPECT_EQ (watcher.removed, leaving);
    r.removeListener (&watcher);
}

TEST_F (ChainEdits, theChainHoldsSixteenEffects)
{
    auto& r = open();
    // The same catalog entry may stand in the chain many times, so one module is enough to fill
    // it.
    for (int i = 0; i < RackProcessor::maxEffects; ++i)
        ASSERT_TRUE (r.addEffect (entry ("fx.pass"))) << i;
    EXPECT_FALSE (r.addEffect (entry ("fx.half")));
    EXPECT_EQ (r.lastError, "The chain is full (16 effects).");
    EXPECT_EQ (r.effects.size(), 16u);
    // The list that the audio side uses must keep the same length as `effects`, also after the
    // refused seventeenth add.
    EXPECT_EQ (r.audioChain.size(), 16u);
}

TEST_F (ChainEdits, aReplaceWhoseTargetLeftTheChainBecomesAnAdd)
{
    auto& r = open();
    ASSERT_TRUE (addReady ("fx.pass"));

    // The replace of entry 0 is prepared; meanwhile that entry goes and another takes its place
    // (which may even be made at the same address).
    bool done = false;
    // Index 0 names the target only at this moment. Both edits below are made before the test runs
    // the message loop again, so the chain has changed by the time the replace is carried out.
    r.addWhenReady (entry ("fx.swap"), 0, [&] { done = true; });
    r.removeEffect (0);
    ASSERT_TRUE (r.addEffect (entry ("fx.half")));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return r.adding.isEmpty(); }, 60000));

    EXPECT_TRUE (done);
    // Half survives although it stands at the index that was to be replaced. The target is gone,
    // so Swap is appended.
    EXPECT_EQ (namesOf (r), (juce::StringArray { "Half", "Swap" }));
}

TEST_F (ChainEdits, aReplaceWaitingForContentReplacesItsTargetAlsoWhenAnUpdateSwappedIt)
{
    auto& r = open();
    ASSERT_TRUE (addReady ("fx.half"));
    // The flag is shared with the handler because the server stops only in the fixture's
    // destructor, after the locals of this test are gone.
    auto release = std::make_shared<std::atomic<bool>> (false);
    server.handle ("/c/fx.delay/impulse.bin", [this, release] (const quorvane::test::TestRequest&) {
        // At 6000 rounds of 10 ms the handler gives up after about a minute, so a failed test
        // can't block the server thread for good.
        for (int i = 0; i < 6000 && ! release->load(); ++i)
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        return quorvane::test::TestResponse::ok (contentFile);
    });
    bool done = false;
    r.addWhenReady (entry ("fx.delay"), 0, [&] { done = true; });
    ASSERT_TRUE (runMessageLoopUntil ([&] { return server.countRequests ("/c/fx.delay/impulse.bin") == 1; }, 60000));
    ASSERT_TRUE (r.waiting.has_value());

    // While the content downloads, the catalog names a newer Half, which takes the place of the
    // entry the user is replacing.
    serveCatalog (2);
    r.catalog->startRefresh();
    const auto newer = juce::String (moduleUrl (offers[1], 2));
    // The result is stored and asserted only after the release. An assertion here would leave the
    // test with the handler still sleeping.
    const bool updated = runMessageLoopUntil ([&] { return r.effects[0]->description.fileOrIdentifier == newer; }, 60000);
    release->store (true);
    ASSERT_TRUE (updated);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return r.adding.isEmpty(); }, 60000));
    EXPECT_TRUE (done);
    EXPECT_EQ (namesOf (r), juce::StringArray { "Delay" });
}

TEST_F (ChainEdits, anAddWhoseContentTurnsOutInstalledGoesOnAndLaterAddsDoToo)
{
    auto& r = open();
    const auto folder = WclapFormat::foldersFor (entry ("fx.delay")).data;
    ASSERT_TRUE (folder.isDirectory());
    // Another process finishes the install between two looks at the marker: after the add's own
    // look (none there, so a job starts) and before its job's look, which comes once the job has
    // its list of files.
    server.handle ("/c/fx.delay/manifest.json", [this, marker = folder.getChildFile (".content.json")] (const quorvane::test::TestRequest&) {
        // The version matches the content version "1" that the catalog names, so the job's look at
        // the marker finds the content installed.
        marker.replaceWithText (R"({"version":"1"})");
        return contentManifest();
    });

    bool done = false;
    r.addWhenReady (entry ("fx.delay"), -1, [&] { done = true; });
    ASSERT_TRUE (runMessageLoopUntil ([&] { return r.adding.isEmpty(); }, 20000)) << "the add waits for a download that never started";
    EXPECT_TRUE (done);
    EXPECT_EQ (namesOf (r), juce::StringArray { "Delay" });
    EXPECT_EQ (server.countRequests ("/c/fx.delay/manifest.json"), 1) << "the add's job looked again";
    EXPECT_EQ (server.countRequests ("/c/fx.delay/impulse.bin"), 0);
    // A further add shows that the early end of the job left nothing behind that would block the
    // rack.
    ASSERT_TRUE (addReady ("fx.pass"));
    EXPECT_EQ (namesOf (r), (juce::StringArray { "Delay", "Pass" }));
}

TEST_F (ChainEdits, anInstrumentIsRefusedInTheEffectRole)
{
    auto& r = open();
    auto keys = entry ("fx.pass");
    // entry() returns a copy, so the catalog's own description of Pass stays an effect.
    keys.isInstrument = true;
    keys.name = "Quorvane Keys";
    EXPECT_FALSE (r.addEffect (keys));
    EXPECT_EQ (r.lastError, "Open Quorvane as an instrument to play Keys.");
    r.addWhenReady (keys, -1, [] { ADD_FAILURE(); });
    // The refusal comes at once: `adding` is already empty without a turn of the message loop.
    EXPECT_TRUE (r.adding.isEmpty());
    EXPECT_TRUE (r.effects.empty());
}

TEST_F (ChainEdits, aCatalogChangeSwapsInTheNewerModuleKeepingState)
{
    auto& r = open();
    // Two Halves with different gains surround a Pass, so a state or bypass switch restored to the
    // wrong entry would show.
    for (auto* id : { "fx.half", "fx.pass", "fx.half" })
        ASSERT_TRUE (addReady (id));
    r.effects[0]->instance->setStateInformation (gainState (0.25f).getData(), 4);
    r.effects[2]->instance->setStateInformation (gainState (4.0f).getData(), 4);
    r.setEffectBypassed (2, true);
    r.setSelected (1);
    auto* before = r.effects[0].get();

    serveCatalog (2);
    r.catalog->startRefresh();
    const auto newer = juce::String (moduleUrl (offers[1], 2));
    // The two Halves may be swapped at different moments, so the wait covers both of them and also
    // the end of the updates still under way.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return r.effects[0]->description.fileOrIdentifier == newer && r.effects[2]->description.fileOrIdentifier == newer
                                                   && r.updating.empty(); }, 60000));
    EXPECT_NE (r.effects[0].get(), before);
    EXPECT_EQ (stateGain (*r.effects[0]), 0.25f);
    EXPECT_EQ (stateGain (*r.effects[2]), 4.0f);
    EXPECT_TRUE (r.effects[2]->bypassed.load());
    EXPECT_EQ (r.selected, 1);
    EXPECT_EQ (server.countRequests ("/m/fx.half-2.wasm"), 1); // prepared once for both
    // Version 2 of the catalog renames every offer's module, so Pass is updated as well, on its
    // own schedule.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return r.effects[1]->description.fileOrIdentifier == juce::String (moduleUrl (offers[0], 2)); }, 60000));
}

TEST_F (ChainEdits, anUpdateWhoseModuleFailsKeepsTheEffect)
{
    auto& r = open();
    ASSERT_TRUE (addReady ("fx.half"));
    auto* before = r.effects[0].get();
    offers[1].guest.clear(); // version 2 of Half is not served
    serveCatalog (2);
    r.catalog->startRefresh();
    // The request alone would show only that the update began. An empty `updating` shows that its
    // failure has been dealt with.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return server.countRequests ("/m/fx.half-2.wasm") == 1 && r.updating.empty(); }, 60000));
    // A little more time on the message loop lets a late swap or error appear before the checks
    // that neither happened.
    runMessageLoopFor (100);
    EXPECT_EQ (r.effects[0].get(), before);
    // The user didn't ask for this update, so its failure isn't reported as an error of the rack.
    EXPECT_EQ (r.lastError, "");
}
