/*
 * Builds the JavaScript that carries binary messages between page and native side as Base64 text.
 * Two fixed scripts prepare the page's world and the forwarder's world, and a third is built per
 * message to bring bytes into the page. Both directions rest on the same pair of Uint8Array
 * methods, which the fixed scripts add where missing.
 */
#include "PageScripts.h"

#include "webview_gui/Base64.h"

namespace webview_gui::scripts {
namespace {

// The literals join without line breaks, so each statement needs its semicolon. Encoding goes in
// chunks because apply passes every byte as an argument and engines limit their number: 70000
// bytes take three calls, of 32768, 32768 and 4464.
#define WEBVIEW_GUI_BASE64_POLYFILL                                                                   \
    "if (!Uint8Array.prototype.toBase64) {"                                                           \
    "  Object.defineProperty(Uint8Array.prototype, 'toBase64', {configurable: true, writable: true,"  \
    "    value: function () {"                                                                        \
    "      let text = '';"                                                                            \
    "      for (let i = 0; i < this.length; i += 0x8000)"                                             \
    "        text += String.fromCharCode.apply(null, this.subarray(i, i + 0x8000));"                  \
    "      return btoa(text);"                                                                        \
    "    }});"                                                                                        \
    "}"                                                                                               \
    "if (!Uint8Array.fromBase64) {"                                                                   \
    "  Object.defineProperty(Uint8Array, 'fromBase64', {configurable: true, writable: true,"          \
    "    value: function (base64) {"                                                                  \
    "      const text = atob(base64);"                                                                \
    "      const bytes = new Uint8Array(text.length);"                                                \
    "      for (let i = 0; i < text.length; ++i) bytes[i] = text.charCodeAt(i);"                     \
    "      return bytes;"                                                                             \
    "    }});"                                                                                        \
    "}"

} // namespace

const char* pageWorldScript() { return "(() => {" WEBVIEW_GUI_BASE64_POLYFILL "})();"; }

const char* forwarderWorldScript() {
    // Script worlds have separate built-in prototypes, so the methods are defined here again.
    // Propagation stops before the type is checked: a text the page posts to itself is stopped yet
    // not forwarded. A view is wrapped with its offset and length, so that just its own part of
    // the buffer is sent.
    return "(() => {" WEBVIEW_GUI_BASE64_POLYFILL
           "const handler = window.webkit.messageHandlers.webviewGui_receive;"
           "window.addEventListener('message', (event) => {"
           "  if (event.source !== window) return;"
           "  event.stopPropagation();"
           "  let data = event.data;"
           "  if (data instanceof ArrayBuffer) data = new Uint8Array(data);"
           "  else if (ArrayBuffer.isView(data)) data = new Uint8Array(data.buffer, data.byteOffset, data.byteLength);"
           "  else return;"
           "  handler.postMessage(data.toBase64());"
           "}, true);"
           "})();";
}

std::string messageEventScript(const unsigned char* data, std::size_t size) {
    std::string script = "window.dispatchEvent(new MessageEvent('message',{data:Uint8Array.fromBase64('";
    // Appends to the text begun above. Base64 holds no quotes or backslashes, so the literal needs
    // no escaping: bytes 1, 2, 3 become 'AQID'.
    helpers::encodeBase64(data, size, script);
    script += "').buffer}))";
    return script;
}

} // namespace webview_gui::scripts
