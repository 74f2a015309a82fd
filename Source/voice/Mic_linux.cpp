// The system's default input through the framework's device manager (ALSA, or JACK when it runs),
// and the native question that stands in for the system's microphone permission.
#include "voice/Mic.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace rack::voice
{
namespace
{
class SystemInput final : public Mic::Device, private juce::AudioIODeviceCallback
{
public:
    // Mic::close has usually called stop already; this covers a device destroyed without it, so
    // that the callback is gone before the manager is.
    ~SystemInput() override { stop(); }

    Failure open (double& sampleRate, int& channels, std::string& name) override
    {
        // Asks for up to four inputs, as many as Mic keeps, and no outputs, with no saved setup
        // and the default device as fallback. An empty string means success, but there may still
        // be no device, hence both tests.
        const auto error = manager.initialise (4, 0, nullptr, true);
        auto* device = manager.getCurrentAudioDevice();
        if (error.isNotEmpty() || device == nullptr)
            return Failure::noDevice;
        // Counts the active channels, since those are the ones the callback delivers.
        channels = device->getActiveInputChannels().countNumberOfSetBits();
        sampleRate = device->getCurrentSampleRate();
        name = device->getName().toStdString();
        return Failure::none;
    }

    Failure start (Mic& m) override
    {
        // Set before the callback is registered, because the audio thread may call as soon as it
        // is.
        mic = &m;
        if (manager.getCurrentAudioDevice() == nullptr)
            return Failure::notOpened;
        manager.addAudioCallback (this);
        if (! manager.getCurrentAudioDevice()->isPlaying())
        {
            // Mic::open destroys the device after a failed start, so no registration may stay
            // behind.
            manager.removeAudioCallback (this);
            return Failure::notStarted;
        }
        return Failure::none;
    }

    void stop() override
    {
        // Removing the callback takes the lock that the manager holds during callbacks, so none is
        // still running afterwards. Only then is the device closed.
        manager.removeAudioCallback (this);
        manager.closeAudioDevice();
    }

private:
    // [audio-thread]
    void audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs, float* const* outputs, int numOutputs,
                                           int numSamples, const juce::AudioIODeviceCallbackContext&) override
    {
        // Output buffers may arrive with arbitrary contents, which would be heard if they weren't
        // cleared.
        for (int c = 0; c < numOutputs; ++c)
            if (outputs[c] != nullptr)
                juce::FloatVectorOperations::clear (outputs[c], numSamples);
        if (mic != nullptr)
            mic->capture (inputs, numInputs, numSamples);
    }

    void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
    void audioDeviceStopped() override {}

    juce::AudioDeviceManager manager;
    // Not owned: the Mic owns this device and stops it before either goes away.
    Mic* mic = nullptr;
};
} // namespace

Mic::DeviceFactory Mic::defaultDevice()
{
    // Each open gets a new SystemInput with its own device manager, so no device state carries
    // over from one capture to the next.
    return [] { return std::make_unique<SystemInput>(); };
}

Mic::Confirmation Mic::nativeConfirmation()
{
    return [] (std::function<void (bool)> answer)
    {
        // Shared, because both the posted box and the fallback below need the answer, and only one
        // of them will call it.
        auto shared = std::make_shared<std::function<void (bool)>> (std::move (answer));
        // Permission may be requested on any thread, but the box has to be shown on the message
        // thread.
        const bool posted = juce::MessageManager::callAsync ([shared]
        {
            const auto options = juce::MessageBoxOptions()
                                     .withIconType (juce::MessageBoxIconType::QuestionIcon)
                                     .withTitle ("Microphone")
                                     .withMessage ("An effect in the rack wants to listen to your microphone. "
                                                   "Allow it until the plug-in closes?")
                                     .withButton ("Allow")
                                     .withButton ("Don't Allow");
            // The first of two buttons answers 1, the second (and closing the box) 0.
            juce::NativeMessageBox::showAsync (options, [shared] (int result) { (*shared) (result == 1); });
        });
        // Without a message queue no box will appear. Answering no, at once and on the calling
        // thread, keeps the question from staying open and its waiters from waiting forever.
        if (! posted)
            (*shared) (false);
    };
}
} // namespace rack::voice
