#include "catalog/InstallerCheck.h"

#include "ChildProcessRunner.h"

#include <cstdlib>

namespace rack
{
namespace
{
// DER prefix of an Ed25519 SubjectPublicKeyInfo (RFC 8410): SEQUENCE { SEQUENCE { OID 1.3.101.112 },
// BIT STRING of 32 bytes }.
constexpr unsigned char ed25519SpkiPrefix[] = { 0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65,
                                                0x70, 0x03, 0x21, 0x00 };
constexpr size_t rawKeyBytes = 32;

// A folder only this user can enter, for the key and the signature the verifier reads; deleted
// with everything in it when the object goes.
struct PrivateFolder
{
    PrivateFolder()
    {
        auto pattern = juce::File::getSpecialLocation (juce::File::tempDirectory)
                           .getChildFile ("quorvane-installer-check-XXXXXX")
                           .getFullPathName()
                           .toStdString();
        if (mkdtemp (pattern.data()) != nullptr)
            folder = juce::File (pattern);
    }

    ~PrivateFolder()
    {
        if (folder != juce::File())
            folder.deleteRecursively();
    }

    juce::File folder;
};
} // namespace

juce::String InstallerCheck::publicKeyPem (const juce::String& publicKey)
{
    const auto text = publicKey.trim();
    if (text.isEmpty() || ! text.containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="))
        return {};

    juce::MemoryOutputStream decoded;
    if (! juce::Base64::convertFromBase64 (decoded, text))
        return {};

    juce::MemoryBlock der;
    if (decoded.getDataSize() == rawKeyBytes)
    {
        der.append (ed25519SpkiPrefix, sizeof (ed25519SpkiPrefix));
        der.append (decoded.getData(), decoded.getDataSize());
    }
    else if (decoded.getDataSize() == sizeof (ed25519SpkiPrefix) + rawKeyBytes
             && std::memcmp (decoded.getData(), ed25519SpkiPrefix, sizeof (ed25519SpkiPrefix)) == 0)
    {
        der.append (decoded.getData(), decoded.getDataSize());
    }
    else
    {
        return {};
    }

    return "-----BEGIN PUBLIC KEY-----\n" + juce::Base64::toBase64 (der.getData(), der.getSize())
         + "\n-----END PUBLIC KEY-----\n";
}

InstallerCheck::Verdict InstallerCheck::check (const juce::File& installer, const juce::MemoryBlock& signature,
                                               const Options& options)
{
    const auto pem = publicKeyPem (options.publicKey);
    if (pem.isEmpty())
        return Verdict::couldNotCheck;

    if (signature.getSize() != signatureBytes)
        return Verdict::notSigned;

    PrivateFolder scratch;
    if (scratch.folder == juce::File())
        return Verdict::couldNotCheck;

    const auto keyFile = scratch.folder.getChildFile ("maker.pem");
    const auto signatureFile = scratch.folder.getChildFile ("installer.sig");
    if (! keyFile.replaceWithText (pem, false, false, "\n") || ! signatureFile.replaceWithData (signature.getData(), signature.getSize()))
        return Verdict::couldNotCheck;

    const juce::StringArray arguments { options.verifierProgram, "pkeyutl", "-verify", "-pubin",
                                        "-inkey", keyFile.getFullPathName(), "-rawin",
                                        "-in", installer.getFullPathName(),
                                        "-sigfile", signatureFile.getFullPathName() };

    const auto result = ChildProcessRunner::run (arguments, options.timeLimitMs, options.shouldStop);
    if (result.succeeded())
        return Verdict::signedByMaker;

    // openssl answers a signature that does not verify with status 1; anything else (not started,
    // another status, a signal, the time limit) is no verdict at all.
    if (result.outcome == ChildProcessRunner::Outcome::exited && result.exitCode == 1)
        return Verdict::notSigned;

    return Verdict::couldNotCheck;
}
} // namespace rack
