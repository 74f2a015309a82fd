// A hosted effect's parameters: building them, and values and gestures between host and plug-in.
#include "hosting/WclapNode.h"

#include "hosting/CallTimer.h"
#include "hosting/WclapParameter.h"

#include <algorithm>
#include <cmath>

// Parameters are found by their id, not by index: one whose info can't be read is skipped, so
// positions in the list may differ from the plug-in's own.
void WclapNode::buildParameters()
{
    if (params == nullptr || params->count == nullptr || params->get_info == nullptr)
        return;
    const uint32_t count = params->count (plugin);
    if (count == 0)
        return;
    parameters.reserve (count);
    paramById.reserve (count);
    for (uint32_t i = 0; i < count; ++i)
    {
        clap_param_info_t info {};
        if (! params->get_info (plugin, i, &info))
            continue;
        // The plug-in filled these arrays, so their ends are forced before they are read as text.
        info.name[sizeof (info.name) - 1] = 0;
        info.module[sizeof (info.module) - 1] = 0;
        // Remains the starting value when the plug-in has no get_value or leaves the variable
        // alone.
        double value = info.default_value;
        if (params->get_value != nullptr)
            params->get_value (plugin, info.id, &value);
        auto parameter = std::make_unique<WclapParameter> (*this, info, value);
        // The map and the list keep plain pointers, taken before ownership moves on in
        // addHostedParameter below.
        paramById[info.id] = parameter.get();
        parameters.push_back (parameter.get());
        addHostedParameter (std::move (parameter));
    }
}

void WclapNode::queueParamValue (uint32_t id, void* cookie, double value) noexcept
{
    bool queued = false;
    {
        // The fifo allows one writer at a time, so writers take turns here. The scope is declared
        // after the lock and therefore publishes the entry before the lock is released.
        const juce::SpinLock::ScopedLockType lock (paramsToPluginWriters);
        const auto scope = paramsToPlugin.fifo.write (1);
        if (scope.blockSize1 == 1)
        {
            paramsToPlugin.entries[(size_t) scope.startIndex1] = { id, cookie, value };
            queued = true;
        }
    }
    if (queued)
        return;
    // The queue is full: the parameter's current value goes to the plug-in after what waits.
    if (auto found = paramById.find (id); found != paramById.end())
    {
        // Stored before the resend flags are raised, so a drain that sees them reads this value or
        // a newer one.
        found->second->value.store (value);
        resendLatest (*found->second);
    }
}

void WclapNode::resendLatest (WclapParameter& parameter) noexcept
{
    // The parameter's flag goes up before the node's: a drain that finds the node's flag set then
    // also finds the parameter it stands for.
    parameter.resendToPlugin.store (true);
    resendToPlugin.store (true);
}

// Takes parameter events from the plug-in and queues them for timerCallback, which tells the host.
// Kind 0 is a value, 1 a gesture's begin and 2 its end; other events are ignored.
void WclapNode::pushOut (const clap_event_header_t* event) noexcept
{
    if (event == nullptr || event->space_id != CLAP_CORE_EVENT_SPACE_ID)
        return;
    uint8_t kind = 0;
    uint32_t id = 0;
    double value = 0.0;
    WclapParameter* parameter = nullptr;
    if (event->type == CLAP_EVENT_PARAM_VALUE && event->size >= sizeof (clap_event_param_value_t))
    {
        const auto* e = reinterpret_cast<const clap_event_param_value_t*> (event);
        auto found = paramById.find (e->param_id);
        // An unknown id and a value that fromPlugin turns down both end here, before anything is
        // stored or queued.
        const auto accepted = found != paramById.end() ? found->second->fromPlugin (e->value) : std::nullopt;
        if (! accepted.has_value())
            return;
        parameter = found->second;
        id = e->param_id;
        value = *accepted;
        // Stored before queueing, so the latest value is known even when the queue has no room.
        parameter->value.store (value);
    }
    else if ((event->type == CLAP_EVENT_PARAM_GESTURE_BEGIN || event->type == CLAP_EVENT_PARAM_GESTURE_END)
             && event->size >= sizeof (clap_event_param_gesture_t))
    {
        const auto* e = reinterpret_cast<const clap_event_param_gesture_t*> (event);
        auto found = paramById.find (e->param_id);
        if (found == paramById.end())
            return;
        parameter = found->second;
        id = e->param_id;
        kind = event->type == CLAP_EVENT_PARAM_GESTURE_BEGIN ? 1 : 2;
        // Kept beside the queue, so the timer can restore the gesture's state if this event finds
        // no room.
        parameter->pluginGestureOpen.store (kind == 1);
    }
    else
    {
        return;
    }

    const auto scope = paramsFromPlugin.fifo.write (1);
    if (scope.blockSize1 == 1)
    {
        paramsFromPlugin.entries[(size_t) scope.startIndex1] = { kind, id, value };
        return;
    }
    // The queue is full: the timer tells the host the parameter's latest value and gesture state.
    parameter->resyncToHost.store (true);
    // Raised after the parameter's own flag, so the timer finds it. If a begin and the values 0.3
    // and 0.7 are all lost, the host is told of the begin and of 0.7.
    resyncToHost.store (true);
}

