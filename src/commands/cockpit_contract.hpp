#pragma once
// The versioned JSON contract between the command line and the desktop cockpit.
//
// The cockpit runs a producer command with --json, reads the one line it prints
// and draws it. That line is the envelope {"v":CONTRACT_VERSION,"data":{...}}, and
// "data" is the map form of one of the record types below. The record types are
// the contract written down: what a producer prints reads back through the same
// type into an equal record, so producers and cockpit cannot drift apart.
//
// Within one CONTRACT_VERSION the contract only grows; a breaking change raises it.
//
// Records are built from named values, validated on construction:
//
//   RuleItem rule({{"id", "r1"}, {"owningScope", "team"}, {"ruleType", "check"},
//                  {"name", "Use TLS"}});
//   emit(RulesData({{"rules", std::vector<RuleItem>{rule}}}));
//
// A value may be JSON, a record (for a field typed as that record) or a list of
// records. A missing required field or a value that does not fit its type throws
// ValidationError naming the field; no record comes into being.
#include "core/json.hpp"
#include "display/json_answer.hpp"

#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace trelbo::commands {

using core::Json;

inline constexpr int CONTRACT_VERSION = display::JSON_CONTRACT_VERSION;

// A record that could not be built. `path` names the field by its JSON key, with
// nested fields and list positions after dots ("rules.0.name").
struct ValidationError : std::runtime_error {
  ValidationError(std::string record, std::string path, const std::string& problem);
  std::string record;
  std::string path;
};

// --- How a record type is declared ---------------------------------------------------

struct RecordType;

enum class FieldKind {
  text,
  integer,
  number,       // floating point; an integer is stored as a float
  boolean,
  free_map,     // a JSON object holding any JSON values
  map_or_list,  // a JSON object or array, kept as given
  int_or_text,  // an integer stays an integer, a text stays a text
  list,         // list of `element`
  dict,         // map from text to `element`
  record,       // the nested record type `record`
};

struct FieldType {
  FieldKind kind = FieldKind::text;
  bool nullable = false;
  std::shared_ptr<const FieldType> element;  // list, dict
  const RecordType* record = nullptr;        // record
};

struct FieldDefault {
  enum class Kind { required, value, new_list, new_map };
  Kind kind = Kind::required;
  Json value;  // for Kind::value
};

struct Field {
  std::string name;  // lower snake case
  std::string key;   // JSON key; the name unless the platform spells it in camel case
  FieldType type;
  FieldDefault fallback;
  // Turns the given value into the one to validate (ImpactData's _coerce_sets).
  Json (*coerce)(const Json& value, const std::string& record, const std::string& path) = nullptr;
};

struct RecordType {
  std::string name;
  std::vector<Field> fields;  // inherited fields first, in declaration order
  // The owned context items keep unknown names as extra members; every other
  // type drops them.
  bool keep_extra = false;
  const RecordType* base = nullptr;

  // The field named `name_or_key` under either spelling, or nullptr.
  const Field* find(std::string_view name_or_key) const;
};

// --- Records ---------------------------------------------------------------------------

class Arg;

class Record {
 public:
  using Args = std::vector<std::pair<std::string, Arg>>;

  Record(const RecordType& type, Args values);
  // Builds a record from a JSON object of named values (a printed "data" member,
  // or a map a producer assembled). Anything but an object is refused.
  static Record from_map(const RecordType& type, const Json& values);

  const RecordType& type() const { return *type_; }
  // The value of a field, by its name or its JSON key; nested records come in their
  // map form. Throws std::out_of_range for a name that is no field.
  const Json& get(std::string_view name) const;
  // Replaces a field's value, validated like construction. On an owned context
  // item an unknown name sets an extra member; elsewhere it throws
  // std::out_of_range.
  void set(std::string_view name, Arg value);
  // The extra members, in the order given (an empty object for most types).
  const Json& extra() const { return extra_; }

  // Every declared field under its JSON key, in declaration order, defaults and
  // nulls included, then the extra members.
  Json to_map() const;

 private:
  friend class RecordBuilder;
  explicit Record(const RecordType& type);

  const RecordType* type_;
  Json fields_ = Json::object();  // by JSON key, declaration order
  Json extra_ = Json::object();
};

// One named value handed to a record: JSON, a record, or a list of records.
class Arg {
 public:
  Arg() = default;  // null
  template <class T>
    requires(std::is_constructible_v<Json, T> && !std::is_base_of_v<Record, std::remove_cvref_t<T>>)
  Arg(T&& value) : value_(Json(std::forward<T>(value))) {}
  Arg(Json::initializer_list_t init) : value_(Json(init)) {}
  Arg(const Record& record) : value_(record) {}
  Arg(std::vector<Record> records) : value_(std::move(records)) {}
  template <class R>
    requires std::is_base_of_v<Record, R>
  Arg(const std::vector<R>& records) : value_(std::vector<Record>(records.begin(), records.end())) {}

  const Json* json() const { return std::get_if<Json>(&value_); }
  const Record* record() const { return std::get_if<Record>(&value_); }
  const std::vector<Record>* records() const { return std::get_if<std::vector<Record>>(&value_); }
  // The value as JSON: a record as its map form, records as a list of them.
  Json to_json() const;

 private:
  std::variant<Json, Record, std::vector<Record>> value_;
};

// A record of one fixed type: RuleItem, DiagramData and the others below.
template <const RecordType& (*Describe)()>
class TypedRecord : public Record {
 public:
  static const RecordType& record_type() { return Describe(); }
  TypedRecord(Args values) : Record(Describe(), std::move(values)) {}
  static TypedRecord from_map(const Json& values) { return TypedRecord(Record::from_map(Describe(), values)); }

