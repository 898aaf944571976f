// The operator's console: reads the program's JSON API (api/objects every
// second, api/history and api/log beside it) and keeps one card per run
// manager up to date in place, so focus and half-typed input survive each
// refresh. Identifiers and texts from the program reach the page only
// through textContent and attributes: never as markup.
"use strict";
(function () {
  var NA = "–";
  var WINDOW = 600;  // seconds of history the plots show
  var COMMANDS = [
    ["getready", "Get ready"], ["start", "Start"], ["pause", "Pause"],
    ["continue", "Continue"], ["stop", "Stop"], ["reset", "Reset"]
  ];
  var role = null;           // "operator", "observer" or "open"
  var cards = {};            // run manager id -> its card's parts
  var unattached = null;     // the table of modules under no run manager
  var history = {};          // run manager id -> samples, oldest first
  var historySince = null;   // the newest sample of the run manager furthest behind
  var logKey = "";

  // ---- small helpers ------------------------------------------------------------

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function setText(e, t) { if (e.textContent !== t) e.textContent = t; }
  function setAttr(e, name, v) { if (e.getAttribute(name) !== v) e.setAttribute(name, v); }
  function enc(id) { return encodeURIComponent(id); }
  function num(v) { return typeof v === "number" && isFinite(v) ? v : 0; }

  // Counts with thousands separators, whole however large the count.
  function count(n) {
    var s = typeof n === "number" ? String(Math.round(n)) : String(n);  // a BigInt as it is
    return s.replace(/\B(?=(\d{3})+(?!\d))/g, ",");
  }
  // A value in its unit with a decimal prefix: 234.1 kHz, 12.0 MB/s.
  function scaled(v, unit) {
    var prefixes = ["", "k", "M", "G", "T"], i = 0;
    v = num(v);
    while (Math.abs(v) >= 1000 && i < prefixes.length - 1) { v /= 1000; ++i; }
    return v.toFixed(i === 0 && v === Math.round(v) ? 0 : 1) + " " + prefixes[i] + unit;
  }
  function rate(v) { return scaled(v, "Hz"); }
  function throughput(v) { return scaled(v, "B/s"); }
  function bytes(v) { return scaled(v, "B"); }
  function percent(v) { return num(v).toFixed(1) + " %"; }
  function two(n) { return (n < 10 ? "0" : "") + n; }
  function elapsed(t) {
    t = num(t);
    if (t < 60) return t.toFixed(1) + " s";
    var s = Math.floor(t), h = Math.floor(s / 3600), m = Math.floor(s / 60) % 60;
    return (h ? h + ":" + two(m) : String(m)) + ":" + two(s % 60);
  }
  function uptime(t) {
    var s = Math.floor(num(t)), d = Math.floor(s / 86400), h = Math.floor(s / 3600) % 24, m = Math.floor(s / 60) % 60;
    if (d) return d + " d " + h + " h " + two(m) + " min";
    if (h) return h + " h " + two(m) + " min";
    if (m) return m + " min " + two(s % 60) + " s";
    return (s % 60) + " s";
  }
  function clock(date) {
    return two(date.getHours()) + ":" + two(date.getMinutes()) + ":" + two(date.getSeconds());
  }
  function when(iso) {
    var d = new Date(iso);
    if (isNaN(d.getTime())) return String(iso);
    return clock(d) + " on " + d.getFullYear() + "-" + two(d.getMonth() + 1) + "-" + two(d.getDate());
  }
  // A parameter's value as typed back: a float in the fewest digits that
  // give the same float (0.1, not 0.10000000149011612).
  function valueText(v, type) {
    var m = /^vector<(.+)>$/.exec(type || "");
    if (Array.isArray(v)) return v.map(function (e) { return valueText(e, m ? m[1] : ""); }).join(", ");
    if (typeof v === "string") return v;
    if (typeof v === "bigint") return v.toString();
    if (type === "float" && typeof v === "number" && isFinite(v) && v !== 0) {
      var f = Math.fround(v);
      for (var p = 1; p <= 9; ++p) {
        var t = Number(f.toPrecision(p));
        if (Math.fround(t) === f) return String(t);
      }
    }
    return JSON.stringify(v);
  }
  function canChange() { return role === "operator" || role === "open"; }

  // JSON with every integer beyond a double's 53 bits kept whole, as a
  // BigInt (from the text the browser hands the reviver): a 64-bit mask is
  // shown and compared as the program holds it.
  function parse(text) {
    return JSON.parse(text, function (key, v, context) {
      if (typeof v === "number" && !Number.isSafeInteger(v) && context && /^-?\d+$/.test(context.source))
        return BigInt(context.source);
      return v;
    });
  }

  // ---- the API ------------------------------------------------------------------

  // Resolves with the answer's JSON; rejects with the service's own reason
  // ({"error": ...}) or the HTTP status.
  function api(method, path, body) {
    var opt = { method: method, cache: "no-store", credentials: "same-origin", headers: {} };
    if (method !== "GET") {
      opt.headers["Content-Type"] = "application/json";
      opt.body = body === undefined ? "{}" : body;
    }
    // A page opened as user:password@host has them in its base URL, which
    // fetch refuses; the browser has kept the credential for the site.
    var url = new URL(path, document.baseURI);
    url.username = "";
    url.password = "";
    return fetch(url.href, opt).then(function (r) {
      return r.text().then(function (t) {
        var j = null;
        try { j = t ? parse(t) : null; } catch (e) { j = null; }
        if (!r.ok) {
          var err = new Error(j && typeof j.error === "string" ? j.error : "HTTP " + r.status);
          err.status = r.status;
          throw err;
        }
        return j;
      });
    });
  }

  // ---- typed input -----------------------------------------------------------------

  var INTS = {
    short: [-32768n, 32767n], ushort: [0n, 65535n],
    int: [-2147483648n, 2147483647n], uint: [0n, 4294967295n],
    long: [-9223372036854775808n, 9223372036854775807n], ulong: [0n, 18446744073709551615n]
  };
  var BOOLS = { "true": true, "1": true, "yes": true, "on": true, "false": false, "0": false, "no": false, "off": false };

  // The JSON text of a value typed for a parameter of that type, or an
  // error: {json} or {error}. Integers stay text, so a 64-bit value is sent
  // whole.
  function typed(type, text) {
    var m = /^vector<(.+)>$/.exec(type);
    if (m) {
      var parts = text.trim() === "" ? [] : text.split(",");
      var out = [];
      for (var i = 0; i < parts.length; ++i) {
        var one = typed(m[1], parts[i].trim());
        if (one.error) return { error: "element " + (i + 1) + ": " + one.error };
        out.push(one.json);
      }
      return { json: "[" + out.join(",") + "]" };
    }
    if (INTS[type]) {
      var t = text.trim();
      if (!/^[+-]?\d+$/.test(t)) return { error: "a whole number is needed" };
      var v = BigInt(t), r = INTS[type];
      if (v < r[0] || v > r[1]) return { error: "out of range for " + type + " (" + r[0] + " to " + r[1] + ")" };
      return { json: v.toString() };
    }
    if (type === "float" || type === "double") {
      var s = text.trim(), d = Number(s);
      if (s === "" || !isFinite(d)) return { error: "a number is needed" };
      if (type === "float" && Math.abs(d) > 3.4028234663852886e38) return { error: "out of range for float" };
      return { json: JSON.stringify(d) };
    }
    if (type === "bool") {
      var b = BOOLS[text.trim().toLowerCase()];
      if (b === undefined) return { error: "true or false is needed" };
      return { json: String(b) };
    }
    if (type === "char") {
      if (!/^[\x00-\x7f]$/.test(text)) return { error: "one ASCII character is needed" };
      return { json: JSON.stringify(text) };
    }
    return { json: JSON.stringify(text) };  // string, text
  }

  // Whether the value a parameter has now is the one sent: a float comes
  // back at its own precision, and a text form of the application's own may
  // be written differently from how it was typed, so it is never doubted.
  function sameValue(type, now, sent) {
    if (type === "text") return true;
    var m = /^vector<(.+)>$/.exec(type);
    if (m) {
      if (!Array.isArray(now) || !Array.isArray(sent) || now.length !== sent.length) return false;
      return now.every(function (v, i) { return sameValue(m[1], v, sent[i]); });
    }
    if (type === "float") return typeof now === "number" && Math.fround(now) === Math.fround(sent);
    return now === sent;
  }

  // ---- plots -------------------------------------------------------------------------

  function plot(card, key, title, format, colorVar) {
    var f = el("figure");
    var cap = el("figcaption");
    cap.appendChild(el("span", "", title));
    var now = el("span", "now", NA);
    cap.appendChild(now);
    var c = el("canvas");
    c.dataset.id = card.id;
    c.dataset.plot = key;
    c.dataset.samples = "0";
    c.setAttribute("role", "img");
    c.setAttribute("aria-label", title + " of " + card.id + " over the last 10 minutes: no samples yet");
    f.appendChild(cap);
    f.appendChild(c);
    return { figure: f, canvas: c, now: now, key: key, title: title, format: format, color: colorVar };
  }

  // A round top for the axis: 1, 2 or 5 times a power of ten.
  function niceTop(v) {
    if (!(v > 0)) return 1;
    var p = Math.pow(10, Math.floor(Math.log10(v))), n = v / p;
    return (n <= 1 ? 1 : n <= 2 ? 2 : n <= 5 ? 5 : 10) * p;
  }

  function draw(p, samples) {
    var c = p.canvas, w = c.clientWidth, h = c.clientHeight;
    var last = samples.length ? samples[samples.length - 1] : null;
    c.dataset.samples = String(samples.length);
    c.dataset.last = last ? String(num(last[p.key])) : "";
    setText(p.now, last ? p.format(last[p.key]) : NA);
    setAttr(c, "aria-label", p.title + " of " + p.card + " over the last 10 minutes: " +
            (last ? "now " + p.format(last[p.key]) : "no samples yet"));
    if (!w || !h) return;
    var dpr = window.devicePixelRatio || 1;
    c.width = Math.round(w * dpr);
    c.height = Math.round(h * dpr);
    var g = c.getContext("2d");
    g.setTransform(dpr, 0, 0, dpr, 0, 0);
    g.clearRect(0, 0, w, h);
    var css = getComputedStyle(document.documentElement);
    var line = css.getPropertyValue(p.color).trim() || "#2b6cb0";
    var muted = css.getPropertyValue("--muted").trim() || "#888";
    var grid = css.getPropertyValue("--line").trim() || "#ccc";
    var top = 0;
    samples.forEach(function (s) { top = Math.max(top, num(s[p.key])); });
    top = niceTop(top);
    var padT = 16, padB = 16, plotH = h - padT - padB;
    var tEnd = last ? last.t : 0, t0 = tEnd - WINDOW;
    function x(t) { return (t - t0) / WINDOW * w; }
    function y(v) { return padT + plotH - num(v) / top * plotH; }
    g.lineWidth = 1;
    g.strokeStyle = grid;
    g.beginPath();
    [0, 0.5, 1].forEach(function (f) { var yy = Math.round(padT + plotH * f) + 0.5; g.moveTo(0, yy); g.lineTo(w, yy); });
    g.stroke();
    g.fillStyle = muted;
    g.font = "11px system-ui, sans-serif";
    g.textBaseline = "top";
    g.fillText(p.format(top), 4, 2);
    g.textBaseline = "bottom";
    g.fillText("10 min ago", 4, h - 1);
    var nowText = "now";
    g.fillText(nowText, w - g.measureText(nowText).width - 4, h - 1);
    if (!samples.length) return;
    // A gap of more than three samples' time is left open: the program did
    // not answer then.
    g.strokeStyle = line;
    g.lineWidth = 1.5;
    g.beginPath();
    var prev = null;
    samples.forEach(function (s) {
      if (s.t < t0) return;
      if (prev === null || s.t - prev > 3.5) g.moveTo(x(s.t), y(s[p.key]));
      else g.lineTo(x(s.t), y(s[p.key]));
      prev = s.t;
    });
    g.stroke();
  }

  function drawCard(card) {
    var samples = history[card.id] || [];
    card.plots.forEach(function (p) { draw(p, samples); });
  }

  // ---- a run manager's card ---------------------------------------------------------

  var FIGURES = [
    ["triggered", "Triggered", function (o) { return count(o.triggered); }],
    ["written", "Written", function (o) { return count(o.written); }],
    ["rate", "Event rate", function (o) { return rate(o.rate); }],
    ["throughput", "Throughput", function (o) { return throughput(o.throughput); }],
    ["bytes", "Bytes written", function (o) { return bytes(o.bytes); }],
    ["efficiency", "Efficiency", function (o) { return percent(o.efficiency); }],
    ["elapsed", "Elapsed", function (o) { return elapsed(o.elapsed); }]
  ];

  function makeCard(rm) {
    var card = { id: rm.id, section: el("section", "card rm") };
    var s = card.section;
    s.dataset.id = rm.id;
    var h = el("h2");
    card.name = el("span", "", rm.id);
    card.name.dataset.id = rm.id;
    card.name.dataset.field = "id";
    card.badge = el("span", "badge");
    card.badge.dataset.id = rm.id;
    card.badge.dataset.field = "status";
    card.tags = el("span", "muted");
    h.appendChild(card.name);
    h.appendChild(card.badge);
    h.appendChild(card.tags);
    s.appendChild(h);

    var pr = el("div", "progress");
    card.progress = el("progress");
    card.progress.setAttribute("aria-label", "Progress of " + rm.id + " toward its maximum events");
    card.progressLabel = el("span", "label");
    pr.appendChild(card.progress);
    pr.appendChild(card.progressLabel);
    s.appendChild(pr);

    var dl = el("dl", "figures");
    card.figures = {};
    FIGURES.forEach(function (f) {
      var d = el("div"), dd = el("dd");
      dd.dataset.id = rm.id;
      dd.dataset.field = f[0];
      d.appendChild(el("dt", "", f[1]));
      d.appendChild(dd);
      dl.appendChild(d);
      card.figures[f[0]] = dd;
    });
    s.appendChild(dl);

    card.controls = el("div", "controls");
    card.buttons = {};
    COMMANDS.forEach(function (c) {
      var b = el("button", c[0] === "start" ? "primary" : "", c[1]);
      b.type = "button";
      b.setAttribute("aria-label", c[1] + " " + rm.id);
      b.dataset.command = c[0];
      b.disabled = true;
      b.addEventListener("click", function () { command(card, c[0], c[1]); });
      card.controls.appendChild(b);
      card.buttons[c[0]] = b;
    });
    card.refusal = el("span", "refusal");
    card.refusal.setAttribute("role", "status");
    card.refusal.dataset.id = rm.id;
    card.refusal.dataset.field = "refusal";
    card.controls.appendChild(card.refusal);
    s.appendChild(card.controls);

    card.maxForm = el("form", "maxevents");
    var lab = el("label");
    lab.appendChild(document.createTextNode("Max events "));
    card.maxInput = el("input");
    card.maxInput.type = "text";
    card.maxInput.inputMode = "numeric";
    card.maxInput.autocomplete = "off";
    card.maxInput.setAttribute("aria-label", "Max events of " + rm.id + " (0: no limit)");
    lab.appendChild(card.maxInput);
    card.maxForm.appendChild(lab);
    var set = el("button", "", "Set");
    set.type = "submit";
    set.setAttribute("aria-label", "Set max events " + rm.id);
    card.maxForm.appendChild(set);
    card.maxSaid = el("span", "refusal");
    card.maxSaid.setAttribute("role", "status");
    card.maxForm.appendChild(card.maxSaid);
    card.maxForm.addEventListener("submit", function (ev) { ev.preventDefault(); maxEvents(card); });
    s.appendChild(card.maxForm);

    var plots = el("div", "plots");
    card.plots = [plot(card, "rate", "Event rate", rate, "--plot-rate"),
                  plot(card, "throughput", "Throughput", throughput, "--plot-bytes")];
    card.plots.forEach(function (p) { p.card = rm.id; plots.appendChild(p.figure); });
    s.appendChild(plots);

    var mods = el("div", "table-wrap");
    mods.appendChild(el("h3", "", "Modules"));
    card.modules = moduleTable();
    mods.appendChild(card.modules.table);
    s.appendChild(mods);

    var pars = el("div", "table-wrap");
    pars.appendChild(el("h3", "", "Parameters"));
    card.params = paramTable();
    pars.appendChild(card.params.table);
    pars.appendChild(card.params.none);
    s.appendChild(pars);

    s.appendChild(monitorPart(card));
    return card;
  }

  function updateCard(card, rm) {
    setText(card.badge, rm.status);
    card.badge.className = "badge s-" + rm.status;
    var tags = [];
    if (rm.active) tags.push("active");
    if (rm.run) tags.push("run " + count(rm.run) + (rm.startedAt ? ", started " + when(rm.startedAt) : ""));
    setText(card.tags, tags.join(" · "));

    var max = num(rm.maxEvents), trig = num(rm.triggered);
    if (max > 0) {
      card.progress.max = max;
      card.progress.value = Math.min(trig, max);
      setText(card.progressLabel, count(trig) + " of " + count(max) + " events (" + (trig / max * 100).toFixed(1) + " %)");
    } else {
      card.progress.max = 1;  // no limit: nothing to fill
      card.progress.value = 0;
      setText(card.progressLabel, count(trig) + " events, no maximum set");
    }
    FIGURES.forEach(function (f) { setText(card.figures[f[0]], f[2](rm)); });

    var allowed = Array.isArray(rm.commands) ? rm.commands : [];
    card.controls.hidden = !canChange();
    card.maxForm.hidden = !canChange();
    if (!card.pending) {
      var focused = document.activeElement;
      COMMANDS.forEach(function (c) { card.buttons[c[0]].disabled = allowed.indexOf(c[0]) < 0; });
      // A pressed button that is no longer allowed hands the focus on, so a
      // keyboard stays in the card.
      if (focused && focused.dataset && focused.dataset.command && focused.disabled && card.controls.contains(focused)) {
        var next = card.controls.querySelector("button:not(:disabled)");
        if (next) next.focus();
      }
    }
    if (document.activeElement !== card.maxInput && !card.maxInput.dataset.dirty) card.maxInput.value = String(max);

    var objs = [rm].concat(Array.isArray(rm.modules) ? rm.modules : []);
    updateModules(card.modules, rm.modules || []);
    updateParams(card.params, objs);
  }

  function command(card, name, label) {
    card.pending = true;
    COMMANDS.forEach(function (c) { card.buttons[c[0]].disabled = true; });
    setText(card.refusal, "");
    api("POST", "api/objects/" + enc(card.id) + "/" + name).then(function (rm) {
      card.pending = false;
      if (rm && rm.id === card.id) updateCard(card, rm);
      drawCard(card);
    }, function (e) {
      card.pending = false;
      setText(card.refusal, label + " " + card.id + " refused: " + e.message);
    }).then(function () { restoreFocus(card, name); refreshSoon(); });
  }

  function restoreFocus(card, name) {
    var b = card.buttons[name];
    if (document.activeElement === document.body || document.activeElement === b) {
      if (!b.disabled) b.focus();
      else {
        var next = card.controls.querySelector("button:not(:disabled)");
        if (next) next.focus();
      }
    }
  }

  function maxEvents(card) {
    var t = typed("uint", card.maxInput.value);
    if (t.error) {
      card.maxInput.setAttribute("aria-invalid", "true");
      setText(card.maxSaid, "Not sent: " + t.error);
      return;
    }
    card.maxInput.removeAttribute("aria-invalid");
    setText(card.maxSaid, "");
    api("POST", "api/objects/" + enc(card.id) + "/maxevents", '{"value": ' + t.json + "}").then(function (rm) {
      delete card.maxInput.dataset.dirty;
      if (rm && rm.id === card.id) updateCard(card, rm);
    }, function (e) {
      setText(card.maxSaid, "Refused: " + e.message);
    });
  }

  // ---- modules -----------------------------------------------------------------------

  // Modules take part in runs but write nothing: their written count, bytes
  // and throughput do not apply and show as a dash; a figure shows its count.
  var MODULE_COLUMNS = [
    ["status", "Status"], ["triggered", "Triggered"], ["written", "Written"], ["rate", "Rate"],
    ["throughput", "Throughput"], ["efficiency", "Efficiency"], ["elapsed", "Elapsed"]
  ];
  function moduleCell(m, key) {
    var isFigure = typeof m.figure === "string";
    if (key === "written" || key === "throughput") return null;
    if (isFigure) {
      if (key === "triggered") return count(m.value);
      if (key === "status") return m.figure;
      return null;
    }
    switch (key) {
      case "status": return m.status;
      case "triggered": return count(m.triggered);
      case "rate": return rate(m.rate);
      case "efficiency": return percent(m.efficiency);
      case "elapsed": return elapsed(m.elapsed);
    }
    return null;
  }

  function moduleTable() {
    var t = el("table", "modules"), head = el("thead"), hr = el("tr"), body = el("tbody");
    hr.appendChild(el("th", "", "Module"));
    MODULE_COLUMNS.forEach(function (c) { hr.appendChild(el("th", "", c[1])); });
    head.appendChild(hr);
    t.appendChild(head);
    t.appendChild(body);
    return { table: t, body: body, rows: {} };
  }

  function updateModules(mt, modules) {
    var seen = {};
    modules.forEach(function (m, i) {
      seen[m.id] = true;
      var row = mt.rows[m.id];
      if (!row) {
        row = { tr: el("tr"), cells: {} };
        var name = el("td", "", m.id);
        name.dataset.id = m.id;
        name.dataset.field = "id";
        row.tr.appendChild(name);
        MODULE_COLUMNS.forEach(function (c) {
          var td = el("td");
          td.dataset.label = c[1];
          td.dataset.id = m.id;
          td.dataset.field = c[0];
          row.tr.appendChild(td);
          row.cells[c[0]] = td;
        });
        mt.rows[m.id] = row;
      }
      if (mt.body.children[i] !== row.tr) mt.body.insertBefore(row.tr, mt.body.children[i] || null);
      MODULE_COLUMNS.forEach(function (c) {
        var td = row.cells[c[0]], v = moduleCell(m, c[0]);
        if (c[0] === "status" && v !== null && typeof m.figure !== "string") {
          if (!td.firstChild || td.firstChild.nodeName !== "SPAN") td.replaceChildren(el("span"));
          td.firstChild.className = "badge s-" + v;
          setText(td.firstChild, v);
        } else {
          setText(td, v === null ? NA : v);
        }
        td.classList.toggle("na", v === null);
      });
    });
    Object.keys(mt.rows).forEach(function (id) {
      if (!seen[id]) { mt.rows[id].tr.remove(); delete mt.rows[id]; }
    });
    if (!modules.length && !mt.body.children.length) {
      var tr = el("tr"), td = el("td", "empty", "No modules.");
      td.colSpan = MODULE_COLUMNS.length + 1;
      tr.appendChild(td);
      mt.body.appendChild(tr);
      mt.rows["\u0000none"] = { tr: tr };
    } else if (modules.length && mt.rows["\u0000none"]) {
      mt.rows["\u0000none"].tr.remove();
      delete mt.rows["\u0000none"];
    }
  }

  // ---- parameters --------------------------------------------------------------------

  function paramTable() {
    var t = el("table", "params"), head = el("thead"), hr = el("tr"), body = el("tbody");
    ["Object", "Parameter", "Type", "Value", "New value"].forEach(function (h) { hr.appendChild(el("th", "", h)); });
    head.appendChild(hr);
    t.appendChild(head);
    t.appendChild(body);
    return { table: t, body: body, rows: {}, none: el("p", "empty", "No parameters.") };
  }

  function paramRow(obj, p) {
    var row = { tr: el("tr"), obj: obj, name: p.name, type: p.type };
    var cells = [["Object", obj], ["Parameter", p.name], ["Type", p.type]];
    cells.forEach(function (c) {
      var td = el("td", "", c[1]);
      td.dataset.label = c[0];
      row.tr.appendChild(td);
    });
    row.value = el("td");
    row.value.dataset.label = "Value";
    row.value.dataset.id = obj;
    row.value.dataset.param = p.name;
    row.tr.appendChild(row.value);
    var edit = el("td");
    edit.dataset.label = "New value";
    row.form = el("form", "param-edit");
    row.input = el("input");
    row.input.type = "text";
    row.input.autocomplete = "off";
    row.input.setAttribute("aria-label", "New value of " + p.name + " on " + obj + " (" + p.type + ")");
    var set = el("button", "", "Set");
    set.type = "submit";
    set.setAttribute("aria-label", "Set " + p.name + " on " + obj);
    row.said = el("span", "refusal");
    row.said.setAttribute("role", "status");
    row.said.dataset.id = obj;
    row.said.dataset.param = p.name;
    row.form.appendChild(row.input);
    row.form.appendChild(set);
    row.form.appendChild(row.said);
    row.form.addEventListener("submit", function (ev) { ev.preventDefault(); setParam(row); });
    edit.appendChild(row.form);
    row.tr.appendChild(edit);
    row.edit = edit;
    return row;
  }

  function updateParams(pt, objs) {
    var seen = {}, i = 0;
    objs.forEach(function (o) {
      (Array.isArray(o.parameters) ? o.parameters : []).forEach(function (p) {
        var key = o.id + "\u0000" + p.name;
        seen[key] = true;
        var row = pt.rows[key];
        if (!row || row.type !== p.type) {
          if (row) row.tr.remove();
          row = pt.rows[key] = paramRow(o.id, p);
        }
        if (pt.body.children[i] !== row.tr) pt.body.insertBefore(row.tr, pt.body.children[i] || null);
        ++i;
        setText(row.value, valueText(p.value, p.type));
        row.input.placeholder = valueText(p.value, p.type);
        row.edit.hidden = !canChange();
      });
    });
    Object.keys(pt.rows).forEach(function (k) {
      if (!seen[k]) { pt.rows[k].tr.remove(); delete pt.rows[k]; }
    });
    pt.table.hidden = i === 0;
    pt.none.hidden = i !== 0;
  }

  function setParam(row) {
    var text = row.input.value, t = typed(row.type, text);
    row.said.className = "refusal";
    if (t.error) {
      row.input.setAttribute("aria-invalid", "true");
      setText(row.said, "Not sent: " + t.error);
      return;
    }
    row.input.removeAttribute("aria-invalid");
    setText(row.said, "");
    api("PUT", "api/objects/" + enc(row.obj) + "/parameters/" + enc(row.name), '{"value": ' + t.json + "}")
      .then(function (p) {
        var now = p ? valueText(p.value, row.type) : "";
        setText(row.value, now);
        row.input.placeholder = now;
        // A program may put a value it does not take back to the last one.
        if (p && !sameValue(row.type, p.value, parse(t.json))) {
          row.input.setAttribute("aria-invalid", "true");
          setText(row.said, "Not taken: the program kept " + now);
        } else {
          row.input.value = "";
          row.said.className = "refusal said";
          setText(row.said, "Set to " + now);
        }
      }, function (e) {
        row.input.setAttribute("aria-invalid", "true");
        setText(row.said, "Refused: " + e.message);
      });
  }

  // ---- the monitor ---------------------------------------------------------------------

  function monitorPart(card) {
    var d = el("details", "monitor");
    var sum = el("summary", "", "Monitor data");
    d.appendChild(sum);
    var bar = el("div", "controls");
    var again = el("button", "", "Refresh");
    again.type = "button";
    again.setAttribute("aria-label", "Refresh monitor " + card.id);
    var said = el("span", "muted");
    bar.appendChild(again);
    bar.appendChild(said);
    var pre = el("pre", "monitor");
    pre.dataset.id = card.id;
    pre.dataset.field = "monitor";
    pre.tabIndex = 0;  // it scrolls: the keyboard reaches it
    pre.setAttribute("aria-label", "Monitor data of " + card.id);
    d.appendChild(bar);
    d.appendChild(pre);
    function load() {
      setText(said, "reading…");
      api("GET", "api/objects/" + enc(card.id) + "/monitor").then(function (m) {
        setText(pre, m && typeof m.text === "string" ? m.text : "");
        setText(said, count(m ? m.bytes : 0) + " bytes, read at " + clock(new Date()));
      }, function (e) {
        setText(pre, "");
        setText(said, e.status === 404 ? "This run manager has no monitor." : "Not read: " + e.message);
      });
    }
    d.addEventListener("toggle", function () { if (d.open) load(); });
    again.addEventListener("click", load);
    return d;
  }

  // ---- the whole page ----------------------------------------------------------------

  function render(data) {
    role = data.role;
    var prog = typeof data.program === "string" && data.program ? data.program : "Quarn";
    setText(document.getElementById("program"), prog + (data.host ? " on " + data.host : ""));
    var title = prog + " – Quarn console";
    if (document.title !== title) document.title = title;
    setText(document.getElementById("address"), String(data.address || NA));
    setText(document.getElementById("uptime"), uptime(data.uptime));
    var run = data.run;
    document.getElementById("run-fact").hidden = !run;
    if (run) setText(document.getElementById("run"), count(run.number) + (run.startedAt ? ", started " + when(run.startedAt) : ""));
    setText(document.getElementById("role"), role === "operator" ? "operator" : role === "observer" ? "observer (read only)" :
            "open (no credentials set)");

    var box = document.getElementById("managers"), seen = {};
    (data.runManagers || []).forEach(function (rm, i) {
      seen[rm.id] = true;
      var card = cards[rm.id];
      if (!card) card = cards[rm.id] = makeCard(rm);
      if (box.children[i] !== card.section) box.insertBefore(card.section, box.children[i] || null);
      updateCard(card, rm);
    });
    Object.keys(cards).forEach(function (id) {
      if (!seen[id]) { cards[id].section.remove(); delete cards[id]; delete history[id]; }
    });
    if (!(data.runManagers || []).length && !box.children.length) box.appendChild(el("p", "empty card", "No run managers yet."));
    else if ((data.runManagers || []).length) {
      var empty = box.querySelector("p.empty");
      if (empty) empty.remove();
    }

    var un = document.getElementById("unattached"), mods = data.unattached || [];
    if (!unattached) {
      unattached = { modules: moduleTable(), params: paramTable() };
      var wrap = un.querySelector(".table-wrap");
      wrap.appendChild(unattached.modules.table);
      wrap.appendChild(el("h3", "", "Parameters"));
      wrap.appendChild(unattached.params.table);
      wrap.appendChild(unattached.params.none);
    }
    un.hidden = !mods.length;
    updateModules(unattached.modules, mods);
    updateParams(unattached.params, mods);

    var link = document.getElementById("link");
    link.className = "";
    setText(link, "updated " + clock(new Date()));
    document.body.dataset.refreshes = String(Number(document.body.dataset.refreshes) + 1);
  }

  function lost(e) {
    var link = document.getElementById("link");
    link.className = "lost";
    setText(link, e && e.status === 401 ? "not logged in: reload the page and give the operator's or observer's credential"
                                       : "no answer from the program (" + (e && e.message ? e.message : String(e)) + "), retrying");
  }

  // Each reading asks again a second after the answer, so a slow program
  // is never flooded.
  var objectsTimer = null;
  function objects() {
    clearTimeout(objectsTimer);
    objectsTimer = null;
    api("GET", "api/objects").then(render, lost).then(function () {
      if (objectsTimer === null) objectsTimer = setTimeout(objects, 1000);
    });
  }
  function refreshSoon() {
    clearTimeout(objectsTimer);
    objectsTimer = setTimeout(objects, 50);
  }

  function samples() {
    api("GET", "api/history" + (historySince === null ? "" : "?since=" + historySince)).then(function (h) {
      (h && h.runManagers || []).forEach(function (r) {
        var list = history[r.id] || (history[r.id] = []);
        (r.samples || []).forEach(function (s) {
          if (!list.length || s.t > list[list.length - 1].t) list.push(s);
        });
        var from = list.length ? list[list.length - 1].t - WINDOW : 0, cut = 0;
        while (cut < list.length && list[cut].t < from) ++cut;
        if (cut) list.splice(0, cut);
      });
      // Asked again from the run manager furthest behind, so a sample taken
      // while the answer was made is never skipped; the rest come twice and
      // are dropped above.
      historySince = null;
      Object.keys(history).forEach(function (id) {
        var list = history[id];
        if (list.length && (historySince === null || list[list.length - 1].t < historySince)) historySince = list[list.length - 1].t;
      });
      Object.keys(cards).forEach(function (id) { drawCard(cards[id]); });
    }, function () {}).then(function () { setTimeout(samples, 1000); });
  }

  function log() {
    api("GET", "api/log?limit=100").then(function (l) {
      var lines = l && Array.isArray(l.lines) ? l.lines : [];
      var key = lines.length + ":" + (lines.length ? lines[0].t + lines[0].text : "");
      if (key === logKey) return;
      logKey = key;
      var list = document.getElementById("log-lines"), items = [];
      lines.forEach(function (line) {
        var li = el("li"), d = new Date(num(line.t) * 1000);
        var t = el("time", "", clock(d) + "." + String(d.getMilliseconds() + 1000).slice(1));
        t.dateTime = d.toISOString();
        var level = String(line.level || "none");
        li.appendChild(t);
        li.appendChild(el("span", "lvl lvl-" + level.replace(/[^a-z]/g, ""), level));
        li.appendChild(el("span", "text", String(line.text)));
        items.push(li);
      });
      if (!items.length) items.push(el("li", "empty", "No log lines yet."));
      list.replaceChildren.apply(list, items);
    }, function () {}).then(function () { setTimeout(log, 2000); });
  }

  // The run catalogue's last runs; the section stays hidden where the
  // program has none (503) or the answer is not a list of runs.
  var runsKey = null;
  function runs() {
    api("GET", "api/runs?last=10").then(function (r) {
      var list = r && Array.isArray(r.runs) ? r.runs : [];
      var key = JSON.stringify(list);
      document.getElementById("runs").hidden = false;
      if (key === runsKey) return;
      runsKey = key;
      var rows = list.map(function (run) {
        var tr = el("tr");
        [["Run", count(run.run)], ["Started", when(run.startedAt)],
         ["Ended", run.endedAt ? when(run.endedAt) : "open"],
         ["Why", run.endReason ? String(run.endReason) + (run.endUser ? " (" + run.endUser + ")" : "") : "–"],
         ["Written", count(run.written)], ["Bytes", bytes(run.bytes)]].forEach(function (c) {
          var td = el("td", "", c[1]);
          td.dataset.label = c[0];
          tr.appendChild(td);
        });
        return tr;
      });
      if (!rows.length) {
        var tr = el("tr"), td = el("td", "empty", "No runs yet.");
        td.colSpan = 6;
        tr.appendChild(td);
        rows.push(tr);
      }
      var body = document.getElementById("runs-rows");
      body.replaceChildren.apply(body, rows);
    }, function () { document.getElementById("runs").hidden = true; }).then(function () { setTimeout(runs, 5000); });
  }

  document.addEventListener("input", function (ev) {
    var t = ev.target;
    if (t && t.tagName === "INPUT") {
      t.dataset.dirty = "1";
      t.removeAttribute("aria-invalid");
    }
  });
  var resizing = null;
  window.addEventListener("resize", function () {
    clearTimeout(resizing);
    resizing = setTimeout(function () { Object.keys(cards).forEach(function (id) { drawCard(cards[id]); }); }, 100);
  });

  objects();
  samples();
  log();
  runs();
})();
