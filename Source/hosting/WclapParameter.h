// A parameter of a hosted effect's CLAP plug-in, as a framework parameter.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <clap/ext/params.h>

#include <atomic>
#include <cstdint>
#include <optional>

class WclapNode;

/**
    One CLAP parameter of a `WclapNode`, made by the node when it opens and owned by its parameter
    list. Values set here are queued for the plug-in; values the plug-in reports are stored here by
    the node and announced by its timer.

    The range is made safe when the parameter is built: bounds that are not numbers or not finite,
    inverted bounds and spans too wide for a double are replaced by the nearest sane range inside
    what the plug-in declared, so conversions and step counts are always defined.

    `setValue`, `getValue` and the value are [thread-safe]; texts ask the plug-in [main-thread].
*/
class WclapParameter : public juce::HostedAudioProcessorParameter
{
public:
    WclapParameter (WclapNode& node, const clap_param_info_t& info, double value);

    float getValue() const override;
    void setValue (float newValue) override;
    float getDefaultValue() const override;
    juce::String getName (int maximumStringLength) const override;
    juce::String getLabel() const override;
    int getNumSteps() const override;
    bool isDiscrete() const override;
    bool isBoolean() const override;
    juce::String getText (float normalisedValue, int maximumStringLength) const override;
    float getValueForText (const juce::String& text) const override;
    bool isAutomatable() const override;
    juce::String getParameterID() const override;

    /** (v − min) / (max − min), not clamped; 0 for an empty range. */
    double normalise (double v) const noexcept;
    /** A value the plug-in reports (from `process`, `flush` or a rescan) as this parameter keeps
        it: within the range, or nothing for one that is not a finite number (the parameter then
        keeps its value). */
    std::optional<double> fromPlugin (double v) const noexcept;
    bool stepped() const noexcept { return (flags & CLAP_PARAM_IS_STEPPED) != 0; }

    WclapNode& node;
    const uint32_t id;
    void* const cookie;
    const uint32_t flags;
    const juce::String name;
    const double min, max, def;
    std::atomic<double> value;

    // Set when an entry of this parameter found a full queue (see WclapNode).
    std::atomic<bool> resendToPlugin { false };
    std::atomic<bool> resyncToHost { false };
    /** Whether the plug-in's last gesture event for this parameter was a begin. */
    std::atomic<bool> pluginGestureOpen { false };

    /** The sane range for declared bounds [lo, hi]: {min, max}. */
    static std::pair<double, double> saneRange (double lo, double hi) noexcept;
};
