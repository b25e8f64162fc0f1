#include "commands/cockpit_contract.hpp"

#include "display/json_answer.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <ostream>

namespace trelbo::commands {

ValidationError::ValidationError(std::string record_name, std::string field_path, const std::string& problem)
    : std::runtime_error(record_name + (field_path.empty() ? "" : "." + field_path) + ": " + problem),
      record(std::move(record_name)),
      path(std::move(field_path)) {}

const Field* RecordType::find(std::string_view name_or_key) const {
  for (const Field& field : fields) {
    if (field.key == name_or_key || field.name == name_or_key) return &field;
  }
  return nullptr;
}

namespace {

std::string join_path(const std::string& path, const std::string& part) {
  return path.empty() ? part : path + "." + part;
}

const char* kind_word(const FieldType& type) {
  switch (type.kind) {
    case FieldKind::text: return "a text";
    case FieldKind::integer: return "an integer";
    case FieldKind::number: return "a number";
    case FieldKind::boolean: return "a boolean";
    case FieldKind::free_map: return "a map";
    case FieldKind::map_or_list: return "a map or a list";
    case FieldKind::int_or_text: return "an integer or a text";
    case FieldKind::list: return "a list";
    case FieldKind::dict: return "a map";
    case FieldKind::record: return "a map or record";
  }
  return "a value";
}

[[noreturn]] void refuse(const std::string& record, const std::string& path, const FieldType& type) {
  throw ValidationError(record, path, std::string("expected ") + kind_word(type));
}

Record build(const RecordType& type, const Record::Args& values, const std::string& outer_record,
             const std::string& outer_path);

// Checks one JSON value against a field type and answers the value to store.
Json validate_json(const Json& value, const FieldType& type, const std::string& record, const std::string& path) {
  if (value.is_null()) {
    if (type.nullable) return nullptr;
    throw ValidationError(record, path, "null is not allowed");
  }
  switch (type.kind) {
    case FieldKind::text:
      if (value.is_string()) return value;
      break;
    case FieldKind::integer:
      if (value.is_number_integer()) return value;
      break;
    case FieldKind::number:
      if (value.is_number()) {
        const double number = value.get<double>();
        // A non-finite coordinate cannot be printed as JSON the cockpit reads back.
        if (!std::isfinite(number)) throw ValidationError(record, path, "expected a finite number");
        return Json(number);
      }
      break;
    case FieldKind::boolean:
      if (value.is_boolean()) return value;
      break;
    case FieldKind::free_map:
      if (value.is_object()) return value;
      break;
    case FieldKind::map_or_list:
      if (value.is_object() || value.is_array()) return value;
      break;
    case FieldKind::int_or_text:
      if (value.is_number_integer() || value.is_string()) return value;
      break;
    case FieldKind::list:
      if (value.is_array()) {
        Json out = Json::array();
        for (std::size_t i = 0; i < value.size(); ++i) {
          out.push_back(validate_json(value[i], *type.element, record, join_path(path, std::to_string(i))));
        }
        return out;
      }
      break;
    case FieldKind::dict:
      if (value.is_object()) {
        Json out = Json::object();
        for (const auto& [key, item] : value.items()) {
          out[key] = validate_json(item, *type.element, record, join_path(path, key));
        }
        return out;
      }
      break;
    case FieldKind::record:
      if (value.is_object()) {
        Record::Args args;
        for (const auto& [key, item] : value.items()) args.emplace_back(key, Arg(item));
        return build(*type.record, args, record, path).to_map();
      }
      break;
  }
  refuse(record, path, type);
}

Json validate_arg(const Arg& arg, const FieldType& type, const std::string& record, const std::string& path) {
  if (const Json* json = arg.json()) return validate_json(*json, type, record, path);
  if (const Record* nested = arg.record()) {
    if (type.kind == FieldKind::record && &nested->type() == type.record) return nested->to_map();
    if (type.kind == FieldKind::record) {
      throw ValidationError(record, path, "expected a " + type.record->name + ", got a " + nested->type().name);
    }
    throw ValidationError(record, path, std::string("expected ") + kind_word(type) + ", got a " +
                                            nested->type().name + " record");
  }
  const std::vector<Record>& nested = *arg.records();
  if (type.kind != FieldKind::list) {
    throw ValidationError(record, path, std::string("expected ") + kind_word(type) + ", got a list of records");
  }
  Json out = Json::array();
  for (std::size_t i = 0; i < nested.size(); ++i) {
    out.push_back(validate_arg(Arg(nested[i]), *type.element, record, join_path(path, std::to_string(i))));
  }
  return out;
}

Json default_value(const Field& field, const std::string& record, const std::string& path) {
  switch (field.fallback.kind) {
    case FieldDefault::Kind::required: throw ValidationError(record, path, "field required");
    case FieldDefault::Kind::value: return field.fallback.value;
    case FieldDefault::Kind::new_list: return Json::array();
    case FieldDefault::Kind::new_map: return Json::object();
  }
  return nullptr;
}

}  // namespace

// Builds the stored form of a record: its fields by JSON key and its extras.
// Errors inside a nested record name the outermost record and the full path.
class RecordBuilder {
 public:
  static Record make(const RecordType& type, const Record::Args& values, const std::string& outer_record,
                     const std::string& outer_path) {
    const std::string& record_name = outer_record.empty() ? type.name : outer_record;
    // Per field: the value given and whether it came under the JSON key, which
    // wins over the field name when both are given.
    std::vector<const Arg*> given(type.fields.size(), nullptr);
    std::vector<bool> by_key(type.fields.size(), false);
    Record out(type);
    for (const auto& [name, value] : values) {
      const Field* field = type.find(name);
      if (!field) {
        if (type.keep_extra) out.extra_[name] = value.to_json();
        continue;
      }
      const std::size_t index = static_cast<std::size_t>(field - type.fields.data());
      const bool under_key = name == field->key;
      if (given[index] && by_key[index] && !under_key) continue;
      given[index] = &value;
      by_key[index] = under_key;
    }
    for (std::size_t i = 0; i < type.fields.size(); ++i) {
      const Field& field = type.fields[i];
      const std::string path = join_path(outer_path, field.key);
      if (!given[i]) {
        out.fields_[field.key] = default_value(field, record_name, path);
        continue;
      }
      const Json* json = given[i]->json();
      if (field.coerce && json) {
        out.fields_[field.key] = validate_json(field.coerce(*json, record_name, path), field.type, record_name, path);
      } else {
        out.fields_[field.key] = validate_arg(*given[i], field.type, record_name, path);
      }
    }
    return out;
  }

