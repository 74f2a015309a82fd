/*
 * Tests the check that decides whether an installer carries the maker's Ed25519 signature, and the
 * reading of the public key it relies on. The first two tests turn key texts into PEM directly.
 * The others write a small file into a scripts folder, sign it with a fresh key and run the check
 * with the real openssl or a script in its place. Three answers are told apart: signed, not
 * signed, and no verdict reached.
 */
#include "catalog/InstallerCheck.h"
#include "Fixtures.h"

#include <gtest/gtest.h>

using rack::InstallerCheck;
using Verdict = InstallerCheck::Verdict;
using quorvane::test::Scripts;
using quorvane::test::SigningKey;

TEST (InstallerCheck, readsTheMakersKeyInEitherForm)
{
    const SigningKey key;
    EXPECT_TRUE (key.isPublicKeyPem (InstallerCheck::publicKeyPem (key.publicKeyBase64())));
    EXPECT_TRUE (key.isPublicKeyPem (InstallerCheck::publicKeyPem (key.publicKeySpkiBase64())));
    // Blanks around the key and a trailing line break must not change the result.
    EXPECT_TRUE (key.isPublicKeyPem (InstallerCheck::publicKeyPem ("  " + key.publicKeyBase64() + "\n")));
}

TEST (InstallerCheck, refusesWhatIsNotAnEd25519PublicKey)
{
    const SigningKey key;
    // 32 raw bytes make 44 Base64 characters. Dropping 4 leaves 40, which is 30 bytes, while 33
    // bytes also make 44, so the length of the text alone cannot tell a good key from that one.
    const juce::String refused[] = {
        "",
        "not base64 at all!",
        key.publicKeyBase64().dropLastCharacters (4),                      // 30 bytes
        juce::Base64::toBase64 (juce::String::repeatedString ("k", 33)),   // 33 bytes
        SigningKey::otherAlgorithmSpkiBase64(),                            // X25519, same length
    };
    for (auto& text : refused)
        EXPECT_EQ (InstallerCheck::publicKeyPem (text), juce::String()) << text;
}

class InstallerCheckVerdicts : public ::testing::Test
{
protected:
    void SetUp() override { installer.replaceWithText (contents); }

    Verdict check (const juce::MemoryBlock& signature, const juce::String& publicKey,
                   const juce::String& verifier = "openssl", int timeLimitMs = 60000)
    {
        InstallerCheck::Options options;
        options.publicKey = publicKey;
        options.verifierProgram = verifier;
        options.timeLimitMs = timeLimitMs;
        return InstallerCheck::check (installer, signature, options);
    }

    const juce::String contents = "the installer's bytes";
    const Scripts scripts;
    // Built from `scripts`, which must therefore be declared first. The spaces, `$(x)` and quotes
    // in the name would be split or expanded if the path went through a shell unquoted.
    const juce::File installer = scripts.getFolder().getChildFile ("Quorvane Rack $(x) 'v2'.pkg");
    const SigningKey maker, stranger;
};

TEST_F (InstallerCheckVerdicts, onlyTheMakersSignatureOfTheseBytesIsAccepted)
{
    const auto key = maker.publicKeyBase64();
    struct Case
    {
        const char* what;
        juce::MemoryBlock signature;
        juce::String publicKey;
        Verdict verdict;
    };
    // A bad signature is a verdict against the installer, but an unusable key leaves nothing to
    // check with, hence `couldNotCheck`. An Ed25519 signature has 64 bytes, so 63 is one short.
    const Case cases[] = {
        { "the maker's signature", maker.sign (contents), key, Verdict::signedByMaker },
        { "the key given in its DER form", maker.sign (contents), maker.publicKeySpkiBase64(), Verdict::signedByMaker },
        { "someone else's signature", stranger.sign (contents), key, Verdict::notSigned },
        { "the maker's signature of other bytes", maker.sign (contents + "!"), key, Verdict::notSigned },
        { "no signature", {}, key, Verdict::notSigned },
        { "a signature of the wrong size", juce::MemoryBlock (maker.sign (contents).getData(), 63), key, Verdict::notSigned },
        { "no key configured", maker.sign (contents), {}, Verdict::couldNotCheck },
        { "a key that is not one", maker.sign (contents), "bm90IGEga2V5", Verdict::couldNotCheck },
    };
    for (const auto& c : cases)
        EXPECT_EQ (check (c.signature, c.publicKey), c.verdict) << c.what;
}

TEST_F (InstallerCheckVerdicts, aVerifierThatGivesNoVerdictMeansTheInstallerCouldNotBeChecked)
{
    const auto signature = maker.sign (contents);
    const auto key = maker.publicKeyBase64();
    EXPECT_EQ (check (signature, key, "/nonexistent/openssl"), Verdict::couldNotCheck);
    EXPECT_EQ (check (signature, key, scripts.write ("crash", "exit 2").getFullPathName()), Verdict::couldNotCheck);
    EXPECT_EQ (check (signature, key, scripts.write ("crash", "kill -9 $$").getFullPathName()), Verdict::couldNotCheck);
    // `exec` lets the sleep take over the shell's process, so ending that process ends the sleep
    // too. The 300 ms limit falls long before the 120 s are over.
    EXPECT_EQ (check (signature, key, scripts.write ("hang", "exec sleep 120").getFullPathName(), 300),
               Verdict::couldNotCheck);
}

TEST_F (InstallerCheckVerdicts, callsTheVerifierWithTheInstallerAsOneArgumentAndCleansUp)
{
    // The recorder exits with 0 without checking anything, so `signedByMaker` follows here from
    // the exit code alone.
    const auto verifier = scripts.recorder ("verifier", 0);
    EXPECT_EQ (check (maker.sign (contents), maker.publicKeyBase64(), verifier.getFullPathName()), Verdict::signedByMaker);

    const auto args = scripts.recorded ("verifier");
    // Fatal on a mismatch, because the lines below index up to `args[9]`.
    ASSERT_EQ (args.size(), 10);
    EXPECT_EQ (args.joinIntoString (" ", 0, 3), "pkeyutl -verify -pubin");
    EXPECT_EQ (args[3], "-inkey");
    EXPECT_EQ (args[5], "-rawin");
    EXPECT_EQ (args[6], "-in");
    EXPECT_EQ (args[7], installer.getFullPathName());
    EXPECT_EQ (args[8], "-sigfile");

    // The key and the signature lived in a private folder that is gone afterwards.
    EXPECT_EQ (juce::File (args[4]).getParentDirectory(), juce::File (args[9]).getParentDirectory());
    EXPECT_FALSE (juce::File (args[4]).getParentDirectory().exists());
}
