/*
 * Moves microphone samples from a device's callback thread to one reader through a lock-free ring,
 * and keeps one process-wide answer to the permission question. Opening prepares the ring and the
 * counters before it starts the device, whose callbacks then write up to four channels; the reader
 * sums each channel's energy, picks one and copies it out. Closing stops the device but leaves the
 * ring for a last read. The permission functions are independent of any capture: they share a
 * single mutex-guarded state, and opening doesn't consult it, so callers ask first.
 */
#include "voice/Mic.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

namespace rack::voice
{
namespace
{
// The steady clock doesn't jump when the system time is changed, so differences between two
// readings stay meaningful.
int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The user's answer, kept for the life of the loaded plug-in.
struct PermissionState
{
    std::mutex lock;
    Mic::Permission state = Mic::Permission::notDetermined;
    bool asking = false;
    std::vector<std::pair<int, std::function<void (bool)>>> waiting; // answers owed while the question is open
    int waiters = 0;                                                // numbers the waiters
    Mic::Confirmation confirmation;
};

// One state serves every Mic, so an answer outlives the object that asked for it.
PermissionState& permissionState()
{
    static PermissionState state;
    return state;
}
} // namespace

Mic::Mic (DeviceFactory f) : factory (std::move (f)) {}

Mic::~Mic()
{
    // Members are destroyed in reverse order, the ring before the device, so the callbacks have to
    // be stopped here first.
    close();
}

std::string Mic::sentenceFor (Device::Failure failure)
{
    switch (failure)
    {
        case Device::Failure::none: break;
        case Device::Failure::noDevice: return "No microphone is chosen as this Mac's input (System Settings > Sound > Input).";
        case Device::Failure::notOpened: return "The microphone couldn't be opened.";
        case Device::Failure::notStarted: return "The microphone couldn't be started (another app may be using it exclusively).";
    }
    return {};
}

bool Mic::open (std::string& error)
{
    // The ring and the positions are replaced below, which must not happen while an earlier device
    // still calls capture.
    close();

    device = factory ? factory() : nullptr;
    if (device == nullptr)
    {
        error = sentenceFor (Device::Failure::noDevice);
        return false;
    }

    double rate = 0.0;
    int channels = 0;
    std::string name;
    if (const auto failure = device->open (rate, channels, name); failure != Device::Failure::none)
    {
        device.reset();
        error = sentenceFor (failure);
        return false;
    }
    deviceName = name;
    // Written as a negation so that a NaN rate is refused too.
    if (! (rate >= 8000.0))
    {
        device.reset();
        error = "The microphone didn't report its sample rate.";
        return false;
    }
    sampleRate = rate;
    if (channels <= 0)
    {
        device.reset();
        error = "The input device has no microphone channels.";
        return false;
    }
    usedSlots = std::min (channels, maxSlots);

    // Eight seconds at 48000 Hz are 384000 frames. Each frame has room for four samples even when
    // the device has fewer channels, so the index arithmetic is the same for every device.
    capacity = (uint64_t) (sampleRate * 8.0);
    ring = std::make_unique<std::atomic<float>[]> ((size_t) (capacity * maxSlots));
    claimed.store (0);
    written.store (0);
    level.store (0.0f);
    readPosition = 0;
    // Counts as a first callback, so secondsSinceAudio measures from here until audio arrives.
    lastCallbackNs.store (nowNs());
    std::fill (std::begin (energies), std::end (energies), 0.0);
    chosenSlot = 0;

    // Callbacks may begin before start returns, so everything capture and read use is set up
    // above.
    if (const auto failure = device->start (*this); failure != Device::Failure::none)
    {
        device.reset();
        error = sentenceFor (failure);
        return false;
    }
    running = true;
    return true;
}

static_assert (std::atomic<float>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free,
               "the capture callback may take no lock");

void Mic::capture (const float* const* channels, int numChannels, int numFrames) noexcept
{
    if (usedSlots == 0 || capacity == 0 || channels == nullptr)
        return;
    const auto frames = (uint64_t) std::max (numFrames, 0);
    // Relaxed is enough: while the device runs, capture is the only writer of this counter.
    const auto start = written.load (std::memory_order_relaxed);
    // The claim is ordered before every sample written below: a reader that sees one of them
    // sees the claim too.
    claimed.store (start + frames, std::memory_order_relaxed);
    std::atomic_thread_fence (std::memory_order_release);
    float peak = 0.0f;
    for (uint64_t j = 0; j < frames; ++j)
    {
        auto* frame = ring.get() + ((start + j) % capacity) * maxSlots;
        for (int k = 0; k < maxSlots; ++k)
        {
            float v = 0.0f;
            // Slots without a channel are written as silence, so no samples from an earlier lap of
            // the ring remain in them.
            if (k < usedSlots && k < numChannels && channels[k] != nullptr)
                v = channels[k][j];
            frame[k].store (v, std::memory_order_relaxed);
            peak = std::max (peak, std::abs (v));
        }
    }
    // Pairs with the acquire load in read: a reader that sees the new count also sees the samples
    // below it.
    written.store (start + frames, std::memory_order_release);
    level.store (peak, std::memory_order_relaxed);
    lastCallbackNs.store (nowNs(), std::memory_order_relaxed);
}

int Mic::read (float* dest, int maxFrames)
{
    if (capacity == 0)
        return 0;
    const auto total = written.load (std::memory_order_acquire);
    const auto available = total - readPosition;
    // The margin of 1024 frames gives the capture room to go on writing while the oldest frames
    // are copied. With a capacity of 384000 and 400000 unread frames, reading starts at 400000 -
    // 382976 = 17024.
    const uint64_t limit = capacity > 1024 ? capacity - 1024 : 0;
    uint64_t start = readPosition, taken = available;
    if (available > limit)
    {
        start = total - limit;
        taken = limit;
    }
    taken = std::min<uint64_t> (taken, (uint64_t) std::max (maxFrames, 0));

    const auto sample = [this] (uint64_t position, int slot)
    { return ring[(position % capacity) * maxSlots + (uint64_t) slot].load (std::memory_order_relaxed); };
    for (uint64_t j = 0; j < taken; ++j)
        for (int k = 0; k < usedSlots; ++k)
        {
            const auto v = (double) sample (start + j, k);
            energies[k] += v * v;
        }
    // Energies add up since open, and a channel takes over only with more than twice the energy of
    // the chosen one, so similar channels don't alternate. With 1.0, 1.8 and 2.1, slot 1 stays out
    // and slot 2 wins; in full silence slot 0 remains.
    for (int k = 0; k < usedSlots; ++k)
        if (energies[k] > 2.0 * energies[chosenSlot])
            chosenSlot = k;
    // Copied in a second pass, so that a change of channel applies to this whole block and never
    // splits it.
    for (uint64_t j = 0; j < taken; ++j)
        dest[j] = sample (start + j, chosenSlot);

    // Frames below `claim - capacity` may hold newer samples than their own: dropped. (The
    // channel's loudness may have counted a few newer samples; it is only a choice of channel.)
    std::atomic_thread_fence (std::memory_order_acquire);
    const auto claim = claimed.load (std::memory_order_relaxed);
    // With capacity 384000 and a claim of 384500, frames below 500 are doubtful: a copy of 1000
    // frames from 200 loses its first 300 and returns 700. The outer min keeps the loss within
    // what was copied.
    const auto valid = std::min (start + taken, std::max (start, claim > capacity ? claim - capacity : 0));
    const auto dropped = valid - start;
    if (dropped > 0)
        std::memmove (dest, dest + dropped, (size_t) (taken - dropped) * sizeof (float));

    // Dropped frames count as read, so the next call doesn't try them again.
    readPosition = start + taken;
    return (int) (taken - dropped);
}

void Mic::close()
{
    // The device stops before the level is cleared, or a late callback could set it again. Ring,
    // capacity and readPosition are left alone for the remaining frames.
    if (running && device != nullptr)
        device->stop();
    running = false;
    device.reset();
    level.store (0.0f);
}

double Mic::secondsSinceAudio() const
{
    return (double) (nowNs() - lastCallbackNs.load (std::memory_order_relaxed)) * 1e-9;
}

Mic::Permission Mic::permission()
{
    auto& p = permissionState();
    std::lock_guard<std::mutex> l (p.lock);
    return p.state;
}

int Mic::requestPermission (std::function<void (bool)> answer)
{
    auto& p = permissionState();
    Confirmation confirmation;
    int waiter = 0;
    {
        std::unique_lock<std::mutex> l (p.lock);
        if (p.state != Permission::notDetermined)
        {
            const bool allowed = p.state == Permission::granted;
            // The mutex isn't recursive, and the answer may call back into the permission
            // functions, so it is released first.
            l.unlock();
            if (answer)
                answer (allowed);
            return 0;
        }
        // Numbers begin at 1, which leaves 0 to mean that nobody waits.
        waiter = ++p.waiters;
        p.waiting.emplace_back (waiter, std::move (answer));
        if (p.asking)
            return waiter; // one question at a time; its answer goes to every waiter
        p.asking = true;
        // Copied under the lock, because setConfirmation may replace it from another thread.
        confirmation = p.confirmation ? p.confirmation : nativeConfirmation();
    }
    // Called without the lock: a confirmation may answer at once, on this thread.
    confirmation ([] (bool allowed)
    {
        auto& s = permissionState();
        std::vector<std::pair<int, std::function<void (bool)>>> answers;
        {
            std::lock_guard<std::mutex> l (s.lock);
            if (! s.asking)
                return; // forgotten meanwhile
            s.asking = false;
            s.state = allowed ? Permission::granted : Permission::denied;
            // Taking the list out under the lock lets the answers run without it; a request made
            // from inside one finds the decision already stored.
            answers.swap (s.waiting);
        }
        for (auto& [number, a] : answers)
            if (a)
                a (allowed);
    });
    // If the confirmation answered at once, the waiter has already been called, and forgetRequest
    // finds nothing under this number.
    return waiter;
}

void Mic::forgetRequest (int waiter)
{
    if (waiter == 0)
        return;
    auto& p = permissionState();
    std::lock_guard<std::mutex> l (p.lock);
    // Only the waiter goes: the question stays open, and its answer is still stored for later
    // requests.
    p.waiting.erase (std::remove_if (p.waiting.begin(), p.waiting.end(), [waiter] (const auto& w) { return w.first == waiter; }),
                     p.waiting.end());
}

int Mic::waitersForAnswer()
{
    auto& p = permissionState();
    std::lock_guard<std::mutex> l (p.lock);
    return (int) p.waiting.size();
}

void Mic::setConfirmation (Confirmation c)
{
    auto& p = permissionState();
    std::lock_guard<std::mutex> l (p.lock);
    p.confirmation = std::move (c);
    p.state = Permission::notDetermined;
    p.asking = false;
    // These waiters are discarded without an answer.
    p.waiting.clear();
}
} // namespace rack::voice