  static void set(Record& record, std::string_view name, const Arg& value) {
    const RecordType& type = *record.type_;
    const Field* field = type.find(name);
    if (!field) {
      if (!type.keep_extra) throw std::out_of_range(type.name + " has no field " + std::string(name));
      record.extra_[std::string(name)] = value.to_json();
      return;
    }
    const Json* json = value.json();
    record.fields_[field->key] = field->coerce && json
                                     ? validate_json(field->coerce(*json, type.name, field->key), field->type,
                                                     type.name, field->key)
                                     : validate_arg(value, field->type, type.name, field->key);
  }
};

namespace {
Record build(const RecordType& type, const Record::Args& values, const std::string& outer_record,
             const std::string& outer_path) {
  return RecordBuilder::make(type, values, outer_record, outer_path);
}
}  // namespace

Record::Record(const RecordType& type) : type_(&type) {}

Record::Record(const RecordType& type, Args values) : Record(RecordBuilder::make(type, values, "", "")) {}

Record Record::from_map(const RecordType& type, const Json& values) {
  if (!values.is_object()) throw ValidationError(type.name, "", "expected a map of named values");
  Args args;
  for (const auto& [key, item] : values.items()) args.emplace_back(key, Arg(item));
  return RecordBuilder::make(type, args, "", "");
}

const Json& Record::get(std::string_view name) const {
  const Field* field = type_->find(name);
  if (!field) throw std::out_of_range(type_->name + " has no field " + std::string(name));
  return fields_.at(field->key);
}

void Record::set(std::string_view name, Arg value) { RecordBuilder::set(*this, name, value); }

Json Record::to_map() const {
  Json out = fields_;
  for (const auto& [key, item] : extra_.items()) out[key] = item;
  return out;
}

Json Arg::to_json() const {
  if (const Json* json = std::get_if<Json>(&value_)) return *json;
  if (const Record* one = std::get_if<Record>(&value_)) return one->to_map();
  Json out = Json::array();
  for (const Record& item : std::get<std::vector<Record>>(value_)) out.push_back(item.to_map());
  return out;
}

// --- Record type tables ---------------------------------------------------------------

namespace {

FieldType of(FieldKind kind) { return FieldType{kind, false, nullptr, nullptr}; }
FieldType text() { return of(FieldKind::text); }
FieldType integer() { return of(FieldKind::integer); }
FieldType number() { return of(FieldKind::number); }
FieldType boolean() { return of(FieldKind::boolean); }
FieldType free_map() { return of(FieldKind::free_map); }
FieldType map_or_list() { return of(FieldKind::map_or_list); }
FieldType int_or_text() { return of(FieldKind::int_or_text); }
FieldType list_of(FieldType element) {
  return FieldType{FieldKind::list, false, std::make_shared<const FieldType>(std::move(element)), nullptr};
}
FieldType dict_of(FieldType element) {
  return FieldType{FieldKind::dict, false, std::make_shared<const FieldType>(std::move(element)), nullptr};
}
FieldType record_of(const RecordType& type) { return FieldType{FieldKind::record, false, nullptr, &type}; }
FieldType nullable(FieldType type) {
  type.nullable = true;
  return type;
}

const FieldDefault REQUIRED{FieldDefault::Kind::required, nullptr};
const FieldDefault NEW_LIST{FieldDefault::Kind::new_list, nullptr};
const FieldDefault NEW_MAP{FieldDefault::Kind::new_map, nullptr};
FieldDefault preset(Json value) { return FieldDefault{FieldDefault::Kind::value, std::move(value)}; }
const FieldDefault NULL_DEFAULT = preset(nullptr);

Field field(std::string name, FieldType type, FieldDefault fallback, std::string key = {}) {
  Field out;
  out.key = key.empty() ? name : std::move(key);
  out.name = std::move(name);
  out.type = std::move(type);
  out.fallback = std::move(fallback);
  return out;
}

RecordType plain(std::string name, std::vector<Field> fields) {
  RecordType type;
  type.name = std::move(name);
  type.fields = std::move(fields);
  return type;
}

RecordType derived(std::string name, const RecordType& base, std::vector<Field> own) {
  RecordType type;
  type.name = std::move(name);
  type.fields = base.fields;
  type.fields.insert(type.fields.end(), own.begin(), own.end());
  type.keep_extra = base.keep_extra;
  type.base = &base;
  return type;
}

}  // namespace

Json _coerce_sets(const Json& value, const std::string& record, const std::string& path) {
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (const auto& [key, members] : value.items()) {
    const std::string where = join_path(path, key);
    std::vector<Json> items;
    if (members.is_array()) {
      items.assign(members.begin(), members.end());
    } else if (members.is_object()) {
      for (const auto& [member, unused] : members.items()) items.emplace_back(member);
    } else {
      // A text is not taken as the collection of its characters.
      throw ValidationError(record, where, "expected a set or list of paths");
    }
    const bool all_text = std::all_of(items.begin(), items.end(), [](const Json& j) { return j.is_string(); });
    const bool all_numbers = std::all_of(items.begin(), items.end(), [](const Json& j) { return j.is_number(); });
    if (all_text) {
      std::sort(items.begin(), items.end(),
                [](const Json& a, const Json& b) { return a.get_ref<const std::string&>() < b.get_ref<const std::string&>(); });
    } else if (all_numbers) {
      std::sort(items.begin(), items.end(),
                [](const Json& a, const Json& b) { return a.get<double>() < b.get<double>(); });
    } else {
      throw ValidationError(record, where, "the members cannot be sorted");
    }
    out[key] = Json(items);
  }
  return out;
}

const RecordType& context_owned_item_type() {
  static const RecordType type = [] {
    RecordType t = plain("ContextOwnedItem", {
                                                 field("id", text(), REQUIRED),
                                                 field("owning_scope", text(), REQUIRED, "owningScope"),
                                                 field("scope_id", nullable(int_or_text()), NULL_DEFAULT, "scopeId"),
                                                 field("status", text(), preset("active")),
                                                 field("metadata", free_map(), NEW_MAP),
                                             });
    t.keep_extra = true;
    return t;
  }();
  return type;
}

const RecordType& rule_item_type() {
  static const RecordType type =
      derived("RuleItem", context_owned_item_type(),
              {
                  field("rule_type", text(), REQUIRED, "ruleType"),
                  field("name", text(), REQUIRED),
                  field("description", text(), preset("")),
                  field("rationale", nullable(text()), NULL_DEFAULT),
                  field("command_pattern", nullable(text()), NULL_DEFAULT, "commandPattern"),
                  field("enforcement", nullable(text()), NULL_DEFAULT),
                  field("applies_at", list_of(text()), NEW_LIST, "appliesAt"),
                  field("applicable_file_patterns", list_of(text()), NEW_LIST, "applicableFilePatterns"),
                  field("check_type", nullable(text()), NULL_DEFAULT, "checkType"),
              });
  return type;
}

const RecordType& memory_item_type() {
  static const RecordType type = derived("MemoryItem", context_owned_item_type(),
                                         {
                                             field("key", text(), REQUIRED),
                                             field("content", text(), preset("")),
                                         });
  return type;
}

const RecordType& skill_item_type() {
  static const RecordType type = derived("SkillItem", context_owned_item_type(),
                                         {
                                             field("slug", text(), REQUIRED),
                                             field("content", text(), preset("")),
                                             field("enabled", boolean(), preset(true)),
                                         });
  return type;
}

const RecordType& rules_data_type() {
  static const RecordType type = plain("RulesData", {field("rules", list_of(record_of(rule_item_type())), REQUIRED)});
  return type;
}

const RecordType& memories_data_type() {
  static const RecordType type = plain("MemoriesData", {
                                                           field("memories", list_of(record_of(memory_item_type())), REQUIRED),
                                                           field("facets", free_map(), NEW_MAP),
                                                       });
  return type;
}

const RecordType& skills_data_type() {
  static const RecordType type =
      plain("SkillsData", {field("skills", list_of(record_of(skill_item_type())), REQUIRED)});
  return type;
}

const RecordType& context_mutation_data_type() {
  static const RecordType type = plain("ContextMutationData", {
                                                                  field("primitive", text(), REQUIRED),
                                                                  field("operation", text(), REQUIRED),
                                                                  field("item", free_map(), REQUIRED),
                                                              });
  return type;
}

const RecordType& project_summary_type() {
  static const RecordType type = plain("ProjectSummary", {
                                                             field("id", integer(), REQUIRED),
                                                             field("title", text(), preset("")),
                                                             field("description", text(), preset("")),
                                                             field("active", boolean(), preset(true)),
                                                             field("github_owner", nullable(text()), NULL_DEFAULT),
                                                             field("github_repo", nullable(text()), NULL_DEFAULT),
                                                             field("github_branch", nullable(text()), NULL_DEFAULT),
                                                         });
  return type;
}

const RecordType& project_list_data_type() {
  static const RecordType type =
      plain("ProjectListData", {
                                   field("projects", list_of(record_of(project_summary_type())), REQUIRED),
                                   // Why the list is empty when it could not be asked for: "no_api_key",
                                   // "fetch_failed"; null for the platform's own answer.
                                   field("reason", nullable(text()), NULL_DEFAULT),
                               });
  return type;
}

const RecordType& project_show_data_type() {
  static const RecordType type = plain("ProjectShowData", {
                                                              field("project_id", nullable(integer()), REQUIRED),
                                                              field("project_name", nullable(text()), NULL_DEFAULT),
                                                              field("api_url", text(), REQUIRED),
                                                          });
  return type;
}

const RecordType& project_metadata_data_type() {
  static const RecordType type = plain("ProjectMetadataData", {
                                                                  field("project_id", integer(), REQUIRED),
                                                                  field("title", text(), preset("")),
                                                                  field("active", boolean(), preset(true)),
                                                                  field("github_connected", boolean(), preset(false)),
                                                                  field("team", nullable(free_map()), NULL_DEFAULT),
                                                                  field("subscription", nullable(free_map()), NULL_DEFAULT),
                                                                  field("automations", nullable(free_map()), NULL_DEFAULT),
                                                                  // Why only defaults came: "no_project",
                                                                  // "no_api_key", "fetch_failed"; null otherwise.
                                                                  field("reason", nullable(text()), NULL_DEFAULT),
                                                              });
  return type;
}

const RecordType& personal_counts_type() {
  static const RecordType type = plain("PersonalCounts", {
                                                             field("rules", integer(), preset(0)),
                                                             field("memories", integer(), preset(0)),
                                                             field("skills", integer(), preset(0)),
                                                         });
  return type;
}

const RecordType& connected_info_type() {
  static const RecordType type = plain("ConnectedInfo", {
                                                            field("team", nullable(text()), NULL_DEFAULT),
                                                            field("tier", nullable(text()), NULL_DEFAULT),
                                                            field("last_answer", nullable(text()), NULL_DEFAULT),
                                                            field("answering", boolean(), preset(false)),
                                                        });
  return type;
}

const RecordType& context_status_data_type() {
  static const RecordType type =
      plain("ContextStatusData", {
                                     field("mode", text(), REQUIRED),
                                     field("personal_counts", record_of(personal_counts_type()), REQUIRED),
                                     field("connected", nullable(record_of(connected_info_type())), NULL_DEFAULT),
                                 });
  return type;
}

const RecordType& spec_summary_type() {
  static const RecordType type = plain("SpecSummary", {
                                                          field("domain", text(), REQUIRED),
                                                          field("updated_at", nullable(text()), NULL_DEFAULT),
                                                      });
  return type;
}

const RecordType& spec_list_data_type() {
  static const RecordType type = plain("SpecListData", {
                                                           field("available", boolean(), REQUIRED),
                                                           field("specs", list_of(record_of(spec_summary_type())), NEW_LIST),
                                                           field("reason", nullable(text()), NULL_DEFAULT),
                                                       });
  return type;
}

const RecordType& spec_show_data_type() {
  static const RecordType type = plain("SpecShowData", {
                                                           field("available", boolean(), REQUIRED),
                                                           field("domain", text(), REQUIRED),
                                                           field("content", nullable(text()), NULL_DEFAULT),
                                                           field("updated_at", nullable(text()), NULL_DEFAULT),
                                                           field("reason", nullable(text()), NULL_DEFAULT),
                                                       });
  return type;
}

const RecordType& canonical_doc_data_type() {
  static const RecordType type = plain("CanonicalDocData", {
                                                               field("available", boolean(), REQUIRED),
                                                               field("name", text(), REQUIRED),
                                                               field("content", nullable(text()), NULL_DEFAULT),
                                                               field("updated_at", nullable(text()), NULL_DEFAULT),
                                                               field("reason", nullable(text()), NULL_DEFAULT),
                                                           });
  return type;
}

const RecordType& workspace_type() {
  static const RecordType type = plain("Workspace", {
                                                        field("path", text(), REQUIRED),
                                                        field("project_id", nullable(text()), NULL_DEFAULT),
                                                    });
  return type;
}

const RecordType& workspace_list_data_type() {
  static const RecordType type =
      plain("WorkspaceListData", {field("workspaces", list_of(record_of(workspace_type())), REQUIRED)});
  return type;
}

const RecordType& session_type() {
  static const RecordType type = plain("Session", {
                                                      field("slug", text(), REQUIRED),
                                                      field("agent", nullable(text()), NULL_DEFAULT),
                                                      field("session_id", nullable(text()), NULL_DEFAULT),
                                                      field("head", nullable(text()), NULL_DEFAULT),
                                                      field("chain_verified", boolean(), REQUIRED),
                                                      field("updated_at", nullable(text()), NULL_DEFAULT),
                                                  });
  return type;
}

const RecordType& session_list_data_type() {
  static const RecordType type =
      plain("SessionListData", {field("sessions", list_of(record_of(session_type())), REQUIRED)});
  return type;
}

const RecordType& process_ledger_type() {
  static const RecordType type = plain("ProcessLedger", {
                                                            field("records", integer(), REQUIRED),
                                                            field("head", nullable(text()), NULL_DEFAULT),
                                                            field("chain_verified", boolean(), REQUIRED),
                                                        });
  return type;
}

const RecordType& process_data_type() {
  static const RecordType type =
      plain("ProcessData", {
                               field("has_ledger", boolean(), REQUIRED),
                               field("tier", nullable(text()), NULL_DEFAULT),
                               field("slug", nullable(text()), NULL_DEFAULT),
                               field("ledger", nullable(record_of(process_ledger_type())), NULL_DEFAULT),
                               field("milestones", list_of(free_map()), NEW_LIST),
                               field("review_rounds", nullable(integer()), NULL_DEFAULT),
                               field("tests", nullable(list_of(free_map())), NULL_DEFAULT),
                               field("spec", nullable(free_map()), NULL_DEFAULT),
                           });
  return type;
}

const RecordType& impact_data_type() {
  static const RecordType type = [] {
    RecordType t = plain("ImpactData", {
                                           field("affected_elements", dict_of(list_of(text())), REQUIRED),
                                           field("applicable_rules", dict_of(free_map()), REQUIRED),
                                           field("unmapped_files", list_of(text()), REQUIRED),
                                           field("has_map", boolean(), REQUIRED),
                                       });
    t.fields[0].coerce = &_coerce_sets;
    return t;
  }();
  return type;
}

const RecordType& session_show_data_type() {
  static const RecordType type = plain("SessionShowData", {
                                                              field("available", boolean(), REQUIRED),
                                                              field("agent", nullable(text()), NULL_DEFAULT),
                                                              field("session_id", nullable(text()), NULL_DEFAULT),
                                                              field("session_source", nullable(text()), NULL_DEFAULT),
                                                              field("facts", nullable(free_map()), NULL_DEFAULT),
                                                              field("process", nullable(free_map()), NULL_DEFAULT),
                                                              field("shipped", list_of(free_map()), NEW_LIST),
                                                              field("impact", nullable(free_map()), NULL_DEFAULT),
                                                              field("reason", nullable(text()), NULL_DEFAULT),
                                                          });
  return type;
}

const RecordType& state_category_data_type() {
  static const RecordType type = plain("StateCategoryData", {
                                                                field("available", boolean(), REQUIRED),
                                                                field("category", text(), REQUIRED),
                                                                field("data", nullable(map_or_list()), NULL_DEFAULT),
                                                                field("reason", nullable(text()), NULL_DEFAULT),
                                                            });
  return type;
}

const RecordType& diagram_position_type() {
  static const RecordType type = plain("DiagramPosition", {
                                                              field("x", number(), REQUIRED),
                                                              field("y", number(), REQUIRED),
                                                          });
  return type;
}

const RecordType& diagram_dimensions_type() {
  static const RecordType type = plain("DiagramDimensions", {
                                                                field("width", number(), REQUIRED),
                                                                field("height", number(), REQUIRED),
                                                            });
  return type;
}

const RecordType& diagram_element_type() {
  static const RecordType type =
      plain("DiagramElement", {
                                  field("slug", text(), REQUIRED),
                                  field("name", nullable(text()), NULL_DEFAULT),
                                  field("type", nullable(text()), NULL_DEFAULT),
                                  field("position", nullable(record_of(diagram_position_type())), NULL_DEFAULT),
                                  field("dimensions", nullable(record_of(diagram_dimensions_type())), NULL_DEFAULT),
                                  field("parent", nullable(text()), NULL_DEFAULT),
                                  field("is_boundary", boolean(), preset(false)),
                              });
  return type;
}

const RecordType& diagram_connection_type() {
  static const RecordType type = plain("DiagramConnection", {
                                                                field("source", text(), REQUIRED),
                                                                field("target", text(), REQUIRED),
                                                                field("type", text(), REQUIRED),
                                                                field("protocol", nullable(text()), NULL_DEFAULT),
                                                            });
  return type;
}

const RecordType& diagram_flow_step_type() {
  static const RecordType type = plain("DiagramFlowStep", {
                                                              field("element", nullable(text()), NULL_DEFAULT),
                                                              field("raw_element", nullable(text()), NULL_DEFAULT),
                                                              field("description", nullable(text()), NULL_DEFAULT),
                                                          });
  return type;
}

const RecordType& diagram_flow_type() {
  static const RecordType type = plain("DiagramFlow", {
                                                          field("name", text(), REQUIRED),
                                                          field("steps", list_of(record_of(diagram_flow_step_type())), NEW_LIST),
                                                      });
  return type;
}

const RecordType& diagram_data_type() {
  static const RecordType type =
      plain("DiagramData", {
                               field("available", boolean(), REQUIRED),
                               field("mode", text(), REQUIRED),
                               field("geometry_available", boolean(), preset(false)),
                               field("elements", list_of(record_of(diagram_element_type())), NEW_LIST),
                               field("connections", list_of(record_of(diagram_connection_type())), NEW_LIST),
                               field("flows", list_of(record_of(diagram_flow_type())), NEW_LIST),
                               field("reason", nullable(text()), NULL_DEFAULT),
                           });
  return type;
}

const std::vector<const RecordType*>& record_types() {
  static const std::vector<const RecordType*> all = {
      &context_owned_item_type(), &rule_item_type(),          &memory_item_type(),
      &skill_item_type(),         &rules_data_type(),         &memories_data_type(),
      &skills_data_type(),        &context_mutation_data_type(), &project_summary_type(),
      &project_list_data_type(),  &project_show_data_type(),  &project_metadata_data_type(),
      &personal_counts_type(),    &connected_info_type(),     &context_status_data_type(),
      &spec_summary_type(),       &spec_list_data_type(),     &spec_show_data_type(),
      &canonical_doc_data_type(), &workspace_type(),          &workspace_list_data_type(),
      &session_type(),            &session_list_data_type(),  &process_ledger_type(),
      &process_data_type(),       &impact_data_type(),        &session_show_data_type(),
      &state_category_data_type(), &diagram_position_type(),  &diagram_dimensions_type(),
      &diagram_element_type(),    &diagram_connection_type(), &diagram_flow_step_type(),
      &diagram_flow_type(),       &diagram_data_type(),
  };
  return all;
}

// --- Envelope ---------------------------------------------------------------------------

namespace {

bool carries_only_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_float: return std::isfinite(value.get<double>());
    case Json::value_t::binary:
    case Json::value_t::discarded: return false;
    case Json::value_t::array:
    case Json::value_t::object:
      return std::all_of(value.begin(), value.end(), [](const Json& item) { return carries_only_json(item); });
    default: return true;
  }
}

