// The rack's life: shared process-wide objects, the housekeeping timer and retired effects, host
// threads that call in while the message thread is busy or the chain lock held, the state chunk,
// and teardown.
#include "Polling.h"
#include "RackFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

using quorvane::test::runMessageLoopFor;
using quorvane::test::runMessageLoopUntil;
using quorvane::test::TestResponse;
using quorvane::test::waitUntil;
using rack::test::RackEnvironment;
using rack::test::recordingEffect;
using rack::test::RecordingInstance;

namespace
{
int referencesTo (juce::SharedResourcePointer<rack::ContentStore>&& probe) { return probe.getReferenceCount(); }

/** A recording instance that counts its blocks into `blocks` and calls `onDelete` as it goes. */
class WatchedInstance : public RecordingInstance
{
public:
    WatchedInstance (std::atomic<int>* destroyed, std::atomic<int>& b, std::function<void()> d)
        : RecordingInstance (destroyed), blocks (b), onDelete (std::move (d))
    {
    }
    ~WatchedInstance() override { onDelete(); }
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override { ++blocks; }

private:
    std::atomic<int>& blocks;
    const std::function<void()> onDelete;
};

/** An effect instance that counts the preparations and releases that come while one of its blocks
    runs (each takes a few milliseconds, so that one made during processing is seen). */
class OverlapWatch : public quorvane::test::PlainInstance
{
public:
    OverlapWatch() : PlainInstance ("Watched") {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override
    {
        inBlock = true;
        ++blocks;
        std::this_thread::sleep_for (std::chrono::microseconds (200));
        inBlock = false;
    }
    void prepareToPlay (double, int) override { change(); }
    void releaseResources() override { change(); }

    std::atomic<bool> inBlock { false };
    std::atomic<int> blocks { 0 }, changes { 0 }, overlaps { 0 };

private:
    void change()
    {
        ++changes;
        for (int i = 0; i < 10; ++i)
        {
            overlaps += inBlock.load() ? 1 : 0;
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
    }
};

/** Blocks the message thread (the calling thread) until `work`, run on a host thread, has
    returned, or `limitMs` has passed; answers whether it returned in time. */
bool returnsWhileMessageThreadIsBusy (std::function<void()> work, int limitMs = 20000)
{
    std::atomic<bool> finished { false };
    std::thread host ([&] {
        work();
        finished = true;
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (limitMs);
    while (! finished && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    const bool inTime = finished.load();
    if (! inTime)
        runMessageLoopUntil ([&] { return finished.load(); }, 60000); // let it end before it goes
    host.join();
    return inTime;
}
} // namespace

TEST (RackLifecycle, RacksShareTheCatalogAndTheContentStoreAndTheLastOneReleasesThem)
{
    RackEnvironment env;
    auto first = createRackProcessor ("aufx");
    auto second = createRackProcessor ("aumu");
    EXPECT_EQ (&*first->catalog, &*second->catalog);
    EXPECT_EQ (&*first->contentStore, &*second->contentStore);
    EXPECT_EQ (referencesTo ({}), 3);

    // One catalog: one refresh for both.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! first->catalog->fetching; }, 20000));
    EXPECT_EQ (env.catalogRequests(), 1);

    first.reset();
    EXPECT_EQ (referencesTo ({}), 2);
    second.reset();
    EXPECT_EQ (referencesTo ({}), 1); // the probe made a new one: the shared store had ended

    // The catalog ended too: the next rack makes a new one, which refreshes again.
    auto third = createRackProcessor ("aufx");
    ASSERT_TRUE (runMessageLoopUntil ([&] { return env.catalogRequests() == 2 && ! third->catalog->fetching; }, 20000));
}

TEST (RackLifecycle, ARetiredEffectIsOldEnoughOnceMoreThan2sHavePassedAlsoAcrossTheCountersWrap)
{
    constexpr juce::uint32 top = 0xffffffffu;
    const struct
    {
        juce::uint32 retiredAt, now;
        bool old;
    } cases[] = {
        { 1000, 1000, false },
        { 1000, 3000, false }, // exactly 2000 ms stays until the next tick
        { 1000, 3001, true },
        { top - 999, 1000, false }, // 2000 ms across the wrap
        { top - 999, 1001, true },
        { top, 2000, true },
        { 5000, 4000, true }, // a counter that went back reads as very old, never as young forever
    };
    for (const auto& c : cases)
        EXPECT_EQ (RackProcessor::retiredLongEnough (c.now, c.retiredAt), c.old) << c.retiredAt << " -> " << c.now;
}

TEST (RackLifecycle, HousekeepingDeletesOnlyExpiredRetiredEffectsAndKeepsTheOthersInOrder)
{
    RackEnvironment env;
    const auto rack = createRackProcessor ("aufx");
    std::atomic<int> destroyed { 0 };
    constexpr juce::uint32 wrapAt = 0xffffff00u;

    const juce::uint32 times[] = { wrapAt, wrapAt + 100, 50, wrapAt + 10 };
    std::vector<const RackProcessor::Effect*> order;
    for (const auto t : times)
    {
        auto effect = recordingEffect (*rack, &destroyed);
        order.push_back (effect.get());
        rack->retired.push_back ({ std::move (effect), t });
    }

    rack->housekeep (wrapAt + 2005); // past the wrap: only the first is more than 2000 ms old
    EXPECT_EQ (destroyed.load(), 1);
    ASSERT_EQ (rack->retired.size(), 3u);
    EXPECT_EQ (rack->retired[0].effect.get(), order[1]);
    EXPECT_EQ (rack->retired[1].effect.get(), order[2]);
    EXPECT_EQ (rack->retired[2].effect.get(), order[3]);

    rack->housekeep (wrapAt + 2011);
    EXPECT_EQ (destroyed.load(), 2);
    ASSERT_EQ (rack->retired.size(), 2u);
    EXPECT_EQ (rack->retired[0].effect.get(), order[1]);

    rack->housekeep (2051);
    EXPECT_EQ (destroyed.load(), 4);
    EXPECT_TRUE (rack->retired.empty());
}

TEST (RackLifecycle, TheTimerResetsFaultedEffectsAndDeletesExpiredOnes)
{
    RackEnvironment env;
    const auto rack = createRackProcessor ("aufx");
    std::atomic<int> destroyed { 0 };

    auto faulty = recordingEffect (*rack);
    auto* faultyInstance = dynamic_cast<RecordingInstance*> (faulty->instance.get());
    faulty->faulted = true;
    rack->effects.push_back (std::move (faulty));
    rack->retired.push_back ({ recordingEffect (*rack, &destroyed), juce::Time::getMillisecondCounter() - 2001 });
    rack->retire (recordingEffect (*rack, &destroyed)); // retired now: stays

    ASSERT_TRUE (runMessageLoopUntil ([&] { return destroyed.load() == 1 && ! rack->effects[0]->faulted.load(); }, 5000));
    EXPECT_EQ (faultyInstance->resets.load(), 1);
    EXPECT_EQ (rack->retired.size(), 1u);

    ASSERT_TRUE (runMessageLoopUntil ([&] { return destroyed.load() == 2; }, 6000));
}

TEST (RackLifecycle, TeardownDetachesSlotsThenDeletesTheChainAndTheRetiredEffects)
{
    RackEnvironment env;
    std::atomic<int> destroyed { 0 }, blocks { 0 }, blocksWhenDeleting { -1 };
    std::atomic<bool> stop { false }, stopped { false };
    auto rack = createRackProcessor ("aufx");

    // When the first effect goes, the audio thread has been in its blocks all along: from then on
    // it must not reach any effect. It is stopped there, before the rack itself is gone.
    const auto firstDeleted = [&] {
        if (blocksWhenDeleting.load() >= 0)
            return;
        blocksWhenDeleting = blocks.load();
        stop = true;
        for (int i = 0; i < 10000 && ! stopped; ++i)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    };
    auto watched = [&] {
        auto effect = std::make_unique<RackProcessor::Effect> (*rack, juce::PluginDescription());
        effect->instance = std::make_unique<WatchedInstance> (&destroyed, blocks, firstDeleted);
        effect->instance->addListener (effect->forwarder.get());
        effect->layoutOk = true;
        return effect;
    };
    auto effect = watched();
    rack->slots[7]->attach (effect->instance->getParameters()[0], "Recording");
    effect->slotBase = 7;
    effect->slotCount = 1;
    rack->effects.push_back (std::move (effect));
    rack->effects.push_back (watched());
    rack->publish (RackProcessor::Origin::user);
    rack->retire (watched());
    auto* slot = rack->slots[7];
    EXPECT_NE (slot->target.load(), nullptr);

    std::thread audio ([&, processor = rack.get()] {
        juce::AudioBuffer<float> buffer (2, 32);
        juce::MidiBuffer midi;
        while (! stop)
            processor->processBlock (buffer, midi);
        stopped = true;
    });
    while (blocks.load() < 100)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));

    rack.reset();
    audio.join();
    EXPECT_EQ (destroyed.load(), 3);
    EXPECT_TRUE (stopped.load());
    EXPECT_EQ (blocks.load(), blocksWhenDeleting.load()) << "no effect processed once teardown deletes them";
}

TEST (RackLifecycle, PreparationMadeLaterOnTheMessageThreadKeepsTheAudioThreadOutOfTheEffects)
{
    RackEnvironment env;
    const auto rack = createRackProcessor ("aufx");
    auto effect = std::make_unique<RackProcessor::Effect> (*rack, juce::PluginDescription());
    auto* watched = new OverlapWatch();
    effect->instance.reset (watched);
    rack->effects.push_back (std::move (effect));
    rack->prepareToPlay (48000.0, 64);
    rack->publish (RackProcessor::Origin::user);

    std::atomic<bool> stop { false };
    std::thread audio ([&] {
        juce::AudioBuffer<float> buffer (2, 64);
        juce::MidiBuffer midi;
        while (! stop)
            rack->processBlock (buffer, midi);
    });

    // The host's thread can't hold the message thread off in time: the preparation and then the
    // release are made later on the message thread, while the host plays on.
    ASSERT_TRUE (returnsWhileMessageThreadIsBusy ([&] { rack->prepareToPlay (96000.0, 128); }));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return rack->sampleRate == 96000.0; }));
    ASSERT_TRUE (returnsWhileMessageThreadIsBusy ([&] { rack->releaseResources(); }));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! rack->prepared; }));
    EXPECT_GE (watched->changes.load(), 4);
    EXPECT_GT (watched->blocks.load(), 0);
    EXPECT_EQ (watched->overlaps.load(), 0) << "an effect prepared or released while the audio thread processed it";

    // A change still waiting when the host makes a later one is dropped: the host's last word holds.
    ASSERT_TRUE (returnsWhileMessageThreadIsBusy ([&] { rack->prepareToPlay (44100.0, 64); }));
    rack->releaseResources(); // on the message thread, before the waiting preparation
    runMessageLoopFor (200);
    EXPECT_FALSE (rack->prepared);
    EXPECT_EQ (rack->sampleRate, 96000.0);

    stop = true;
    audio.join();
}

