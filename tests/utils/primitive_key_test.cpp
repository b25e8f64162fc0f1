#include "utils/primitive_key.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core/text.hpp"

using trelbo::core::Json;
using trelbo::utils::normalize_primitive_key;

namespace {

struct Case {
  const char* type;
  const char* payload;  // JSON
  const char* key;      // JSON text, so that any code point can be spelled
};

void expect_key(const Case& c) {
  EXPECT_EQ(normalize_primitive_key(c.type, Json::parse(c.payload)), Json::parse(c.key).get<std::string>())
      << c.type << " " << c.payload;
}

std::string slug(const std::string& text) { return normalize_primitive_key("data_entity", Json{{"name", text}}); }

}  // namespace

// Every expected key below was computed with the platform's algorithm in Python.
TEST(PrimitiveKey, FollowsTheRuleOfEachType) {
  const Case cases[] = {
      {"rule", R"js({"name": "X"})js", R"js("unnamed")js"},
      {"Element", R"js({"name": "X"})js", R"js("unnamed")js"},
      {"element ", R"js({"name": "X"})js", R"js("unnamed")js"},
      {"", R"js({"name": "X"})js", R"js("unnamed")js"},
      {"element", R"js({"descriptiveId": "  Auth-Service ", "name": "Payment Service"})js", R"js("Auth-Service")js"},
      {"element", R"js({"descriptiveId": "DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD"})js", R"js("DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD")js"},
      {"element", R"js({"descriptiveId": " \t ", "name": "Payment Service"})js", R"js("payment-service")js"},
      {"element", R"js({"descriptiveId": 42, "name": "Payment Service"})js", R"js("payment-service")js"},
      {"element", R"js({"descriptiveId": ["x"], "name": "Payment Service"})js", R"js("payment-service")js"},
      {"element", R"js({"name": 42})js", R"js("unnamed")js"},
      {"element", R"js({"descriptiveId": " a  b "})js", R"js("a  b")js"},
      {"connection", R"js({"sourceElementName": "Web App", "targetElementName": "API Gateway"})js", R"js("web-app::api-gateway")js"},
      {"connection", R"js({"sourceElementName": "Web App"})js", R"js("web-app::unnamed")js"},
      {"connection", R"js({})js", R"js("unnamed::unnamed")js"},
      {"connection", R"js({"sourceElementName": "!!!", "targetElementName": "DB"})js", R"js("unnamed::db")js"},
      {"connection", R"js({"source": "a", "target": "b", "descriptiveId": "c"})js", R"js("unnamed::unnamed")js"},
      {"connection", R"js({"sourceElementName": "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", "targetElementName": "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy"})js", R"js("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx::yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy")js"},
      {"surface_entry", R"js({"identifier": "GET /users", "method": "POST", "path": "/x"})js", R"js("get-users")js"},
      {"surface_entry", R"js({"method": "GET", "path": "/api/users/me"})js", R"js("get-api-users-me")js"},
      {"surface_entry", R"js({"path": "/api/users/me"})js", R"js("api-users-me")js"},
      {"surface_entry", R"js({"method": "GET", "name": "List users"})js", R"js("list-users")js"},
      {"surface_entry", R"js({"method": "GET"})js", R"js("unnamed")js"},
      {"capability", R"js({"capability_id": "  ", "capabilityId": " CAP-7 "})js", R"js("CAP-7")js"},
      {"capability", R"js({"capability_id": "cap-1", "capabilityId": "CAP-2"})js", R"js("cap-1")js"},
      {"capability", R"js({"capabilityName": "Export Reports"})js", R"js("export-reports")js"},
      {"capability", R"js({"capability_name": "Snake Name", "capabilityName": "Camel Name"})js", R"js("snake-name")js"},
      {"capability", R"js({"name": "Export Reports"})js", R"js("unnamed")js"},
      {"tech_stack_entry", R"js({"slug": " React ", "name": "x"})js", R"js("React")js"},
      {"tech_stack_entry", R"js({"name": "Node.js"})js", R"js("node-js")js"},
      {"data_entity", R"js({"name": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa b"})js", R"js("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-")js"},
      {"data_entity", R"js({"name": "\u0130stanbul"})js", R"js("istanbul")js"},
      {"data_entity", R"js({"name": "\u00e9\u00e8\u4e2d"})js", R"js("unnamed")js"},
      {"data_entity", R"js({"name": "a\u00a0b"})js", R"js("a-b")js"},
      {"data_entity", R"js({"name": "a\u200bb"})js", R"js("ab")js"},
      {"external_service", R"js({"name": "Payment Service"})js", R"js("payment-service")js"},
      {"data_flow", R"js({"name": null})js", R"js("unnamed")js"},
  };
  for (const Case& c : cases) expect_key(c);
}

TEST(PrimitiveKey, SlugsTheWorkedExamples) {
  struct Slug {
    const char* text;  // JSON
    const char* slug;
  };
  const Slug cases[] = {
      {R"js("Payment Service")js", "payment-service"},
      {R"js("GET /api/users/me")js", "get-api-users-me"},
      {R"js("POST /orders/{id}/items")js", "post-orders-id-items"},
      {R"js("Node.js")js", "node-js"},
      {R"js("React 18.2")js", "react-18-2"},
      {R"js("API Gateway (Beta)")js", "api-gateway-beta"},
      {R"js("Order Events -> Billing")js", "order-events-billing"},
      {R"js("user_profile.json")js", "userprofile-json"},
      {R"js("  --Hello, World!--  ")js", "hello-world"},
      {R"js("Caf\u00e9 \u00dcn\u00efcode")js", "caf-ncode"},
      {R"js("!!!")js", "unnamed"},
      {R"js("")js", "unnamed"},
      {R"js("   ")js", "unnamed"},
  };
  for (const Slug& c : cases) {
    EXPECT_EQ(slug(Json::parse(c.text).get<std::string>()), c.slug) << c.text;
  }
}

