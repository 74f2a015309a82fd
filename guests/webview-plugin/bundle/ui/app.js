// The page of the webview test plug-in: says "hello" once it listens, and answers every message of
// the plug-in with "seen:" and the message's bytes (except the plug-in's echo of its own answers).
const post = (bytes) => window.parent.postMessage(bytes, '*');
const encoder = new TextEncoder();

window.addEventListener('message', (event) => {
  if (event.source === window || !(event.data instanceof ArrayBuffer)) return;
  const bytes = new Uint8Array(event.data);
  if (new TextDecoder().decode(bytes.subarray(0, 10)) === 'echo:seen:') return;
  const answer = new Uint8Array(5 + bytes.length);
  answer.set(encoder.encode('seen:'));
  answer.set(bytes, 5);
  post(answer);
});

post(encoder.encode('hello'));
