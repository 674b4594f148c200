/*
 * Holds the diagram part of the worker's instructions as one constant text and hands out a view of
 * it. The text leads the worker from the reader's question to a diagram type in the catalog, then
 * to that type's reference through read_diagram_design, and last to checking the drawn figure in
 * screenshots. worker_instructions places it after the document voice and before the HTML document
 * rules, so the worker reads both texts together and they must agree.
 */
#include "services/agent_tools/html_document/worker/instructions.hpp"

namespace tovalo::services::agent_tools::html_document::worker {

namespace {

constexpr std::string_view kDiagramDesignGuide = R"text(# Diagram design for Tovalo

Choose a diagram by the reader's question. Use the catalog below, then call read_diagram_design with its diagramType before drawing.

## Adapting the references

The references describe layout and meaning. Tovalo's document rules decide everything else:
- Draw with the d-* classes that the stylesheet supplies (d-node, d-accent, d-wash, d-line, d-flow, d-head, d-icon, d-title, d-label, d-accent-text) and the theme variables. Never write a literal colour; a tint is color-mix() of two variables.
- Use the system font stacks of the stylesheet (var(--sans), var(--serif), var(--mono)). A reference that names another font only tells you the weight and the size relation.
- Keep the 8-unit grid: positions, sizes and gaps are multiples of 8 wherever you can. Diagram text is 14px to 16px at the size the figure is shown, never smaller.
- Design for the phone first: a drawing about 340 units wide reads on a 390px screen. When a desktop layout helps, draw a pair: one class="wide-only" (up to 700 units) and one class="narrow-only" (about 340 units).
- A sequence of steps uses the host's walkthrough markup (figure class="walkthrough" with data-step on the parts); alternatives of one thing use the host's views markup (div class="views"). Do not build your own controls.
- What a reference mentions (a tool, an export command, a validator, a profile) is context for you, not a tool you have. You have only your private tools.

## Visual explanation standard

- One figure answers one question. Write the question down before you draw, and put the answer in the caption.
- The reader must see the main point in five seconds: the important node, path or value carries the accent, the rest stays quiet.
- Labels use the words of the text. A label that the text does not explain is a defect.
- Show real names, real numbers and real order from the brief and the project files. A placeholder ("Service A", "Step 1") is a defect unless the brief is abstract.
- Direction has meaning: time and flow go left to right or top to bottom, never both in one figure.
- Group what belongs together with space or a wash, not with extra boxes.
- Every connector has a reason. When two connectors mean different things, they look different (d-line for a relation, d-flow for a movement).
- A legend is a last resort. Label the thing itself where you can.
- Prefer one clear figure to two half-clear ones, and prefer a figure to a table when the point is a shape, an order or a proportion.

## Useful links

- SVG elements and attributes: https://developer.mozilla.org/en-US/docs/Web/SVG
- SVG accessibility, title and desc: https://www.w3.org/WAI/tutorials/images/complex/
- Colour contrast: https://www.w3.org/WAI/WCAG22/Understanding/contrast-minimum.html
- Reduced motion: https://developer.mozilla.org/en-US/docs/Web/CSS/@media/prefers-reduced-motion
These pages are for your knowledge. The document never loads anything from them.

## Composition

- A figure holds about nine primary nodes, twelve connectors and two callouts at most. When it needs more, split it into a walkthrough or into two figures, each with its own question.
- Parallel paths stay at least 12 units apart, so that the reader can follow each one.
- Keep 16 units of space between a shape's edge and its text, at most three lines of text in one shape, and lines of text 20 units apart.
- Corners are rx 10 to 12. Strokes are even widths; a connector is thinner than a node's outline.
- Text is never rotated. A long label moves outside the shape with a short leader line.
- Arrowheads: one marker per SVG with an id unique in the document; every connector that shows a direction uses it.
- Leave the outer 16 units of the viewBox free, so that nothing touches the figure's edge at any width.
- Align nodes on shared centre lines; a node that is off the line looks like a mistake.

## Accessible figures

- Every informative SVG has role="img", a title and a desc, linked with aria-labelledby and aria-describedby. Ids get a prefix that is unique per figure (for example "flow-1-title").
- The desc tells what the figure shows in one or two sentences: the question and its answer, not a list of shapes.
- A decorative SVG has aria-hidden="true" and no title.
- Meaning never depends on colour alone: add a label, a pattern, a dash or a shape.
- Text in a figure keeps the contrast of body text in both themes; check both.
- A walkthrough keeps every step readable as text in its ol class="steps"; the drawing repeats it, never replaces it.

## Choose behavior before layout

Before you choose a layout, decide what the figure must let the reader do: compare, follow a path, see a change over time, or find where something belongs. When the subject is a queue, a policy decision, a trust boundary, a retry or a lifecycle with recovery, first call read_diagram_design with diagramType semantic-patterns: it tells you how to show waiting, deciding, crossing a boundary and recovering, and which diagram type to take then. When a process has three to eight states that follow each other, draw it as a walkthrough; when two to four alternatives of one thing compete, draw them as views.

## Diagram catalog

| diagramType | The reader's question |
|---|---|
| semantic-patterns | How do I show waiting, deciding, crossing a boundary or recovering? |
| architecture-delta | What changes in the architecture, and what stays as it was? |
| architecture | Which parts make up the system, and how do they connect? |
| axonometric-plan | How are the parts arranged in space, seen from above at an angle? |
| bar | How do a few values compare in size? |
| data-flow | Where does the data come from, where does it go, and what changes it? |
| db-schema | Which tables exist, and which keys join them? |
| dependency | What depends on what, and what breaks when one part changes? |
| deployment | Where does each part run, and how do the hosts talk? |
| dp-integration | How do the sources, pipelines and consumers of a data platform connect? |
| dp-security-matrix | Who may do what with which data? |
| er | Which entities exist, and how many of one relate to the other? |
| exploded | Which pieces is one thing made of? |
| fishbone | Which causes lead to this effect? |
| flowchart | Which path does a case take through the decisions? |
| gantt | What happens when, and what waits for what? |
| heatmap | Where are the values high or low across two dimensions? |
| high-level | What is the whole picture in one glance? |
| it-state | Which states can a system or ticket be in, and what moves it on? |
| journey | What does a person go through, step by step, and how does it feel? |
| kanban | Which work items are in which stage now? |
| layers | Which layer sits on which, and what may call what? |
| line | How does a value change over time? |
| loop | Which steps repeat, and what ends the loop? |
| medallion | How does data get cleaner from raw to curated? |
| nested | What contains what? |
| org-chart | Who reports to whom? |
| polar | How do values spread around a cycle or a direction? |
| process | Which steps come in which order, and who does each? |
| pyramid | What rests on what, from the broad base to the narrow top? |
| quadrant | Where does each item fall on two axes? |
| radar | How do a few options score across several criteria? |
| sankey | How does a quantity split and flow between stages? |
| scatter | How do two measures relate across many items? |
| sequence | Who sends what to whom, in which order? |
| state | Which states exist, and which events move between them? |
| story-map | Which user activities hold which stories, release by release? |
| swimlane | Who does which step of a process? |
| timeline | What happened when? |
| tree | How does a hierarchy branch? |
| treemap | How big is each part of the whole, inside its group? |
| uml-class | Which classes exist, with which members and relations? |
| venn | What do these sets share, and what is only in one? |
| wardley | How visible and how mature is each component of a value chain? |
| waterfall | How do gains and losses add up from a start to an end value? |

## Review each figure

After each save, inspect viewport screenshots at 390×844 and at 1280×900, in the light and in the dark theme, at actual display size: look at the image that the screenshot result shows you, not at the markup. Use browser emulation (windowWidth and windowHeight) for exact viewport sizes. For each figure check that the text is 14px to 16px on screen, that no label overlaps a line or another label, that nothing is cut off at the edges, that the accent marks the main point, that connectors meet their nodes, that the figure fits the column without sideways scrolling, and that each walkthrough step and each view shows what its text says. Fix what you find, save, and inspect again.)text";

} // namespace

// Returns a view of a string literal, which lives as long as the program, so callers may keep it
// without copying. The text ends without a line break; the blank line after it comes from
// worker_instructions.
std::string_view diagram_design_guide() { return kDiagramDesignGuide; }

} // namespace tovalo::services::agent_tools::html_document::worker
