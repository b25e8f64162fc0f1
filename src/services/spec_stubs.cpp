/*
 * Holds the Markdown stubs of a change spec as constants and hands them out in three ways. Callers
 * read a text directly, look up a technical delta by its key, or get a string with the placeholder
 * filled in. The lookup scans a table of views onto the same texts, so the wording of a stub lives
 * in one place. Nothing here changes after start-up, and the functions read no files and need no
 * order of calls.
 */
#include "services/spec_stubs.hpp"

#include "core/text.hpp"

namespace trelbo::services {

// The text starts right after the opening parenthesis and closes on a line of its own, so it has
// no leading blank line and ends with exactly one line break. Moving either delimiter changes the
// bytes of the stub, as does any other edit.
const std::string_view PROPOSAL_TEMPLATE = R"md(# Proposal

## Why
<!-- What problem does this change solve? Who is affected, and why now? -->

## What Changes
<!-- List the behaviours, interfaces and files this change adds, modifies or removes. -->

## Impact
<!-- Which capabilities, services, data and users does this change touch? -->

## Out of Scope
<!-- What this change deliberately does not do. -->
)md";

// The placeholder stands alone between its heading and a blank line, so a replacement needs no
// line break at its end; one that has it leaves two blank lines before the next section.
const std::string_view DESIGN_TEMPLATE = R"md(# Design

## Context
<!-- The current state of the system that matters for this change. -->

## Goals and Non-Goals
<!-- What the design must achieve, and what it leaves alone. -->

## Decisions
<!-- The approach taken, the alternatives considered and why they were rejected. -->

### Affected Elements
{affected_elements}

## Risks and Trade-offs
<!-- What could go wrong, and how it is mitigated. -->

## Migration
<!-- How existing data, configuration and users move to the new behaviour. -->
)md";

// Written out in full rather than derived from DESIGN_TEMPLATE, so an edit to a section they share
// has to be made in both.
const std::string_view DESIGN_TEMPLATE_NO_CONTEXT = R"md(# Design

## Context
<!-- The current state of the system that matters for this change. -->

## Goals and Non-Goals
<!-- What the design must achieve, and what it leaves alone. -->

## Decisions
<!-- The approach taken, the alternatives considered and why they were rejected. -->

## Risks and Trade-offs
<!-- What could go wrong, and how it is mitigated. -->

## Migration
<!-- How existing data, configuration and users move to the new behaviour. -->
)md";

const std::string_view TASKS_TEMPLATE = R"md(# Tasks

## 1. Implementation
- [ ] 1.1 <!-- First implementation step -->
- [ ] 1.2 <!-- Next implementation step -->

## 2. Tests
- [ ] 2.1 <!-- Tests that prove the change works -->

## 3. Documentation
- [ ] 3.1 <!-- Docs, deltas and changelog entries to update -->
)md";

const std::string_view DELTA_SPEC_TEMPLATE = R"md(# Delta

## ADDED
<!-- Requirements, behaviours or elements this change introduces. -->

## MODIFIED
<!-- Existing requirements, behaviours or elements this change alters: name each and describe the new form. -->

## REMOVED
<!-- Requirements, behaviours or elements this change retires, and why. -->
)md";

// A filled stub differs from this raw text in two places, so a comparison with a written file
// needs the result of capability_delta_for for the same domain.
const std::string_view CAPABILITY_DELTA_TEMPLATE = R"md(# Capability Delta: {domain}

<!-- Describe how this capability changes. This file is deltas/{domain}.md. -->

## ADDED Requirements
<!-- New requirements of this capability, each with the scenarios that prove it. -->

## MODIFIED Requirements
<!-- Existing requirements whose behaviour changes: name each and give its new form. -->

## REMOVED Requirements
<!-- Requirements this capability no longer has, and why. -->
)md";

const std::string_view ARCHITECTURE_DELTA_TEMPLATE = R"md(# Architecture Delta

## ADDED
<!-- New components, services or modules: name, type, responsibility and connections. -->

