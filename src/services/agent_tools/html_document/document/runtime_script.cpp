// The runtime script of every saved document: walkthrough controls (steps of
// 3600 ms), views and the reduced-motion pause of SVG animations.
#include "services/agent_tools/html_document/document/assets.hpp"

namespace tovalo::services::agent_tools::html_document::document {

namespace {

// The raw string ends at its tvo delimiter, which the script itself must not contain. Step numbers
// count from 1, current from 0: a part with data-step "2,4" is future at step 1, active at 2, past
// at 3 and active again at 4. go stops the timer before show, so a manual move ends playback, and
// show restarts the fill only while the timer runs. Reading offsetWidth between removing and
// setting data-tvo-playing forces a layout, without which a CSS animation tied to that attribute
// would not begin again. Fewer than two steps or panels get no controls.
constexpr std::string_view kRuntimeScript = R"tvo(/* Tovalo document runtime: walkthrough controls, views and reduced motion.
   It sets only data-tvo- states, ARIA states and the controls it adds;
   without it the same markup is a complete static page. */
(function () {
  "use strict";
  var STEP_TIME = 3600;
  var SVG_NS = "http://www.w3.org/2000/svg";
  var ICONS = {
    play: "M7 5l11 7-11 7z",
    pause: "M8 5v14M16 5v14",
    back: "M15 5l-7 7 7 7",
    next: "M9 5l7 7-7 7"
  };

  function icon(name) {
    var svg = document.createElementNS(SVG_NS, "svg");
    svg.setAttribute("viewBox", "0 0 24 24");
    svg.setAttribute("width", "20");
    svg.setAttribute("height", "20");
    svg.setAttribute("aria-hidden", "true");
    svg.setAttribute("focusable", "false");
    var path = document.createElementNS(SVG_NS, "path");
    path.setAttribute("d", ICONS[name]);
    svg.appendChild(path);
    return svg;
  }

  function button(label, iconName) {
    var b = document.createElement("button");
    b.type = "button";
    b.setAttribute("aria-label", label);
    b.title = label;
    if (iconName) b.appendChild(icon(iconName));
    return b;
  }

  function setIcon(b, name) {
    var old = b.querySelector("svg");
    if (old) b.removeChild(old);
    b.insertBefore(icon(name), b.firstChild);
  }

  function text(el) {
    return el ? (el.textContent || "").trim() : "";
  }

  function stepNumbers(value, count) {
    var seen = {};
    var out = [];
    String(value).split(/[\s,]+/).forEach(function (piece) {
      if (!/^\d+$/.test(piece)) return;
      var n = parseInt(piece, 10);
      if (n >= 1 && n <= count && !seen[n]) {
        seen[n] = true;
        out.push(n);
      }
    });
    return out.sort(function (a, b) { return a - b; });
  }

  function directChild(parent, test) {
    for (var i = 0; i < parent.children.length; i++) {
      if (test(parent.children[i])) return parent.children[i];
    }
    return null;
  }

  function setupWalkthrough(root) {
    var list = directChild(root, function (el) {
      return el.tagName === "OL" && el.classList.contains("steps");
    });
    if (!list) return;
    var steps = Array.prototype.slice.call(list.children);
    var count = steps.length;
    if (count < 2) return;

    var parts = [];
    Array.prototype.forEach.call(root.querySelectorAll("[data-step]"), function (el) {
      var numbers = stepNumbers(el.getAttribute("data-step"), count);
      if (numbers.length) parts.push({ el: el, numbers: numbers });
    });

    var controls = document.createElement("div");
    controls.className = "walkthrough-controls";
    var play = button("Play the steps", "play");
    var track = document.createElement("div");
    track.className = "walkthrough-track";
    track.setAttribute("role", "group");
    track.setAttribute("aria-label", "Steps");
    var marks = steps.map(function (step, i) {
      var lead = text(step.querySelector("strong"));
      var mark = button("Step " + (i + 1) + (lead ? ": " + lead : ""));
      track.appendChild(mark);
      return mark;
    });
    var back = button("Previous step", "back");
    var next = button("Next step", "next");
    controls.appendChild(play);
    controls.appendChild(track);
    controls.appendChild(back);
    controls.appendChild(next);
    root.insertBefore(controls, list);
    list.setAttribute("aria-live", "polite");
    root.style.setProperty("--tvo-step-time", STEP_TIME + "ms");

    var current = 0;
    var timer = null;

    function show(i) {
      current = Math.max(0, Math.min(count - 1, i));
      steps.forEach(function (step, k) {
        if (k === current) step.setAttribute("aria-current", "step");
        else step.removeAttribute("aria-current");
      });
      marks.forEach(function (mark, k) {
        if (k === current) mark.setAttribute("aria-current", "step");
        else mark.removeAttribute("aria-current");
        if (k < current) mark.setAttribute("data-tvo-done", "");
        else mark.removeAttribute("data-tvo-done");
      });
      var n = current + 1;
      parts.forEach(function (part) {
        var state = part.numbers.indexOf(n) >= 0 ? "active" : part.numbers[0] < n ? "past" : "future";
        part.el.setAttribute("data-tvo-state", state);
      });
      back.disabled = current === 0;
      next.disabled = current === count - 1;
      if (timer !== null) restartFill();
    }

    function restartFill() {
      root.removeAttribute("data-tvo-playing");
      void root.offsetWidth;
      root.setAttribute("data-tvo-playing", "");
    }

    function stop() {
      if (timer !== null) {
        clearInterval(timer);
        timer = null;
      }
      root.removeAttribute("data-tvo-playing");
      play.setAttribute("aria-label", "Play the steps");
      play.title = "Play the steps";
      setIcon(play, "play");
    }

    function start() {
      if (current === count - 1) show(0);
      play.setAttribute("aria-label", "Pause");
      play.title = "Pause";
      setIcon(play, "pause");
      root.setAttribute("data-tvo-playing", "");
      timer = setInterval(function () {
        if (current >= count - 1) {
          stop();
          return;
        }
        show(current + 1);
        if (current >= count - 1) stop();
      }, STEP_TIME);
    }

    function go(i) {
      stop();
      show(i);
    }

    play.addEventListener("click", function () {
      if (timer !== null) stop();
      else start();
    });
    marks.forEach(function (mark, k) {
      mark.addEventListener("click", function () { go(k); });
    });
    back.addEventListener("click", function () { go(current - 1); });
    next.addEventListener("click", function () { go(current + 1); });
    controls.addEventListener("keydown", function (event) {
      if (event.key === "ArrowLeft") {
        go(current - 1);
        event.preventDefault();
      } else if (event.key === "ArrowRight") {
        go(current + 1);
        event.preventDefault();
      }
    });
    parts.forEach(function (part) {
      part.el.addEventListener("click", function () { go(part.numbers[0] - 1); });
    });

    show(0);
    root.setAttribute("data-tvo-ready", "");
  }

  function setupViews(root) {
    var panels = Array.prototype.filter.call(root.children, function (el) {
      var first = el.firstElementChild;
      return first && (first.tagName === "H3" || first.tagName === "H4");
    });
    if (panels.length < 2) return;
    var group = document.createElement("div");
    group.className = "segmented";
    group.setAttribute("role", "group");
    group.setAttribute("aria-label", root.getAttribute("aria-label") || "Choose a view");
    var buttons = panels.map(function (panel, i) {
      var b = document.createElement("button");
      b.type = "button";
      b.textContent = text(panel.firstElementChild);
      b.addEventListener("click", function () { choose(i); });
      group.appendChild(b);
      return b;
    });
    root.insertBefore(group, root.firstChild);

    function choose(i) {
      panels.forEach(function (panel, k) {
        panel.setAttribute("data-tvo-view", k === i ? "shown" : "hidden");
      });
      buttons.forEach(function (b, k) {
        b.setAttribute("aria-pressed", k === i ? "true" : "false");
      });
    }

    choose(0);
    root.setAttribute("data-tvo-ready", "");
  }

  function followReducedMotion() {
    if (!window.matchMedia) return;
    var query = window.matchMedia("(prefers-reduced-motion: reduce)");
    function apply() {
      Array.prototype.forEach.call(document.querySelectorAll("svg"), function (svg) {
        if (typeof svg.pauseAnimations !== "function") return;
        if (query.matches) svg.pauseAnimations();
        else svg.unpauseAnimations();
      });
    }
    apply();
    if (typeof query.addEventListener === "function") query.addEventListener("change", apply);
    else if (typeof query.addListener === "function") query.addListener(apply);
  }

  function start() {
    Array.prototype.forEach.call(document.querySelectorAll(".walkthrough"), setupWalkthrough);
    Array.prototype.forEach.call(document.querySelectorAll(".views"), setupViews);
    followReducedMotion();
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
)tvo";

} // namespace

// The view refers to static storage and stays valid for the whole run. The script waits for
// DOMContentLoaded when the page is still loading, so its place in the document is free, but it
// must run once per document: it has no guard, and a second run would add a second set of controls
// to each walkthrough and view group.
std::string_view runtime_script() { return kRuntimeScript; }

} // namespace tovalo::services::agent_tools::html_document::document
