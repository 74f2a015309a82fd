// The headless host: stands in for an Audio Unit host. It opens the rack for a four-character
// component type, restores a state chunk or a chain file, plays a WAV file (with MIDI and a
// transport) through it block by block on an audio thread while the message loop runs, writes the
// output and can save the state chunk.
#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <iosfwd>
#include <optional>

namespace rack::host
{
/** What one run does, as the command line says it. */
struct Options
{
    juce::String type { "aufx" };  // the component type: "aumu" is the instrument
    juce::File input;              // audio to process (WAV, AIFF, FLAC, Ogg); none: silence
    juce::File output;             // the processed audio, a 32-bit float WAV; none: not written
    juce::File midi;               // a standard MIDI file played to the rack
    double seconds = -1.0;         // length without input (instrument role); < 0: from the MIDI or input
    double tempo = 120.0;
    int timeSigNumerator = 4;
    int timeSigDenominator = 4;
    bool playing = true;
    int blockSize = 512;
    double sampleRate = 0.0;       // 0: the input's rate, else 48000
    juce::File stateIn;            // a state chunk the host restores
    juce::File chainIn;            // a chain file (the rack's document as XML) loaded as the user would
    juce::File stateOut;           // where the state chunk is saved after the run
    juce::StringArray add;         // catalog ids of effects added, in order, as the page adds them
    bool progress = true;          // a progress bar on a terminal
};

/** Reads the command line (without the program name). On a mistake answers one sentence saying
    what is wrong and leaves `options` in an unspecified state. */
juce::String parseArguments (const juce::StringArray& arguments, Options& options);

/** The command line's help text. */
juce::String usage();

/** The outcome of a run: the exit status (0 done, 1 a failure while running, 2 bad input) and,
    when it is not 0, the sentence that says why. */
struct Outcome
{
    int status = 0;
    juce::String error;
};

/** Runs the host: opens the rack, restores, processes, writes and saves, printing what it did to
    `out` and the progress bar to `progress` (when it is a terminal). Call on the message thread,
    with no message loop running: this runs the loop itself while the audio thread plays.
    [main-thread] */
Outcome run (const Options& options, std::ostream& out);

/** The whole program: parses, runs and reports; answers the exit status. [main-thread] */
int main (const juce::StringArray& arguments);
} // namespace rack::host
