#pragma once

#include <cstddef>
#include <string>

namespace webview_gui::scripts {

/// Name of the isolated script world that carries the page's messages to the native side. Page
/// scripts cannot reach into it, so nothing but the forwarder below can post to the handler.
inline constexpr char forwarderWorld[] = "webviewGui";

/// Name of the script message handler that receives the page's messages as Base64 text.
inline constexpr char messageHandlerName[] = "webviewGui_receive";

/// User script for the page's own world (top frame, document start): Uint8Array.prototype.toBase64
/// and Uint8Array.fromBase64 where the engine lacks them; `send` relies on the latter.
const char* pageWorldScript();

/// User script for the forwarder world (top frame, document start): a capturing "message" listener
/// that takes the events a page posts to itself (window.parent.postMessage in the top frame), stops
/// their propagation and posts their bytes as Base64 to the message handler. Events of any other
/// source (sub-frames, the native side's own) pass untouched.
const char* forwarderWorldScript();

/// The script that dispatches `size` bytes to the page as a "message" event with an ArrayBuffer.
std::string messageEventScript(const unsigned char* data, std::size_t size);

} // namespace webview_gui::scripts
