// Chain files: a whole rack (its effects with their states, and the macros) as a ".qvx" file.
#pragma once

#include "rack/PluginProcessor.h"

#include <juce_core/juce_core.h>

#include <memory>

namespace rack::chains
{
/** The largest chain file read (its effects' states included). */
inline constexpr juce::int64 maxFileBytes = 256 * 1024 * 1024;

/** The file name a save suggests for a chain of effects with these display names: "Chain.qvx"
    for none, else up to three names joined by " + ", " +<n>" for the n further ones, made legal
    as a file name. Pure. */
juce::String suggestedName (const juce::StringArray& displayNames);

/** `file` with the extension ".qvx" (replacing another extension, appended when it has none). */
juce::File withChainExtension (const juce::File& file);

/** Whether a chain file may name this module: a module of the maker's content server (https;
    loopback in a development build), or exactly the module address of one of `catalogModules`
    (the current catalog's entries, which may live on other hosts); never any other address from a
    file. */
bool isAllowedModule (const juce::String& url, const juce::StringArray& catalogModules);

/** The module addresses of the catalog's current entries. [main-thread] */
juce::StringArray catalogModules (const PluginCatalog& catalog);

/** Writes the rack's document to `file` (the framework's XML text, through a temporary file
    beside it): false when that failed, and an existing file is then unchanged. */
bool save (RackProcessor& processor, const juce::File& file);

/** Reads a chain file: its document, or null with `why` set (the file name in quotation marks,
    then the reason) when it is unreadable, too large, not XML, not a Quorvane chain, or names an
    effect that `isAllowedModule` refuses. Nothing is changed. */
std::unique_ptr<juce::XmlElement> read (const juce::File& file, juce::String& why, const juce::StringArray& catalogModules);

/** Reads a chain file and, when usable, replaces the whole rack with it (a host state still
    waiting to be applied is dropped, so it can't overwrite the loaded chain). Answers "" or the
    reason nothing changed. [main-thread] */
juce::String load (RackProcessor& processor, const juce::File& file);
} // namespace rack::chains
