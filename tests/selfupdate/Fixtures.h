// Fixtures of the self-updater's tests: signing keys made on the spot, and small shell scripts that
// stand in for the verifier and the opener and record how they were called.
#pragma once

#include <juce_core/juce_core.h>

#include <memory>

namespace quorvane::test
{
/** A fresh Ed25519 key pair; the private half never leaves memory. */
class SigningKey
{
public:
    SigningKey();
    ~SigningKey();

    /** Base64 of the 32 raw public-key bytes. */
    juce::String publicKeyBase64() const;
    /** Base64 of the public key's DER SubjectPublicKeyInfo. */
    juce::String publicKeySpkiBase64() const;
    /** The detached signature of `data`. */
    juce::MemoryBlock sign (const void* data, size_t size) const;
    juce::MemoryBlock sign (const juce::String& text) const { return sign (text.toRawUTF8(), text.getNumBytesAsUTF8()); }
    /** Whether `pem` holds this public key. */
    bool isPublicKeyPem (const juce::String& pem) const;

    /** Base64 of the SubjectPublicKeyInfo of a fresh X25519 key: the same length as an Ed25519
        one, another algorithm. */
    static juce::String otherAlgorithmSpkiBase64();

private:
    struct Key;
    std::unique_ptr<Key> key;
};

/** A folder of executable scripts that disappears with the object. */
class Scripts
{
public:
    Scripts();
    ~Scripts();

    /** Writes an executable /bin/sh script `name` whose body is `body`. */
    juce::File write (const juce::String& name, const juce::String& body) const;
    /** A script that writes each argument on a line of `log` (a fresh file each call) and exits
        with `exitCode`. */
    juce::File recorder (const juce::String& name, int exitCode) const;
    /** The log that `recorder (name, ...)` writes. */
    juce::File logOf (const juce::String& name) const { return folder.getChildFile (name + ".log"); }
    /** The lines `recorder (name, ...)` wrote; empty when it never ran. */
    juce::StringArray recorded (const juce::String& name) const;

    const juce::File& getFolder() const noexcept { return folder; }

private:
    juce::File folder;
};

/** True while a process `pid` exists and is not a zombie. */
bool processExists (int pid);
/** Waits up to 5 s for process `pid` to end (a kill takes effect a moment later for a process that
    is not ours to reap); true once it has. */
bool processEnds (int pid);
} // namespace quorvane::test
