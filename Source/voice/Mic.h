// The computer's default audio input, as mono 32-bit float samples for one reader thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace rack::voice
{
/** Captures the default input device and hands one channel of it (the loudest so far, of at most
    four) to one reader thread, at the device's own sample rate. The voice service and the take
    recorder each make one for a dictation or a take and destroy it afterwards; nothing else here
    touches a microphone.

    The device calls `capture` on its real-time thread; `open`, `read`, `close` and the destructor
    belong to one user thread. `level` and `secondsSinceAudio` may be read from any thread.

    Linux has no system permission for the microphone, and effect pages are third-party code: the
    user is asked once, through a native confirmation, before the first capture, and the answer is
    kept until the plug-in is unloaded (`permission`, `requestPermission`). */
class Mic
{
public:
    enum class Permission
    {
        granted = 0,
        notDetermined = 1,
        denied = 2,
        noUsageDescription = 3
    };

    /** Where the samples come from: the system's default input (Mic_linux.cpp) or a test's own. */
    class Device
    {
    public:
        /** How opening or starting a device failed; `Mic::open` says it to the user. */
        enum class Failure
        {
            none,
            noDevice,  // no input device is chosen (or none can be had)
            notOpened, // the input couldn't be opened
            notStarted // the input refused to start (another program may hold it)
        };

        virtual ~Device() = default;
        /** Finds and opens the device without starting it: fills the rate, the channel count and
            the name. [user thread] */
        virtual Failure open (double& sampleRate, int& channels, std::string& name) = 0;
        /** Starts calling `mic.capture` on the device's thread. [user thread] */
        virtual Failure start (Mic& mic) = 0;
        /** Stops the calls; none is running when it returns. [user thread] */
        virtual void stop() = 0;
    };
    using DeviceFactory = std::function<std::unique_ptr<Device>()>;

    /** The sentence for the user that `open` gives for a device's failure (empty for none). */
    static std::string sentenceFor (Device::Failure);

    /** The system's default input; tests give their own devices. */
    explicit Mic (DeviceFactory factory = defaultDevice());
    ~Mic();

    Mic (const Mic&) = delete;
    Mic& operator= (const Mic&) = delete;

    /** Closes an open capture, opens the default input, makes the 8-second ring and starts
        capturing. False with a sentence for the user in `error` when it fails. [user thread] */
    bool open (std::string& error);
    /** Copies up to `maxFrames` new frames of the chosen channel into `dest`; returns how many.
        A reader that falls behind by nearly the whole ring gets the newest frames, and frames
        that the capture overwrites while they are being copied are dropped. [user thread] */
    int read (float* dest, int maxFrames);
    /** Stops capturing; level 0. Frames not yet read stay readable. [user thread] */
    void close();

    /** Seconds since the latest device callback (or since `open`). [thread-safe] */
    double secondsSinceAudio() const;
    /** Peak absolute sample of the latest device callback, 0 while closed. [thread-safe] */
    float getLevel() const noexcept { return level.load (std::memory_order_relaxed); }
    double getSampleRate() const noexcept { return sampleRate; }
    const std::string& getDeviceName() const noexcept { return deviceName; }

    /** The device's callback: `numChannels` buffers of `numFrames` samples (a null buffer reads
        as silence). Allocates nothing, takes no lock. [audio-thread] */
    void capture (const float* const* channels, int numChannels, int numFrames) noexcept;

    // Permission -----------------------------------------------------------------------------
    /** The answer so far: `notDetermined` until the user was asked. [thread-safe] */
    static Permission permission();
    /** Asks the user when the answer is not known yet and calls `answer` with it later, on any
        thread; otherwise calls it at once with whether capture is allowed. One question is open
        at a time; its answer goes to every waiter. Returns the waiter's number while the question
        is open (0 when answered at once), for `forgetRequest`. [thread-safe] */
    static int requestPermission (std::function<void (bool)> answer);
    /** Drops a waiter that gave up (its job ended): it will not be called. [thread-safe] */
    static void forgetRequest (int waiter);
    /** How many wait for the open question. [thread-safe] */
    static int waitersForAnswer();

    /** Shows the question and calls its argument with the user's answer, on any thread. */
    using Confirmation = std::function<void (std::function<void (bool)> answer)>;
    /** Replaces the native confirmation (tests); an empty one restores it. Forgets the answer. */
    static void setConfirmation (Confirmation);
    /** The native confirmation (Mic_linux.cpp): a message box on the message thread. */
    static Confirmation nativeConfirmation();
    static DeviceFactory defaultDevice();

private:
    static constexpr int maxSlots = 4;

    DeviceFactory factory;
    std::unique_ptr<Device> device;
    bool running = false;
    double sampleRate = 0.0;
    int usedSlots = 0;
    std::string deviceName;

    // The ring: `capacity` frames of `maxSlots` samples. The capture claims the frames it is about
    // to write (`claimed`), writes them and then publishes them (`written`); the reader copies
    // published frames and afterwards drops those that a claim made meanwhile may have
    // overwritten. Samples are relaxed atomics, so neither side ever races the other.
    std::unique_ptr<std::atomic<float>[]> ring;
    uint64_t capacity = 0;
    std::atomic<uint64_t> claimed { 0 }, written { 0 };
    uint64_t readPosition = 0;
    std::atomic<float> level { 0.0f };
    std::atomic<int64_t> lastCallbackNs { 0 };
    double energies[maxSlots] {};
    int chosenSlot = 0;
};
} // namespace rack::voice