TEST (RackLifecycle, AHostThreadMakesAndFreesRacksWhileTheMessageThreadRunsTheirCallbacks)
{
    // Plug-in hosts may make and free instances on threads of their own, while the message thread
    // runs the racks' timers and the catalog's and content store's callbacks (a sanitizer build
    // shows what goes wrong when they overlap).
    RackEnvironment env;
    for (int round = 0; round < 8; ++round)
    {
        std::atomic<bool> done { false };
        std::thread host ([&] {
            auto rack = createRackProcessor (round % 2 == 0 ? "aufx" : "aumu");
            rack->prepareToPlay (48000.0, 128);
            std::this_thread::sleep_for (std::chrono::milliseconds (40 * (round % 4)));
            rack.reset();
            done = true;
        });
        ASSERT_TRUE (runMessageLoopUntil ([&] { return done.load(); }, 30000));
        host.join();
    }
    EXPECT_GE (env.catalogRequests(), 1);
}

TEST (RackLifecycle, ConstructionDoesNotWaitForACatalogServerThatNeverAnswers)
{
    RackEnvironment env;
    TestResponse hang;
    hang.hang = TestResponse::Hang::beforeHeaders;
    env.server.route ("/wasm/catalog.json", hang);

    const auto start = juce::Time::getMillisecondCounterHiRes();
    auto rack = createRackProcessor ("aufx");
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - start, 5000.0);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return env.catalogRequests() == 1; }, 10000));
    EXPECT_TRUE (rack->catalog->fetching);

    // Going away cancels the hanging refresh instead of waiting for it.
    const auto end = juce::Time::getMillisecondCounterHiRes();
    rack.reset();
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - end, 10000.0);
}

