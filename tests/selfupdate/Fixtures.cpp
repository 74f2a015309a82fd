/*
 * Provides the helpers the tests share: a throwaway Ed25519 key pair that signs data and exports
 * its public half, a temporary folder of executable shell scripts, and checks on whether a process
 * still runs. A script made by recorder() logs its arguments to a file that recorded() reads back,
 * so the program has to finish before the log is read.
 */
#include "Fixtures.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <csignal>
#include <sys/stat.h>

namespace quorvane::test
{
struct SigningKey::Key
{
    EVP_PKEY* pkey = nullptr;
};

SigningKey::SigningKey() : key (std::make_unique<Key>())
{
    key->pkey = EVP_PKEY_Q_keygen (nullptr, nullptr, "ED25519");
    jassert (key->pkey != nullptr);
}

// Key has no destructor of its own, so the OpenSSL key is released here before the unique_ptr
// deletes its holder.
SigningKey::~SigningKey()
{
    EVP_PKEY_free (key->pkey);
}

juce::String SigningKey::publicKeyBase64() const
{
    // A raw Ed25519 public key is 32 bytes. The size goes in as the capacity and comes back as the
    // length written.
    unsigned char raw[32];
    size_t size = sizeof (raw);
    EVP_PKEY_get_raw_public_key (key->pkey, raw, &size);
    return juce::Base64::toBase64 (raw, size);
}

static juce::String spkiBase64 (EVP_PKEY* pkey)
{
    // Given a null pointer, i2d_PUBKEY allocates the buffer itself, and the caller must free it. A
    // negative result means failure and is encoded as no bytes.
    unsigned char* der = nullptr;
    const int size = i2d_PUBKEY (pkey, &der);
    const auto text = juce::Base64::toBase64 (der, (size_t) juce::jmax (0, size));
    OPENSSL_free (der);
    return text;
}

juce::String SigningKey::publicKeySpkiBase64() const
{
    return spkiBase64 (key->pkey);
}

juce::String SigningKey::otherAlgorithmSpkiBase64()
{
    // X25519 is for key agreement and cannot sign, so this yields a well-formed key of the wrong
    // algorithm.
    auto* other = EVP_PKEY_Q_keygen (nullptr, nullptr, "X25519");
    const auto text = spkiBase64 (other);
    EVP_PKEY_free (other);
    return text;
}

juce::MemoryBlock SigningKey::sign (const void* data, size_t size) const
{
    juce::MemoryBlock signature (64);
    size_t signatureSize = signature.getSize();
    auto* context = EVP_MD_CTX_new();
    // No digest is named because Ed25519 does its own hashing, and it signs the whole message in
    // one call.
    EVP_DigestSignInit (context, nullptr, nullptr, nullptr, key->pkey);
    EVP_DigestSign (context, (unsigned char*) signature.getData(), &signatureSize, (const unsigned char*) data, size);
    EVP_MD_CTX_free (context);
    signature.setSize (signatureSize);
    return signature;
}

bool SigningKey::isPublicKeyPem (const juce::String& pem) const
{
    auto* bio = BIO_new_mem_buf (pem.toRawUTF8(), (int) pem.getNumBytesAsUTF8());
    auto* read = PEM_read_bio_PUBKEY (bio, nullptr, nullptr, nullptr);
    // EVP_PKEY_eq can also return negative values, so only exactly 1 counts as a match. Unreadable
    // PEM gives null and so false.
    const bool same = read != nullptr && EVP_PKEY_eq (read, key->pkey) == 1;
    EVP_PKEY_free (read);
    BIO_free (bio);
    return same;
}

Scripts::Scripts()
{
    folder = juce::File::createTempFile ("scripts");
    folder.createDirectory();
}

Scripts::~Scripts()
{
    folder.deleteRecursively();
}

juce::File Scripts::write (const juce::String& name, const juce::String& body) const
{
    const auto file = folder.getChildFile (name);
    file.replaceWithText ("#!/bin/sh\n" + body + "\n", false, false, "\n");
    chmod (file.getFullPathName().toRawUTF8(), 0755);
    return file;
}

juce::File Scripts::recorder (const juce::String& name, int exitCode) const
{
    // printf repeats its format for each argument, giving one line apiece, so an argument
    // containing a newline would read back as two.
    return write (name, "printf '%s\\n' \"$@\" > '" + logOf (name).getFullPathName() + "'\nexit " + juce::String (exitCode));
}

juce::StringArray Scripts::recorded (const juce::String& name) const
{
    juce::StringArray lines;
    if (logOf (name).existsAsFile())
        lines.addLines (logOf (name).loadFileAsString().trimCharactersAtEnd ("\n"));
    return lines;
}

bool processExists (int pid)
{
    // A killed process whose parent has not reaped it yet is a zombie: it runs no more.
    const auto stat = juce::File ("/proc/" + juce::String (pid) + "/stat").loadFileAsString();
    // Signal 0 only tests for existence, and pids of 0 or below would address process groups. The
    // state letter is sought after the last ")" because the command name may contain brackets
    // itself: "7 (a) b) Z 1" gives 'Z'.
    return pid > 0 && ::kill (pid, 0) == 0 && stat.fromLastOccurrenceOf (")", false, false).trim()[0] != 'Z';
}

bool processEnds (int pid)
{
    // Waits at most about 5 seconds, 1000 polls of 5 ms, since a killed process may take a moment
    // to vanish.
    for (int i = 0; i < 1000 && processExists (pid); ++i)
        juce::Thread::sleep (5);
    return ! processExists (pid);
}
} // namespace quorvane::test
