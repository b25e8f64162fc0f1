#pragma once
// Stable keys of architecture primitives (elements, connections, surface entries,
// capabilities, data entities, data flows, external services, tech-stack entries).
//
// The platform's drift detection joins the records of one primitive from the
// project specs, attestations and pull-request analysis on its key, and derives keys
// by the same rules, so a key computed here must equal the platform's for the same
// type and payload, character for character.
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace trelbo::utils {

// The key of a primitive of primitive_type described by payload; never empty.
//
// A type outside the eight known ones ("element", "connection", "surface_entry",
// "capability", "data_entity", "data_flow", "external_service", "tech_stack_entry";
// compared exactly) gives "unnamed" without reading the payload. Otherwise a payload
// field counts only when it is text holding something other than white space; the key
// is a taken id, trimmed (element `descriptiveId`, capability `capability_id` then
// `capabilityId`, tech-stack entry `slug`), or the slug of a name:
//   element           slug(name)
//   connection        slug(sourceElementName) "::" slug(targetElementName)
//   surface_entry     slug(identifier), else slug("<method> <path>"), else
//                     slug(path), else slug(name)
//   capability        slug(capability_name), else slug(capabilityName)
//   data_entity, data_flow, external_service, tech_stack_entry   slug(name)
// A slug is lower-case a-z, 0-9 and single inner hyphens, at most 80 characters, or
// "unnamed" when nothing is left: 'API Gateway (Beta)' gives 'api-gateway-beta',
// 'Node.js' 'node-js', 'user_profile.json' 'userprofile-json'.
//
// Throws std::invalid_argument when a known type's payload is not a JSON object.
std::string normalize_primitive_key(std::string_view primitive_type, const core::Json& payload);

}  // namespace trelbo::utils
