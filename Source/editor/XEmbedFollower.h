// Keeps an XEmbed socket's X window where its component is (Linux).
#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

/** The framework places an XEmbed socket's X window only when the socket component itself moves or
    changes size; this follows every move of the socket or any of its ancestors within their window.
    Made after the socket and destroyed before it. Message thread only. */
class XEmbedFollower : private juce::ComponentMovementWatcher
{
public:
    explicit XEmbedFollower (juce::XEmbedComponent& socketToFollow)
        : juce::ComponentMovementWatcher (&socketToFollow), socket (socketToFollow)
    {
    }

private:
    void componentMovedOrResized (bool, bool) override { socket.updateEmbeddedBounds(); }
    void componentPeerChanged() override {}
    void componentVisibilityChanged() override {}

    juce::XEmbedComponent& socket;
};