TEST (RackLifecycle, AHostThreadPreparingWhileTheMessageThreadIsBusyDoesNotHang)
{
    RackEnvironment env;
    const auto rack = createRackProcessor ("aufx");

    ASSERT_TRUE (returnsWhileMessageThreadIsBusy ([&] { rack->prepareToPlay (96000.0, 256); }));
    // The model's part waits for the message thread; the audio side is ready at once.
    EXPECT_EQ (rack->monoBuffer.getNumSamples(), 256);
    EXPECT_EQ (rack->sidechainBuffer.getNumChannels(), 2);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return rack->prepared; }));
    EXPECT_EQ (rack->sampleRate, 96000.0);
    EXPECT_EQ (rack->blockSize, 256);

    ASSERT_TRUE (returnsWhileMessageThreadIsBusy ([&] { rack->releaseResources(); }));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! rack->prepared; }));

    // With the message thread free, a host thread does it all before it returns.
    std::thread host ([&] { rack->prepareToPlay (44100.0, 16); });
    ASSERT_TRUE (runMessageLoopUntil ([&] { return rack->prepared; }));
    host.join();
    EXPECT_EQ (rack->blockSize, 16);
    EXPECT_EQ (rack->monoBuffer.getNumSamples(), 32); // never below 32 samples
}

