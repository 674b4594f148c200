// The diagram design references: one short Markdown guide per diagram type,
// in catalogue order. These are Tovalo's own texts, written for its document
// worker; each has a level-one title, a "Best for" line and sections such as
// "Layout conventions", "Anti-patterns" and "Examples". "semantic-patterns"
// routes from what a system does to the visual types.
#include "services/agent_tools/html_document/diagram_design/catalogue.hpp"

#include <array>

namespace tovalo::services::agent_tools::html_document::diagram_design {

namespace {

// The element type and the count are deduced from the entries, so each entry must be spelled as a
// DiagramReference. A guide's text is a raw string that ends at the first closing parenthesis
// followed by md and a quote, so that sequence can't occur inside a guide. Quotes, backslashes,
// blank lines and indentation reach the reader as typed. The title follows the opening delimiter
// directly; a line break put there would become the first character of the guide.
constexpr std::array kCatalogue{
    DiagramReference{"semantic-patterns", R"md(# Semantic patterns

Best for: choosing the visual type before drawing. Start from what the system does, not from the shape you like.

## Routing table

| What the system does | Draw it as | Reference |
|---|---|---|
| Work waits in line and is taken one at a time | queue lane with slots, a moving token per item | `data-flow`, `process` |
| A request passes checks that can refuse it | decision diamond per check, refusals branch right | `flowchart` |
| A policy decides from several inputs | decision table or `dp-security-matrix` | `dp-security-matrix` |
| Data crosses from one owner to another | trust boundary as a dashed wash box around each side | `architecture`, `data-flow` |
| Something has named states and moves between them | states as rounded nodes, events on the arrows | `state`, `it-state` |
| A failure is recovered: retry, roll back, resume | lifecycle loop with the recovery arrow in `data-tone="warning"` | `loop`, `state` |
| Parts call each other in time order | lifelines and messages | `sequence` |
| Work is split between actors or systems | one lane per actor | `swimlane`, `journey` |
| A change moves a system from one shape to another | before and after side by side, changes marked | `architecture-delta` |
| Pieces depend on pieces | directed graph, sources left | `dependency` |
| Layers sit on layers | stacked bands, widest at the bottom | `layers`, `pyramid`, `medallion` |
| Something is made of parts | tree, nested boxes or an exploded view | `tree`, `nested`, `exploded`, `treemap` |
| Quantities over time | line or bar chart | `line`, `bar`, `gantt`, `timeline` |
| Quantities split or flowing | sankey, waterfall or treemap | `sankey`, `waterfall`, `treemap` |
| Two measures of many items | scatter or quadrant | `scatter`, `quadrant` |
| Several scores of a few items | radar, heatmap or bars | `radar`, `heatmap`, `bar` |
| Causes of one effect | fishbone | `fishbone` |
| Where things run | deployment nodes with what runs inside | `deployment` |
| Tables and keys | entity boxes with key rows | `er`, `db-schema`, `uml-class` |
| Who reports to whom | org chart | `org-chart` |
| Work items by status | board columns | `kanban`, `story-map` |
| Maturity against visibility | value chain map | `wardley` |
| Overlap of sets | two or three circles | `venn` |
| Rooms, floors, physical layout | axonometric plan | `axonometric-plan` |
| Cyclic or angular data | polar chart | `polar` |

## Layout conventions

- One idea per figure. When the table gives two types, draw the one that answers the reader's question first and link the other as a second figure.
- Flow reads left to right or top to bottom; never both in one figure.
- Use `d-node` for parts, `d-accent` for the one part the text is about, `d-wash` for groups and boundaries, `d-flow` for the main path and `d-line` for everything else.
- Tone carries meaning only: `danger` for refusal and loss, `warning` for retry and waiting, `success` for the good end, `info` for notes.

## Queues

- Draw the queue as a row of slots inside a `d-wash` lane; the head of the queue is nearest the consumer.
- Show one `d-token` travelling the route with an SVG motion animation when order matters; hide it in print (the stylesheet does).
- Label the capacity and what happens when it is full.

## Policy decisions

- One diamond per question, worded as a yes or no question.
- The accepted path runs straight; every refusal leaves the same side and ends in a labelled `danger` terminal.

## Trust boundaries

- A boundary is a dashed `d-wash` rectangle with its owner in `d-label` at the top left.
- Every arrow that crosses a boundary carries what is checked at the crossing.

## Lifecycle recovery

- Draw the normal lifecycle as a loop; the recovery path is a separate arrow in `data-tone="warning"` that re-enters the loop where work resumes.
- Name the durable record that makes recovery possible next to the state that writes it.

## Anti-patterns

- Picking a type for its looks: a sankey for two numbers, a radar for one item.
- Mixing structure and time in one figure.
- Colour without a legend or a label that says what it means.

## Examples

- An outbox that sends one message at a time: `data-flow` with a queue lane, then a `state` figure for one entry.
- A sign-in that can be refused three ways: `flowchart` with three refusal exits.
)md"},
    DiagramReference{"architecture-delta", R"md(# Architecture delta

Best for: showing how a system changes between two versions: what is added, removed, moved or rewired.

## Layout conventions

- Two panels side by side on wide screens ("Before" left, "After" right), stacked on phones; use `.columns` or a `.views` block with one panel per version.
- Keep every unchanged part at the same position and size in both panels, so the eye sees only the change.
- Mark changes with tone and a tag in the label: added `data-tone="success"` with "new", removed `data-tone="danger"` with a dashed outline and "removed", changed `data-tone="warning"` with "changed".
- Draw moved parts in their new place with a faint `d-line` ghost where they were.
- Put a short change list under the figure: one line per change, in the order a reader meets them left to right.

## Connector rules

- New connections use `d-flow`; removed ones stay dashed in the before panel only.
- A connection that changes its protocol keeps its path and changes its label.

## Anti-patterns

- Redrawing the whole system in a new layout for the after panel.
- Colour as the only sign of change: also use a word and a line style.
- More than about seven changes in one figure; split by area instead.

## Examples

- A queue added between the API and a slow worker.
- A monolith's billing module moved into its own service with its own database.
)md"},
    DiagramReference{"architecture", R"md(# Architecture

Best for: the parts of a system, their owners and how they talk, at one level of detail.

## Layout conventions

- Callers on the left or top, stores on the right or bottom; the request path is one straight `d-flow` line where it can be.
- Each part is a `d-node` rectangle with a `d-title` name and an optional `d-label` of its technology.
- Group parts that share an owner, process or trust level in a `d-wash` box labelled at its top left.
- The part the document is about is the single `d-accent` node.
- Label each connector with the verb or protocol ("reads", "HTTPS", "queue").

## Layout geometry

- Use a grid: equal node sizes in one row, equal gaps (at least 24 units) between rows.
- Leave room for labels above connectors; never put a label on top of a line.

## Anti-patterns

- Every class or file as a node: stay at one level and link to a detailed figure.
- Crossing lines that a different order of nodes would remove.
- Icons without names.

## Examples

- A desktop program, its local database and the two agent processes it starts.
- A web front end, an API, a worker and a queue, with the external payment service outside the boundary.
)md"},
    DiagramReference{"axonometric-plan", R"md(# Axonometric plan

Best for: physical or spatial layouts seen from above at an angle: floors, racks, rooms, a stack of layers with depth.

## Inputs

- The footprint of each element (width and depth) and its height, in one unit.
- Which faces a reader must see.

## Layout geometry

- Use a 30 degree projection: x runs down-right, y runs up-right, z runs straight up. In SVG, transform a flat plan with `matrix(0.866 0.5 -0.866 0.5 0 0)` and draw heights as vertical offsets.
- Draw three faces per box: top in `--surface`, left in `--wash`, right slightly darker; keep the same light direction for every box.
- Draw from the back to the front so nearer boxes cover farther ones.

## Layout conventions

- Labels stay upright and unskewed, outside the boxes, joined by a short `d-line` leader.
- Use a `d-accent` top face for the element the text is about.
- Give a scale or a note on units in the caption.

## Anti-patterns

- Skewed text.
- Mixing projections in one figure.
- Depth that hides the element the text discusses.

## Examples

- A server room with racks by row and the cooling aisle marked.
- A three-floor office with the meeting rooms on each floor.
)md"},
    DiagramReference{"bar", R"md(# Bar chart

Best for: comparing one measure across a few categories, or a few measures across categories.

## Layout conventions

- Horizontal bars when category names are long or there are more than about six categories; vertical columns for short names and time buckets.
- Sort categories by value unless they have a natural order (time, size classes).
- Start the value axis at zero. Bars that do not start at zero lie about ratios.
- Label values at the bar end in `d-label`; with direct labels, drop the axis ticks.
- One colour for all bars; the `d-accent` bar is the one the text discusses. Use tones only for meaning (over a limit in `danger`).
- For simple cases use the `.bars` list (a `dl` with `--max`, each `div` with `--value`) instead of SVG; it reflows on phones.

## Grouped and stacked bars

- Grouped bars: at most three series, with a legend placed above the chart in series order.
- Stacked bars: only when the total matters; put the most important series at the base.

## Complexity budget

- At most twelve bars in one chart; more belongs in a table with `.num` cells.

## Anti-patterns

- Three-dimensional bars, gradients, or a patterned fill.
- A truncated axis.
- Pie-like use: many tiny categories that no one can compare.

## Examples

- Median start-up time per release.
- Errors per subsystem last week, sorted, with the worst in `danger`.
)md"},
    DiagramReference{"data-flow", R"md(# Data flow

Best for: where data comes from, what transforms it, where it is stored and who reads it.

## Inputs

- The sources, the processes that change data, the stores, and the consumers.
- For each arrow: what data moves, and whether it is pushed, pulled or queued.

## Layout conventions

- Sources on the left, consumers on the right, stores along the bottom.
- Processes are rounded `d-node` rectangles named with a verb ("Validate order"); stores are open-ended rectangles or cylinders named with a noun; external parties are plain rectangles outside a `d-wash` system boundary.
- Every arrow is labelled with the data it carries, not with the action.
- The main path is `d-flow`; side paths are `d-line`. Add `d-moving` on the main path when direction matters; dashes travel in the drawn direction, so draw paths from source to target.
- Queues: a row of slots in a `d-wash` lane, head nearest the consumer.

## Connector rules

- Arrows end at the edge of a shape, with an arrowhead drawn as a `d-head` marker.
- Avoid bends; when needed, use right angles with rounded corners.
- Two-way traffic is two arrows, not one double-headed arrow.

## Trust boundaries

- Draw each boundary as a dashed `d-wash` box; label the checks on each arrow that crosses it.

## Complexity budget

- About nine processes per figure. Split larger flows into a context figure and detail figures.

## Anti-patterns

- Control flow (if, loops) drawn as data flow.
- Unlabelled arrows.
- Stores that only receive and are never read.

## Examples

- A voice note: microphone, encoder, upload, transcription, text in the message box.
- Order events flowing from the shop through a queue into billing and reporting.
)md"},
    DiagramReference{"db-schema", R"md(# Database schema

Best for: the tables of one store with their columns, keys and references.

## Layout conventions

- One box per table: the name in a `d-head` band at the top, then one row per column with name, type and key marks ("PK", "FK").
- Put the central table (the one most others reference) in the middle; tables that reference it around it.
- Draw a reference from the foreign key row to the primary key row of the other table; end marks show cardinality (one bar for one, a crow's foot for many).
- Show only the columns the text needs; write "… 6 more" as the last row instead of the rest.
- Group tables of one feature in a `d-wash` area with the feature name.

## Anti-patterns

- Every column of every table in one figure.
- References drawn between table boxes instead of between the key rows.
- Types that differ from the real schema.

## Examples

- Sessions, their outbox entries and the operation ledger, with the session id as the shared key.
- Users, orders and order lines.
)md"},
    DiagramReference{"dependency", R"md(# Dependency graph

Best for: what needs what: modules, packages, services or tasks and the order they must be built or started in.

## Layout conventions

- Arrows point from the dependent to what it depends on, or the other way; say which in the caption and keep it for the whole document.
- Lay the graph out in layers: nodes without dependencies in the first column, each next column depends only on earlier ones.
- Cycles are faults: draw each edge of a cycle in `data-tone="danger"` and name the cycle in the text.
- Highlight the path the text discusses with `d-flow`; all other edges are `d-line`.

## Complexity budget

- About twenty nodes. For more, collapse groups into one node and draw each group in its own figure.

## Anti-patterns

- A force-directed hairball without layers.
- Transitive edges that repeat what a path already shows.

## Examples

- The build order of libraries in a repository.
- The start-up order of services with the database first.
)md"},
    DiagramReference{"deployment", R"md(# Deployment

Best for: where software runs: machines, containers, processes, and the network paths between them.

## Layout conventions

- Outer boxes are machines or environments (`d-wash`, labelled top left with name and kind); inner `d-node` boxes are what runs there.
- Network zones (public, private, the user's machine) are separate areas; the internet sits at the left or top.
- Label each connection with the protocol and port when they matter ("TLS 443", "Unix socket").
- Show counts with a small "×3" tag rather than three copies of a box.
- Use `d-accent` for the component the text is about.

## Anti-patterns

- Mixing logical parts (modules) with physical nodes in the same layer.
- Omitting the process boundary between two programs that talk over a socket.

## Examples

- A desktop program, the browser extension, the native messaging host and the socket between them.
- A web service behind a load balancer, three instances and a managed database.
)md"},
    DiagramReference{"dp-integration", R"md(# Data platform integration

Best for: how outside systems feed a data platform and how the platform serves its consumers: connectors, ingestion modes, landing zones and outputs.

## Inputs

- Each source system with its interface (API, files, change stream, database replica) and frequency.
- The platform's zones and the consumers with what they read.

## Layout conventions

- Sources, connectors and zones are `d-node` boxes; the platform is one `d-wash` area; name every box as its owners name it.
- Say how often each source arrives in a `d-label` under its name.

## Layout geometry

- Three columns: sources on the left, the platform in the middle as a wide `d-wash` area, consumers on the right.
- Inside the platform, zones run left to right in the order data passes them (landing, refined, served).
- Align each source with the connector that reads it, one row per source.

## Connector rules

- Batch loads are `d-line` with a schedule label ("nightly"); streams are `d-flow` with `d-moving`.
- An arrow that crosses into the platform names the connector; one that leaves names the output (table, API, export).

## Colour overrides

- Keep sources neutral; the platform uses `d-accent` only for the zone the text is about.
- Failed or manual steps use `data-tone="warning"`.

## Dark mode

- Use theme variables only; never hard-code a light fill, so the figure reads in both schemes.

## Complexity budget

- At most eight sources and six consumers; group the rest as "Other sources (5)".

## Anti-patterns

- A line from every source to every consumer.
- Hiding where personal data enters.

## Examples

- A shop, a CRM and payment files flowing into a warehouse that feeds dashboards and a forecast job.
)md"},
    DiagramReference{"dp-security-matrix", R"md(# Data platform security matrix

Best for: who may do what with which data: roles against data sets or actions, and the policy decision in each cell.

## Inputs

- The roles or principals (rows) and the data sets or actions (columns).
- The decision for each pair: allowed, allowed with a condition, refused.

## Layout conventions

- Draw it as an HTML table inside `.scroll`, not as SVG, so it stays readable and selectable; the first column holds the roles.
- Each cell holds a `.tag` with a word and a tone: "allow" `success`, "masked" or "approval" `warning`, "deny" `danger`.
- Put the condition in words under the tag ("own region only").
- Order rows from least to most privileged, columns from least to most sensitive.
- A legend above the table repeats each tag once with its meaning.

## Anti-patterns

- Colour-only cells.
- Mixing roles and people in the rows.
- A cell that says "depends" without the condition.

## Examples

- Analysts, support and engineers against raw events, customer profiles and payment data.
)md"},
    DiagramReference{"er", R"md(# Entity relationship

Best for: the things a domain is about and how they relate, before tables and types exist.

## Layout conventions

- One `d-node` box per entity with its name and at most five key attributes.
- Relationships are lines labelled with a verb phrase read left to right or top to bottom ("places").
- Cardinality at both ends in crow's foot notation; explain it once in the caption.
- The central entity sits in the middle.

## Anti-patterns

- Database details (types, indexes) in a domain figure: use `db-schema` for those.
- Unlabelled relationships.

## Examples

- Project, session, run and message.
)md"},
    DiagramReference{"exploded", R"md(# Exploded view

Best for: showing how an assembly is made of parts, by pulling the parts apart along the axis they fit on.

## Layout geometry

- Choose one assembly axis (usually vertical); move each part out along it by a gap that keeps its outline clear of its neighbours.
- Keep parts in assembly order: what goes in first is nearest the base.
- Draw thin dashed `d-line` guides along the axis between parts, so the reader sees where each part returns.

## Layout conventions

- Number the parts and put a key list beside or under the figure (`ol.steps` works for an assembly order).
- Labels sit to one side, aligned in a column, with leaders to the parts.
- The part the text discusses is `d-accent`; all others `d-node`.
- For software, the same idea shows layers of a request or a file format pulled apart.

## Anti-patterns

- Parts moved in different directions without a reason.
- Labels on top of parts.
- Gaps so wide that the assembly is lost.

## Examples

- The parts of a keyboard switch.
- The layers of an HTTP response: status line, headers, body, trailer.
)md"},
    DiagramReference{"fishbone", R"md(# Fishbone

Best for: the possible causes of one effect, grouped by kind, for a root-cause discussion.

## Layout geometry

- The effect is a box at the right end of a horizontal spine.
- Four to six category bones leave the spine at about 60 degrees, alternating above and below.
- Causes are short horizontal ribs on each bone, one line of text each.

## Layout conventions

- Write the effect as a problem statement ("Messages sent twice").
- Categories fit the domain (people, process, tools, environment, or code, data, network, configuration).
- Mark confirmed causes with `data-tone="danger"` and a tag "confirmed"; leave the rest neutral.

## Anti-patterns

- Solutions written as causes.
- More than about six causes on one bone.

## Examples

- Why a nightly backup fails: storage, schedule, credentials, network.
)md"},
    DiagramReference{"flowchart", R"md(# Flowchart

Best for: a procedure with decisions: what happens next depends on a question.

## Layout conventions

- Top to bottom; the expected path runs straight down.
- Steps are rectangles, decisions diamonds with a yes or no question, start and end rounded.
- Label both exits of every decision; "no" exits leave to one side consistently.
- Refusal ends use `data-tone="danger"`; the good end `success`.

## Anti-patterns

- Long text in diamonds: keep the question short and explain below.
- Lines that go back up without an arrowhead.

## Examples

- The checks a saved document passes, each refusal ending in its message.
)md"},
    DiagramReference{"gantt", R"md(# Gantt chart

Best for: planned work over calendar time: tasks, their durations, dependencies and milestones.

## Layout conventions

- Time runs left to right with a labelled axis at the top (days, weeks or months, one unit only).
- One row per task, in start order; the task name sits in a left column, not inside the bar.
- Bars are `d-node` rectangles; the critical path is `d-accent`; finished work may be filled with `--wash`.
- Milestones are small diamonds on their date with a label.
- Dependencies are thin `d-line` arrows from the end of one bar to the start of the next.
- Mark today with a vertical `data-tone="info"` line labelled "Today".

## Anti-patterns

- More than about fifteen rows: group tasks into phases.
- Bars with their labels inside that get cut off on phones; put the chart in `.scroll` or list the plan as a table under `.narrow-only`.

## Examples

- A release plan with design, build, test and launch phases.
)md"},
    DiagramReference{"heatmap", R"md(# Heatmap

Best for: one measure across two categorical or binned dimensions: hour by weekday, module by release.

## Inputs

- The row and column categories in their natural order, and one value per cell.
- The value range and whether it diverges around a midpoint.

## Layout conventions

- Draw it as a grid of equal cells; row labels on the left, column labels on top.
- One hue from light to strong for a sequential measure (`--wash` to `--accent` through `color-mix`); two hues (`--info` and `--danger`) around a neutral middle for a diverging one.
- Print the value in each cell when there are fewer than about 60 cells; otherwise give a legend bar with its scale.
- Keep text contrast: dark text on light cells, `--accent-ink` on strong ones.
- Empty cells are blank with a thin `--rule` outline, never the lowest colour.

## Layout geometry

- Cells of at least 28 by 28 units; on phones wrap the figure in `.scroll` and keep the row labels visible in a table instead when it must scroll.

## Dark mode

- Mix tones with `--surface`, never with white, so the scale holds in the dark scheme.

## Anti-patterns

- A rainbow scale.
- Sorting rows by value when they have a natural order, or the reverse.

## Examples

- Build failures by module and week.
- Support tickets by weekday and hour.
)md"},
    DiagramReference{"high-level", R"md(# High-level overview

Best for: the first figure of a document: the whole system or process in a handful of parts, so that later figures have a map to refer to.

## Inputs

- The three to seven parts a newcomer must know, their one-line purposes, and the one path that matters most.
- Who uses the system and what they get.

## Layout geometry

- One row of parts for a pipeline, a hub with spokes for a platform, or two rows (front and back) for a client and server.
- Leave generous space: parts at least 120 units wide with 40 units between them.
- Put users or callers at the left edge, outcomes at the right edge.

## Layout conventions

- Each part: a `d-node` with a short name in `d-title` and a purpose in `d-label`, at most six words.
- One `d-flow` path shows the main journey; number its stops if the text walks through them (then consider a `.walkthrough`).
- Everything else is quieter: `d-line`, no arrowheads unless direction matters.
- Repeat the part names exactly in the text and in later figures.

## Interaction

- A `.walkthrough` with one step per stop works well here; mark the parts with `data-step`.
- Without the script the figure is still complete.

## Complexity budget

- Seven parts at most, one path, no more than three labels on connectors.

## Anti-patterns

- Every component in the first figure.
- A legend: if the overview needs one, it is too detailed.
- Names that differ from those in the detailed figures.

## Examples

- A desktop app, its two agent back ends, the database and the mobile relay.
- A data pipeline from collection to dashboard in five stops.
)md"},
    DiagramReference{"it-state", R"md(# IT state model

Best for: the states of an operational object (a job, a ticket, a deployment, a device) with the events, guards and side effects that move it, and the recovery paths after failures.

## Inputs

- The states, each with a short name and what is true in it.
- The transitions: event, guard, action, and whether the action is durable.
- Failure states and how each is left.

## Layout conventions

- States are rounded `d-node` rectangles with a noun or adjective name; the start is a filled dot.
- Put what is true in a state in a `d-label` under its name, at most six words.

## Layout geometry

- Main lifecycle left to right along one row: created, running, done.
- Failure and waiting states on a second row below the state they leave from.
- Terminal states at the right end with a double outline.

## Connector rules

- Label each transition "event [guard] / action".
- Retry and resume arrows curve back and use `data-tone="warning"`.
- A transition that writes a durable record marks it with a small store symbol and its name.

## Colour overrides

- Neutral for normal states, `success` for the good terminal, `danger` for failed terminals, `warning` for waiting and retrying.

## Dark mode

- All fills from `--surface`, `--wash` and `color-mix` with tones; no fixed light colours.

## Complexity budget

- About ten states. Split substates into a second figure when a state has its own lifecycle.

## Anti-patterns

- States named after actions ("sending" is a state, "send" is an event).
- Transitions without events.
- Missing exits from failure states.

## Examples

- An outbox entry: queued, claimed, sending, sent; failed and held, with the recovery after a crash.
- A deployment: pending, rolling out, healthy, degraded, rolled back.
)md"},
    DiagramReference{"journey", R"md(# Journey

Best for: what a person does and experiences across stages of a task, with the touchpoints and feelings at each.

## Layout conventions

- Stages are columns left to right, each with a short title.
- Rows: actions, touchpoints (which screen or system), thoughts, and an experience line.
- The experience line rises and falls across stages; mark low points with `data-tone="danger"` and the opportunity in a `.note` under the figure.
- Keep one persona per journey; name them in the caption.
- On phones, present the stages as an `ol.timeline` or a table inside `.scroll`.

## Anti-patterns

- System internals in a user journey.
- An experience line without the reason for each dip.

## Examples

- A new user from download to first finished task.
)md"},
    DiagramReference{"kanban", R"md(# Kanban board

Best for: work items by status at one moment, and where work piles up.

## Layout conventions

- Columns are statuses left to right in flow order; each has a title and a count, plus its limit when there is one ("In review 4/3").
- Cards are small `d-node` rectangles with a short title and an owner or tag.
- A column over its limit gets `data-tone="warning"` on its header.
- Blocked cards carry a `danger` tag.
- Use HTML (`.columns` with lists) rather than SVG when the board is mostly text.

## Anti-patterns

- More than about eight cards per column: show counts and the top cards.

## Examples

- A team's board with a review column over its limit.
)md"},
    DiagramReference{"layers", R"md(# Layers

Best for: a stack where each layer uses only the one below it.

## Layout conventions

- Horizontal bands of equal height, the lowest layer at the bottom.
- Each band holds its name on the left and its parts as small boxes.
- The layer the text discusses is `d-accent`.
- An arrow that skips a layer is a fault; draw it in `danger` if you show one.

## Examples

- Commands, services, repositories and platform.

## Anti-patterns

- Layers that are really steps in time: use `process`.
)md"},
    DiagramReference{"line", R"md(# Line chart

Best for: how one or a few measures change over an ordered, continuous dimension, usually time.

## Inputs

- The series with their values, the unit, the time range and any events that explain changes.
- Whether the reader compares series with each other or each with a threshold.

## Layout conventions

- A title that states the finding ("Sessions doubled after the March release"), the unit in the value axis title.
- Draw the chart in SVG with a `viewBox`, so it scales on phones; give the key numbers in the text as well.

## Layout geometry

- Plot area with a left value axis and a bottom time axis; leave 40 units on the left for tick labels and 24 below.
- Aspect ratio between 2:1 and 3:1 on wide screens; on phones keep the same drawing and let it scale, with at most five ticks per axis.
- Place the latest value at the right edge; label it there.

## Axes and ticks

- Time ticks at round units (each month, each week); label the first tick of a year or month in full.
- The value axis starts at zero for counts and amounts; for rates and temperatures it may start near the data, and the caption says so.
- Light horizontal grid lines in `--rule`; no vertical grid.

## Series

- At most four series in one chart; more goes into small multiples (one small chart per series, shared axes).
- Label series at their right ends instead of a legend; use a legend only when ends collide.
- The series the text discusses is `d-flow` in `--accent` at width 2.5; others `d-line` in `--muted` at width 1.5.
- Use tone for thresholds: a dashed `data-tone="danger"` line labelled "limit".
- Missing data is a gap, never a line drawn through zero.

## Points and markers

- Draw markers only when points are sparse (under about 20) or when a point is discussed.
- Annotate events with a short vertical `d-line` and a `d-label` at the top of the plot.

## Area and bands

- Fill under a line only for a single series that represents an amount.
- Show uncertainty as a band in `color-mix(in srgb, var(--accent) 15%, transparent)` around the line.

## Interaction

- Hover is not available on phones; never hide values that the text needs behind interaction.
- A `.views` block can switch between time ranges ("Week", "Year").

## Motion

- A line can draw in once with `stroke-dasharray` and `tvo-fill`-like timing; reduced motion removes it.

## Dark mode

- Lines use theme variables; grid lines `--rule`; never fixed greys.

## Complexity budget

- Four series, one threshold, three annotations.

## Anti-patterns

- Dual value axes: use two charts above each other with a shared time axis.
- Smoothed curves that invent values between points.
- Lines for categories without order: use bars.
- A legend far from the lines.

## Examples

- Daily active sessions for the last 90 days with the release days marked.
- Latency at the 50th and 99th percentile against the 500 ms limit.
)md"},
    DiagramReference{"loop", R"md(# Loop

Best for: a process that repeats: a feedback cycle, a control loop, a retry cycle, an agent's plan-act-check loop.

## Layout geometry

- Place three to six stages evenly on a circle or a rounded rectangle; the cycle runs clockwise starting at the top.
- Arrows follow the loop between the stages, outside the stage boxes.
- The exit from the loop leaves at the stage where it happens, outward, to a terminal outside the circle.

## Layout conventions

- Stages are `d-node` boxes with a verb name ("Plan", "Act", "Check").
- The condition that repeats the loop sits on the arrow that closes it.
- A recovery loop (retry after failure) is a smaller inner loop in `data-tone="warning"` with its limit ("up to 3 times").
- Use `d-moving` on the loop path to show it is running; `d-token` can travel it when one item goes round.

## Anti-patterns

- A loop without an exit.
- Counter-clockwise loops mixed with clockwise ones.

## Examples

- An agent that writes a draft, takes screenshots, reviews them and revises.
- Exponential back-off retries around a network call.
)md"},
    DiagramReference{"medallion", R"md(# Medallion architecture

Best for: a data platform organised in refinement tiers (raw, cleaned, business-ready), often called bronze, silver and gold.

## Inputs

- The sources, the tiers with what each holds, the jobs between tiers and the consumers of the top tier.
- Quality checks and where data is rejected.

## Layout geometry

- Tiers are three vertical columns left to right, each a `d-wash` area with the tier name at the top and its tables as `d-node` boxes.
- Sources stand left of the first tier; consumers right of the last.
- Jobs between tiers are labelled arrows; align tables that derive from each other on one row.

## Layout conventions

- Name the tiers by what they guarantee ("Raw: as received", "Clean: typed and deduplicated", "Served: business views"), not only by metal names.
- Rejected records go to a quarantine store drawn under the tier that rejects them, in `data-tone="warning"`.
- The table the text discusses is `d-accent`.

## Colour overrides

- Do not colour tiers bronze, silver and gold: the colours carry no meaning and fail in dark mode. Keep tiers neutral.

## Dark mode

- Areas in `--wash`, tables in `--surface`; everything from theme variables.

## Complexity budget

- At most five tables per tier; group the rest.

## Anti-patterns

- Arrows that skip from raw straight to consumers without saying why.
- Quality checks that are mentioned in text but missing in the figure.

## Examples

- Click events landing raw, cleaned into sessions, and served as daily engagement tables to dashboards.
)md"},
    DiagramReference{"nested", R"md(# Nested boxes

Best for: containment: what lives inside what, such as processes in machines or modules in packages.

## Layout conventions

- Each container is a `d-wash` rectangle with its label at the top left; contents are `d-node` boxes inside with padding of at least 16 units.
- At most three levels of nesting.
- The item the text discusses is `d-accent`.

## Examples

- A window holding a web view that holds the page and its frames.

## Anti-patterns

- Nesting used for grouping that has no containment: use a `d-wash` group in an `architecture` figure.
)md"},
    DiagramReference{"org-chart", R"md(# Org chart

Best for: who reports to whom, or which team owns which area.

## Layout conventions

- A tree top down: the head at the top, direct reports in one row under them.
- Each box holds a role first and a name second; for teams, the team name and its area.
- Connectors are right-angled `d-line` paths from the parent's bottom to a shared bar above the children.
- Wide rows wrap into two rows with the same parent connector, or the chart becomes a nested list on phones (`.narrow-only`).
- Dotted lines for secondary reporting, explained in the caption.

## Anti-patterns

- Photos or decorative icons instead of roles.
- More than about twelve boxes in one row.

## Examples

- A product group with design, engineering and support teams.
)md"},
    DiagramReference{"polar", R"md(# Polar chart

Best for: data on a cyclic dimension (hour of day, direction, month of year) where the wrap-around matters.

## Inputs

- The cyclic dimension with its period and the values per bin.

## Layout geometry

- Angle is the cyclic dimension, starting at the top and running clockwise; radius is the value.
- Draw equal bins as wedges (a polar bar chart) or a closed line through the bin values.
- Radius grows with the square root of the value when the area of a wedge carries meaning; say so in the caption.
- Rings for the value scale in `--rule`, with labels on one spoke only.

## Layout conventions

- Label the angle at the quarters (midnight, 6:00, noon, 18:00; or N, E, S, W).
- One series, or two in contrasting tones with direct labels.
- A bar chart beside it helps readers who find angles hard to compare; give one under `.narrow-only` on phones.

## Anti-patterns

- Polar charts for data that does not wrap.
- Stacked wedges with many series.

## Examples

- Commits by hour of day.
- Wind direction frequency at a site.
)md"},
    DiagramReference{"process", R"md(# Process

Best for: an ordered series of steps that turn an input into an output, with the actors, artefacts and hand-offs that matter.

## Inputs

- The steps in order, each with a verb name, its input, its output and who performs it.
- Where the process can stop, wait or loop back.

## Layout geometry

- Steps run left to right in one row on wide screens; more than five steps wrap into a second row that continues in the same direction, joined by a connector that turns down at the right end.
- On phones the same steps read top to bottom: give an `ol.steps` list under `.narrow-only` and the figure under `.wide-only`, or draw the figure vertically from the start.
- Equal step widths; artefacts (documents, records) sit on the connectors between steps as small rounded labels.

## Layout conventions

- Steps are `d-node` rectangles numbered in a small circle at their top left; the step the text discusses is `d-accent`.
- Waits are drawn as a clock or hourglass `d-icon` on the connector with the duration.
- Loops back use `data-tone="warning"` and say how often they may repeat.
- Refusal or abort paths leave downward to a `danger` terminal.

## Connector rules

- Straight horizontal connectors between steps, arrowheads at the target, labels above the line.
- A hand-off between actors crosses a lane line; name what is handed over.

## Interaction

- A `.walkthrough` fits a process naturally: one step of `ol.steps` per process step, with `data-step` on the figure's parts.
- Without the script, the list reads as the complete description.

## Motion

- A `d-token` can travel the connectors to show one item moving; the reduced-motion rule hides it.

## Colour overrides

- Keep all steps neutral unless a tone carries meaning; do not colour steps by actor (use lanes for actors).

## Dark mode

- Only theme variables and `color-mix` with tones.

## Complexity budget

- About eight steps per figure; group steps into phases and draw one figure per phase beyond that.

## Anti-patterns

- Steps named with nouns ("Validation") instead of verbs ("Validate the order").
- Decisions hidden inside steps: when a step branches, use a `flowchart`.
- Arrows that go both ways.

## Examples

- From a user's message to the agent's reply: queue, claim, preflight, send, stream, settle.
- Publishing a revision: write the draft, flush, record the commit, rename, write metadata.
)md"},
    DiagramReference{"pyramid", R"md(# Pyramid

Best for: a hierarchy where each level rests on a wider one below it and the levels differ in size or importance.

## Layout conventions

- Three to five horizontal bands, widest at the bottom; equal band heights.
- The label of each band sits inside it when it fits, otherwise to the right with a leader.
- Only use the width to mean something (count, effort, frequency); say what in the caption.
- The band the text discusses is `d-accent`.

## Anti-patterns

- A pyramid for a plain list.
- Three-dimensional shading.

## Examples

- The test pyramid: many unit tests, fewer integration tests, few end-to-end tests.
)md"},
    DiagramReference{"quadrant", R"md(# Quadrant

Best for: placing items on two judgement axes (effort and value, risk and likelihood) to sort them into four groups.

## Inputs

- The two axes with what low and high mean for each.
- The items with a position on each axis and a short name.

## Layout geometry

- A square plot split by a vertical and a horizontal line at the midpoints.
- Axis titles outside the square; "low" and "high" at the ends of each axis.
- Each quadrant carries a short name in its outer corner in `d-label` ("Quick wins", "Avoid").

## Layout conventions

- Items are small circles with a label beside them; move labels, never the points, to avoid overlap.
- The quadrant that calls for action can take a light `d-wash` fill; its items keep neutral colour unless a tone means something.
- The item the text discusses is `d-accent`.

## Anti-patterns

- Pretending precision: positions are judgements, so avoid tick numbers.
- More than about fifteen items.

## Examples

- Feature requests by user value and build effort.
- Risks by likelihood and impact.
)md"},
    DiagramReference{"radar", R"md(# Radar chart

Best for: comparing a few items across five to eight scored criteria on the same scale.

## Inputs

- The criteria with one common scale, and the scores per item.

## Layout geometry

- Spokes evenly spaced, starting at the top and running clockwise, one per criterion.
- Concentric rings at each scale step in `--rule`; scale labels along the first spoke only.
- Each item is a closed polygon; at most three items.

## Layout conventions

- The first item is `d-flow` with a light fill mixed from `--accent`; others `d-line` with no fill or a different tone.
- Criterion labels outside the outermost ring, aligned away from the centre.
- Give the same scores as a table under the figure, so readers can compare exact values.

## Anti-patterns

- Criteria on different scales.
- Reading area as a total: the area depends on the order of the spokes.
- More than three polygons.

## Examples

- Two database options scored on speed, cost, operations, tooling and scale.
)md"},
    DiagramReference{"sankey", R"md(# Sankey

Best for: how a quantity splits and flows between stages, where the width of each flow shows its size.

## Inputs

- The nodes by stage and the flow between each pair with one unit for all.
- The total at each stage (flows in and out should balance, or a loss node takes the difference).

## Layout geometry

- Stages are columns left to right; nodes are thin vertical bars whose height equals the total through them.
- Flows are bands between nodes, drawn as cubic curves with a width equal to their value on the shared scale.
- Order nodes in each column to reduce crossings, the largest at the top.

## Layout conventions

- Label each node with its name and value; label big flows on the band, small ones not at all.
- Colour bands by their source node, or grey all bands and colour the one path the text discusses with `--accent`.
- Losses leave downward in `data-tone="danger"`.

## Colour overrides

- Bands mix their colour with transparency (`color-mix(in srgb, var(--accent) 35%, transparent)`) so overlaps stay readable.

## Dark mode

- Mix with `--surface` or transparency, never with white.

## Complexity budget

- About four stages and twenty flows.

## Anti-patterns

- Flows that do not balance without a loss node.
- A sankey for a single split: a bar chart is clearer.

## Examples

- Sign-up funnel from visit to paid plan, with the drop-off at each stage.
- Energy from sources through uses to losses.
)md"},
    DiagramReference{"scatter", R"md(# Scatter plot

Best for: the relation between two measures across many items, clusters, and outliers.

## Inputs

- Two measures per item with units, and optionally a category or a third measure.
- Which items the text names.

## Layout conventions

- Each point is one item; say in the caption what an item is ("one page of the site").
- Put the measure the reader thinks of as the cause on the horizontal axis.

## Layout geometry

- Plot area with axes on the left and bottom, 40 units reserved for tick labels.
- Square or 4:3; on phones keep the aspect and let it scale.
- Axis ranges slightly larger than the data; start at zero only when zero means something for both.

## Axes and ticks

- Four to six round ticks per axis; grid lines in `--rule` at the ticks.
- Axis titles with units at the ends ("Requests per second").
- A logarithmic axis when the data spans several orders of magnitude; say so in the axis title.

## Points

- Small circles (radius 3 to 4) with a light fill and a stroke, so overlapping points stay visible.
- With more than about 500 points, reduce the radius and the opacity, or bin them into a heatmap.
- A category uses at most four tones, each labelled directly near its cluster.
- A third measure may set the radius (area proportional to value); give a size key.

## Labels and annotations

- Label only the points the text discusses, with a short leader; move labels, never points.
- A trend line only when a fit is meaningful; draw it as a `d-line` and give the fit in the caption.
- Reference lines (a target, a limit) are dashed with a label at their end.

## Interaction

- Do not rely on hover to name points; name what matters in the figure or the text.
- A `.views` block can switch between a linear and a logarithmic view.

## Dark mode

- Points and lines from theme variables; fills from `color-mix` with transparency.

## Complexity budget

- One relation per chart, up to four categories, up to eight labelled points.

## Anti-patterns

- Connecting points with lines when they have no order.
- Two categories that differ only by colour with no label.
- Implying cause from correlation in the caption.

## Examples

- Page weight against load time for each page of a site, with the slowest three named.
- Test duration against flakiness for each test suite.
)md"},
    DiagramReference{"sequence", R"md(# Sequence diagram

Best for: the messages between participants in time order for one scenario: a request, a handshake, a protocol exchange.

## Layout geometry

- Participants as boxes along the top, left to right in the order they first act; a dashed vertical lifeline under each.
- Time runs down; every message is one horizontal arrow, one row apart (about 36 units).
- Activation bars (thin rectangles on a lifeline) show when a participant is busy.

## Layout conventions

- Requests are solid `d-line` arrows with a filled head; replies are dashed with an open head.
- Label each arrow above the line with the method or message name and the key argument.
- Asynchronous notifications use a half arrowhead and `data-tone="info"`.
- A failure reply uses `data-tone="danger"`.
- Group optional or repeated parts in a labelled frame ("alt", "loop", "opt") drawn as a `d-wash` rectangle behind the arrows.
- Mark time-outs on the lifeline with the bound ("35 s").

## Complexity budget

- About six participants and twenty messages; split long scenarios by phase.

## Anti-patterns

- Messages drawn diagonally.
- Participants that never send or receive.
- Mixing two scenarios in one diagram.

## Examples

- The initialize handshake between the desktop and an agent process, then one request and its reply.
- A native messaging host relaying one request to the desktop's socket and back.
)md"},
    DiagramReference{"state", R"md(# State diagram

Best for: the states of one thing and the events that move it between them.

## Layout conventions

- States are rounded `d-node` rectangles with a noun or adjective name ("Queued", "Sent").
- The start is a filled dot; terminal states have a double outline.
- Arrows carry the event that causes the transition; add the guard in brackets when it matters.
- The normal path runs left to right; failure states sit below it in `data-tone="danger"`, retries curve back in `warning`.

## Anti-patterns

- Steps of a procedure drawn as states: use a `flowchart` or `process`.
- A state with no way out that is not terminal.

## Examples

- A message: queued, sending, sent; failed and held.
)md"},
    DiagramReference{"story-map", R"md(# Story map

Best for: the activities of a user across a product, with the stories under each activity sliced into releases.

## Layout conventions

- The backbone is one row of activities left to right in the order a user does them.
- Under each activity, a column of story cards, most essential at the top.
- Horizontal release lines cut across all columns; label each slice ("First release", "Later").
- Cards are small `d-node` rectangles with a short verb phrase; the slice the text discusses has a `d-wash` band behind it.
- Use HTML (`.columns` of lists) when the map is mostly text; keep SVG for small maps.

## Anti-patterns

- Technical tasks as stories.
- Activities out of the user's order.

## Examples

- A notes app: capture, organise, find and share, with the first release slice marked.
)md"},
    DiagramReference{"swimlane", R"md(# Swimlane

Best for: a process split between actors, where the hand-offs matter.

## Layout conventions

- One horizontal lane per actor, named at the left.
- Steps sit in the lane of the actor who does them; time runs left to right.
- Arrows that cross lanes are the hand-offs; label what is handed over.

## Anti-patterns

- A lane for an actor that does nothing in this process.

## Examples

- A refund: the customer asks, support checks, billing pays back.
)md"},
    DiagramReference{"timeline", R"md(# Timeline

Best for: dated events in order, where the spacing or the sequence tells the story.

## Layout conventions

- Use `ol.timeline` for a list of events: one `li` per event starting with the date in `strong`; it is a row when wide and a column in a narrow container.
- In SVG, a horizontal axis with evenly spaced ticks for real time; events as dots with labels alternating above and below.
- The event the text discusses uses `data-tone`.

## Anti-patterns

- Even spacing for uneven time in an SVG timeline: either scale the axis or say that spacing is by order.

## Examples

- The releases of a year with the one that changed storage marked.
)md"},
    DiagramReference{"tree", R"md(# Tree

Best for: a hierarchy with one root: folders, a decision tree, a taxonomy, a call tree.

## Layout conventions

- The root at the top or left; children in order under or right of their parent.
- Right-angled `d-line` connectors; siblings share one bar.
- Leaves in `d-node`, inner nodes bold; the path the text discusses in `d-flow`.
- Collapse large subtrees into one node "12 more" and describe them in the text.
- A nested list under `.narrow-only` helps on phones.

## Anti-patterns

- A tree for a graph with shared children: use `dependency`.

## Examples

- The folders of a project down to the files the text discusses.
)md"},
    DiagramReference{"treemap", R"md(# Treemap

Best for: how a total is divided among many parts, with a hierarchy, where area shows size.

## Inputs

- The hierarchy with a value at each leaf in one unit; parents sum their children.

## Layout geometry

- Squarified layout: rectangles as close to squares as possible, largest at the top left.
- Each parent is a `d-wash` rectangle with a label band at the top; its children fill the rest with a 2-unit gap.
- Two levels at most; deeper levels get their own treemap.

## Layout conventions

- Label a rectangle with its name and value when it is large enough (at least about 60 by 30 units); leave small ones unlabelled and list them in a table under the figure.
- Colour by parent with one hue per parent at low strength, or keep everything neutral and give the rectangle the text discusses `d-accent`.
- A second measure may set the colour on a single-hue scale with a legend.

## Colour overrides

- Tones only with meaning: growth `success`, decline `danger`.

## Dark mode

- Fills from `--surface`, `--wash` and `color-mix`; text in `--ink`.

## Complexity budget

- About forty leaves.

## Anti-patterns

- Treemaps for a handful of parts: a bar chart compares better.
- Negative values, which have no area.

## Examples

- Disk use of a repository by folder and file type.
- A budget by department and team.
)md"},
    DiagramReference{"uml-class", R"md(# UML class diagram

Best for: types of a program with their fields, operations and relations, when the structure is the point.

## Layout conventions

- One box per type with three compartments: name (bold), fields, operations. Leave out compartments that are empty or not discussed.
- Visibility marks (`+`, `-`) only when they matter to the text.
- Relations: inheritance with a hollow triangle at the parent; composition with a filled diamond at the owner; aggregation with a hollow diamond; dependency as a dashed arrow.
- Multiplicities at association ends ("1", "0..*").
- Parents above children; owners left of what they own.
- The type the text discusses is `d-accent`.

## Anti-patterns

- Every getter and setter.
- Relations without direction when direction matters.

## Examples

- A job interface with two implementations and the host that runs them.
)md"},
    DiagramReference{"venn", R"md(# Venn diagram

Best for: the overlap of two or three sets.

## Layout conventions

- Two or three circles of equal size, overlapping evenly; fills with transparency so overlaps show.
- Label each set outside its circle; put the content or count of each region inside it.
- The region the text discusses gets `d-accent`.
- More than three sets: use a table or an upset-style bar chart instead.

## Anti-patterns

- Circle sizes that suggest set sizes when they are not drawn to scale.

## Examples

- Users of the desktop app, the mobile app, and both.
)md"},
    DiagramReference{"wardley", R"md(# Wardley map

Best for: the components of a value chain placed by how visible they are to the user and how evolved they are, to discuss strategy.

## Inputs

- The user and their need at the top, the components that meet it, and the dependencies between them.
- For each component, its stage of evolution: genesis, custom built, product, commodity.

## Layout geometry

- The vertical axis is visibility: the user need at the top, invisible infrastructure at the bottom.
- The horizontal axis is evolution with four labelled stages left to right, separated by dashed lines.
- Components are small circles with names; dependencies are `d-line` links from a component down to what it needs.

## Layout conventions

- Movement (a component expected to evolve) is a dashed arrow to the right in `data-tone="info"` ending at the future position.
- Inertia is a short thick bar in front of a component, in `warning`.
- The component the text discusses is `d-accent`.
- Keep labels short; explain the moves in the text beside the map.

## Anti-patterns

- Exact numbers on the axes: positions are judgements.
- Components without dependencies, floating.

## Examples

- A document tool: users need readable documents; writing, preview, review and storage sit below, with storage already a commodity.
)md"},
    DiagramReference{"waterfall", R"md(# Waterfall chart

Best for: how a starting value becomes an ending value through a sequence of increases and decreases.

## Inputs

- The start value, each change in order with its sign, and the end value; they must add up.

## Layout geometry

- Columns left to right: the start as a full column from zero, then one floating column per change, then the end as a full column.
- Each floating column starts where the previous one ended; thin `d-line` connectors join the tops.
- The value axis starts at zero.

## Layout conventions

- Increases in `data-tone="success"`, decreases in `data-tone="danger"`, start and end neutral (`d-node`).
- Label each change with its signed value above the column ("+120", "−45"); label start and end with totals.
- Order changes by their real sequence, or by size when there is none.
- Subtotals are full columns like the start.

## Colour overrides

- If green and red would carry the wrong meaning (costs rising is bad), switch the tones and say so in the legend.

## Dark mode

- Tones from the theme only; text contrast kept with `--ink`.

## Complexity budget

- About ten changes; group small ones into "Other".

## Anti-patterns

- Changes that do not add up to the end value.
- Floating columns without connectors.

## Examples

- Monthly recurring revenue from the start of the quarter through new, expansion and churn to the end.
- A time budget of a request: from the total time through each phase.
)md"}
};

// The array takes its size from its entries, so an added or removed guide would otherwise go
// unnoticed by code that relies on kDiagramTypeCount. With this check the build stops until both
// agree. It compares counts only: a duplicate or misspelt name passes. Names are also written
// inside the guides, in the routing table of "semantic-patterns" and in hints such as the one in
// "tree" that points to `dependency`, and nothing checks those, so search the texts when renaming
// an entry.
static_assert(kCatalogue.size() == kDiagramTypeCount);

} // namespace

// The span views the constant array without copying it. The array has static storage, so the span
// and its elements stay valid for the whole run and can be kept by callers. Elements come in the
// order written above, with "semantic-patterns" at index 0 and "waterfall" last; reordering the
// entries changes what callers see.
std::span<const DiagramReference> catalogue() { return kCatalogue; }

} // namespace tovalo::services::agent_tools::html_document::diagram_design
