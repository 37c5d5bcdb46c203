// The view of nimbrel-sim: draws the model that /events streams, follows
// the log, and sends the console's event and message through POST /send.
"use strict";

const SVG = "http://www.w3.org/2000/svg";
const LOG_LINES = 300;
const token = new URLSearchParams(location.hash.slice(1)).get("token") || "";
let status = "connecting";
let lastState = null;
let lastSeq = 0;  // the stream's number of the last record logged
let servicePid = 0;  // the process whose records those are

function $(id) { return document.getElementById(id); }

function el(name, attrs, text) {
  const node = document.createElementNS(SVG, name);
  for (const [k, v] of Object.entries(attrs || {})) node.setAttribute(k, String(v));
  if (text !== undefined) node.textContent = text;
  return node;
}

function html(name, className, text) {
  const node = document.createElement(name);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function setStatus(next, text) {
  status = next;
  const node = $("status");
  node.dataset.status = next;
  node.textContent = text;
  updateReadout();
}

function updateReadout() {
  $("readout").textContent = JSON.stringify({ status: status, state: lastState });
}

// A window with a label band along its top edge.
function windowGroup(className, rect, label) {
  const g = el("g", { class: className });
  g.appendChild(el("rect", { x: rect.x, y: rect.y, width: Math.max(rect.width, 1),
                             height: Math.max(rect.height, 1) }));
  const band = Math.min(48, Math.max(rect.height, 1));
  g.appendChild(el("rect", { class: "band", x: rect.x, y: rect.y,
                             width: Math.max(rect.width, 1), height: band }));
  g.appendChild(el("text", { class: "layer-label small", x: rect.x + 12, y: rect.y + 32 }, label));
  return g;
}

function replace(node, children) {
  node.replaceChildren(...children);
}

function drawSlots(state) {
  // Stacked: the lowest index at the back. Each layer's band sits a step
  // higher from the bottom edge, where windows seldom are, so every slot's
  // address stays readable.
  const layers = state.slots.map((slot, i) => {
    const g = el("g", { class: "slot " + (slot.shown ? "shown" : "hidden"),
                        "data-index": slot.index });
    const inset = 12 + i * 10;
    g.appendChild(el("rect", { x: inset, y: inset, width: state.screen.width - 2 * inset,
                               height: state.screen.height - 2 * inset }));
    const bandY = state.screen.height - inset - 60 - i * 56;
    g.appendChild(el("rect", { class: "band", x: inset, y: bandY, width: state.screen.width - 2 * inset,
                               height: 48 }));
    g.appendChild(el("text", { class: "layer-label", x: inset + 16, y: bandY + 35 },
                     "slot " + slot.index + " · " + (slot.shown ? "shown" : "hidden") + " · " + slot.uri));
    return g;
  });
  replace($("slots"), layers);
}

function drawBrowser(state) {
  const children = [];
  if (state.browser.on) {
    const g = el("g", { class: "browser", id: "browser-on" });
    g.appendChild(el("rect", { x: 0, y: 0, width: state.screen.width, height: 64 }));
    g.appendChild(el("text", { class: "layer-label", x: 20, y: 44 },
                     "browser on · " + state.browser.url));
    children.push(g);
  }
  replace($("browser-layer"), children);
}

function drawApp(state) {
  const app = state.app;
  const children = [];
  if (app.running && app.window) {
    const g = windowGroup("app", app.window,
                          app.name + " · state " + app.state + " · " + app.url);
    g.id = "app-window";
    children.push(g);
  } else if (app.running) {
    const g = el("g", { class: "app", id: "app-window" });
    g.appendChild(el("text", { class: "layer-label", x: 20, y: 40 },
                     app.name + " runs (no window) · state " + app.state));
    children.push(g);
  }
  replace($("app-layer"), children);
}

function drawPip(state) {
  const children = [];
  if (state.pip) {
    const p = state.pip;
    const g = windowGroup("pip", p, "PIP " + p.x + "," + p.y + " " + p.width + "×" + p.height);
    g.id = "pip-window";
    children.push(g);
  }
  replace($("pip-layer"), children);
}

// Where the last pointer events fell, the latest brightest.
function drawPointer(state) {
  const marks = state.pointer.map((p, i) => {
    const last = i === state.pointer.length - 1;
    return el("circle", { class: "pointer-mark" + (last ? " last" : ""), cx: p.x, cy: p.y,
                          r: last ? 18 : 10 });
  });
  replace($("pointer-layer"), marks);
}

function drawLists(state) {
  replace($("keys"), state.keys.map((k) => {
    const li = html("li", "key" + (k.hot ? " hot" : ""), String(k.keyCode) + (k.hot ? " ★" : ""));
    li.title = "type " + k.type + ", modifiers " + k.modifiers + ", index " + k.index +
               (k.hot ? ", a hot key" : "");
    li.dataset.keyCode = k.keyCode;
    return li;
  }));
  replace($("pointer"), state.pointer.map((p) =>
    html("li", "key", "(" + p.x + "," + p.y + ") btn " + p.btn + " type " + p.type)));
  const clients = state.clients.map((c) => {
    const li = html("li", "client", "client " + c.client + " · pid " + c.pid);
    li.dataset.client = c.client;
    return li;
  });
  if (clients.length === 0) clients.push(html("li", "none", "none"));
  replace($("clients"), clients);
}

function render(state) {
  lastState = state;
  drawSlots(state);
  drawBrowser(state);
  drawApp(state);
  drawPip(state);
  drawPointer(state);
  drawLists(state);
  const empty = !(state.slots.length || state.browser.on || state.app.running || state.pip);
  $("screen-empty").setAttribute("visibility", empty ? "visible" : "hidden");
  updateReadout();
}

function recordText(record) {
  let line = record.kind + " " + record.name;
  for (const [k, v] of Object.entries(record)) {
    if (k !== "kind" && k !== "name") line += " " + k + "=" + JSON.stringify(v);
  }
  return line;
}

function log(className, text) {
  const list = $("log");
  const follow = list.scrollTop + list.clientHeight >= list.scrollHeight - 4;
  list.appendChild(html("li", className, text));
  while (list.children.length > LOG_LINES) list.firstChild.remove();
  if (follow) list.scrollTop = list.scrollHeight;
}

function connect() {
  // The token keeps this page's stream when another's must give way.
  const events = new EventSource(token ? "events?token=" + encodeURIComponent(token) : "events");
  events.onopen = () => setStatus("live", "Live: updates as calls arrive");
  events.onerror = () => setStatus("gone",
    "The service has gone: nimbrel-sim no longer answers at this address");
  events.onmessage = (e) => {
    // The stream starts with the latest records, some already logged.
    const seq = Number(e.lastEventId);
    if (seq && seq <= lastSeq) return;
    lastSeq = seq || lastSeq;
    const record = JSON.parse(e.data);
    log(record.kind, recordText(record));
  };
  events.addEventListener("hello", (e) => {
    const pid = JSON.parse(e.data).pid;
    if (servicePid && pid !== servicePid) {
      // Another process at this address: its records start again from 1,
      // and the token in this page's address is not its token.
      lastSeq = 0;
      log("lost", "a new service process (pid " + pid + ") answers here; open the address it printed to send");
    }
    servicePid = pid;
  });
  events.addEventListener("state", (e) => render(JSON.parse(e.data)));
  events.addEventListener("lost", (e) => {
    log("lost", JSON.parse(e.data).lost + " records lost: the page fell behind the service");
  });
}

function setUpForm() {
  const kind = $("send-kind");
  kind.addEventListener("change", () => {
    const isEvent = kind.value === "event";
    $("send-index-label").hidden = !isEvent;
    $("send-text-label").hidden = isEvent;
  });
  $("send-form").addEventListener("submit", async (e) => {
    e.preventDefault();
    const body = kind.value === "event"
      ? { event: $("send-code").value.trim(), index: Number($("send-index").value) }
      : { message: $("send-code").value.trim(), text: $("send-text").value };
    const result = $("send-result");
    if (!token) {
      result.textContent = "No token: open the address that nimbrel-sim printed (with #token=...)";
      return;
    }
    try {
      const answer = await fetch("send", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Nimbrel-Token": token },
        body: JSON.stringify(body),
      });
      const reply = await answer.json();
      result.textContent = answer.ok
        ? "sent " + reply.sent + " " + reply.name + " to " + reply.clients + " client(s)"
        : "refused: " + reply.error;
    } catch (err) {
      result.textContent = "not sent: " + err;
    }
  });
}

// What the server put into the page: the screen and the latest records, so
// the first picture is right before the stream opens.
function showInitial() {
  const initial = JSON.parse($("initial").textContent);
  if (!initial.state) return;
  servicePid = initial.pid;
  for (const entry of initial.records) {
    log(entry.record.kind, recordText(entry.record));
    lastSeq = entry.seq;
  }
  render(initial.state);
}

setUpForm();
showInitial();
connect();
