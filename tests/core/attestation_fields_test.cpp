/*
 * Tests the checks on attestation records, along with the word lists and a YAML helper from the
 * same header. The record tests start from one record that passes cleanly, change it, and look at
 * the errors and warnings that validate_attestation_fields reports.
 */
#include "core/attestation_fields.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trelbo::core {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// --- Attestation vocabulary ------------------------------------------------------------------

Json good_record() {
  // Built afresh on each call, so a test can edit its copy freely. It must raise neither errors
  // nor warnings, because other tests count those that their own edits add.
  return Json::parse(R"({"staged_diff_hash": ")" + std::string(64, 'a') + R"(",
      "timestamp": "2024-01-02T03:04:05Z", "agent_model": "claude-opus-4-6",
      "provenance": {"type": "spec", "ref": "add-auth"}, "task_type": "bug-fix",
      "rules": {"checked": true}, "changes": {"architecture": {"elements": []}},
      "summary": "Added rate limiting to auth endpoints"})");
}

TEST(AttestationFields, AGoodRecordPasses) {
  FieldReport report = validate_attestation_fields(good_record());
  EXPECT_THAT(report.errors, IsEmpty());
  EXPECT_THAT(report.warnings, IsEmpty());
}

TEST(AttestationFields, EachFaultIsNamed) {
  struct Case {
    const char* key;
    Json value;  // null: remove the key
    const char* error;
  };
  // An uppercase hash is refused although its length is right. In the last row only widgets is at
  // fault: the known key architecture passes even with a number as its value.
  const std::vector<Case> cases = {
      {"staged_diff_hash", std::string(64, 'A'), "staged_diff_hash"},
      {"staged_diff_hash", "abc", "staged_diff_hash"},
      {"staged_diff_hash", nullptr, "staged_diff_hash"},
      {"agent_model", " ", "agent_model"},
      {"summary", "", "summary"},
      {"timestamp", "yesterday", "timestamp"},
      {"task_type", "feat", "task_type"},
      {"provenance", Json{{"type", "rumour"}}, "provenance.type"},
      {"changes", Json::array(), "changes"},
      {"changes", Json{{"architecture", 1}, {"widgets", 2}}, "widgets"},
  };
  for (const Case& c : cases) {
    Json record = good_record();
    if (c.value.is_null())
      record.erase(c.key);
    else
      record[c.key] = c.value;
    FieldReport report = validate_attestation_fields(record);
    // Exactly one error is wanted, so a single fault must not set off others. ASSERT stops here
    // because the next line reads errors[0].
    ASSERT_EQ(report.errors.size(), 1u) << c.key << " " << c.value.dump();
    EXPECT_THAT(report.errors[0], HasSubstr(c.error));
  }
}

TEST(AttestationFields, WarningsDoNotBlock) {
  Json record = good_record();
  record.erase("rules");
  record["summary"] = "first line\nsecond line";
  FieldReport report = validate_attestation_fields(record);
  EXPECT_THAT(report.errors, IsEmpty());
  EXPECT_EQ(report.warnings.size(), 2u);
  // The missing rules key still gives one warning, and the overlong single-line summary replaces
  // the two-line one as the second.
  record["summary"] = std::string(201, 'x');
  EXPECT_EQ(validate_attestation_fields(record).warnings.size(), 2u);
}

TEST(AttestationFields, VocabularyHoldsWhatTheCommandsNeed) {
  auto has = [](const auto& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
  };
  EXPECT_TRUE(has(VALID_TASK_TYPES, "bug-fix"));
  for (auto type : {"spec", "ticket", "bug-fix", "ad-hoc"}) EXPECT_TRUE(has(VALID_PROVENANCE_TYPES, type));
  EXPECT_EQ(V2_PRIMITIVES.front(), "architecture");
}

TEST(YamlDelimiters, FrontMatterLinesAreDropped) {
  // Only a line that is --- from its first column is dropped; the indented one belongs to the
  // block text and stays.
  EXPECT_EQ(strip_yaml_delimiters("---\na: 1\nb: |\n  ---\n  x\n---\n"), "a: 1\nb: |\n  ---\n  x\n");
  // Trailing blanks, a carriage return or a missing final newline do not hide a delimiter, and the
  // kept line retains its own \r\n.
  EXPECT_EQ(strip_yaml_delimiters("--- \r\na: 1\r\n---"), "a: 1\r\n");
  EXPECT_EQ(strip_yaml_delimiters("a: ----\n"), "a: ----\n");
  EXPECT_EQ(strip_yaml_delimiters(""), "");
}

// --- Staged-diff hash ---------------------------------------------------------------------------

}  // namespace
}  // namespace trelbo::core
