// The served demo's settings page: /settings shows the settings (the
// parameters the demo's objects carry) and sets them through the service's
// own setParameter operation, so the page needs no operation of its own and
// the service's credentials and between-runs rule hold as for the console;
// /settings.json lists them. Every other path goes to the status pages.
// The handler runs in the service's threads; json must be safe there.
#pragma once

#include <quarn/soap/quarnService.h>
#include <quarn/soap/statusPages.h>

#include <functional>
#include <string>

namespace demo_pages {

// Serves a browser page that lists the settings and changes them. settingsPages() answers the page
// and its JSON list itself and hands other paths to the status handler. The script fetches
// settings.json, builds a row per entry and, on Set or Enter, posts a setParameter envelope to the
// service. Once a reply is read, fault or not, it loads the list again, so a value that was put
// back shows as it now stands. Each entry's id, name, type and xsd go into that envelope, so the
// keys here and in Settings::json() must change together.
const char* const kSettingsPage = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>quarn_daq settings</title>
<style>
  body { font-family: system-ui, sans-serif; margin: 1em; }
  table { border-collapse: collapse; max-width: 100%; }
  th, td { padding: .3em .6em; border-bottom: 1px solid #ccc; text-align: left; }
  input { width: 8em; max-width: 40vw; }
  #said { margin-top: 1em; min-height: 1.5em; }
  .refused { color: #a00; }
</style>
</head>
<body>
<h1>quarn_daq settings</h1>
<p>Set between runs: each run goes by the values it finds as it starts. <a href="./">Status</a></p>
<table id="settings">
<thead><tr><th>object</th><th>parameter</th><th>value</th><th>range</th><th>new value</th></tr></thead>
<tbody></tbody>
</table>
<p id="said"></p>
<script>
(function () {
  "use strict";
  var rows = document.querySelector("#settings tbody");
  var said = document.getElementById("said");
  function esc(s) {
    return String(s).replace(/[&<>"]/g, function (c) {
      return { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;" }[c];
    });
  }
  function say(text, refused) {
    said.textContent = text;
    said.className = refused ? "refused" : "";
  }
  // The service's setParameter, as the console sends it.
  function envelope(p, v) {
    return '<?xml version="1.0" encoding="UTF-8"?>' +
      '<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/"' +
      ' xmlns:SOAP-ENC="http://schemas.xmlsoap.org/soap/encoding/"' +
      ' xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"' +
      ' xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:ns1="http://localhost/quarn/">' +
      '<SOAP-ENV:Body SOAP-ENV:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">' +
      '<ns1:setParameter><param xsi:type="ns1:Parameter">' +
      '<daqid xsi:type="xsd:string">' + esc(p.id) + '</daqid>' +
      '<value xsi:type="ns1:ParameterValue"><name xsi:type="xsd:string">' + esc(p.name) + '</name>' +
      '<type xsi:type="xsd:string">' + esc(p.type) + '</type>' +
      '<values xsi:type="ns1:valueType"><item xsi:type="' + esc(p.xsd) + '">' + esc(v) + '</item></values>' +
      '</value></param></ns1:setParameter></SOAP-ENV:Body></SOAP-ENV:Envelope>';
  }
  function set(p, input) {
    var v = input.value.trim();
    if (!/^[0-9]+$/.test(v)) { say(p.id + " " + p.name + ": a whole number, please", true); return; }
    fetch("./", {
      method: "POST",
      headers: { "Content-Type": "text/xml; charset=utf-8",
                 "SOAPAction": '"http://localhost/quarn/setParameter"' },
      body: envelope(p, v)
    }).then(function (r) {
      return r.text().then(function (t) {
        var doc = new DOMParser().parseFromString(t, "text/xml");
        var fault = doc.getElementsByTagName("faultstring")[0];
        if (fault) say(p.id + " " + p.name + ": " + fault.textContent, true);
        else if (!r.ok) say(p.id + " " + p.name + ": HTTP " + r.status, true);
        else say(p.id + " " + p.name + " set to " + v + " (a value out of range is put back)", false);
        load();
      });
    }).catch(function (e) { say("no answer from the program: " + (e.message || e), true); });
  }
  function row(p) {
    var tr = document.createElement("tr");
    tr.id = p.id + "." + p.name;
    tr.innerHTML = '<td data-field="id">' + esc(p.id) + '</td><td data-field="name">' + esc(p.name) +
      '</td><td data-field="value">' + esc(p.value) + '</td><td>' + esc(p.min) + "&ndash;" + esc(p.max) +
      '</td><td><input type="text" inputmode="numeric" aria-label="new ' + esc(p.name) + '"> <button>Set</button></td>';
    var input = tr.querySelector("input");
    tr.querySelector("button").addEventListener("click", function () { set(p, input); });
    input.addEventListener("keydown", function (e) { if (e.key === "Enter") set(p, input); });
    return tr;
  }
  function load() {
    fetch("settings.json", { cache: "no-store" })
      .then(function (r) { if (!r.ok) throw new Error("HTTP " + r.status); return r.json(); })
      .then(function (list) {
        rows.textContent = "";
        list.forEach(function (p) { rows.appendChild(row(p)); });
      })
      .catch(function (e) { say("no answer from the program (" + (e.message || e) + ")", true); });
  }
  load();
})();
</script>
</body>
</html>
)HTML";

// The status pages, and /settings and /settings.json beside them.
inline ::quarnService::PageHandler settingsPages(std::function<std::string()> json) {
  ::quarnService::PageHandler status = Quarn::statusPages();
  // Both handlers are captured by value because the lambda outlives this call. Whatever json
  // itself refers to must live as long as the returned handler.
  return [status, json](const std::string& path, ::quarnService::Page& out) {
    // The comparisons below are exact, so a query or fragment is cut off first:
    // "/settings.json?x=1" becomes "/settings.json". With neither present, find_first_of gives
    // npos and substr keeps the whole path.
    const std::string p = path.substr(0, path.find_first_of("?#"));
    // The script's addresses are relative: from either of these paths "settings.json" resolves to
    // "/settings.json". A path with a trailing slash would resolve it one level deeper, where no
    // branch here answers.
    if (p == "/settings" || p == "/settings.html") {
      out.type = "text/html; charset=utf-8";
      // The same text goes out on every request and holds no values; those arrive through the
      // script's own fetch.
      out.body = kSettingsPage;
      // Returning here keeps the status handler from being asked about a path already answered.
      return true;
    }
    if (p == "/settings.json") {
      out.type = "application/json";
      // Called anew for each request, in the service's thread, so the list shows the values in
      // force at that moment. The script's reload after a set relies on this, and asks for
      // no-store so that no cached copy gets in between.
      out.body = json();
      return true;
    }
    // The status handler gets the path as it came, query included, not the shortened p, and its
    // result is passed back unchanged.
    return status(path, out);
  };
}

}  // namespace demo_pages