TEST (RackLifecycle, TheHostsResetAndNonRealtimeFlagNeverWaitForTheChainLockAndReachTheEffectsByTheNextBlock)
{
    // Preparation holds the chain lock across the effects' activation, and hosts make these calls
    // on the audio thread (the LV2 wrapper sets the flag before every block).
    RackEnvironment env;
    const auto rack = createRackProcessor ("aufx");
    rack->effects.push_back (recordingEffect (*rack));
    rack->publish (RackProcessor::Origin::user);
    const auto& effect = dynamic_cast<RecordingInstance&> (*rack->effects[0]->instance);
    juce::AudioBuffer<float> buffer (2, 64);
    juce::MidiBuffer midi;
    const auto block = [&] { rack->processBlock (buffer, midi); };

    // Whether `call`, made on an audio thread while another thread holds the chain lock for up to
    // 20 s, returned before the lock was let go.
    const auto returnsWhileLocked = [&] (const std::function<void()>& call) {
        std::atomic<bool> held { false }, returned { false };
        bool inTime = false;
        std::thread holder ([&] {
            const juce::SpinLock::ScopedLockType hold (rack->chainLock);
            held = true;
            inTime = waitUntil ([&] { return returned.load(); }, 20000);
        });
        std::thread audio ([&] {
            waitUntil ([&] { return held.load(); }, 60000);
            call();
            returned = true;
        });
        audio.join();
        holder.join();
        return inTime;
    };

    const struct
    {
        const char* what;
        std::function<void()> call;
        int resets;
        bool nonRealtime;
    } steps[] = {
        { "a reset", [&] { rack->reset(); }, 1, false },
        { "the flag set", [&] { rack->setNonRealtime (true); }, 1, true },
        { "the flag set twice and back", [&] {
              rack->setNonRealtime (false);
              rack->setNonRealtime (true);
              rack->setNonRealtime (false);
          }, 1, false },
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.what);
        const int resetsBefore = effect.resets.load();
        const bool flagBefore = effect.isNonRealtime();
        if (! returnsWhileLocked (step.call))
        {
            ADD_FAILURE() << "waited for the chain lock";
            continue;
        }
        EXPECT_EQ (effect.resets.load(), resetsBefore) << "reached the effect without the lock";
        EXPECT_EQ (effect.isNonRealtime(), flagBefore) << "reached the effect without the lock";
        block();
        EXPECT_EQ (effect.resets.load(), step.resets);
        EXPECT_EQ (effect.isNonRealtime(), step.nonRealtime);
    }

    // With the lock free they arrive at once; an effect published later gets the flag too.
    rack->reset();
    rack->setNonRealtime (true);
    EXPECT_EQ (effect.resets.load(), 2);
    EXPECT_TRUE (effect.isNonRealtime());
    rack->effects.push_back (recordingEffect (*rack));
    rack->publish (RackProcessor::Origin::user);
    block();
    EXPECT_TRUE (rack->effects[1]->instance->isNonRealtime());
    EXPECT_EQ (effect.resets.load(), 2);
}

