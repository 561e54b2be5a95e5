// The live status page: asks the diagnostic module for the agent's state
// every two seconds and shows it. Every value is set as text, never as
// markup, so nothing the agent reports can run in the page.
(function () {
  "use strict";

  // status.html?lines=N shows the log's last N lines (the module allows 1 to 200).
  var kAsked = new URLSearchParams(window.location.search).get("lines") || "";
  var kLines = /^[0-9]{1,3}$/.test(kAsked) ? kAsked : "40";
  var kSource = "/KvDiagnosticModule.dll?operation=live&lines=" + kLines;
  var kRefreshMs = 2000;

  function byId(id) { return document.getElementById(id); }

  function setText(id, text) { byId(id).textContent = text; }

  function clock(ms) { return new Date(ms).toLocaleTimeString(); }

  // How long before the agent's own time, so that a skewed browser clock
  // does not matter.
  function ago(ms, agentTime) {
    var seconds = Math.max(0, Math.round((agentTime - ms) / 1000));
    return seconds + " s ago";
  }

  function heartbeatText(beat) {
    if (!beat || beat.outcome === "none") { return "not yet"; }
    switch (beat.outcome) {
      case "answered":
        return "answered 200 with " + beat.messages + (beat.messages === 1 ? " message" : " messages");
      case "login-again":
        return "answered 404: logged in again" + (beat.loggedIn ? "" : " (login failed)");
      case "other-status":
        return "answered status " + beat.status;
      case "no-answer":
        return "no answer (transport result " + beat.transportResult + ")";
    }
    return beat.outcome;
  }

  function cell(row, text, className) {
    var td = document.createElement("td");
    td.textContent = text;
    if (className) { td.className = className; }
    row.appendChild(td);
    return td;
  }

  // Why the agent last could not use the module, and when; whether a call
  // has run since.
  function failureText(failure, agentTime) {
    if (!failure) { return ""; }
    return failure.reason + " (" + clock(failure.when) + ", " + ago(failure.when, agentTime) + ")" +
      (failure.calledSince ? "; called fine since" : "");
  }

  function fillModules(modules, agentTime) {
    var body = byId("modules").tBodies[0];
    body.textContent = "";
    modules.forEach(function (module) {
      var row = document.createElement("tr");
      row.setAttribute("data-module", module.name);
      row.setAttribute("data-failure", module.failure ? module.failure.kind : "");
      cell(row, module.name);
      cell(row, module.version === null ? "-" : module.version);
      cell(row, String(module.calls));
      cell(row, module.locked ? "locked" : "");
      cell(row, failureText(module.failure, agentTime), module.failure && !module.failure.calledSince ? "failure" : "");
      body.appendChild(row);
    });
  }

  function reportText(message) {
    switch (message.report) {
      case "done": return "done (3)";
      case "failed": return "failed (4)";
    }
    return message.messageSID === null ? "not reported (no messageSID)" : "not reported";
  }

  function fillMessages(messages, agentTime) {
    var body = byId("messages").tBodies[0];
    body.textContent = "";
    // Newest first.
    messages.slice().reverse().forEach(function (message) {
      var row = document.createElement("tr");
      row.setAttribute("data-sid", message.messageSID === null ? "" : message.messageSID);
      row.setAttribute("data-report", message.report);
      cell(row, String(message.sequence));
      cell(row, message.type);
      cell(row, message.messageSID === null ? "-" : message.messageSID);
      cell(row, clock(message.when) + " (" + ago(message.when, agentTime) + ")");
      cell(row, reportText(message), "report-" + message.report);
      body.appendChild(row);
    });
    byId("messages-none").hidden = messages.length > 0;
  }

  function show(state) {
    var online = byId("online");
    online.textContent = state.online ? "yes" : "no";
    online.className = state.online ? "yes" : "no";
    online.setAttribute("data-online", state.online ? "yes" : "no");
    setText("device-uid", state.deviceUID);

    var broker = state.broker;
    var beat = state.heartbeat;
    // The port the heartbeat last polled is the one in use.
    var polled = beat && beat.outcome !== "none";
    setText("broker-host", polled ? beat.host : (broker ? broker.host : "-"));
    setText("broker-port", String(polled ? beat.port : (broker ? broker.port : "-")));
    setText("broker-secure-port", broker ? String(broker.securePort) : "-");
    setText("broker-alternatives", broker && broker.alternativePorts.length ? broker.alternativePorts.join(", ") : "none");
    var proxy = state.proxy;
    setText("proxy", proxy ? proxy.kind + " " + proxy.host + ":" + proxy.port +
      (proxy.credentials ? " (with credentials)" : "") +
      (proxy.credentialsNeeded ? " (asks for credentials)" : "") : "none");

    var heartbeat = byId("heartbeat");
    heartbeat.textContent = heartbeatText(beat);
    heartbeat.setAttribute("data-outcome", beat ? beat.outcome : "none");
    setText("heartbeat-when", polled ? "at " + clock(beat.when) + " (" + ago(beat.when, state.agentTime) + "), poll " +
      beat.count + " to " + beat.host + ":" + beat.port : "");

    fillModules(state.modules, state.agentTime);
    fillMessages(state.messages, state.agentTime);

    setText("log-level", String(state.log.level));
    setText("log-file", state.log.file);
    var log = byId("log");
    var atEnd = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
    log.textContent = state.log.lines.join("\n");
    if (atEnd) { log.scrollTop = log.scrollHeight; }
  }

  function refresh() {
    fetch(kSource, { cache: "no-store" })
      .then(function (answer) {
        // The agent gives its state to its own computer alone.
        if (answer.status === 403) { throw new Error("refused: only this computer itself may see it"); }
        if (!answer.ok) { throw new Error("status " + answer.status); }
        return answer.json();
      })
      .then(function (state) {
        show(state);
        var updated = byId("updated");
        updated.textContent = "updated " + clock(state.agentTime) + ", every " + kRefreshMs / 1000 + " s";
        updated.className = "muted";
      })
      .catch(function (error) {
        var updated = byId("updated");
        updated.textContent = "no answer from the agent (" + error.message + "); values may be stale";
        updated.className = "stale";
      })
      .then(function () { window.setTimeout(refresh, kRefreshMs); });
  }

  window.addEventListener("DOMContentLoaded", refresh);
})();
