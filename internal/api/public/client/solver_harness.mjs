// Runs a build of the client script under Node on a minimal page with one form, submits it and
// prints the JSON body the script posts. The C++ test checks the proof of work in it.
//
//   node solver_harness.mjs <script> <token> <difficulty> <worker|inline|worker-error>
import fs from "node:fs";
import vm from "node:vm";
import { resolveObjectURL } from "node:buffer";

const [, , scriptPath, token, difficultyText, mode] = process.argv;
const difficulty = Number(difficultyText);

function element(tag) {
  return {
    tagName: tag.toUpperCase(),
    value: "",
    attributes: {},
    dataset: {},
    style: { setProperty(k, v) { this[k] = String(v); } },
    setAttribute(k, v) { this.attributes[k] = String(v); },
    getAttribute(k) { return k in this.attributes ? this.attributes[k] : null; },
  };
}

const form = element("form");
form.attributes["data-gateway-site"] = "site-1";
form.attributes["data-gateway-url"] = "http://gateway.test/";
form.children = [];
form.listeners = {};
form.appendChild = (el) => form.children.push(el);
form.addEventListener = (type, fn) => (form.listeners[type] = fn);
form.querySelector = () => null;
form.reset = () => {};
form.entries = [["name", "Ada"], ["topics", "a"], ["topics", "b"]];

class FakeFormData {
  constructor(f) { this.list = f.entries.concat(f.children.filter((c) => c.name).map((c) => [c.name, c.value || ""])); }
  forEach(fn) { for (const [k, v] of this.list) fn(v, k); }
}

const posted = [];
let workerAnswers = 0;
function fakeFetch(url, init) {
  if (!init) {
    if (!url.startsWith("http://gateway.test/v1/challenge?site=site-1")) throw new Error("bad url " + url);
    return Promise.resolve({ ok: true, status: 200, json: () => Promise.resolve({ challenge: token, pow_difficulty: difficulty }) });
  }
  posted.push({ url, body: JSON.parse(init.body), contentType: init.headers["Content-Type"] });
  return Promise.resolve({ ok: true, status: 200 });
}

// A dedicated worker run in a context of its own from the blob's source.
class FakeWorker {
  constructor(url) {
    const blob = resolveObjectURL(url);
    this.ready = blob.text().then((src) => {
      const ctx = { crypto: globalThis.crypto, TextEncoder, String, Uint8Array, Math, Promise };
      ctx.postMessage = (m) => {
        if (typeof m.ok === "string") workerAnswers++;
        setImmediate(() => this.onmessage && this.onmessage({ data: m }));
      };
      vm.createContext(ctx);
      if (mode === "worker-error") throw new Error("worker failed to start");
      vm.runInContext(src, ctx);
      return ctx;
    });
  }
  postMessage(data) {
    this.ready.then((ctx) => ctx.onmessage({ data }), (e) => this.onerror && this.onerror({ message: String(e), preventDefault() {} }));
  }
  terminate() {}
}

const sandbox = {
  document: {
    readyState: "complete",
    querySelectorAll: () => [form],
    createElement: element,
    addEventListener() {},
  },
  fetch: fakeFetch,
  FormData: FakeFormData,
  Blob,
  URL,
  TextEncoder,
  crypto: globalThis.crypto,
  Promise,
  console,
};
if (mode !== "inline") sandbox.Worker = FakeWorker;
vm.createContext(sandbox);
vm.runInContext(fs.readFileSync(scriptPath, "utf8"), sandbox);

const status = form.children.find((c) => c.className === "gw-status");
form.listeners.submit({ preventDefault() {} });
const deadline = Date.now() + 60000;
(function wait() {
  if (status.dataset.state === "success" || status.dataset.state === "error") {
    process.stdout.write(JSON.stringify({ state: status.dataset.state, posted, workerAnswers }) + "\n");
    return;
  }
  if (Date.now() > deadline) {
    process.stdout.write(JSON.stringify({ state: "timeout", posted }) + "\n");
    return;
  }
  setTimeout(wait, 5);
})();
