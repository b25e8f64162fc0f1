#include "core/json_canonical.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"

namespace trelbo::core {
namespace {

// The answers are json.dumps(json.loads(text), sort_keys=True,
// separators=(",", ":")) from python3 3.11, "hash" popped from a top dict.
TEST(CanonicalTextOf, GivesWhatPythonWritesBack) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // clang-format off
  const Case cases[] = {
      {R"({"b":1,"a":[1,2.50,-0,1E400,-1e400,1e-400,NaN,-Infinity]})",
       R"({"a":[1,2.5,0,Infinity,-Infinity,0.0,NaN,-Infinity],"b":1})"},
      // Lone surrogates stay escapes and sort by code point among the keys.
      {R"({"k":"\udce9","\ud83d\ude00":"\ude00\ud83d","\ue000":1,"\udfff":2})",
       R"({"k":"\udce9","\udfff":2,"\ue000":1,"\ud83d\ude00":"\ude00\ud83d"})"},
      {R"([18446744073709551616, -1180591620717411303424, 123456789012345678901234567890.5, 0.1e1])",
       R"([18446744073709551616,-1180591620717411303424,1.2345678901234568e+29,1.0])"},
      // The last value of a repeated key; only the top "hash" is left out.
      {R"({"a":1,"a":2, "hash":"x", "z":{"hash":1}})", R"({"a":2,"z":{"hash":1}})"},
      {R"( "tab\t\u0000\u007f\u00e9 caf\u00c3" )", R"("tab\t\u0000\u007f\u00e9 caf\u00c3")"},
      {"{\"\xc3\xa9\":\"\xf0\x9f\x98\x80\xc3\xa9\"}", R"({"\u00e9":"\ud83d\ude00\u00e9"})"},
      {R"("\/\b\f\n\r\"\\")", R"("/\b\f\n\r\"\\")"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(canonical_text_of(c.text, "hash"), c.expected);
  }
}

// Where the value model keeps what Python keeps, its canonical text is the
// same as the one read from the text.
TEST(CanonicalTextOf, AgreesWithTheValueModelWhereItHoldsTheValue) {
  const char* texts[] = {R"({"seq":1,"data":{"kind":"tests-run","files":["a b","caf\u00e9"]},"x":[1.5,-2,null,true]})",
                         R"([{"z":1,"y":{"b":[],"a":{}}},"\ud83d\ude00",1e16,1e-05,-0.0])"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(canonical_text_of(text), dumps_canonical(loads(text)));
  }
}

TEST(CanonicalTextOf, RefusesWhatJsonLoadsRefuses) {
  for (const char* text : {"", "{\"a\":}", "[1,]", "01", "\"\\x\"", "[1] 2", "{\"a\" 1}", "\"a"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(canonical_text_of(text), JsonError);
  }
}

TEST(NeedsTextCanonical, FindsSurrogateEscapesAndIntegersPastSixtyFourBits) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"a":"\udce9"})", true},         {R"({"a":"\uD83D\uDE00"})", true},
      {R"({"a":18446744073709551616})", true}, {R"({"a":"\\udce9"})", false},
      {R"({"a":"\ud7ff\ue000"})", false},  {R"({"a":1234567890123456789})", false},
      {R"({"a":-9223372036854775809})", true}, {R"({"a":[1,-9999999999999999999]})", true},
      {R"({"a":-9223372036854775808})", false}, {R"({"a":9999999999999999999})", false},
      {R"({"a":-922337203685477581})", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(needs_text_canonical(text), expected) << text;
}

}  // namespace
}  // namespace trelbo::core