TEST (RackLifecycle, StateChunksRoundTripAndBadChunksLeaveTheRackAsItWas)
{
    RackEnvironment env;
    const auto rack = createRackProcessor ("aufx");
    rack->macroNames[3] = "Drive";
    rack->macros[3]->value = 0.25f;
    rack->macrosShown = 16;
    rack->macrosOpen = true;

    juce::MemoryBlock chunk;
    rack->getStateInformation (chunk);
    ASSERT_GT (chunk.getSize(), 9u);
    EXPECT_EQ (juce::String::fromUTF8 ((const char*) chunk.getData(), 4), "VC2!");

    const auto other = createRackProcessor ("aufx");
    other->setStateInformation (chunk.getData(), (int) chunk.getSize());
    EXPECT_EQ (other->macroNames[3], "Drive");
    EXPECT_EQ (other->macros[3]->getName (0), "Drive");
    EXPECT_FLOAT_EQ (other->macros[3]->getValue(), 0.25f);
    EXPECT_EQ (other->macrosShown, 16);
    EXPECT_TRUE (other->macrosOpen);

    // Each refused chunk, had it been read, would rename macro 3.
    const std::string renaming = R"(<QuorvaneRack><MACROS><MACRO index="3" name="Other"/></MACROS></QuorvaneRack>)";
    const auto chunkOf = [] (const char* magic, juce::uint32 length, const std::string& text) {
        std::string bytes (magic, 4);
        for (int i = 0; i < 4; ++i)
            bytes += (char) ((length >> (8 * i)) & 0xff);
        return bytes + text + std::string (1, '\0');
    };
    const struct
    {
        const char* what;
        std::string bytes;
    } bad[] = {
        { "empty", "" },
        { "the magic alone", "VC2!" },
        { "another magic", chunkOf ("VC3!", (juce::uint32) renaming.size(), renaming) },
        { "a stored length of 0", chunkOf ("VC2!", 0, renaming) },
        { "a stored length too large to be one", chunkOf ("VC2!", 0x80000000u, renaming) },
        { "a document cut short", chunkOf ("VC2!", (juce::uint32) renaming.size() - 20, renaming) },
        { "text that isn't XML", chunkOf ("VC2!", 5, "<oops") },
        { "no chunk at all", "not a chunk at all" },
    };
    for (const auto& c : bad)
    {
        other->setStateInformation (c.bytes.data(), (int) c.bytes.size());
        EXPECT_EQ (other->macroNames[3], "Drive") << c.what;
    }
    // The same bytes well formed are read: the cases above fail for what they show.
    const auto good = chunkOf ("VC2!", (juce::uint32) renaming.size(), renaming);
    const auto third = createRackProcessor ("aufx");
    third->setStateInformation (good.data(), (int) good.size());
    EXPECT_EQ (third->macroNames[3], "Other");
    juce::MemoryBlock foreign;
    juce::AudioProcessor::copyXmlToBinary (juce::XmlElement ("SomethingElse"), foreign);
    other->setStateInformation (foreign.getData(), (int) foreign.getSize());
    EXPECT_EQ (other->macroNames[3], "Drive");
}