void WclapNode::flushIfIdle()
{
    // Also when the plug-in was never activated (a Standalone rack without an audio device, a host
    // that saves before it plays): CLAP takes flush on the main thread then, and a save made now
    // holds the values.
    if (params == nullptr || params->flush == nullptr)
        return;
    // Taken at once, so a request made from now on counts for the next call.
    const bool requested = flushRequested.exchange (false);
    const int pending = paramsToPlugin.fifo.getNumReady();
    if (pending == 0 && ! requested && ! resendToPlugin.load())
        return;
    // A block 100 ms ago means that audio is running and nothing is done here; after 400 ms
    // without one the values are flushed instead.
    if (processing.load() && juce::Time::getMillisecondCounter() - lastBlockMs.load() < 300u)
        return; // the next block delivers them
    // Shared with processBlock: whoever sets it may read the queue, which allows one reader. The
    // other side skips its turn instead of waiting.
    if (busy.exchange (true))
    {
        // The exchange above took the request, so it is put back for a later call.
        if (requested)
            flushRequested.store (true);
        return;
    }

    flushEvents.clear();
    drainParamsToPlugin (flushEvents);
    InputList input;
    // The list refers to these events without copying them, so they must stay unchanged until
    // flush returns.
    input.events = &flushEvents;
    input.count = flushEvents.size();

    waitForProcess();
    {
        CallTimer timer ("params.flush");
        params->flush (plugin, &input.list, &outputEvents);
    }
    flushEvents.clear();
    // Released last, because flushEvents too is used only while this is held.
    busy.store (false);
}

void WclapNode::timerCallback()
{
    serviceAudioThreadRequests();
    // Runs before the queue is read, so whatever the flush puts into it reaches the host in this
    // same call.
    flushIfIdle();

    // The list of open gestures keeps begins and ends in pairs for the host: a second begin for
    // the same id is ignored, and so is an end without a begin.
    auto gestureBegin = [this] (uint32_t id, WclapParameter& parameter) {
        if (std::find (gestures.begin(), gestures.end(), id) != gestures.end())
            return;
        gestures.push_back (id);
        parameter.beginChangeGesture();
    };
    auto gestureEnd = [this] (uint32_t id, WclapParameter& parameter) {
        auto open = std::find (gestures.begin(), gestures.end(), id);
        if (open == gestures.end())
            return;
        gestures.erase (open);
        parameter.endChangeGesture();
    };

    const auto scope = paramsFromPlugin.fifo.read (paramsFromPlugin.fifo.getNumReady());
    scope.forEach ([&] (int index) {
        const auto& entry = paramsFromPlugin.entries[(size_t) index];
        auto found = paramById.find (entry.id);
        if (found == paramById.end())
            return;
        auto& parameter = *found->second;
        if (entry.kind == 0)
            parameter.sendValueChangedMessageToListeners ((float) parameter.normalise (entry.value));
        else if (entry.kind == 1)
            gestureBegin (entry.id, parameter);
        else
            gestureEnd (entry.id, parameter);
    });

    // Done after the queued entries, since what found no room in the queue came later than they
    // did.
    if (! resyncToHost.exchange (false))
        return;
    for (auto* parameter : parameters)
    {
        // Cleared before the value is read: a change arriving in between raises it again and is
        // reported next time.
        if (! parameter->resyncToHost.exchange (false))
            continue;
        // An open gesture begins before its value and a closed one ends after it, so the host sees
        // the change inside the gesture even when events were lost.
        if (parameter->pluginGestureOpen.load())
            gestureBegin (parameter->id, *parameter);
        parameter->sendValueChangedMessageToListeners ((float) parameter->normalise (parameter->value.load()));
        if (! parameter->pluginGestureOpen.load())
            gestureEnd (parameter->id, *parameter);
    }
}

// Reads the plug-in's values back and tells the host about those that differ. A parameter that
// can't be read, or whose value is turned down, keeps its old one.
void WclapNode::refreshValues()
{
    if (params == nullptr || params->get_value == nullptr)
        return;
    CallTimer timer ("refreshValues");
    for (auto* parameter : parameters)
    {
        double reported = parameter->value.load();
        if (! params->get_value (plugin, parameter->id, &reported))
            continue;
        const auto accepted = parameter->fromPlugin (reported);
        if (! accepted.has_value())
            continue;
        const double v = *accepted;
        // The exchange yields the old value for the comparison: 0.5 reported again stays silent,
        // while 0.6 is stored and announced.
        const double before = parameter->value.exchange (v);
        if (before != v || std::isnan (before) || std::isnan (v))
            parameter->sendValueChangedMessageToListeners ((float) parameter->normalise (v));
    }
}
