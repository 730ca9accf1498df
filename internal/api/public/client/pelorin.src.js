/*!
 * Vantrel Pelorin Client v@PELORIN_VERSION@
 *
 * Einbindung (das Skript kommt vom Dienst selbst):
 *
 *   <form data-gateway-site="SITE-KEY" data-gateway-url="https://forms.example.org">
 *     <input name="name"> <input name="_gw_reply" type="email">
 *     <textarea name="nachricht"></textarea>
 *     <button type="submit">Senden</button>
 *   </form>
 *   <script src="https://forms.example.org/pelorin.js" defer></script>
 *
 * Optional: data-gateway-form (Formular-ID), data-gateway-sending, data-gateway-success,
 * data-gateway-error (Statustexte). Ohne Skript bleibt das Formular ein normales Formular.
 */
(function () {
  "use strict";

  var HONEYPOT = "_gw_hp";
  // Über das CSS-Objektmodell gesetzt, nicht als style-Attribut: Seiten, deren Content-Policy
  // Inline-Styles verbietet, würden das Attribut verwerfen und das Feld sichtbar lassen.
  var HP_STYLE = [["position", "absolute"], ["left", "-9999px"], ["top", "-9999px"],
    ["height", "0"], ["width", "0"], ["opacity", "0"]];
  var TEXT_SENDING = "Wird gesendet …";
  var TEXT_SUCCESS = "Vielen Dank! Ihre Nachricht wurde gesendet.";
  var TEXT_ERROR = "Senden fehlgeschlagen — bitte versuchen Sie es später erneut.";

  // Führende Null-Bits eines Digests: ganze Null-Bytes zählen 8, im ersten anderen Byte
  // zählen seine führenden Nullen, dann ist Schluss.
  function zeroBits(buf) {
    var b = new Uint8Array(buf), n = 0;
    for (var i = 0; i < b.length; i++) {
      if (b[i] === 0) { n += 8; continue; }
      return n + Math.clz32(b[i]) - 24;
    }
    return n;
  }

  // Sucht den ersten Zähler, dessen SHA-256 über "token:zähler" genug Null-Bits hat. Läuft im
  // Worker und, als Ersatz, im Hauptthread; je Schritt ein asynchroner Digest.
  function search(token, difficulty, digest) {
    var enc = new TextEncoder(), counter = 0;
    function step() {
      return digest(enc.encode(token + ":" + counter)).then(function (h) {
        if (zeroBits(h) >= difficulty) return String(counter);
        counter++;
        return step();
      });
    }
    return step();
  }

  function subtleDigest(data) {
    return crypto.subtle.digest("SHA-256", data);
  }

  function solvePowInline(token, difficulty) {
    return search(token, difficulty, subtleDigest);
  }

  // Der Worker bekommt die beiden Funktionen als Quelltext mit (auch verkleinert stimmen die
  // Namen, weil search über die Variable s aufgerufen wird).
  var WORKER_SRC = zeroBits + "\nvar s=" + search + ";\n" +
    "onmessage=function(e){s(e.data.token,e.data.difficulty,function(d){" +
    "return crypto.subtle.digest('SHA-256',d);}).then(function(r){postMessage({ok:r});}," +
    "function(){postMessage({});});};";

  function solvePow(token, difficulty) {
    if (!(difficulty > 0)) return Promise.resolve("");
    var url, worker;
    try {
      url = URL.createObjectURL(new Blob([WORKER_SRC], { type: "application/javascript" }));
      worker = new Worker(url);
    } catch (e) {
      // Seiten, deren Content-Policy solche Worker verbietet: im Hauptthread rechnen.
      if (url) URL.revokeObjectURL(url);
      return solvePowInline(token, difficulty);
    }
    return new Promise(function (resolve) {
      function done() {
        worker.terminate();
        URL.revokeObjectURL(url);
      }
      function fallback() {
        done();
        resolve(solvePowInline(token, difficulty));
      }
      worker.onmessage = function (e) {
        if (typeof e.data.ok !== "string") return fallback();
        done();
        resolve(e.data.ok);
      };
      worker.onerror = function (e) {
        if (e && e.preventDefault) e.preventDefault();
        fallback();
      };
      worker.postMessage({ token: token, difficulty: difficulty });
    });
  }

  // Felder in Dokumentreihenfolge; mehrere Werte eines Namens werden mit ", " verbunden.
  function collectFields(form, formId) {
    var fields = Object.create(null);
    new FormData(form).forEach(function (value, name) {
      if (name === HONEYPOT || typeof value !== "string") return;
      fields[name] = name in fields ? fields[name] + ", " + value : value;
    });
    if (formId) fields._gw_form = formId;
    return fields;
  }

  function setup(form) {
    var site = form.getAttribute("data-gateway-site") || "";
    var base = (form.getAttribute("data-gateway-url") || "").replace(/\/$/, "");
    if (!site || !base) return;
    var formId = form.getAttribute("data-gateway-form") || "";
    var texts = {
      sending: form.getAttribute("data-gateway-sending") || TEXT_SENDING,
      success: form.getAttribute("data-gateway-success") || TEXT_SUCCESS,
      error: form.getAttribute("data-gateway-error") || TEXT_ERROR
    };

    var hp = document.createElement("input");
    hp.type = "text";
    hp.name = HONEYPOT;
    hp.tabIndex = -1;
    hp.setAttribute("autocomplete", "off");
    hp.setAttribute("aria-hidden", "true");
    for (var i = 0; i < HP_STYLE.length; i++) hp.style.setProperty(HP_STYLE[i][0], HP_STYLE[i][1]);
    form.appendChild(hp);

    var status = document.createElement("p");
    status.className = "gw-status";
    status.setAttribute("aria-live", "polite");
    form.appendChild(status);

    var challenge = null, pending = null;

    function show(state) {
      status.textContent = texts[state];
      status.dataset.state = state;
    }

    function fetchChallenge() {
      if (challenge || pending) return pending;
      pending = fetch(base + "/v1/challenge?site=" + encodeURIComponent(site))
        .then(function (r) {
          if (!r.ok) throw new Error("challenge " + r.status);
          return r.json();
        })
        .then(function (c) { challenge = c; }, function () {
          challenge = null;
          pending = null;
        });
      return pending;
    }

    // Die Ausfüllzeit, die der Dienst misst, soll das Tippen abdecken: die Challenge wird
    // beim ersten Fokus geholt.
    form.addEventListener("focusin", fetchChallenge, { once: true });

    form.addEventListener("submit", function (ev) {
      ev.preventDefault();
      var button = form.querySelector("[type=submit]");
      if (button) button.disabled = true;
      show("sending");
      Promise.resolve(fetchChallenge())
        .then(function () {
          if (!challenge) throw new Error("keine Challenge");
          var held = challenge;
          return solvePow(held.challenge, held.pow_difficulty).then(function (solution) {
            var altcha = "";
            if (held.altcha === true) {
              var input = form.querySelector("input[name=altcha]");
              altcha = input ? input.value : "";
              if (!altcha) throw new Error("altcha fehlt");
            }
            return fetch(base + "/v1/submit", {
              method: "POST",
              headers: { "Content-Type": "application/json" },
              body: JSON.stringify({
                site: site,
                challenge: held.challenge,
                pow_solution: solution,
                altcha: altcha,
                hp: hp.value,
                fields: collectFields(form, formId)
              })
            });
          });
        })
        .then(function (r) {
          if (!r.ok) throw new Error("submit " + r.status);
          form.reset();
          challenge = pending = null;
          show("success");
        })
        .catch(function () {
          challenge = pending = null;
          show("error");
        })
        .then(function () {
          if (button) button.disabled = false;
        });
    });
  }

  function init() {
    var forms = document.querySelectorAll("form[data-gateway-site]");
    for (var i = 0; i < forms.length; i++) setup(forms[i]);
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", init);
  } else {
    init();
  }
})();
