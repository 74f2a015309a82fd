// Every folder and file the rack keeps on disk, in one place.
//
// On macOS these live in the user's and the computer's Library folders. Here they are per-user XDG
// folders, with the same folder names below them:
//   ~/Library/Caches/...                  -> $XDG_CACHE_HOME  (default ~/.cache)
//   ~/Library/Application Support/...     -> $XDG_CONFIG_HOME (default ~/.config), for settings
//   /Library/Application Support/...,
//   /Library/Audio/Presets/...            -> $XDG_DATA_HOME   (default ~/.local/share)
//   ~/Downloads                           -> $XDG_DOWNLOAD_DIR (default ~/Downloads)
//   /Library/Application Support/... (read only, the voice models)
//                                         -> $XDG_DATA_DIRS (default /usr/local/share:/usr/share)
// The environment is read on every call, so a test that moves HOME sees its own folders at once.
// Folders that the rack creates are made with mode 0755: they belong to one user, so the
// world-writable mode of macOS's shared /Library folders has no place here.
#pragma once

#include <juce_core/juce_core.h>

namespace rack::paths
{
/** The user's home folder: $HOME when it is an absolute path, else the account's home folder. [thread-safe] */
juce::File home();
/** $XDG_CACHE_HOME when set to an absolute path, else ~/.cache. [thread-safe] */
juce::File cacheHome();
/** $XDG_CONFIG_HOME when set to an absolute path, else ~/.config. [thread-safe] */
juce::File configHome();
/** $XDG_DATA_HOME when set to an absolute path, else ~/.local/share. [thread-safe] */
juce::File dataHome();
/** $XDG_DOWNLOAD_DIR when set to an absolute path, else ~/Downloads. Not created. [thread-safe] */
juce::File downloads();

// The browser's cache: the catalog, cover images, effect modules and the page.
/** cacheHome()/"Quorvane/Quorvane Browser". [thread-safe] */
juce::File browserCache();
/** browserCache()/"catalog.json": the last catalog document received. [thread-safe] */
juce::File catalogFile();
/** browserCache()/"images": cover images, each named by its effect's key, with ".url" sidecars. [thread-safe] */
juce::File imagesFolder();
/** browserCache()/"WCLAP": downloaded effect modules. [thread-safe] */
juce::File moduleCache();
/** browserCache()/"ui": downloaded copies of the rack's page. [thread-safe] */
juce::File pageCache();

// The browser's settings.
/** configHome()/"Quorvane/Quorvane Browser". [thread-safe] */
juce::File settingsFolder();
/** settingsFolder()/"Browser.settings". [thread-safe] */
juce::File settingsFile();

// The browser's support folder, which macOS shares between the users of a computer.
/** dataHome()/"Quorvane/Quorvane Browser". [thread-safe] */
juce::File browserSupport();
/** browserSupport()/"Chains": the default folder for chain files. [thread-safe] */
juce::File chainsFolder();
/** browserSupport()/"Plugins": optional effect info files ("<key>.json"). [thread-safe] */
juce::File effectInfoFolder();
/** browserSupport()/"Drags": the files that drags of effects' files handed out to other
    programs, which keep them where the drop put them (`rack::dragout::DropFiles`). [thread-safe] */
juce::File dragFiles();

// Effects' own folders: one child per effect below each base.
/** dataHome()/"Quorvane/Quorvane": effects' data folders (content, renders, takes). [thread-safe] */
juce::File effectDataBase();
/** dataHome()/"Audio/Presets/Quorvane/Quorvane": effects' presets folders. [thread-safe] */
juce::File effectPresetsBase();

/** The system-wide data folders: the absolute entries of $XDG_DATA_DIRS in order, else
    /usr/local/share and /usr/share. [thread-safe] */
juce::Array<juce::File> systemDataFolders();

/** The folders searched for the voice models, in order: the browser's own in every system-wide
    data folder (<folder>/"Quorvane/Quorvane Browser/Voice"), then in every one of them the folder
    shared with the maker's other product (<folder>/"Quorvane/Quorvane Tessaly 2/Voice"), then that
    shared folder in the user's own data folder (dataHome()/"Quorvane/Quorvane Tessaly 2/Voice").
    [thread-safe] */
juce::Array<juce::File> voiceModelFolders();

/** Makes `folder` and any missing parents, each new one with mode 0755. True when `folder` is a
    folder afterwards (also when it was one already). [thread-safe] */
bool makeFolder (const juce::File& folder);
} // namespace rack::paths
