// The rack's 16 macros: links from effect parameters to macros, the routes that apply them, macro
// names and the panel's settings, learning, and each effect's forwarder to its host slots.
#include "rack/PluginProcessor.h"

#include <array>
#include <cmath>

namespace
{
/** Float comparison in which a NaN differs from everything. */
bool differs (float a, float b) { return ! (a == b); }

// A NaN fails the first comparison and comes out as 0, so every input gives a result from 0 to 1.
float clampUnit (float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

/** The first number in a parameter's text: "2.5 kHz" is 2500, "-6 dB" -6, "12k" 12000; "Off" has
    none. A "k" right after the number's characters multiplies by 1000. */
struct NumberIn
{
    double value = 0.0;
    bool found = false;
};

// Finds where the first number starts, lets JUCE read it, then walks over the same characters
// again to see what follows. For "2.5 kHz" the walk stops at index 3, the trimmed rest is "kHz",
// and 2.5 becomes 2500.
NumberIn numberIn (const juce::String& text)
{
    const auto t = text.trim();
    const auto isDigit = [] (juce::juce_wchar c) { return c >= '0' && c <= '9'; };
    int start = -1;
    for (int i = 0; i < t.length() && start < 0; ++i)
    {
        const auto c = t[i];
        // A sign or point starts a number only when a digit comes straight after it, so the dash
        // in "Low-pass 2" is passed over and the 2 is read. At the last character t[i + 1] is the
        // terminator, which is no digit.
        if (isDigit (c) || ((c == '+' || c == '-' || c == '.') && isDigit (t[i + 1])))
            start = i;
    }
    if (start < 0)
        return {};

    auto from = t.getCharPointer() + start;
    NumberIn result { juce::CharacterFunctions::readDoubleValue (from), true };

    int i = start;
    while (i < t.length() && juce::String ("+-0123456789.").containsChar (t[i]))
        ++i;
    if (t.substring (i).trimStart().startsWithIgnoreCase ("k"))
        result.value *= 1000.0;
    return result;
}
} // namespace

//==============================================================================
// GCC 12 takes the framework's listener iterator, which unlinks itself on the way out, for a
// dangling pointer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
void RackProcessor::tellMacrosChanged()
{
    listeners.call ([] (Listener& l) { l.rackMacrosChanged(); });
}
#pragma GCC diagnostic pop

// Walks the flat route table rather than the chain, so one macro can drive parameters of several
// effects at once. It depends on rebuildRoutes having run since the links last changed.
void RackProcessor::applyMacro (int macro, float value)
{
    // Held for the whole walk, so rebuildRoutes can't swap the table away under it. The spin lock
    // is not re-entrant: nothing that a setValue below sets off on this thread may come back to
    // applyMacro or rebuildRoutes.
    const juce::SpinLock::ScopedLockType hold (routesLock);
    for (const auto& route : routes)
    {
        if (route.macro != macro)
            continue;
        // A linear blend between the ends: start 0.2, end 0.8 and macro 0.5 give 0.5. A start
        // above the end is allowed and makes the parameter fall as the macro rises.
        const float target = clampUnit (route.start + (route.end - route.start) * value);
        if (differs (route.parameter->getValue(), target))
            route.parameter->setValue (target);
    }
}

// Gathers the links of every open effect into a new table and swaps it in. Routes point straight
// at the instances' parameters, so the table has to be rebuilt before an instance it refers to is
// destroyed.
void RackProcessor::rebuildRoutes()
{
    std::vector<Route> fresh;
    for (const auto& effect : effects)
    {
        if (effect->instance == nullptr)
            continue;
        const auto& parameters = effect->instance->getParameters();
        // A link that fails the range checks gets no route but stays in the effect's list. The
        // unsigned cast turns a negative macro into a huge number, so one comparison covers both
        // bounds.
        for (const auto& link : effect->links)
            if (juce::isPositiveAndBelow (link.param, parameters.size()) && (unsigned) link.macro < (unsigned) numMacros)
                fresh.push_back ({ parameters[link.param], link.macro, link.start, link.end });
    }
    {
        // Only the swap is done under the lock. The old table ends up in `fresh` and is freed
        // after the lock is released, which keeps allocation and freeing out of the time
        // applyMacro may have to wait.
        const juce::SpinLock::ScopedLockType hold (routesLock);
        std::swap (fresh, routes);
    }
}

// Tries the user's name first, then the name of the linked parameter if there is exactly one, then
// a numbered name. Macro 0 with two links and no name of its own is "Macro 1".
juce::String RackProcessor::getMacroDisplayName (int macro) const
{
    if (! juce::isPositiveAndBelow (macro, numMacros))
        return {};
    if (macroNames[(size_t) macro].isNotEmpty())
        return macroNames[(size_t) macro];

    int count = 0;
    const Effect* linkedEffect = nullptr;
    int linkedParam = -1;
    for (const auto& effect : effects)
    {
        for (const auto& link : effect->links)
        {
            if (link.macro != macro)
                continue;
            ++count;
            linkedEffect = effect.get();
            linkedParam = link.param;
        }
    }
    // The loops leave the last link they met in linkedEffect and linkedParam, which stands for the
    // macro only when it was the sole one. A count of 1 also guarantees that linkedEffect is not
    // null.
    if (count == 1 && linkedEffect->instance != nullptr)
    {
        const auto& parameters = linkedEffect->instance->getParameters();
        if (juce::isPositiveAndBelow (linkedParam, parameters.size()))
            return parameters[linkedParam]->getName (64);
    }
    return "Macro " + juce::String (macro + 1);
}

void RackProcessor::macrosChanged (bool stateChanged)
{
    bool changed = false;
    // The call stands left of the || so that it runs for every macro; the other way round, the
    // first change would cut off the remaining updates.
    for (int i = 0; i < numMacros; ++i)
        changed = macros[(size_t) i]->setMacroName (getMacroDisplayName (i)) || changed;
    // The host hears of it only when the saved state or a shown name changed, while the rack's own
    // listeners are told every time.
    if (stateChanged || changed)
        updateHostDisplay (ChangeDetails().withNonParameterStateChanged (stateChanged).withParameterInfoChanged (changed));
    tellMacrosChanged();
}

// Links one exposed parameter to a macro. A parameter has at most one link, so linking it again
// moves the link, and linking it to the same macro does nothing.
void RackProcessor::linkMacro (int effectIndex, int param, int macro)
{
    if ((unsigned) macro >= (unsigned) numMacros || (size_t) effectIndex >= effects.size())
        return;
    auto& effect = *effects[(size_t) effectIndex];
    // A negative slotIndexOf entry marks a parameter that is not exposed, and such a parameter
    // can't be linked.
    if (effect.instance == nullptr || ! juce::isPositiveAndBelow (param, (int) effect.slotIndexOf.size())
        || effect.slotIndexOf[(size_t) param] < 0)
        return;
    const auto& parameters = effect.instance->getParameters();
    if (! juce::isPositiveAndBelow (param, parameters.size()))
        return;

    const auto existing = std::find_if (effect.links.begin(), effect.links.end(),
                                        [param] (const Effect::MacroLink& l) { return l.param == param; });
    if (existing != effect.links.end())
    {
        if (existing->macro == macro)
            return;
        existing->macro = macro; // moves over with its range
    }
    else
    {
        // The new link keeps the parameter where it is at the macro's current value.
        const float v = parameters[param]->getValue();
        const float mv = macros[(size_t) macro]->value.load();
        // A parameter already at the top gets 0 as its far end, since an end of 1 would leave the
        // macro nowhere to move it.
        const float end = v >= 0.99f ? 0.0f : 1.0f;
        // Solves start + (end - start) * mv = v for start. With v 0.75, mv 0.5 and end 1 it gives
        // (0.75 - 0.5) / 0.5 = 0.5, and 0.5 + 0.5 * 0.5 is 0.75 again. Near mv = 1 the divisor
        // would vanish, so v itself is used; a result outside 0 to 1 is clamped.
        const float start = mv >= 0.999f ? v : clampUnit ((v - end * mv) / (1.0f - mv));
        effect.links.push_back ({ param, macro, start, end });
    }

    // The order matters: applyMacro sees the link only through the rebuilt routes, and
    // macrosChanged comes last because display names are worked out from the links.
    rebuildRoutes();
    applyMacro (macro, macros[(size_t) macro]->value.load());
    macrosChanged (true);
}

void RackProcessor::setMacroRange (int effectIndex, int param, float start, float end)
{
    if ((size_t) effectIndex >= effects.size())
        return;
    auto& links = effects[(size_t) effectIndex]->links;
    const auto link = std::find_if (links.begin(), links.end(), [param] (const Effect::MacroLink& l) { return l.param == param; });
    if (link == links.end())
        return;
    // A non-finite end (from the page's numbers) would pass through a clamp: it keeps the old one.
    link->start = std::isfinite (start) ? clampUnit (start) : link->start;
    link->end = std::isfinite (end) ? clampUnit (end) : link->end;
    const int macro = link->macro;

    rebuildRoutes();
    // Applies the macro's current value again, so the parameter moves to its place in the new
    // range at once rather than at the next macro change.
    if ((unsigned) macro < (unsigned) numMacros)
        applyMacro (macro, macros[(size_t) macro]->value.load());
    // Display names don't depend on ranges, so this tells the host directly and skips the name
    // pass of macrosChanged.
    updateHostDisplay (ChangeDetails().withNonParameterStateChanged (true));
    tellMacrosChanged();
}

// Turns typed text into a normalised value for one end of a link's range. It trusts the
// parameter's own reading first, then an exact match among sampled texts, then the nearest number.
// False means that nothing fitted and the range is unchanged.
bool RackProcessor::setMacroRangeText (int effectIndex, int param, bool end, const juce::String& text)
{
    if ((size_t) effectIndex >= effects.size())
        return false;
    auto& effect = *effects[(size_t) effectIndex];
    const auto link = std::find_if (effect.links.begin(), effect.links.end(),
                                    [param] (const Effect::MacroLink& l) { return l.param == param; });
    const auto typed = text.trim();
    if (link == effect.links.end() || typed.isEmpty() || effect.instance == nullptr)
        return false;
    const auto& parameters = effect.instance->getParameters();
    if (! juce::isPositiveAndBelow (param, parameters.size()))
        return false;
    const auto& p = *parameters[param];
    const auto wanted = numberIn (typed);

    // The end that isn't being edited is captured before the change and passed back as it was.
    const auto accept = [&, start = link->start, finish = link->end] (float w) {
        if (end)
            setMacroRange (effectIndex, param, start, w);
        else
            setMacroRange (effectIndex, param, w, finish);
        return true;
    };
    // Allows 0.5 % of the wanted number, but never less than 0.005: 12.5 around 2500, and 0.005
    // around 0.2.
    const auto near = [&] (double number) {
        return std::abs (number - wanted.value) <= 0.005 * juce::jmax (std::abs (wanted.value), 1.0);
    };

    // The parameter's own reading of the text, when its text for that value says the same.
    const float direct = p.getValueForText (typed);
    // Showing the value back as text catches a parameter that answers text it can't read with some
    // arbitrary value. For "2.5 kHz", a shown "2.49 kHz" is 10 off and passes; "Off" has no number
    // and passes only on equal text.
    if (std::isfinite (direct) && direct >= 0.0f && direct <= 1.0f)
    {
        const auto shown = p.getText (direct, 0);
        const auto shownNumber = numberIn (shown);
        if ((wanted.found && shownNumber.found && near (shownNumber.value)) || shown.trim().equalsIgnoreCase (typed))
            return accept (direct);
    }

    // Else the parameter's texts over its range: an exact text, or the nearest number, refined
    // by bisection between neighbours that straddle it.
    constexpr int steps = 255;
    std::array<NumberIn, steps + 1> numbers;
    // Samples 256 evenly spaced positions, both ends included. An exact text returns at once;
    // otherwise each position's number is kept for the search below.
    for (int k = 0; k <= steps; ++k)
    {
        const float w = (float) k / (float) steps;
        const auto shown = p.getText (w, 0).trim();
        if (shown.equalsIgnoreCase (typed))
            return accept (w);
        numbers[(size_t) k] = numberIn (shown);
    }
    if (! wanted.found)
        return false;

    int best = -1;
    double bestDistance = 0.0;
    for (int k = 0; k <= steps; ++k)
    {
        if (! numbers[(size_t) k].found)
            continue;
        const double distance = std::abs (numbers[(size_t) k].value - wanted.value);
        // The strict comparison keeps the lowest position when several show equally near numbers,
        // as stepped parameters often do.
        if (best < 0 || distance < bestDistance)
        {
            best = k;
            bestDistance = distance;
        }
    }
    if (best < 0)
        return false;

    const double n = wanted.value;
    // A neighbour without a number counts as n itself, which makes the product below 0 and so lets
    // that pair be searched.
    const auto numberAt = [&] (int k) { return numbers[(size_t) k].found ? numbers[(size_t) k].value : n; };
    int lo, hi;
    // The product is negative when n lies between two neighbours: 990 and 1010 around 1000 give
    // -10 * 10. With no such pair, for instance 30000 typed where the texts end at 20000, the
    // nearest sample is taken as it is.
    if (best > 0 && (numberAt (best - 1) - n) * (numberAt (best) - n) <= 0.0)
        lo = best - 1, hi = best;
    else if (best < steps && (numberAt (best) - n) * (numberAt (best + 1) - n) <= 0.0)
        lo = best, hi = best + 1;
    else
        return accept ((float) best / (float) steps);

    const bool falling = ! (numberAt (lo) <= numberAt (hi));
    float low = (float) lo / (float) steps, high = (float) hi / (float) steps;
    // Each round halves an interval of 1/255, so 24 rounds take it down to about the precision of
    // a float.
    for (int round = 0; round < 24; ++round)
    {
        const float mid = (low + high) * 0.5f;
        const auto at = numberIn (p.getText (mid, 0));
        if (! at.found)
            return accept (mid);
        // On a falling scale the test is flipped: with n 5, a reading of 3 means mid is too far
        // up, so `high` comes down.
        if ((at.value < n) != falling)
            low = mid;
        else
            high = mid;
    }
    return accept ((low + high) * 0.5f);
}

void RackProcessor::setMacroName (int macro, const juce::String& name)
{
    if ((unsigned) macro >= (unsigned) numMacros)
        return;
    // An empty name is allowed and brings back the name worked out from the links.
    macroNames[(size_t) macro] = name.trim().substring (0, 32);
    macrosChanged (true);
}

void RackProcessor::setMacrosShown (int count)
{
    // Any count is brought to one of two panel sizes: 8 or less gives 8, 9 or more gives 16.
    macrosShown = count < 9 ? 8 : 16;
    updateHostDisplay (ChangeDetails().withNonParameterStateChanged (true));
    tellMacrosChanged();
}

void RackProcessor::setMacrosOpen (bool open)
{
    macrosOpen = open;
    // Closing the panel ends learning; opening it doesn't start any.
    if (! open)
        learningMacro = -1;
    updateHostDisplay (ChangeDetails().withNonParameterStateChanged (true));
    tellMacrosChanged();
}

//==============================================================================
void RackProcessor::effectGesture (Effect& effect, int parameterIndex, bool starting)
{
    auto* slot = slotOf (effect, parameterIndex);
    if (! starting)
    {
        if (slot != nullptr)
        {
            // The flag is cleared after the host is told here and set before it is told below. It
            // so covers the whole gesture, and host writes sent from within those notifications
            // aren't passed on to the effect.
            slot->endChangeGesture();
            slot->gestureActive = false;
        }
        return;
    }

    if (learningMacro.load() >= 0)
    {
        // Learning goes on on the message thread, where the effect is found again in the chain by
        // its serial (it may have left it meanwhile, and its address may be reused).
        juce::MessageManager::callAsync ([this, token = alive, serial = effect.serial, parameterIndex] {
            // The token is captured by value and outlives the processor, so it has to be checked
            // before any member is touched.
            if (! token->load())
                return;
            // Read again because learning may have stopped or moved to another macro since the
            // call was queued.
            const int macro = learningMacro.load();
            const int index = indexOfSerial (serial);
            if (macro >= 0 && index >= 0)
                linkMacro (index, parameterIndex, macro);
        });
    }
    if (slot != nullptr)
    {
        slot->gestureActive = true;
        slot->beginChangeGesture();
    }
}

RackProcessor::Effect::Forwarder::Forwarder (RackProcessor& p, Effect& e) : processor (p), effect (e) {}

void RackProcessor::Effect::Forwarder::audioProcessorParameterChanged (juce::AudioProcessor*, int index, float newValue)
{
    // A parameter without a slot, because it isn't exposed or the run was too short, is passed
    // over.
    if (auto* slot = processor.slotOf (effect, index))
        slot->showTargetValue (newValue);
}

void RackProcessor::Effect::Forwarder::audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details)
{
    if (details.nonParameterStateChanged)
        processor.updateHostDisplay (ChangeDetails().withNonParameterStateChanged (true));
    if (details.latencyChanged || details.parameterInfoChanged || details.programChanged)
    {
        // The flag goes up before the trigger, so the update can't run without seeing it. The work
        // is put off because an effect may call this from any thread.
        processor.refreshParams = true;
        processor.triggerAsyncUpdate();
    }
}

void RackProcessor::Effect::Forwarder::audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index)
{
    processor.effectGesture (effect, index, true);
}

void RackProcessor::Effect::Forwarder::audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index)
{
    processor.effectGesture (effect, index, false);
}
