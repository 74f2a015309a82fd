// Put by the rack at the start of every effect page it serves. Effect pages run in sandboxed frames
// of another origin, so the rack's page can't see where their keyboard focus is: this tells it, so
// that typing into a text field of the effect page reaches that field and every other key still
// reaches the host.
(() => {
  // Only the effect page itself speaks, in its frame right under the rack's page (not its own sub-frames).
  if (window.parent === window || window.parent !== window.top) return;
  const notText = new Set(["button", "checkbox", "color", "file", "image", "radio", "range", "reset", "submit"]);
  const isTextField = el => !!el && (el.isContentEditable || el.tagName === "TEXTAREA" ||
    (el.tagName === "INPUT" && !notText.has(String(el.type || "text").toLowerCase())));
  let told = null;
  const tell = () => {
    const typing = isTextField(document.activeElement);
    if (typing === told) return;
    told = typing;
    try { window.parent.postMessage({ quorvaneTyping: typing }, "*"); } catch (e) { }
  };
  const soon = () => setTimeout(tell, 0);
  for (const type of ["focusin", "focusout"]) window.addEventListener(type, soon, true);
  window.addEventListener("focus", () => { told = null; soon(); }); // coming back: tell again
  window.addEventListener("blur", soon);
  tell(); // each new document starts without a field in focus
})();