TEST (RackLifecycle, AnEffectThatCannotBeOpenedIsKeptAsItWasSaved)
{
    RackEnvironment env;
    const auto rack = createRackProcessor ("aufx");
    const auto document = juce::parseXML (R"(<QuorvaneRack version="2" selected="0">
        <EFFECT bypassed="0" slotBase="4" slotCount="2" extra="kept">
          <PLUGIN name="Gone" format="WCLAP" file="https://example.invalid/gone.wasm"/>
          <MACROLINK param="0" macro="1" start="0" end="1"/>
          <STATE>3.AAAA</STATE>
        </EFFECT>
        <MACROS shown="8" open="0"/>
      </QuorvaneRack>)");
    ASSERT_NE (document, nullptr);
    rack->applyState (*document, RackProcessor::Origin::user);
    ASSERT_EQ (rack->effects.size(), 1u);
    EXPECT_EQ (rack->effects[0]->instance, nullptr);
    rack->effects[0]->bypassed = true;

    const auto saved = rack->createStateXml();
    auto* effect = saved->getChildByName ("EFFECT");
    ASSERT_NE (effect, nullptr);
    EXPECT_EQ (effect->getStringAttribute ("extra"), "kept");
    EXPECT_EQ (effect->getStringAttribute ("bypassed"), "1");
    EXPECT_NE (effect->getChildByName ("MACROLINK"), nullptr);
    EXPECT_EQ (effect->getChildByName ("STATE")->getAllSubText(), "3.AAAA");
}

TEST (RackLifecycle, AHostThreadSavingWhileTheMessageThreadIsBusyGetsTheLastChunk)
{
    RackEnvironment env;
    const auto rack = createRackProcessor ("aufx");

    juce::MemoryBlock first;
    ASSERT_TRUE (returnsWhileMessageThreadIsBusy ([&] { rack->getStateInformation (first); }));
    EXPECT_EQ (first.getSize(), 0u); // nothing saved yet

    juce::MemoryBlock onMessageThread;
    rack->macroNames[0] = "Tone";
    rack->getStateInformation (onMessageThread);
    rack->macroNames[0] = "Changed since";

    juce::MemoryBlock later;
    ASSERT_TRUE (returnsWhileMessageThreadIsBusy ([&] { rack->getStateInformation (later); }));
    EXPECT_EQ (later, onMessageThread);

    // A restore from a host thread is what every save returns until the message thread applies it.
    juce::MemoryBlock restoredLater;
    auto document = rack->createStateXml();
    document->getChildByName ("MACROS")->getChildElement (0)->setAttribute ("name", "Pending");
    juce::MemoryBlock pending;
    juce::AudioProcessor::copyXmlToBinary (*document, pending);
    ASSERT_TRUE (returnsWhileMessageThreadIsBusy ([&] {
        rack->setStateInformation (pending.getData(), (int) pending.getSize());
        rack->getStateInformation (restoredLater);
    }));
    EXPECT_EQ (restoredLater, pending);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return rack->macroNames[0] == "Pending"; }));
}
