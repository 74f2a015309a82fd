/*
 * Converts one plug-in parameter between its plain range and the host's 0 to 1. The constructor
 * settles the range, default and first value once, and the conversions rely on min never being
 * above max. A host change is stored in the atomic value and then queued on the node for the
 * plug-in, while texts are asked of the plug-in directly, with JUCE's own number formatting and
 * parsing as the fallback.
 */
#include "hosting/WclapParameter.h"

#include "hosting/WclapNode.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace
{
/** Bounds stay within ±limit, so that a span is at most 2e300 and never overflows. */
constexpr double limit = 1.0e300;

double finiteOr (double v, double fallback) noexcept
{
    // NaN is tested first because `std::clamp` would let it through. Infinities don't take the
    // fallback: they become ±1e300.
    return std::isnan (v) ? fallback : std::clamp (v, -limit, limit);
}

/** Text written by the plug-in into a buffer of `capacity` bytes, terminated within it. */
juce::String terminatedText (char* buffer, size_t capacity)
{
    // Costs the last byte of a full buffer, but keeps the read inside it when no terminator was
    // written.
    buffer[capacity - 1] = 0;
    return juce::String::fromUTF8 (buffer);
}

juce::String cut (const juce::String& text, int maximumStringLength)
{
    return maximumStringLength <= 0 ? text : text.substring (0, maximumStringLength);
}
} // namespace

// For example, (5, -5) gives {-5, 5}, (NaN, 5) gives {0, 5} and (10, NaN) gives the empty range
// {10, 10}.
std::pair<double, double> WclapParameter::saneRange (double lo, double hi) noexcept
{
    const double a = finiteOr (lo, 0.0);
    const double b = finiteOr (hi, a);
    return { std::min (a, b), std::max (a, b) };
}

static double saneValue (double v, double lo, double hi, double fallback) noexcept
{
    return std::isnan (v) ? fallback : std::clamp (v, lo, hi);
}

// Members are initialised in the order the class declares them, and this depends on it: `def`
// needs `min` and `max`, and `value` needs `def`. A NaN default becomes the minimum, a NaN value
// the default.
WclapParameter::WclapParameter (WclapNode& n, const clap_param_info_t& info, double v)
    : node (n),
      id (info.id),
      cookie (info.cookie),
      flags (info.flags),
      name (juce::String::fromUTF8 (info.name, (int) strnlen (info.name, sizeof (info.name)))),
      min (saneRange (info.min_value, info.max_value).first),
      max (saneRange (info.min_value, info.max_value).second),
      def (saneValue (info.default_value, min, max, min)),
      value (saneValue (v, min, max, def))
{
}

double WclapParameter::normalise (double v) const noexcept
{
    return min < max ? (v - min) / (max - min) : 0.0;
}

// Unlike the constructor, this rejects infinities instead of clamping them.
std::optional<double> WclapParameter::fromPlugin (double v) const noexcept
{
    if (! std::isfinite (v))
        return std::nullopt;
    return std::clamp (v, min, max);
}

float WclapParameter::getValue() const { return (float) normalise (value.load()); }

void WclapParameter::setValue (float x)
{
    // Clamped before rounding: on a stepped range 0 to 4, 0.625 gives 2.5 and is stored as 3.
    double v = min + std::clamp ((double) x, 0.0, 1.0) * (max - min);
    if (stepped())
        v = std::round (v);
    // Stored before it is queued, so `getValue` already gives the new value when the node takes
    // the entry.
    value.store (v);
    node.queueParamValue (id, cookie, v);
}

float WclapParameter::getDefaultValue() const { return (float) normalise (def); }

juce::String WclapParameter::getName (int maximumStringLength) const { return cut (name, maximumStringLength); }

juce::String WclapParameter::getLabel() const { return {}; }

int WclapParameter::getNumSteps() const
{
    if (! stepped())
        return AudioProcessorParameter::getNumSteps();
    const double span = max - min;
    // A range 0 to 3 has span 3 and 4 steps. The comparison comes before the cast, since
    // converting a double too large for an int is undefined.
    return span < 2147483646.0 ? (int) span + 1 : 2147483647;
}

bool WclapParameter::isDiscrete() const { return stepped(); }

bool WclapParameter::isBoolean() const { return stepped() && max - min == 1.0; }

// Formats the given position without touching the stored value. If the plug-in has no text
// function or declines, the plain number is shown with two decimals.
juce::String WclapParameter::getText (float normalised, int maximumStringLength) const
{
    const double v = min + (max - min) * (double) normalised;
    if (node.params != nullptr && node.params->value_to_text != nullptr)
    {
        char buffer[256] = {};
        if (node.params->value_to_text (node.plugin, id, v, buffer, sizeof (buffer)))
            return cut (terminatedText (buffer, sizeof (buffer)), maximumStringLength);
    }
    return cut (juce::String (v, 2), maximumStringLength);
}

float WclapParameter::getValueForText (const juce::String& text) const
{
    double v = 0.0;
    // When the plug-in can't read the text, JUCE parses it, and text without a number counts as 0.
    // The result isn't clamped: "20" on a range 0 to 10 gives 2.
    if (node.params == nullptr || node.params->text_to_value == nullptr
        || ! node.params->text_to_value (node.plugin, id, text.toRawUTF8(), &v))
        v = text.getDoubleValue();
    return (float) normalise (v);
}

bool WclapParameter::isAutomatable() const { return (flags & CLAP_PARAM_IS_AUTOMATABLE) != 0; }

juce::String WclapParameter::getParameterID() const { return juce::String (id); }