// The one rule for values JSON cannot carry: they print as null.
Json json_only(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_float:
      return std::isfinite(value.get<double>()) ? value : Json(nullptr);
    case Json::value_t::binary:
    case Json::value_t::discarded: return nullptr;
    case Json::value_t::array: {
      Json out = Json::array();
      for (const Json& item : value) out.push_back(json_only(item));
      return out;
    }
    case Json::value_t::object: {
      Json out = Json::object();
      for (const auto& [key, item] : value.items()) out[key] = json_only(item);
      return out;
    }
    default: return value;
  }
}

void write_line(const std::string& line, std::ostream& out) {
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  out.flush();
  if (!out) throw std::ios_base::failure("could not write the contract line");
}

}  // namespace

Json envelope(const Json& data) {
  Json out = Json::object();
  out["v"] = CONTRACT_VERSION;
  out["data"] = data;
  return out;
}

std::string envelope_line(const Json& data) {
  Json whole = envelope(data);
  if (!carries_only_json(whole)) whole = json_only(whole);
  return core::dumps_compact(whole) + "\n";
}

void emit_data(const Json& data, std::ostream& out) { write_line(envelope_line(data), out); }

void emit(const Record& data, std::ostream& out) { emit_data(data.to_map(), out); }

void emit(const Record& data) { emit_data(data.to_map()); }

void emit_data(const Json& data) { display::write_json_line(envelope_line(data)); }

}  // namespace trelbo::commands
