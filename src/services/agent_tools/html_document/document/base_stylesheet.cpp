// The base stylesheet of every saved document: design tokens with light, dark
// and print palettes, each overridable through its --tvo- property; page and
// text; layout, figure and diagram classes with the animations "tvo-dash",
// "tvo-ripple" and "tvo-fill"; code, tables, notes, key numbers, steps,
// disclosure rows and controls; the sheet and its parts; the walkthrough and
// view states (screens only); phones, reduced motion and print. It embeds no
// font: the three stacks name system faces.
#include "services/agent_tools/html_document/document/assets.hpp"

namespace tovalo::services::agent_tools::html_document::document {

namespace {

// The CSS is a raw string with the delimiter tvo, so its quotes and brackets stand unescaped; the
// literal ends at the first closing bracket followed by tvo and a quote, a sequence the CSS must
// not contain. Order carries meaning here. A media query adds no specificity, so between equally
// specific rules the later one wins. That is why the phone, reduced motion and print blocks come
// last, and why the print palette follows the dark one: when both match, the paper colours apply.
constexpr std::string_view kBaseStylesheet = R"tvo(/*! Tovalo document base stylesheet. The diagram design references that the
    document worker reads are Tovalo's own texts, written for this program
    and licensed with it under the MIT licence; no outside reference set is
    bundled, fetched or copied. */
/* Tovalo puts this stylesheet into each saved document, before the
   document's own styles: a document restyles anything here with its own
   rules, and sets any token through the matching --tvo- property (for
   example --tvo-paper for --paper). */

:root {
  color-scheme: light dark;
  --paper: var(--tvo-paper, #faf6ef);
  --surface: var(--tvo-surface, #fefcf7);
  --ink: var(--tvo-ink, #211c17);
  --muted: var(--tvo-muted, #696259);
  --accent: var(--tvo-accent, #007979);
  --accent-ink: var(--tvo-accent-ink, #fcfaf4);
  --rule: var(--tvo-rule, #e8e3db);
  --wash: var(--tvo-wash, #f4efe5);
  --code-surface: var(--tvo-code-surface, #fefcf7);
  --danger: var(--tvo-danger, #b52621);
  --warning: var(--tvo-warning, #985700);
  --success: var(--tvo-success, #00723a);
  --info: var(--tvo-info, #006986);
  --shadow: var(--tvo-shadow, 0 14px 34px rgb(62 47 35 / 0.07));
  --serif: var(--tvo-serif, "Iowan Old Style", "Palatino Linotype", Palatino, "Book Antiqua", "URW Palladio L", P052, Georgia, serif);
  --sans: var(--tvo-sans, system-ui, -apple-system, "Segoe UI", Roboto, Ubuntu, Cantarell, "Noto Sans", "Helvetica Neue", Arial, sans-serif);
  --mono: var(--tvo-mono, ui-monospace, "SFMono-Regular", "Cascadia Mono", "DejaVu Sans Mono", "Liberation Mono", Menlo, Consolas, monospace);
  --measure: var(--tvo-measure, 44rem);
  --wide: var(--tvo-wide, 66rem);
  --gutter: var(--tvo-gutter, clamp(20px, 5vw, 40px));
  --radius: var(--tvo-radius, 10px);
  --tone: var(--accent);
  --tvo-step-time: 3600ms;
}

@media (prefers-color-scheme: dark) {
  :root {
    --paper: var(--tvo-paper, #041517);
    --surface: var(--tvo-surface, #0b1d1f);
    --ink: var(--tvo-ink, #e4ebeb);
    --muted: var(--tvo-muted, #a0aeb0);
    --accent: var(--tvo-accent, #4c9f9e);
    --accent-ink: var(--tvo-accent-ink, #041517);
    --rule: var(--tvo-rule, #1f3134);
    --wash: var(--tvo-wash, #102124);
    --code-surface: var(--tvo-code-surface, #132527);
    --danger: var(--tvo-danger, #fe8674);
    --warning: var(--tvo-warning, #e4ad4b);
    --success: var(--tvo-success, #5fcb87);
    --info: var(--tvo-info, #43b4d4);
    --shadow: var(--tvo-shadow, 0 14px 34px rgb(0 0 0 / 0.3));
  }
}

@media print {
  :root {
    color-scheme: light;
    --paper: var(--tvo-paper, #fff);
    --surface: var(--tvo-surface, #fff);
    --ink: var(--tvo-ink, #1c1814);
    --muted: var(--tvo-muted, #57514a);
    --accent: var(--tvo-accent, #006a6a);
    --accent-ink: var(--tvo-accent-ink, #fff);
    --rule: var(--tvo-rule, #cfc9bf);
    --wash: var(--tvo-wash, #f3efe7);
    --code-surface: var(--tvo-code-surface, #f7f4ee);
    --danger: var(--tvo-danger, #b52621);
    --warning: var(--tvo-warning, #985700);
    --success: var(--tvo-success, #00723a);
    --info: var(--tvo-info, #006986);
    --shadow: var(--tvo-shadow, none);
  }
}

/* Page and text */

*, *::before, *::after { box-sizing: border-box; }

html {
  -webkit-text-size-adjust: 100%;
  text-size-adjust: 100%;
  background: var(--paper);
}

body {
  margin: 0;
  background: var(--paper);
  color: var(--ink);
  font: 400 17px/1.6 var(--sans);
  font-kerning: normal;
  font-variant-numeric: proportional-nums;
  text-rendering: optimizeLegibility;
  overflow-wrap: break-word;
}

main {
  display: block;
  max-width: calc(var(--measure) + 2 * var(--gutter));
  margin: 0 auto;
  padding: clamp(28px, 6vw, 64px) var(--gutter) clamp(40px, 8vw, 96px);
}

h1, h2, h3, h4, h5, h6 {
  margin: 0;
  color: var(--ink);
  line-height: 1.2;
  text-wrap: balance;
}

h1, h2 { font-family: var(--serif); font-weight: 600; letter-spacing: -0.01em; }
h1 { font-size: clamp(2rem, 1.4rem + 2.6vw, 3rem); line-height: 1.08; }
h2 { font-size: clamp(1.45rem, 1.2rem + 1vw, 1.85rem); }
h3 { font-size: 1.15rem; font-weight: 650; }
h4, h5, h6 { font-size: 1rem; font-weight: 650; }

* + h1 { margin-top: 1.6em; }
* + h2 { margin-top: 2em; }
* + h3 { margin-top: 1.7em; }
* + h4, * + h5, * + h6 { margin-top: 1.4em; }

p, ul, ol, dl, blockquote, pre, table, figure, details, .panel, .note, .stats, .facts, .columns, .views, .walkthrough {
  margin: 0;
}

* + p, * + ul, * + ol, * + dl, * + blockquote, * + pre, * + table, * + figure, * + details,
* + .panel, * + .note, * + .stats, * + .facts, * + .columns, * + .scroll, * + .views, * + .walkthrough {
  margin-top: 1em;
}

h1 + *, h2 + *, h3 + *, h4 + * { margin-top: 0.6em; }

ul, ol { padding-left: 1.4em; }
li + li { margin-top: 0.3em; }
li > ul, li > ol { margin-top: 0.3em; }

.lede {
  font-size: clamp(1.1rem, 1rem + 0.45vw, 1.3rem);
  line-height: 1.5;
  color: var(--ink);
  max-width: 40rem;
}

.muted { color: var(--muted); }
.small { font-size: 0.875rem; line-height: 1.5; }

a {
  color: var(--accent);
  text-decoration-thickness: 1px;
  text-underline-offset: 0.18em;
}
a:hover { text-decoration-thickness: 2px; }
a:focus-visible, button:focus-visible, summary:focus-visible, input:focus-visible, select:focus-visible,
textarea:focus-visible, [tabindex]:focus-visible {
  outline: 2px solid var(--accent);
  outline-offset: 2px;
  border-radius: 3px;
}

blockquote {
  padding: 0.2em 0 0.2em 1.1em;
  border-left: 3px solid var(--accent);
  font-family: var(--serif);
  font-size: 1.12em;
  line-height: 1.5;
}
blockquote footer, blockquote cite { display: block; margin-top: 0.5em; font: 400 0.85rem/1.4 var(--sans); color: var(--muted); font-style: normal; }

hr { border: 0; border-top: 1px solid var(--rule); margin: 2.2em 0; }
strong, b { font-weight: 650; }
mark { background: color-mix(in srgb, var(--warning) 22%, transparent); color: inherit; padding: 0 0.15em; border-radius: 3px; }
abbr[title] { text-decoration: underline dotted; text-underline-offset: 0.2em; }
sub, sup { font-size: 0.72em; line-height: 0; }
img, svg, video, canvas { max-width: 100%; height: auto; }
img, video { display: block; border-radius: calc(var(--radius) - 4px); }

/* Layout classes */

.wide {
  width: min(var(--wide), calc(100vw - 2 * var(--gutter)));
  margin-left: 50%;
  transform: translateX(-50%);
}

.columns {
  display: grid;
  grid-template-columns: repeat(auto-fit, minmax(min(17rem, 100%), 1fr));
  gap: 1.2rem 1.6rem;
  align-items: start;
}
.columns > * { margin-top: 0; }

.scroll {
  overflow-x: auto;
  -webkit-overflow-scrolling: touch;
  overscroll-behavior-x: contain;
  max-width: 100%;
}
.scroll > table { min-width: 36rem; }

@media (min-width: 721px) { .narrow-only { display: none !important; } }
@media (max-width: 720px) { .wide-only { display: none !important; } }

/* Figures and diagrams */

figure { display: block; }
figure > svg, figure > img { display: block; width: 100%; height: auto; }
figcaption {
  margin-top: 0.6em;
  color: var(--muted);
  font-size: 0.875rem;
  line-height: 1.45;
}
figcaption strong { color: var(--ink); }

.panel {
  background: var(--surface);
  border: 1px solid var(--rule);
  border-radius: var(--radius);
  box-shadow: var(--shadow);
  padding: clamp(16px, 3vw, 24px);
}
.panel > :first-child { margin-top: 0; }

svg { overflow: visible; }
svg text { font-family: var(--sans); fill: var(--ink); }

[data-tone="danger"] { --tone: var(--danger); }
[data-tone="warning"] { --tone: var(--warning); }
[data-tone="success"] { --tone: var(--success); }
[data-tone="info"] { --tone: var(--info); }

.d-node { fill: var(--surface); stroke: var(--rule); stroke-width: 1.5; }
.d-wash { fill: var(--wash); stroke: none; }
.d-accent { fill: color-mix(in srgb, var(--accent) 14%, var(--surface)); stroke: var(--accent); stroke-width: 1.5; }
.d-line { fill: none; stroke: var(--muted); stroke-width: 1.5; stroke-linecap: round; stroke-linejoin: round; }
.d-flow { fill: none; stroke: var(--accent); stroke-width: 2; stroke-linecap: round; stroke-linejoin: round; }
.d-icon { fill: none; stroke: currentColor; stroke-width: 1.75; stroke-linecap: round; stroke-linejoin: round; color: var(--ink); }
.d-head { fill: var(--muted); stroke: none; }
.d-flow + .d-head, .d-head.d-accent { fill: var(--accent); }
svg .d-title { font: 650 15px/1.2 var(--sans); fill: var(--ink); }
svg .d-label { font: 400 13px/1.3 var(--sans); fill: var(--muted); }
svg .d-accent-text { font: 650 13px/1.3 var(--sans); fill: var(--accent); }

.d-node[data-tone], [data-tone] > .d-node { stroke: var(--tone); fill: color-mix(in srgb, var(--tone) 10%, var(--surface)); }
.d-accent[data-tone], [data-tone] > .d-accent { stroke: var(--tone); fill: color-mix(in srgb, var(--tone) 16%, var(--surface)); }
.d-line[data-tone], .d-flow[data-tone], [data-tone] > .d-line, [data-tone] > .d-flow { stroke: var(--tone); }
.d-head[data-tone], [data-tone] > .d-head { fill: var(--tone); }
svg .d-title[data-tone], svg [data-tone] > .d-title, svg .d-accent-text[data-tone] { fill: var(--tone); }

.d-moving {
  stroke-dasharray: 6 8;
  animation: tvo-dash 1s linear infinite;
}
.d-token { fill: var(--accent); stroke: var(--surface); stroke-width: 1.5; }
.d-token[data-tone] { fill: var(--tone); }
.d-ripple {
  fill: none;
  stroke: var(--tone);
  stroke-width: 2;
  transform-box: fill-box;
  transform-origin: center;
  animation: tvo-ripple 2.4s ease-out infinite;
  pointer-events: none;
}

@keyframes tvo-dash { to { stroke-dashoffset: -14; } }
@keyframes tvo-ripple {
  0% { opacity: 0.7; transform: scale(1); }
  100% { opacity: 0; transform: scale(1.45); }
}
@keyframes tvo-fill { from { transform: scaleX(0); } to { transform: scaleX(1); } }

/* Code */

code, kbd, samp, pre { font-family: var(--mono); font-size: 0.88em; }
:not(pre) > code, kbd {
  background: var(--code-surface);
  border: 1px solid var(--rule);
  border-radius: 4px;
  padding: 0.08em 0.32em;
}
kbd { border-bottom-width: 2px; }
pre {
  background: var(--code-surface);
  border: 1px solid var(--rule);
  border-radius: var(--radius);
  padding: 14px 16px;
  overflow-x: auto;
  line-height: 1.5;
  tab-size: 4;
}
pre code { font-size: inherit; background: none; border: 0; padding: 0; }

/* Tables */

table {
  width: 100%;
  border-collapse: collapse;
  font-size: 0.94rem;
  line-height: 1.45;
  font-variant-numeric: tabular-nums;
}
caption { caption-side: top; text-align: left; padding-bottom: 0.5em; color: var(--muted); font-size: 0.875rem; }
th, td { padding: 0.55em 0.75em; text-align: left; vertical-align: top; border-bottom: 1px solid var(--rule); }
thead th { border-bottom: 2px solid var(--rule); font-weight: 650; color: var(--ink); white-space: nowrap; }
tbody tr:last-child > * { border-bottom: 0; }
th:first-child, td:first-child { padding-left: 0; }
th:last-child, td:last-child { padding-right: 0; }
.num, th.num, td.num { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }

/* Notes and tags */

.note {
  background: var(--wash);
  border-left: 3px solid var(--tone);
  border-radius: 0 var(--radius) var(--radius) 0;
  padding: 0.85em 1.1em;
}
.note > :first-child { margin-top: 0; }
.note[data-tone] { background: color-mix(in srgb, var(--tone) 9%, var(--surface)); }
.note strong:first-child { color: var(--tone); }

.tag {
  display: inline-block;
  padding: 0.05em 0.55em;
  border: 1px solid color-mix(in srgb, var(--tone) 45%, transparent);
  border-radius: 999px;
  background: color-mix(in srgb, var(--tone) 10%, transparent);
  color: var(--tone);
  font-size: 0.78rem;
  font-weight: 600;
  line-height: 1.6;
  letter-spacing: 0.01em;
  white-space: nowrap;
  vertical-align: 0.08em;
}

/* Key numbers and fact lists */

.stats {
  display: grid;
  grid-template-columns: repeat(auto-fit, minmax(min(10rem, 100%), 1fr));
  gap: 1rem;
  padding: 0;
  list-style: none;
}
.stats > * { margin: 0; padding: 0.9rem 1rem; background: var(--surface); border: 1px solid var(--rule); border-radius: var(--radius); }
.stats strong, .stats dt {
  display: block;
  font: 600 clamp(1.6rem, 1.3rem + 1.2vw, 2.2rem)/1.1 var(--serif);
  color: var(--tone);
  font-variant-numeric: tabular-nums;
}
.stats span, .stats dd { display: block; margin: 0.3em 0 0; color: var(--muted); font-size: 0.875rem; line-height: 1.4; }

.facts {
  display: grid;
  grid-template-columns: minmax(7rem, max-content) 1fr;
  gap: 0.45em 1.2em;
  padding: 0;
}
.facts dt { color: var(--muted); font-size: 0.9rem; }
.facts dd { margin: 0; }
.facts li { list-style: none; }
ul.facts { grid-template-columns: 1fr; }
ul.facts li { padding-left: 1.1em; position: relative; }
ul.facts li::before { content: ""; position: absolute; left: 0; top: 0.62em; width: 0.42em; height: 0.42em; border-radius: 50%; background: var(--tone); }

/* Numbered steps */

ol.steps {
  list-style: none;
  padding: 0;
  counter-reset: tvo-step;
}
ol.steps > li {
  counter-increment: tvo-step;
  position: relative;
  padding-left: 2.6em;
  min-height: 1.9em;
}
ol.steps > li + li { margin-top: 0.9em; }
ol.steps > li::before {
  content: counter(tvo-step);
  position: absolute;
  left: 0;
  top: 0;
  width: 1.85em;
  height: 1.85em;
  border-radius: 50%;
  display: grid;
  place-items: center;
  background: var(--wash);
  border: 1px solid var(--rule);
  color: var(--ink);
  font: 650 0.85rem/1 var(--sans);
  font-variant-numeric: tabular-nums;
}
ol.steps > li > strong:first-child { display: block; }

/* Disclosure rows */

details {
  border-top: 1px solid var(--rule);
  border-bottom: 1px solid var(--rule);
  padding: 0;
}
details + details { margin-top: 0; border-top: 0; }
summary {
  cursor: pointer;
  list-style: none;
  padding: 0.75em 2em 0.75em 0;
  position: relative;
  font-weight: 600;
}
summary::-webkit-details-marker { display: none; }
summary::after {
  content: "";
  position: absolute;
  right: 0.3em;
  top: 50%;
  width: 0.5em;
  height: 0.5em;
  border-right: 2px solid var(--muted);
  border-bottom: 2px solid var(--muted);
  transform: translateY(-70%) rotate(45deg);
  transition: transform 0.2s ease;
}
details[open] > summary::after { transform: translateY(-30%) rotate(-135deg); }
details > :not(summary) { margin-bottom: 0.9em; }

/* Controls */

button, input, select, textarea { font: inherit; color: inherit; }
button {
  display: inline-flex;
  align-items: center;
  justify-content: center;
  gap: 0.4em;
  min-height: 2.25rem;
  padding: 0.35em 0.9em;
  border: 1px solid var(--rule);
  border-radius: 8px;
  background: var(--surface);
  color: var(--ink);
  font-size: 0.9rem;
  font-weight: 600;
  line-height: 1.2;
  cursor: pointer;
  transition: background-color 0.15s ease, border-color 0.15s ease, color 0.15s ease;
}
button:hover { border-color: var(--accent); }
button:active { transform: translateY(1px); }
button:disabled, button[aria-disabled="true"] { opacity: 0.45; cursor: default; transform: none; }
button svg { width: 20px; height: 20px; flex: none; fill: none; stroke: currentColor; stroke-width: 1.75; stroke-linecap: round; stroke-linejoin: round; }
button.primary, button[aria-pressed="true"] { background: var(--accent); border-color: var(--accent); color: var(--accent-ink); }

input[type="text"], input[type="number"], input[type="search"], input:not([type]), select, textarea {
  min-height: 2.25rem;
  padding: 0.35em 0.6em;
  border: 1px solid var(--rule);
  border-radius: 8px;
  background: var(--surface);
}
input[type="range"], input[type="checkbox"], input[type="radio"] { accent-color: var(--accent); }
label { font-size: 0.9rem; }

.segmented {
  display: inline-flex;
  flex-wrap: wrap;
  gap: 2px;
  padding: 3px;
  background: var(--wash);
  border: 1px solid var(--rule);
  border-radius: 10px;
}
.segmented button {
  min-height: 2rem;
  border: 0;
  border-radius: 7px;
  background: transparent;
  color: var(--muted);
}
.segmented button[aria-pressed="true"] { background: var(--surface); color: var(--ink); box-shadow: 0 1px 3px rgb(0 0 0 / 0.12); }

/* Sheet: lettered panels on a six-column grid inside a drawing frame */

main.sheet {
  max-width: calc(1180px + 2 * var(--gutter));
  display: grid;
  grid-template-columns: repeat(6, minmax(0, 1fr));
  gap: 18px;
  align-items: start;
  counter-reset: tvo-panel;
}
main.sheet > * { grid-column: 1 / -1; margin-top: 0; }
main.sheet > section {
  grid-column: span 2;
  counter-increment: tvo-panel;
  position: relative;
  background: var(--surface);
  border: 1px solid var(--rule);
  border-radius: var(--radius);
  padding: 40px 18px 18px;
  min-width: 0;
}
main.sheet > section::before {
  content: counter(tvo-panel, upper-alpha);
  position: absolute;
  left: 14px;
  top: 10px;
  width: 22px;
  height: 22px;
  display: grid;
  place-items: center;
  border: 1px solid var(--ink);
  border-radius: 4px;
  font: 700 12px/1 var(--sans);
  color: var(--ink);
}
main.sheet > section.half { grid-column: span 3; }
main.sheet > section.two-thirds { grid-column: span 4; }
main.sheet > section.full { grid-column: 1 / -1; }
main.sheet > section > :first-child { margin-top: 0; }
main.sheet > section > h2:first-child, main.sheet > section > h3:first-child { font-size: 1.05rem; font-family: var(--sans); font-weight: 650; }

@media (min-width: 721px) {
  main.sheet {
    position: relative;
    padding: 44px calc(var(--gutter) + 22px) 44px;
    margin-top: 20px;
    margin-bottom: 20px;
    background-image:
      linear-gradient(var(--rule), var(--rule)), linear-gradient(var(--rule), var(--rule)),
      linear-gradient(var(--rule), var(--rule)), linear-gradient(var(--rule), var(--rule));
    background-size: 100% 1px, 100% 1px, 1px 100%, 1px 100%;
    background-position: 0 12px, 0 calc(100% - 12px), 12px 0, calc(100% - 12px) 0;
    background-repeat: no-repeat;
  }
  main.sheet::before, main.sheet::after {
    content: "";
    position: absolute;
    pointer-events: none;
    background-repeat: no-repeat;
  }
  main.sheet::before {
    left: 12px;
    right: 12px;
    top: 0;
    height: 12px;
    background-size: 100% 12px;
    background-image: url("data:image/svg+xml,<svg xmlns='http://www.w3.org/2000/svg' width='100%25' height='12'><g font-family='monospace' font-size='9' fill='%238a8a8a' text-anchor='middle'><text x='6.25%25' y='9'>1</text><text x='18.75%25' y='9'>2</text><text x='31.25%25' y='9'>3</text><text x='43.75%25' y='9'>4</text><text x='56.25%25' y='9'>5</text><text x='68.75%25' y='9'>6</text><text x='81.25%25' y='9'>7</text><text x='93.75%25' y='9'>8</text></g></svg>");
  }
  main.sheet::after {
    left: 0;
    top: 12px;
    bottom: 12px;
    width: 12px;
    background-size: 12px 100%;
    background-image: url("data:image/svg+xml,<svg xmlns='http://www.w3.org/2000/svg' width='12' height='100%25'><g font-family='monospace' font-size='9' fill='%238a8a8a' text-anchor='middle' dominant-baseline='middle'><text x='6' y='12.5%25'>A</text><text x='6' y='37.5%25'>B</text><text x='6' y='62.5%25'>C</text><text x='6' y='87.5%25'>D</text></g></svg>");
  }
}

@media (max-width: 1179px) {
  main.sheet > section, main.sheet > section.half, main.sheet > section.two-thirds { grid-column: 1 / -1; }
}

/* Annotated text: a ruby per mark, the rt as the label under the marked words */

.annotated { line-height: 2.6; }
.annotated ruby {
  ruby-position: under;
  background: color-mix(in srgb, var(--tone) 12%, transparent);
  border-bottom: 2px solid var(--tone);
  padding: 0 0.1em;
}
.annotated rt {
  font: 600 0.68rem/1.2 var(--sans);
  color: var(--tone);
  letter-spacing: 0.02em;
  text-transform: uppercase;
  padding-top: 0.35em;
}

/* Limits: a dl with a div per limit setting --limit, --scale and --value */

.limits { display: grid; gap: 0.9em; padding: 0; }
.limits > div {
  --value: 0;
  display: grid;
  grid-template-columns: minmax(8rem, 14rem) 1fr;
  gap: 0.3em 1em;
  align-items: center;
}
.limits dt { font-size: 0.9rem; font-weight: 600; }
.limits dd {
  margin: 0;
  position: relative;
  height: 1.4em;
  border-radius: 4px;
  background: var(--wash);
  overflow: hidden;
}
.limits dd::before {
  content: "";
  position: absolute;
  inset: 0 auto 0 0;
  width: calc(100% * var(--value) / var(--scale, 1));
  background: color-mix(in srgb, var(--tone) 35%, transparent);
  transform-origin: left;
  animation: tvo-fill 0.8s ease-out both;
}
.limits dd::after {
  content: "";
  position: absolute;
  top: -2px;
  bottom: -2px;
  left: calc(100% * var(--limit, 0) / var(--scale, 1));
  width: 2px;
  background: var(--danger);
}
.limits dd.scale {
  height: auto;
  background: none;
  overflow: visible;
  display: flex;
  justify-content: space-between;
  font: 400 0.75rem/1 var(--mono);
  color: var(--muted);
}
.limits dd.scale::before, .limits dd.scale::after { content: none; }

/* Bars: a dl setting --max, each div setting --value */

.bars { display: grid; gap: 0.55em; padding: 0; }
.bars > div {
  --value: 0;
  display: grid;
  grid-template-columns: minmax(6rem, 12rem) 1fr;
  gap: 1em;
  align-items: center;
}
.bars dt { font-size: 0.9rem; text-align: right; color: var(--ink); }
.bars dd {
  margin: 0;
  position: relative;
  font: 600 0.8rem/1.6 var(--sans);
  font-variant-numeric: tabular-nums;
  padding-left: 0.4em;
  z-index: 0;
}
.bars dd::before {
  content: "";
  position: absolute;
  z-index: -1;
  inset: 0 auto 0 0;
  width: calc(100% * var(--value) / var(--max, 100));
  min-width: 2px;
  border-radius: 3px;
  background: color-mix(in srgb, var(--tone) 30%, transparent);
  transform-origin: left;
  animation: tvo-fill 0.8s ease-out both;
}

/* Timeline: one li per event, starting with the date in strong */

ol.timeline {
  container-type: inline-size;
  list-style: none;
  padding: 0;
  display: grid;
  grid-auto-flow: column;
  grid-auto-columns: minmax(0, 1fr);
  gap: 1rem;
  position: relative;
}
ol.timeline > li {
  position: relative;
  margin: 0;
  padding-top: 1.6em;
  border-top: 2px solid var(--rule);
  font-size: 0.92rem;
}
ol.timeline > li::before {
  content: "";
  position: absolute;
  top: calc(-0.4em - 1px);
  left: 0;
  width: 0.8em;
  height: 0.8em;
  border-radius: 50%;
  background: var(--tone);
  box-shadow: 0 0 0 3px var(--paper);
}
ol.timeline > li > strong:first-child { display: block; font-variant-numeric: tabular-nums; color: var(--tone); }
@container (max-width: 30rem) {
  /* The list cannot query its own width: each event takes the first column, so the row becomes a column. */
  ol.timeline > li { grid-column: 1; padding: 0 0 0 1.6em; border-top: 0; border-left: 2px solid var(--rule); }
  ol.timeline > li::before { top: 0.3em; left: calc(-0.4em - 1px); }
}
@supports not (container-type: inline-size) {
  @media (max-width: 720px) {
    ol.timeline { grid-auto-flow: row; }
    ol.timeline > li { padding: 0 0 0 1.6em; border-top: 0; border-left: 2px solid var(--rule); }
    ol.timeline > li::before { top: 0.3em; left: calc(-0.4em - 1px); }
  }
}
@media (max-width: 560px) { ol.timeline { grid-auto-flow: row; } }

/* Title block: a dl whose first pair is the title */

.title-block {
  display: grid;
  grid-template-columns: repeat(auto-fit, minmax(9rem, 1fr));
  border: 1px solid var(--ink);
  padding: 0;
  font-size: 0.8rem;
}
.title-block > div { padding: 0.5em 0.7em; border-right: 1px solid var(--rule); border-top: 1px solid var(--rule); }
.title-block > div:first-child { grid-column: 1 / -1; border-top: 0; border-right: 0; }
.title-block dt { color: var(--muted); text-transform: uppercase; letter-spacing: 0.05em; font-size: 0.68rem; }
.title-block dd { margin: 0.15em 0 0; font-weight: 600; }
.title-block > div:first-child dd { font: 600 1.2rem/1.25 var(--serif); }

/* Walkthrough: steps of an ol.steps with parts marked data-step; the
   runtime adds the controls and the states. Without the runtime, and in
   print, every step and every part shows. */

.walkthrough { position: relative; }
.walkthrough-controls {
  display: flex;
  flex-wrap: nowrap;
  align-items: center;
  gap: 8px;
  margin-bottom: 1em;
}
.walkthrough-track { display: flex; flex: 1 1 auto; gap: 4px; align-items: center; min-width: 0; }
.walkthrough-track button {
  flex: 1 1 0;
  min-width: 0;
  min-height: 0;
  height: 28px;
  padding: 0;
  border: 0;
  background: none;
  position: relative;
}
.walkthrough-track button::before {
  content: "";
  position: absolute;
  left: 0;
  right: 0;
  top: 50%;
  height: 4px;
  margin-top: -2px;
  border-radius: 2px;
  background: var(--rule);
}
.walkthrough-track button[data-tvo-done]::before { background: color-mix(in srgb, var(--accent) 55%, var(--rule)); }
.walkthrough-track button[aria-current="step"]::before { background: var(--accent); height: 6px; margin-top: -3px; }
.walkthrough-track button[aria-current="step"]::after {
  content: "";
  position: absolute;
  left: 0;
  top: 50%;
  height: 6px;
  margin-top: -3px;
  border-radius: 3px;
  background: var(--accent-ink);
  opacity: 0.35;
  width: 100%;
  transform-origin: left;
  transform: scaleX(0);
}
.walkthrough[data-tvo-playing] .walkthrough-track button[aria-current="step"]::after {
  animation: tvo-fill var(--tvo-step-time) linear both;
}

@media screen {
  .walkthrough[data-tvo-ready] ol.steps > li:not([aria-current="step"]) { display: none; }
  .walkthrough[data-tvo-ready] ol.steps > li { margin-top: 0; }
  .walkthrough [data-tvo-state] { transition: opacity 0.35s ease, fill 0.35s ease, stroke 0.35s ease; }
  .walkthrough [data-tvo-state="future"] { opacity: 0.18; }
  .walkthrough [data-tvo-state="past"] { opacity: 0.55; }
  .walkthrough [data-tvo-state="active"] { opacity: 1; }
  .walkthrough [data-tvo-state] { cursor: pointer; }
  .views[data-tvo-ready] > [data-tvo-view="hidden"] { display: none; }
  .views[data-tvo-ready] > [data-tvo-view="shown"] > h3:first-child,
  .views[data-tvo-ready] > [data-tvo-view="shown"] > h4:first-child { position: absolute; width: 1px; height: 1px; overflow: hidden; clip-path: inset(50%); white-space: nowrap; }
}
.views > .segmented { margin-bottom: 1em; }

/* Phones */

@media (max-width: 720px) {
  body { font-size: 16px; }
  .lede { font-size: 1.08rem; }
  .panel { padding: 14px; border-radius: 8px; }
  main.sheet { gap: 12px; }
  main.sheet > section { padding: 36px 14px 14px; }
  .facts { grid-template-columns: 1fr; gap: 0.1em; }
  .facts dd + dt { margin-top: 0.6em; }
  .limits > div, .bars > div { grid-template-columns: 1fr; gap: 0.25em; }
  .bars dt { text-align: left; }
  .wide { width: auto; margin-left: 0; transform: none; }
  th, td { padding: 0.5em 0.55em; }
}

/* Reduced motion */

@media (prefers-reduced-motion: reduce) {
  *, *::before, *::after {
    animation-duration: 0.01ms !important;
    animation-iteration-count: 1 !important;
    transition-duration: 0.01ms !important;
    scroll-behavior: auto !important;
  }
  .d-token { display: none; }
}

/* Print */

@media print {
  body { font-size: 11pt; background: #fff; }
  main { max-width: none; padding: 0; }
  nav, button, .segmented, .walkthrough-controls, .d-token, .d-ripple { display: none !important; }
  .panel, .stats > *, main.sheet > section { box-shadow: none; break-inside: avoid; }
  figure, table, pre, .note { break-inside: avoid; }
  h1, h2, h3 { break-after: avoid; }
  a { color: inherit; }
  .d-moving { animation: none; stroke-dasharray: none; }
  .scroll { overflow: visible; }
  main.sheet { display: block; padding: 0; background: none; }
  main.sheet::before, main.sheet::after { content: none; }
  main.sheet > section + section { margin-top: 12pt; }
  .walkthrough ol.steps > li { display: list-item; }
  .views > * { display: block; }
}
)tvo";

} // namespace

// Returns a view of the literal and copies nothing. The characters have static storage, so a
// caller may keep the view for the life of the program. The text starts directly with the banner
// comment and ends with a newline after the last rule, so a document's own styles can be appended
// without a separator.
std::string_view base_stylesheet() { return kBaseStylesheet; }

} // namespace tovalo::services::agent_tools::html_document::document