## MODIFIED
<!-- Components whose responsibility, boundaries or connections change. -->

## REMOVED
<!-- Components this change retires. -->
)md";

const std::string_view DATA_MODEL_DELTA_TEMPLATE = R"md(# Data Model Delta

## ADDED
<!-- New entities, fields, relations or indexes, with their types and constraints. -->

## MODIFIED
<!-- Entities or fields whose type, constraint or meaning changes; note any data migration. -->

## REMOVED
<!-- Entities or fields this change drops. -->
)md";

const std::string_view SURFACE_AREA_DELTA_TEMPLATE = R"md(# Surface Area Delta

## ADDED
<!-- New endpoints, commands, events or UI entry points, with their inputs and outputs. -->

## MODIFIED
<!-- Entry points whose contract changes; say whether the change is backward compatible. -->

## REMOVED
<!-- Entry points this change retires. -->
)md";

const std::string_view DATA_FLOWS_DELTA_TEMPLATE = R"md(# Data Flows Delta

## ADDED
<!-- New flows of data: source, destination, payload and trigger. -->

## MODIFIED
<!-- Flows whose route, payload or timing changes. -->

## REMOVED
<!-- Flows this change stops. -->
)md";

const std::string_view EXTERNAL_SERVICES_DELTA_TEMPLATE = R"md(# External Services Delta

## ADDED
<!-- New third-party services or APIs: what they are used for and how they are reached. -->

## MODIFIED
<!-- Integrations whose usage, credentials or limits change. -->

## REMOVED
<!-- Integrations this change drops. -->
)md";

const std::string_view TECH_STACK_DELTA_TEMPLATE = R"md(# Tech Stack Delta

## ADDED
<!-- New languages, frameworks, libraries or tools, with their versions. -->

## MODIFIED
<!-- Upgrades, downgrades or replacements. -->

## REMOVED
<!-- Technologies this change drops. -->
)md";

const std::string_view RULES_DELTA_TEMPLATE = R"md(# Rules Delta

## ADDED
<!-- New principles, process rules, ADRs, checks or constraints, with their rationale. -->

## MODIFIED
<!-- Rules whose wording, status or enforcement changes. -->

## REMOVED
<!-- Rules this change retires or supersedes. -->
)md";

// The size is also fixed in the header, so an eighth stub means changing both. Fewer than seven
// entries would still compile and leave a pair of empty views, which the lookup would then match
// for an empty key.
const std::array<DeltaTemplate, 7> TECHNICAL_DELTA_TEMPLATES = {{
    {"architecture", ARCHITECTURE_DELTA_TEMPLATE},
    {"data_model", DATA_MODEL_DELTA_TEMPLATE},
    {"surface_area", SURFACE_AREA_DELTA_TEMPLATE},
    {"data_flows", DATA_FLOWS_DELTA_TEMPLATE},
    {"external_services", EXTERNAL_SERVICES_DELTA_TEMPLATE},
    {"tech_stack", TECH_STACK_DELTA_TEMPLATE},
    {"rules", RULES_DELTA_TEMPLATE},
}};

// Matches the whole key, case included: "data_model" gives the second entry's text, "Data_Model"
// gives nullptr. The pointer leads into the static table, so the caller must not free it.
const std::string_view* technical_delta_template(std::string_view key) {
  // Bound by reference because the address of the entry's text is returned; with a copy it would
  // dangle.
  for (const auto& entry : TECHNICAL_DELTA_TEMPLATES) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

// For "billing" the title becomes "# Capability Delta: billing" and the hint names
// deltas/billing.md.
std::string capability_delta_for(std::string_view domain) {
  return core::replace_all(CAPABILITY_DELTA_TEMPLATE, "{domain}", domain);
}

std::string design_with_context(std::string_view affected_elements) {
  // The search text must match the template's placeholder letter for letter, or the braces stay in
  // the finished design.
  return core::replace_all(DESIGN_TEMPLATE, "{affected_elements}", affected_elements);
}

}  // namespace trelbo::services