 private:
  explicit TypedRecord(Record record) : Record(std::move(record)) {}
};

// --- The record types -----------------------------------------------------------------

// Owned context items: rules, memories and skills.
const RecordType& context_owned_item_type();
const RecordType& rule_item_type();
const RecordType& memory_item_type();
const RecordType& skill_item_type();
const RecordType& rules_data_type();
const RecordType& memories_data_type();
const RecordType& skills_data_type();
const RecordType& context_mutation_data_type();
// Projects, specs, docs, workspaces and context status.
const RecordType& project_summary_type();
const RecordType& project_list_data_type();
const RecordType& project_show_data_type();
const RecordType& project_metadata_data_type();
const RecordType& personal_counts_type();
const RecordType& connected_info_type();
const RecordType& context_status_data_type();
const RecordType& spec_summary_type();
const RecordType& spec_list_data_type();
const RecordType& spec_show_data_type();
const RecordType& canonical_doc_data_type();
const RecordType& workspace_type();
const RecordType& workspace_list_data_type();
// Sessions, process, impact and state.
const RecordType& session_type();
const RecordType& session_list_data_type();
const RecordType& process_ledger_type();
const RecordType& process_data_type();
const RecordType& impact_data_type();
const RecordType& session_show_data_type();
const RecordType& state_category_data_type();
// Diagrams.
const RecordType& diagram_position_type();
const RecordType& diagram_dimensions_type();
const RecordType& diagram_element_type();
const RecordType& diagram_connection_type();
const RecordType& diagram_flow_step_type();
const RecordType& diagram_flow_type();
const RecordType& diagram_data_type();

// Every record type, in the order above.
const std::vector<const RecordType*>& record_types();

using ContextOwnedItem = TypedRecord<&context_owned_item_type>;
using RuleItem = TypedRecord<&rule_item_type>;
using MemoryItem = TypedRecord<&memory_item_type>;
using SkillItem = TypedRecord<&skill_item_type>;
using RulesData = TypedRecord<&rules_data_type>;
using MemoriesData = TypedRecord<&memories_data_type>;
using SkillsData = TypedRecord<&skills_data_type>;
using ContextMutationData = TypedRecord<&context_mutation_data_type>;
using ProjectSummary = TypedRecord<&project_summary_type>;
using ProjectListData = TypedRecord<&project_list_data_type>;
using ProjectShowData = TypedRecord<&project_show_data_type>;
using ProjectMetadataData = TypedRecord<&project_metadata_data_type>;
using PersonalCounts = TypedRecord<&personal_counts_type>;
using ConnectedInfo = TypedRecord<&connected_info_type>;
using ContextStatusData = TypedRecord<&context_status_data_type>;
using SpecSummary = TypedRecord<&spec_summary_type>;
using SpecListData = TypedRecord<&spec_list_data_type>;
using SpecShowData = TypedRecord<&spec_show_data_type>;
using CanonicalDocData = TypedRecord<&canonical_doc_data_type>;
using Workspace = TypedRecord<&workspace_type>;
using WorkspaceListData = TypedRecord<&workspace_list_data_type>;
using Session = TypedRecord<&session_type>;
using SessionListData = TypedRecord<&session_list_data_type>;
using ProcessLedger = TypedRecord<&process_ledger_type>;
using ProcessData = TypedRecord<&process_data_type>;
using ImpactData = TypedRecord<&impact_data_type>;
using SessionShowData = TypedRecord<&session_show_data_type>;
using StateCategoryData = TypedRecord<&state_category_data_type>;
using DiagramPosition = TypedRecord<&diagram_position_type>;
using DiagramDimensions = TypedRecord<&diagram_dimensions_type>;
using DiagramElement = TypedRecord<&diagram_element_type>;
using DiagramConnection = TypedRecord<&diagram_connection_type>;
using DiagramFlowStep = TypedRecord<&diagram_flow_step_type>;
using DiagramFlow = TypedRecord<&diagram_flow_type>;
using DiagramData = TypedRecord<&diagram_data_type>;

// ImpactData's hook on `affected_elements`, run before that field is validated:
// a map becomes a new map, keys in the given order, each value the sorted list of
// its elements (texts by code point; an object gives its sorted keys). Anything
// but a map passes unchanged. A value that cannot be sorted (a number, a text, a
// mix of texts and numbers) throws ValidationError.
Json _coerce_sets(const Json& value, const std::string& record, const std::string& path);

// --- The envelope ------------------------------------------------------------------------

// {"v": CONTRACT_VERSION, "data": data}.
Json envelope(const Json& data);

// The envelope line: compact JSON ("," and ":", ASCII with \uXXXX escapes, keys
// in their order) and one line feed. A value JSON cannot carry (NaN, ±Infinity,
// a binary blob) is written as null, so the cockpit can always parse the line;
// record fields typed as numbers never hold one (construction refuses it).
std::string envelope_line(const Json& data);

// Prints the record's envelope line on out in one write and flushes. Throws
// std::ios_base::failure when the stream cannot take it.
void emit(const Record& data, std::ostream& out);
void emit(const Record& data);  // the run's JSON answer, on standard output
// The same for a data member assembled by the caller (the spend report wraps the
// platform's answer this way).
void emit_data(const Json& data, std::ostream& out);
// The envelope of `data` as the run's JSON answer on standard output.
void emit_data(const Json& data);

}  // namespace trelbo::commands