// Random names and payloads over an alphabet of the characters that matter (Python's
// white space, U+0130, the Kelvin sign, combining marks, non-ASCII digits, zero-width
// characters, emoji, punctuation), and long names around the cut at 80.
TEST(PrimitiveKey, AgreesWithThePlatformOnRandomPayloads) {
  const Case cases[] = {
      {"data_flow", R"js({"name": "!\ud83d\ude00\u0130\u2028)\ud83d\ude00_a\u00e9\u2003\u0307!\u200b({\u0307)/\u212a-\u0307"})js", R"js("i-a-k")js"},
      {"data_flow", R"js({"name": "\t"})js", R"js("unnamed")js"},
      {"data_flow", R"js({"name": "}\u0307_\u001c\n\u2003\u03a3\u0130!\u03a3\t \u3000\u2003\u212a\ufeff9.\ufeff\u2003\u00e9\u00a0\ud83d\ude00(\u0307\u0663\u0130\u3000"})js", R"js("i-k9-i")js"},
      {"data_flow", R"js({"name": "(Z{\u212a\u0307\u200b\ud83d\ude00\ufeff\u03a3\u00e9I\ufeff!_((9\ud83d\ude00/\u00df\u2028K\u200b-\u0085{\ud83d\ude00\u0085 "})js", R"js("zki9-k")js"},
      {"data_flow", R"js({"name": "\u0130Z\u00a0- -\u200b\ufeffI\u200b\ud83d\ude00\u03a3"})js", R"js("iz-i")js"},
      {"data_flow", R"js({"name": "\u0307-::"})js", R"js("unnamed")js"},
      {"data_flow", R"js({"name": "..\u3000"})js", R"js("unnamed")js"},
      {"data_flow", R"js({"name": "\ufeff{ \u212a\ufeff\u001c9\t\u0085\u03a3\u00e9 \u212a\u0307/\ud83d\ude00\u00df"})js", R"js("k-9-k")js"},
      {"data_flow", R"js({"name": "\u200b(9\u2003\u0307\u03a3_.\u00a0\u2003\u0085:\u2003(.)\u00a0:- \u3000\u2003\u200b"})js", R"js("9")js"},
      {"data_flow", R"js({"name": "\u0085(I.!!\u00e9{\nI_\u01309\u2028_Z\u03a3I"})js", R"js("i-ii9-zi")js"},
      {"data_flow", R"js({"name": "\t\u00a0K\u00a0!Z:\u2003Z\u212a-\u0085\u0307\u001c\ud83d\ude00"})js", R"js("k-z-zk")js"},
      {"data_flow", R"js({"name": "\t}9\u001c\u3000\u0130\u0085\u001c\u212a9\n)).(.\u2003\ud83d\ude00I\n{Z.\t\u0663"})js", R"js("9-i-k9-i-z")js"},
      {"data_flow", R"js({"name": "\u00df\t!\u0130-{I\ud83d\ude00\u0130\u0085\u00a0\u0663:aK\u001c\ufeff\t_\u00df:\u03a3"})js", R"js("i-ii-ak")js"},
      {"data_flow", R"js({"name": "aK\u0307_.\u0307\ud83d\ude00/\u00a0\u0663\t}\u03a39\u001c-)"})js", R"js("ak-9")js"},
      {"data_flow", R"js({"name": "\u001c9/a\ufeff\u0130\u00df\u212aZZ\u00e9_\u200b\ud83d\ude00}_9\u2028\u0663)\ud83d\ude00\u0663\u001c\u212a\u00df\u001c\u0307"})js", R"js("9-aikzz9-k")js"},
      {"data_flow", R"js({"name": "\u3000.I(\ud83d\ude00\tZ"})js", R"js("i-z")js"},
      {"data_flow", R"js({"name": "9\u2028"})js", R"js("9")js"},
      {"data_flow", R"js({"name": "- .\n/\tZ\u001c\u00a0.a\u03a3{\u001c\u0085\t_\u2028\u3000!\ufeff"})js", R"js("z-a")js"},
      {"data_flow", R"js({"name": "I\u0085\t\u200b\u0085\u0663\u001c_\u212a\u0130\u00e9)\u212a"})js", R"js("i-kik")js"},
      {"data_flow", R"js({"name": "\u00e9K!\u00e9-:K9Z/\u00dfZ I:\u2028\u200b\u00e9\u00df\u00df{-"})js", R"js("k-k9z-z-i")js"},
      {"data_flow", R"js({"name": "\u0085\u00dfa\u0663\u0130\ta\u001c{\u00a0__}\u212a\u001c{"})js", R"js("ai-a-k")js"},
      {"data_flow", R"js({"name": "\u0085\u0307_\ud83d\ude00\ud83d\ude00\u00df\u00a0\u001c\u00df"})js", R"js("unnamed")js"},
      {"data_flow", R"js({"name": "\n\u001c })K\ufeff9"})js", R"js("k9")js"},
      {"data_flow", R"js({"name": "(..\u03a3I:\t\u2028\n\u00df\u212a.(\u0663\u0663!)a)\ufeff\u3000\u2028 \u00df9\u00a0.(\u2028"})js", R"js("i-k-a-9")js"},
      {"data_flow", R"js({"name": "\ufeff\ufeff}\ud83d\ude00\u30009\u00a0I9I:\u200b/(}}\n\n"})js", R"js("9-i9i")js"},
      {"data_flow", R"js({"name": "\u2028\ud83d\ude00{K-\u200b/-(:(/!\t/Z\u2028\ufeff\u00a0\u0307:\tZ9!I!:\u00e9\u0130"})js", R"js("k-z-z9ii")js"},
      {"data_flow", R"js({"name": "\u00df"})js", R"js("unnamed")js"},
      {"data_flow", R"js({"name": "\u200b)\t\ud83d\ude00\ud83d\ude00\u0663\u0663\u0307\u2028\u00e9\u2028!KI\ufeff\u0663!\u001cI\nI\n\u001c\u0130"})js", R"js("ki-i-i-i")js"},
      {"data_flow", R"js({"name": "{\u00df\u0663\u00e9{K\u001cK(\u001c /\n{\u3000--}{/"})js", R"js("k-k")js"},
      {"data_flow", R"js({"name": "\u212a\u0130_K\u2028\u001c\u0130!\u00a0I\u212a \u0307\u0307\ufeff}\u03a3{/9\u3000\u2003\u2003a\ufeff\ud83d\ude00\u2028"})js", R"js("kik-i-ik-9-a")js"},
      {"data_flow", R"js({"name": "I "})js", R"js("i")js"},
      {"data_flow", R"js({"name": "\u0663(\u00e9}\u001c\u2028\ufeff\u0663\u00a0}:9:\u00a0:9- \u0085\u212aZZK"})js", R"js("9-9-kzzk")js"},
      {"data_flow", R"js({"name": ":/.}/"})js", R"js("unnamed")js"},
      {"data_flow", R"js({"name": "\u00df\n\n{\u0085a\ufeff\u00e9)a\u0085"})js", R"js("aa")js"},
      {"data_flow", R"js({"name": "I)\u0085-\n\u001c\u2003_a\u0663_\u00df-{ ):K9\u212a)\u00e9/}\u2003\u0085\u03a3\u0130_I"})js", R"js("i-a-k9k-ii")js"},
      {"data_flow", R"js({"name": "\u2003}\u2003\u2028"})js", R"js("unnamed")js"},
      {"data_flow", R"js({"name": "{KZ\t\u00e9{\u2003\u03a3\ufeffZ\u3000.\u001cI!\u00df(\ud83d\ude00: a\u2028\ufeff\u03a3-_ \u0307"})js", R"js("kz-z-i-a")js"},
      {"data_flow", R"js({"name": "9\t}._\ud83d\ude00\u03a3\u0130\u0085\u00a0I\u0307\u001c) IZ\n{-"})js", R"js("9-i-i-iz")js"},
      {"data_flow", R"js({"name": "\u212a!\u2028\u0130 -"})js", R"js("k-i")js"},
      {"data_flow", R"js({"name": "\u2028\u0130!)\u03a3\ufeff("})js", R"js("i")js"},
      {"external_service", R"js({"name": ".b_ .aa.b _ a .b_b__.--b.b .__bb-b.b _abb   a__.baaaabb  a ab_b-a b-  _-_.-. ___a_b--.a-b-_ a-  _a    b "})js", R"js("b-aa-b-a-bb-b-b-bb-b-b-abb-a-baaaabb-a-abb-a-b-ab-a-b-a-a-b")js"},
      {"external_service", R"js({"name": "_aa -.ab.a--b.-b__.a _-bb -a a ._--ab ba_----b-- a.b --b__a- -- -a_.-a.b_a b-b-ba-. b- "})js", R"js("aa-ab-a-b-b-a-bb-a-a-ab-ba-b-a-b-ba-a-a-ba-b-b-ba-b")js"},
      {"external_service", R"js({"name": ".a. _a_b_---b ba. - _ . a-b._..  _  __a -_.a-b.a _b---bba.bbbaa -b.aab_. _bba_ b_ -_--_-a.a a_b-b  _...b _  bab-_b-"})js", R"js("a-ab-b-ba-a-b-a-a-b-a-b-bba-bbbaa-b-aab-bba-b-a-a-ab-b-b-bab-b")js"},
      {"external_service", R"js({"name": " -._a-.-_b_-aaab.-aa.ba... -_. - _b- .. . b ..a.  b _..-__ aa  -- .aa-_..._.b-aba--   b..___a__ _.-  a b_-b_bbb_ b-ba_"})js", R"js("a-b-aaab-aa-ba-b-b-a-b-aa-aa-b-aba-b-a-a-b-bbbb-b-ba")js"},
      {"external_service", R"js({"name": " aaa  aabab_---.b_a_. a_a._--ba_a.- ._a_ a_...aa _..b_- _-_  _._b-_aa_ -.a_bbb-  ..ba.a a  a_ _a._aa-  a- a-   _ab"})js", R"js("aaa-aabab-ba-aa-baa-a-a-aa-b-b-aa-abbb-ba-a-a-a-a-aa-a-a-ab")js"},
      {"external_service", R"js({"name": ". -- -b._ba..__b.-a -a- _..__b-bbba_aa- -bbba_b-..  .ab__.a._.b-_a-a._ ..b_aa--_a --a__.._a"})js", R"js("b-ba-b-a-a-b-bbbaaa-bbbab-ab-a-b-a-a-baa-a-a-a")js"},
      {"element", R"js({"name": "_\u03a3\t\u0663\u200ba\u3000", "sourceElementName": 42, "identifier": "\u00e9", "method": "\u0307\u20289\u0130\u0130\u200b!.aa a", "path": "  \u00a0 ", "capabilityId": "  \u00a0 ", "capability_name": "  \u00a0 ", "capabilityName": "-\u2003/\u200b\u03a3\u01309Z", "slug": "9\u00df))._"})js", R"js("a")js"},
      {"connection", R"js({"name": "_\u03a3\t\u0663\u200ba\u3000", "sourceElementName": 42, "identifier": "\u00e9", "method": "\u0307\u20289\u0130\u0130\u200b!.aa a", "path": "  \u00a0 ", "capabilityId": "  \u00a0 ", "capability_name": "  \u00a0 ", "capabilityName": "-\u2003/\u200b\u03a3\u01309Z", "slug": "9\u00df))._"})js", R"js("unnamed::unnamed")js"},
      {"surface_entry", R"js({"name": "_\u03a3\t\u0663\u200ba\u3000", "sourceElementName": 42, "identifier": "\u00e9", "method": "\u0307\u20289\u0130\u0130\u200b!.aa a", "path": "  \u00a0 ", "capabilityId": "  \u00a0 ", "capability_name": "  \u00a0 ", "capabilityName": "-\u2003/\u200b\u03a3\u01309Z", "slug": "9\u00df))._"})js", R"js("unnamed")js"},
      {"capability", R"js({"name": "_\u03a3\t\u0663\u200ba\u3000", "sourceElementName": 42, "identifier": "\u00e9", "method": "\u0307\u20289\u0130\u0130\u200b!.aa a", "path": "  \u00a0 ", "capabilityId": "  \u00a0 ", "capability_name": "  \u00a0 ", "capabilityName": "-\u2003/\u200b\u03a3\u01309Z", "slug": "9\u00df))._"})js", R"js("i9z")js"},
      {"tech_stack_entry", R"js({"name": "_\u03a3\t\u0663\u200ba\u3000", "sourceElementName": 42, "identifier": "\u00e9", "method": "\u0307\u20289\u0130\u0130\u200b!.aa a", "path": "  \u00a0 ", "capabilityId": "  \u00a0 ", "capability_name": "  \u00a0 ", "capabilityName": "-\u2003/\u200b\u03a3\u01309Z", "slug": "9\u00df))._"})js", R"js("9\u00df))._")js"},
      {"element", R"js({"name": 42, "sourceElementName": 42, "targetElementName": " 9-\u00dfa", "identifier": 42, "path": "_Z", "capability_id": "\ud83d\ude00\t\u0130", "capabilityId": "\u0663}\u200b\u0085-\ufeffK-", "capability_name": "\u0130"})js", R"js("unnamed")js"},
      {"connection", R"js({"name": 42, "sourceElementName": 42, "targetElementName": " 9-\u00dfa", "identifier": 42, "path": "_Z", "capability_id": "\ud83d\ude00\t\u0130", "capabilityId": "\u0663}\u200b\u0085-\ufeffK-", "capability_name": "\u0130"})js", R"js("unnamed::9-a")js"},
      {"surface_entry", R"js({"name": 42, "sourceElementName": 42, "targetElementName": " 9-\u00dfa", "identifier": 42, "path": "_Z", "capability_id": "\ud83d\ude00\t\u0130", "capabilityId": "\u0663}\u200b\u0085-\ufeffK-", "capability_name": "\u0130"})js", R"js("z")js"},
      {"capability", R"js({"name": 42, "sourceElementName": 42, "targetElementName": " 9-\u00dfa", "identifier": 42, "path": "_Z", "capability_id": "\ud83d\ude00\t\u0130", "capabilityId": "\u0663}\u200b\u0085-\ufeffK-", "capability_name": "\u0130"})js", R"js("\ud83d\ude00\t\u0130")js"},
      {"tech_stack_entry", R"js({"name": 42, "sourceElementName": 42, "targetElementName": " 9-\u00dfa", "identifier": 42, "path": "_Z", "capability_id": "\ud83d\ude00\t\u0130", "capabilityId": "\u0663}\u200b\u0085-\ufeffK-", "capability_name": "\u0130"})js", R"js("unnamed")js"},
      {"element", R"js({"name": "\u0307\u0663\u0085}/\u03a3a9\u03a3Z", "sourceElementName": "  \u00a0 ", "targetElementName": "\u00df(\u00df:\u0663\u0085\u200b", "identifier": "\u2003\u0307}K", "method": 42, "capability_id": 42, "capabilityId": "Z}-", "capability_name": "\u2028I/\u2028!!", "capabilityName": 42, "slug": ["x"]})js", R"js("a9z")js"},
      {"connection", R"js({"name": "\u0307\u0663\u0085}/\u03a3a9\u03a3Z", "sourceElementName": "  \u00a0 ", "targetElementName": "\u00df(\u00df:\u0663\u0085\u200b", "identifier": "\u2003\u0307}K", "method": 42, "capability_id": 42, "capabilityId": "Z}-", "capability_name": "\u2028I/\u2028!!", "capabilityName": 42, "slug": ["x"]})js", R"js("unnamed::unnamed")js"},
      {"surface_entry", R"js({"name": "\u0307\u0663\u0085}/\u03a3a9\u03a3Z", "sourceElementName": "  \u00a0 ", "targetElementName": "\u00df(\u00df:\u0663\u0085\u200b", "identifier": "\u2003\u0307}K", "method": 42, "capability_id": 42, "capabilityId": "Z}-", "capability_name": "\u2028I/\u2028!!", "capabilityName": 42, "slug": ["x"]})js", R"js("k")js"},
      {"capability", R"js({"name": "\u0307\u0663\u0085}/\u03a3a9\u03a3Z", "sourceElementName": "  \u00a0 ", "targetElementName": "\u00df(\u00df:\u0663\u0085\u200b", "identifier": "\u2003\u0307}K", "method": 42, "capability_id": 42, "capabilityId": "Z}-", "capability_name": "\u2028I/\u2028!!", "capabilityName": 42, "slug": ["x"]})js", R"js("Z}-")js"},
      {"tech_stack_entry", R"js({"name": "\u0307\u0663\u0085}/\u03a3a9\u03a3Z", "sourceElementName": "  \u00a0 ", "targetElementName": "\u00df(\u00df:\u0663\u0085\u200b", "identifier": "\u2003\u0307}K", "method": 42, "capability_id": 42, "capabilityId": "Z}-", "capability_name": "\u2028I/\u2028!!", "capabilityName": 42, "slug": ["x"]})js", R"js("a9z")js"},
      {"element", R"js({"descriptiveId": "\u001c_/a/\u001c_\u03a3)9:", "name": " }", "sourceElementName": ":{9)){\ud83d\ude00_.Z\u00a0\ufeff", "targetElementName": "-\u212a! \u0663\u0663/", "method": "  \u00a0 ", "capability_id": "\u00df\u00e9{\u3000I\u3000{(}\u00df\t\t", "capabilityId": 42, "capability_name": "Z\u0085_)\t!\u200b\u06639I\u0307:", "capabilityName": "))\u00df\u00a0Z\u0663:.}", "slug": "(\u0663\u03a3Z\u2003Z(\t"})js", R"js("_/a/\u001c_\u03a3)9:")js"},
      {"connection", R"js({"descriptiveId": "\u001c_/a/\u001c_\u03a3)9:", "name": " }", "sourceElementName": ":{9)){\ud83d\ude00_.Z\u00a0\ufeff", "targetElementName": "-\u212a! \u0663\u0663/", "method": "  \u00a0 ", "capability_id": "\u00df\u00e9{\u3000I\u3000{(}\u00df\t\t", "capabilityId": 42, "capability_name": "Z\u0085_)\t!\u200b\u06639I\u0307:", "capabilityName": "))\u00df\u00a0Z\u0663:.}", "slug": "(\u0663\u03a3Z\u2003Z(\t"})js", R"js("9-z::k")js"},
      {"surface_entry", R"js({"descriptiveId": "\u001c_/a/\u001c_\u03a3)9:", "name": " }", "sourceElementName": ":{9)){\ud83d\ude00_.Z\u00a0\ufeff", "targetElementName": "-\u212a! \u0663\u0663/", "method": "  \u00a0 ", "capability_id": "\u00df\u00e9{\u3000I\u3000{(}\u00df\t\t", "capabilityId": 42, "capability_name": "Z\u0085_)\t!\u200b\u06639I\u0307:", "capabilityName": "))\u00df\u00a0Z\u0663:.}", "slug": "(\u0663\u03a3Z\u2003Z(\t"})js", R"js("unnamed")js"},
      {"capability", R"js({"descriptiveId": "\u001c_/a/\u001c_\u03a3)9:", "name": " }", "sourceElementName": ":{9)){\ud83d\ude00_.Z\u00a0\ufeff", "targetElementName": "-\u212a! \u0663\u0663/", "method": "  \u00a0 ", "capability_id": "\u00df\u00e9{\u3000I\u3000{(}\u00df\t\t", "capabilityId": 42, "capability_name": "Z\u0085_)\t!\u200b\u06639I\u0307:", "capabilityName": "))\u00df\u00a0Z\u0663:.}", "slug": "(\u0663\u03a3Z\u2003Z(\t"})js", R"js("\u00df\u00e9{\u3000I\u3000{(}\u00df")js"},
      {"tech_stack_entry", R"js({"descriptiveId": "\u001c_/a/\u001c_\u03a3)9:", "name": " }", "sourceElementName": ":{9)){\ud83d\ude00_.Z\u00a0\ufeff", "targetElementName": "-\u212a! \u0663\u0663/", "method": "  \u00a0 ", "capability_id": "\u00df\u00e9{\u3000I\u3000{(}\u00df\t\t", "capabilityId": 42, "capability_name": "Z\u0085_)\t!\u200b\u06639I\u0307:", "capabilityName": "))\u00df\u00a0Z\u0663:.}", "slug": "(\u0663\u03a3Z\u2003Z(\t"})js", R"js("(\u0663\u03a3Z\u2003Z(")js"},
      {"element", R"js({"descriptiveId": "\u2003\ufeff):K", "name": "Z\u0307\t\u00a0\u3000\ufeff\u03a3I\u001c", "sourceElementName": "!)\tI\u200b)\u2028-_Z\u2028:", "identifier": "!\tI\u0307\u0130\u0085{\u03a3)\u0663\n", "capability_id": ["x"], "capabilityId": ["x"], "capability_name": "/{!\u3000I\n", "slug": ["x"]})js", R"js("\ufeff):K")js"},
      {"connection", R"js({"descriptiveId": "\u2003\ufeff):K", "name": "Z\u0307\t\u00a0\u3000\ufeff\u03a3I\u001c", "sourceElementName": "!)\tI\u200b)\u2028-_Z\u2028:", "identifier": "!\tI\u0307\u0130\u0085{\u03a3)\u0663\n", "capability_id": ["x"], "capabilityId": ["x"], "capability_name": "/{!\u3000I\n", "slug": ["x"]})js", R"js("i-z::unnamed")js"},
      {"surface_entry", R"js({"descriptiveId": "\u2003\ufeff):K", "name": "Z\u0307\t\u00a0\u3000\ufeff\u03a3I\u001c", "sourceElementName": "!)\tI\u200b)\u2028-_Z\u2028:", "identifier": "!\tI\u0307\u0130\u0085{\u03a3)\u0663\n", "capability_id": ["x"], "capabilityId": ["x"], "capability_name": "/{!\u3000I\n", "slug": ["x"]})js", R"js("ii")js"},
      {"capability", R"js({"descriptiveId": "\u2003\ufeff):K", "name": "Z\u0307\t\u00a0\u3000\ufeff\u03a3I\u001c", "sourceElementName": "!)\tI\u200b)\u2028-_Z\u2028:", "identifier": "!\tI\u0307\u0130\u0085{\u03a3)\u0663\n", "capability_id": ["x"], "capabilityId": ["x"], "capability_name": "/{!\u3000I\n", "slug": ["x"]})js", R"js("i")js"},
      {"tech_stack_entry", R"js({"descriptiveId": "\u2003\ufeff):K", "name": "Z\u0307\t\u00a0\u3000\ufeff\u03a3I\u001c", "sourceElementName": "!)\tI\u200b)\u2028-_Z\u2028:", "identifier": "!\tI\u0307\u0130\u0085{\u03a3)\u0663\n", "capability_id": ["x"], "capabilityId": ["x"], "capability_name": "/{!\u3000I\n", "slug": ["x"]})js", R"js("z-i")js"},
      {"element", R"js({"descriptiveId": "/\u3000\u00a0!", "name": "\u2028", "sourceElementName": "\tI\u3000\t_:)", "identifier": "  \u00a0 ", "method": ["x"], "path": "\u2028\u2028", "capability_id": "Z_/\u0085Z\u00a0", "capabilityId": "\u001c", "capability_name": ".\u0663.\u3000Z{K\u212a\u00df)\n\u200b"})js", R"js("/\u3000\u00a0!")js"},
      {"connection", R"js({"descriptiveId": "/\u3000\u00a0!", "name": "\u2028", "sourceElementName": "\tI\u3000\t_:)", "identifier": "  \u00a0 ", "method": ["x"], "path": "\u2028\u2028", "capability_id": "Z_/\u0085Z\u00a0", "capabilityId": "\u001c", "capability_name": ".\u0663.\u3000Z{K\u212a\u00df)\n\u200b"})js", R"js("i::unnamed")js"},
      {"surface_entry", R"js({"descriptiveId": "/\u3000\u00a0!", "name": "\u2028", "sourceElementName": "\tI\u3000\t_:)", "identifier": "  \u00a0 ", "method": ["x"], "path": "\u2028\u2028", "capability_id": "Z_/\u0085Z\u00a0", "capabilityId": "\u001c", "capability_name": ".\u0663.\u3000Z{K\u212a\u00df)\n\u200b"})js", R"js("unnamed")js"},
      {"capability", R"js({"descriptiveId": "/\u3000\u00a0!", "name": "\u2028", "sourceElementName": "\tI\u3000\t_:)", "identifier": "  \u00a0 ", "method": ["x"], "path": "\u2028\u2028", "capability_id": "Z_/\u0085Z\u00a0", "capabilityId": "\u001c", "capability_name": ".\u0663.\u3000Z{K\u212a\u00df)\n\u200b"})js", R"js("Z_/\u0085Z")js"},
      {"tech_stack_entry", R"js({"descriptiveId": "/\u3000\u00a0!", "name": "\u2028", "sourceElementName": "\tI\u3000\t_:)", "identifier": "  \u00a0 ", "method": ["x"], "path": "\u2028\u2028", "capability_id": "Z_/\u0085Z\u00a0", "capabilityId": "\u001c", "capability_name": ".\u0663.\u3000Z{K\u212a\u00df)\n\u200b"})js", R"js("unnamed")js"},
      {"element", R"js({"descriptiveId": "\u3000)._", "name": "\ufeff\u00df\u2028.)9\u03a3!(", "targetElementName": 42, "identifier": "  \u00a0 ", "method": ["x"], "path": "\ud83d\ude00\t\u0085\u00a0\u03a3", "capability_id": "\ufeff\u0130\n-\ud83d\ude00\u0663(.9\u0130", "capabilityId": "\u2028/\u0085)K\u0663Z\u0663 \u03a3", "capability_name": ["x"]})js", R"js(")._")js"},
      {"connection", R"js({"descriptiveId": "\u3000)._", "name": "\ufeff\u00df\u2028.)9\u03a3!(", "targetElementName": 42, "identifier": "  \u00a0 ", "method": ["x"], "path": "\ud83d\ude00\t\u0085\u00a0\u03a3", "capability_id": "\ufeff\u0130\n-\ud83d\ude00\u0663(.9\u0130", "capabilityId": "\u2028/\u0085)K\u0663Z\u0663 \u03a3", "capability_name": ["x"]})js", R"js("unnamed::unnamed")js"},
      {"surface_entry", R"js({"descriptiveId": "\u3000)._", "name": "\ufeff\u00df\u2028.)9\u03a3!(", "targetElementName": 42, "identifier": "  \u00a0 ", "method": ["x"], "path": "\ud83d\ude00\t\u0085\u00a0\u03a3", "capability_id": "\ufeff\u0130\n-\ud83d\ude00\u0663(.9\u0130", "capabilityId": "\u2028/\u0085)K\u0663Z\u0663 \u03a3", "capability_name": ["x"]})js", R"js("unnamed")js"},
      {"capability", R"js({"descriptiveId": "\u3000)._", "name": "\ufeff\u00df\u2028.)9\u03a3!(", "targetElementName": 42, "identifier": "  \u00a0 ", "method": ["x"], "path": "\ud83d\ude00\t\u0085\u00a0\u03a3", "capability_id": "\ufeff\u0130\n-\ud83d\ude00\u0663(.9\u0130", "capabilityId": "\u2028/\u0085)K\u0663Z\u0663 \u03a3", "capability_name": ["x"]})js", R"js("\ufeff\u0130\n-\ud83d\ude00\u0663(.9\u0130")js"},
      {"tech_stack_entry", R"js({"descriptiveId": "\u3000)._", "name": "\ufeff\u00df\u2028.)9\u03a3!(", "targetElementName": 42, "identifier": "  \u00a0 ", "method": ["x"], "path": "\ud83d\ude00\t\u0085\u00a0\u03a3", "capability_id": "\ufeff\u0130\n-\ud83d\ude00\u0663(.9\u0130", "capabilityId": "\u2028/\u0085)K\u0663Z\u0663 \u03a3", "capability_name": ["x"]})js", R"js("9")js"},
      {"element", R"js({"descriptiveId": "  \u00a0 ", "name": ["x"], "targetElementName": 42, "identifier": "\u200b\u2003\ud83d\ude009", "method": "!K", "capability_id": "\u00a0\u00df\ud83d\ude00Z\u212a\u03a3a\u2028\u00a09", "capabilityId": "  \u00a0 ", "capability_name": "\u00a0\ud83d\ude00\u00a0)\u00a0\u0307:_.", "capabilityName": 42, "slug": "9\u2003\u0085\u0663\ud83d\ude00(a\u00e9\u0130\u3000"})js", R"js("unnamed")js"},
      {"connection", R"js({"descriptiveId": "  \u00a0 ", "name": ["x"], "targetElementName": 42, "identifier": "\u200b\u2003\ud83d\ude009", "method": "!K", "capability_id": "\u00a0\u00df\ud83d\ude00Z\u212a\u03a3a\u2028\u00a09", "capabilityId": "  \u00a0 ", "capability_name": "\u00a0\ud83d\ude00\u00a0)\u00a0\u0307:_.", "capabilityName": 42, "slug": "9\u2003\u0085\u0663\ud83d\ude00(a\u00e9\u0130\u3000"})js", R"js("unnamed::unnamed")js"},
      {"surface_entry", R"js({"descriptiveId": "  \u00a0 ", "name": ["x"], "targetElementName": 42, "identifier": "\u200b\u2003\ud83d\ude009", "method": "!K", "capability_id": "\u00a0\u00df\ud83d\ude00Z\u212a\u03a3a\u2028\u00a09", "capabilityId": "  \u00a0 ", "capability_name": "\u00a0\ud83d\ude00\u00a0)\u00a0\u0307:_.", "capabilityName": 42, "slug": "9\u2003\u0085\u0663\ud83d\ude00(a\u00e9\u0130\u3000"})js", R"js("9")js"},
      {"capability", R"js({"descriptiveId": "  \u00a0 ", "name": ["x"], "targetElementName": 42, "identifier": "\u200b\u2003\ud83d\ude009", "method": "!K", "capability_id": "\u00a0\u00df\ud83d\ude00Z\u212a\u03a3a\u2028\u00a09", "capabilityId": "  \u00a0 ", "capability_name": "\u00a0\ud83d\ude00\u00a0)\u00a0\u0307:_.", "capabilityName": 42, "slug": "9\u2003\u0085\u0663\ud83d\ude00(a\u00e9\u0130\u3000"})js", R"js("\u00df\ud83d\ude00Z\u212a\u03a3a\u2028\u00a09")js"},
      {"tech_stack_entry", R"js({"descriptiveId": "  \u00a0 ", "name": ["x"], "targetElementName": 42, "identifier": "\u200b\u2003\ud83d\ude009", "method": "!K", "capability_id": "\u00a0\u00df\ud83d\ude00Z\u212a\u03a3a\u2028\u00a09", "capabilityId": "  \u00a0 ", "capability_name": "\u00a0\ud83d\ude00\u00a0)\u00a0\u0307:_.", "capabilityName": 42, "slug": "9\u2003\u0085\u0663\ud83d\ude00(a\u00e9\u0130\u3000"})js", R"js("9\u2003\u0085\u0663\ud83d\ude00(a\u00e9\u0130")js"},
      {"element", R"js({"descriptiveId": "  \u00a0 ", "sourceElementName": ["x"], "targetElementName": 42, "method": "\u0130\u00a0\u0130", "path": "  \u00a0 ", "capability_id": "}}{Z/Z\u001c\u0130/\ufeff", "capabilityId": "\n!}:_a", "capability_name": "\n\u200b\u0085(\u212a{\u00a0\u00df\u212a{\n", "slug": "9\u212a"})js", R"js("unnamed")js"},
      {"connection", R"js({"descriptiveId": "  \u00a0 ", "sourceElementName": ["x"], "targetElementName": 42, "method": "\u0130\u00a0\u0130", "path": "  \u00a0 ", "capability_id": "}}{Z/Z\u001c\u0130/\ufeff", "capabilityId": "\n!}:_a", "capability_name": "\n\u200b\u0085(\u212a{\u00a0\u00df\u212a{\n", "slug": "9\u212a"})js", R"js("unnamed::unnamed")js"},
      {"surface_entry", R"js({"descriptiveId": "  \u00a0 ", "sourceElementName": ["x"], "targetElementName": 42, "method": "\u0130\u00a0\u0130", "path": "  \u00a0 ", "capability_id": "}}{Z/Z\u001c\u0130/\ufeff", "capabilityId": "\n!}:_a", "capability_name": "\n\u200b\u0085(\u212a{\u00a0\u00df\u212a{\n", "slug": "9\u212a"})js", R"js("unnamed")js"},
      {"capability", R"js({"descriptiveId": "  \u00a0 ", "sourceElementName": ["x"], "targetElementName": 42, "method": "\u0130\u00a0\u0130", "path": "  \u00a0 ", "capability_id": "}}{Z/Z\u001c\u0130/\ufeff", "capabilityId": "\n!}:_a", "capability_name": "\n\u200b\u0085(\u212a{\u00a0\u00df\u212a{\n", "slug": "9\u212a"})js", R"js("}}{Z/Z\u001c\u0130/\ufeff")js"},
      {"tech_stack_entry", R"js({"descriptiveId": "  \u00a0 ", "sourceElementName": ["x"], "targetElementName": 42, "method": "\u0130\u00a0\u0130", "path": "  \u00a0 ", "capability_id": "}}{Z/Z\u001c\u0130/\ufeff", "capabilityId": "\n!}:_a", "capability_name": "\n\u200b\u0085(\u212a{\u00a0\u00df\u212a{\n", "slug": "9\u212a"})js", R"js("9\u212a")js"},
      {"element", R"js({"descriptiveId": "\u2003K\u200b\u00df\u001c/9 (}\t", "name": "{\u00e9\ufeff\n\u212aZZ", "sourceElementName": 42, "targetElementName": "\u212aK\u0130Z", "identifier": "  \u00a0 ", "path": "\u2028\u212a", "capability_id": "\u0307:\u0663\u03a3K!\u212a9", "capabilityId": "/-\u00a0!\u00a0/:", "capability_name": "\u03a3a", "capabilityName": "\u03a3", "slug": 42})js", R"js("K\u200b\u00df\u001c/9 (}")js"},
      {"connection", R"js({"descriptiveId": "\u2003K\u200b\u00df\u001c/9 (}\t", "name": "{\u00e9\ufeff\n\u212aZZ", "sourceElementName": 42, "targetElementName": "\u212aK\u0130Z", "identifier": "  \u00a0 ", "path": "\u2028\u212a", "capability_id": "\u0307:\u0663\u03a3K!\u212a9", "capabilityId": "/-\u00a0!\u00a0/:", "capability_name": "\u03a3a", "capabilityName": "\u03a3", "slug": 42})js", R"js("unnamed::kkiz")js"},
      {"surface_entry", R"js({"descriptiveId": "\u2003K\u200b\u00df\u001c/9 (}\t", "name": "{\u00e9\ufeff\n\u212aZZ", "sourceElementName": 42, "targetElementName": "\u212aK\u0130Z", "identifier": "  \u00a0 ", "path": "\u2028\u212a", "capability_id": "\u0307:\u0663\u03a3K!\u212a9", "capabilityId": "/-\u00a0!\u00a0/:", "capability_name": "\u03a3a", "capabilityName": "\u03a3", "slug": 42})js", R"js("k")js"},
      {"capability", R"js({"descriptiveId": "\u2003K\u200b\u00df\u001c/9 (}\t", "name": "{\u00e9\ufeff\n\u212aZZ", "sourceElementName": 42, "targetElementName": "\u212aK\u0130Z", "identifier": "  \u00a0 ", "path": "\u2028\u212a", "capability_id": "\u0307:\u0663\u03a3K!\u212a9", "capabilityId": "/-\u00a0!\u00a0/:", "capability_name": "\u03a3a", "capabilityName": "\u03a3", "slug": 42})js", R"js("\u0307:\u0663\u03a3K!\u212a9")js"},
      {"tech_stack_entry", R"js({"descriptiveId": "\u2003K\u200b\u00df\u001c/9 (}\t", "name": "{\u00e9\ufeff\n\u212aZZ", "sourceElementName": 42, "targetElementName": "\u212aK\u0130Z", "identifier": "  \u00a0 ", "path": "\u2028\u212a", "capability_id": "\u0307:\u0663\u03a3K!\u212a9", "capabilityId": "/-\u00a0!\u00a0/:", "capability_name": "\u03a3a", "capabilityName": "\u03a3", "slug": 42})js", R"js("kzz")js"},
      {"element", R"js({"descriptiveId": "  \u00a0 ", "name": "\u212a(\u03a3/I_", "capability_id": "\u0085\n\u03a3\u00e9K\u00a0\u0130a\ufeff", "capabilityId": ["x"], "capability_name": ["x"], "slug": "\u0085\u001c\u00df!\u2028\ud83d\ude00_"})js", R"js("k-i")js"},
      {"connection", R"js({"descriptiveId": "  \u00a0 ", "name": "\u212a(\u03a3/I_", "capability_id": "\u0085\n\u03a3\u00e9K\u00a0\u0130a\ufeff", "capabilityId": ["x"], "capability_name": ["x"], "slug": "\u0085\u001c\u00df!\u2028\ud83d\ude00_"})js", R"js("unnamed::unnamed")js"},
      {"surface_entry", R"js({"descriptiveId": "  \u00a0 ", "name": "\u212a(\u03a3/I_", "capability_id": "\u0085\n\u03a3\u00e9K\u00a0\u0130a\ufeff", "capabilityId": ["x"], "capability_name": ["x"], "slug": "\u0085\u001c\u00df!\u2028\ud83d\ude00_"})js", R"js("k-i")js"},
      {"capability", R"js({"descriptiveId": "  \u00a0 ", "name": "\u212a(\u03a3/I_", "capability_id": "\u0085\n\u03a3\u00e9K\u00a0\u0130a\ufeff", "capabilityId": ["x"], "capability_name": ["x"], "slug": "\u0085\u001c\u00df!\u2028\ud83d\ude00_"})js", R"js("\u03a3\u00e9K\u00a0\u0130a\ufeff")js"},
      {"tech_stack_entry", R"js({"descriptiveId": "  \u00a0 ", "name": "\u212a(\u03a3/I_", "capability_id": "\u0085\n\u03a3\u00e9K\u00a0\u0130a\ufeff", "capabilityId": ["x"], "capability_name": ["x"], "slug": "\u0085\u001c\u00df!\u2028\ud83d\ude00_"})js", R"js("\u00df!\u2028\ud83d\ude00_")js"},
      {"element", R"js({"descriptiveId": "\u0307", "name": "  \u00a0 ", "sourceElementName": "!a}\u2028\n}", "targetElementName": "  \u00a0 ", "identifier": "\u2003\u00a0\u0085", "method": "  \u00a0 ", "path": ["x"], "capability_id": 42, "capabilityId": "  \u00a0 ", "slug": 42})js", R"js("\u0307")js"},
      {"connection", R"js({"descriptiveId": "\u0307", "name": "  \u00a0 ", "sourceElementName": "!a}\u2028\n}", "targetElementName": "  \u00a0 ", "identifier": "\u2003\u00a0\u0085", "method": "  \u00a0 ", "path": ["x"], "capability_id": 42, "capabilityId": "  \u00a0 ", "slug": 42})js", R"js("a::unnamed")js"},
      {"surface_entry", R"js({"descriptiveId": "\u0307", "name": "  \u00a0 ", "sourceElementName": "!a}\u2028\n}", "targetElementName": "  \u00a0 ", "identifier": "\u2003\u00a0\u0085", "method": "  \u00a0 ", "path": ["x"], "capability_id": 42, "capabilityId": "  \u00a0 ", "slug": 42})js", R"js("unnamed")js"},
      {"capability", R"js({"descriptiveId": "\u0307", "name": "  \u00a0 ", "sourceElementName": "!a}\u2028\n}", "targetElementName": "  \u00a0 ", "identifier": "\u2003\u00a0\u0085", "method": "  \u00a0 ", "path": ["x"], "capability_id": 42, "capabilityId": "  \u00a0 ", "slug": 42})js", R"js("unnamed")js"},
      {"tech_stack_entry", R"js({"descriptiveId": "\u0307", "name": "  \u00a0 ", "sourceElementName": "!a}\u2028\n}", "targetElementName": "  \u00a0 ", "identifier": "\u2003\u00a0\u0085", "method": "  \u00a0 ", "path": ["x"], "capability_id": 42, "capabilityId": "  \u00a0 ", "slug": 42})js", R"js("unnamed")js"},
  };
  for (const Case& c : cases) expect_key(c);
}

// What each code point does between two letters. The platform's slug (checked over
// every code point in Python) keeps A-Z, a-z and 0-9, turns white space, ".", "/" and
// "-" into a hyphen, keeps U+0130 as "i" and the Kelvin sign as "k", and drops all
// else.
TEST(PrimitiveKey, TreatsEveryCodePointAsThePlatformDoes) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string expected = "xy";
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      expected = std::string("x") + static_cast<char>(c) + "y";
    } else if (c >= 'A' && c <= 'Z') {
      expected = std::string("x") + static_cast<char>(c - 'A' + 'a') + "y";
    } else if (c == 0x130) {
      expected = "xiy";
    } else if (c == 0x212A) {
      expected = "xky";
    } else if (c == '.' || c == '/' || c == '-' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) ||
               c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
               c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000) {
      expected = "x-y";
    }
    std::string text = "x";
    trelbo::core::append_utf8(text, c);
    text += "y";
    ASSERT_EQ(slug(text), expected) << "U+" << std::hex << static_cast<unsigned>(c);
  }
}

TEST(PrimitiveKey, APayloadThatIsNotAMappingIsTheCallersFault) {
  EXPECT_THROW(normalize_primitive_key("element", Json::array()), std::invalid_argument);
  EXPECT_THROW(normalize_primitive_key("connection", Json("x")), std::invalid_argument);
  // Unknown types never read the payload.
  EXPECT_EQ(normalize_primitive_key("rule", Json::array()), "unnamed");
}
