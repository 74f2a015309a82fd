// The check that a downloaded installer is the maker's own, before anything opens it.
#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace rack
{
/** Verifies an installer against its detached Ed25519 signature and the maker's public key. The
    signature covers the installer's bytes exactly as downloaded (what `openssl pkeyutl -sign
    -rawin` makes); the verifier is the OpenSSL command-line program, run as a child process with a
    time limit through `ChildProcessRunner`, and only its exit status counts.

    The public key is a setting, given as Base64 of either the 32 raw key bytes or its DER
    SubjectPublicKeyInfo (the single line inside the PEM form). Stateless; `check` blocks, so it
    runs on the download thread of `SelfUpdate`. [thread-safe] */
class InstallerCheck
{
public:
    enum class Verdict
    {
        signedByMaker,
        notSigned,      // no signature, or one that does not match the installer and the key
        couldNotCheck   // no usable key, or the verifier could not run to a verdict
    };

    struct Options
    {
        juce::String publicKey;          // Base64, see above; empty: no key configured
        juce::String verifierProgram;    // path, or a name looked up in PATH
        int timeLimitMs = 60000;
        std::function<bool()> shouldStop; // polled while the verifier runs; may be empty
    };

    static Verdict check (const juce::File& installer, const juce::MemoryBlock& signature, const Options&);

    /** The key in PEM form, or an empty text when `publicKey` is not an Ed25519 public key. */
    static juce::String publicKeyPem (const juce::String& publicKey);

    /** Bytes of an Ed25519 signature. */
    static constexpr size_t signatureBytes = 64;
};
} // namespace rack
