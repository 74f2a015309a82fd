// The rack's host slots: which run of the 2048 slot parameters each effect holds, and binding a run
// to the effect's exposed parameters.
#include "rack/PluginProcessor.h"

#include <bitset>

// Looks for a free run in the chain: the preferred place, else the first run that is long enough,
// else the longest one there is, which may be shorter than needed. It reserves nothing; a run
// counts as taken once its effect stands in the chain with slotBase and slotCount set.
std::pair<int, int> RackProcessor::allocateSlots (const std::vector<std::unique_ptr<Effect>>& chain, int needed,
                                                  int preferredStart, const Effect* exclude)
{
    if (needed <= 0)
        return { -1, 0 };

    std::bitset<numSlots> taken;
    for (const auto& effect : chain)
    {
        // The excluded effect's own slots count as free, so it can keep or extend its place.
        if (effect.get() == exclude)
            continue;
        const int base = effect->slotBase.load();
        const int count = effect->slotCount.load();
        if (base < 0 || count <= 0)
            continue;
        // Kept within the slots however a run came to be: base + count never overflows here.
        for (int i = base; i < numSlots && i - base < count; ++i)
            taken.set ((size_t) i);
    }

    const int want = juce::jmin (needed, numSlots);

    // A preferred start comes from a saved document: compared without forming start + want, so a
    // huge start can't overflow into the slots.
    if (preferredStart >= 0 && preferredStart <= numSlots - want)
    {
        bool free = true;
        for (int i = preferredStart; i < preferredStart + want && free; ++i)
            free = ! taken.test ((size_t) i);
        if (free)
            return { preferredStart, want };
    }

    int runStart = -1, bestStart = -1, bestLength = 0;
    // Goes one step past the last slot; that step counts as not clear and so closes a run that
    // reaches the end.
    for (int i = 0; i <= numSlots; ++i)
    {
        const bool clear = i < numSlots && ! taken.test ((size_t) i);
        if (clear)
        {
            if (runStart < 0)
                runStart = i;
            if (i - runStart + 1 == want)
                return { runStart, want };
        }
        else if (runStart >= 0)
        {
            if (i - runStart > bestLength)
            {
                bestStart = runStart;
                bestLength = i - runStart;
            }
            runStart = -1;
        }
    }
    return bestLength > 0 ? std::pair<int, int> { bestStart, bestLength } : std::pair<int, int> { -1, 0 };
}

void RackProcessor::attachSlots (Effect& effect, int start, int count)
{
    // With the base at -1, slotOf finds nothing while the slots are being bound again.
    effect.slotBase = -1;
    effect.slotCount = 0;
    if (start < 0 || start >= numSlots || effect.instance == nullptr)
        return;
    count = juce::jlimit (0, numSlots - start, count);

    const auto name = PluginCatalog::getDisplayName (effect.description);
    const auto& parameters = effect.instance->getParameters();
    for (int j = 0; j < count; ++j)
    {
        juce::AudioProcessorParameter* parameter = nullptr;
        if ((size_t) j < effect.exposed.size())
        {
            const int number = effect.exposed[(size_t) j];
            if (juce::isPositiveAndBelow (number, parameters.size()))
                parameter = parameters[number];
        }
        // Slots beyond the exposed parameters, or whose number is out of range, are attached to
        // null and so freed.
        slots[(size_t) (start + j)]->attach (parameter, name);
    }
    // The count is stored before the base, because slotOf takes a base of 0 or more as the sign
    // that the run is ready.
    effect.slotCount = count;
    effect.slotBase = start;

    // attach leaves values alone, so they are sent in a second pass, once the whole run is bound.
    for (int j = 0; j < count; ++j)
    {
        auto* slot = slots[(size_t) (start + j)];
        if (auto* target = slot->target.load())
            slot->showTargetValue (target->getValue());
    }
}

SlotParameter* RackProcessor::slotOf (const Effect& effect, int parameterIndex) const noexcept
{
    if (! juce::isPositiveAndBelow (parameterIndex, (int) effect.slotIndexOf.size()))
        return nullptr;
    const int base = effect.slotBase.load();
    const int position = effect.slotIndexOf[(size_t) parameterIndex];
    // The cast rejects -1 for a parameter that isn't exposed as well as positions past a shortened
    // run: with 60 slots held, position 75 has none.
    if (base < 0 || (unsigned) position >= (unsigned) effect.slotCount.load())
        return nullptr;
    const int slot = base + position;
    return juce::isPositiveAndBelow (slot, numSlots) ? slots[(size_t) slot] : nullptr;
}

void RackProcessor::detachSlots (Effect& effect)
{
    // Taking the base and leaving -1 makes a second call do nothing.
    const int base = effect.slotBase.exchange (-1);
    const int count = effect.slotCount.exchange (0);
    if (base < 0 || count <= 0)
        return;
    for (int i = base; i < numSlots && i - base < count; ++i)
        slots[(size_t) i]->attach (nullptr, {});
}
