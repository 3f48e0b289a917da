/*
 * Declares sample records and checks that reading and writing them yields exact values, texts and
 * messages. A record is read either straight from text with read or from a parsed tree with
 * from_value; both give the same values, but tree errors carry no position. In the other direction
 * write follows the declared field order, while to_value builds a tree whose keys come out sorted,
 * and write_as_value must match that sorted text. Many tests start from the shared kPlan text,
 * change a copy and compare the written forms.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/json.h"

namespace rec {

// The names are matched with exact case, so `Append` is refused. Append has the enum's zero value,
// which is what a Plan without `mode` gets from or_default() with no argument.
enum class Mode { Append, Replace };
TQ_JSON_ENUM(Mode, {Mode::Append, "append"}, {Mode::Replace, "replace"})

struct Artifact {
  std::string path;
  // The whole u64 range is accepted, up to 18446744073709551615. A negative number is refused, and
  // so is a float form such as 1.0 even though its value is whole.
  std::uint64_t rows = 0;
};
// Neither field has a default, so leaving one out is an error. The order here also sets the array
// form, where `["b",5]` gives path b and rows 5.
TQ_JSON_RECORD(Artifact, TQ_JSON_FIELD(path), TQ_JSON_FIELD(rows))

struct Tag {
  std::string name;
};
TQ_JSON_RECORD(Tag, TQ_JSON_FIELD(name))

struct Plan {
  std::string id;
  // May be left out, which gives `text`, but an explicit null is refused: the default covers
  // absence, not null.
  std::string kind;
  // Absent and null both read as empty, and an empty note is written as null rather than dropped.
  std::optional<std::string> note;
  std::uint32_t epochs = 0;
  std::vector<Artifact> artifacts;
  double spend = 0;
  float rate = 0;
  Mode mode = Mode::Append;
  // An explicit null is kept as a null tree. No default is declared, so a short array form fails
  // on reaching this field.
  tq::json::Value extra;
  std::int64_t offset = 0;
  // Dropped from the written text when empty, unlike note. Zero counts as present and is written.
  std::optional<std::uint64_t> ordinal;
  std::optional<Tag> tag;
};
// The order of this list, not the key order of the input, decides three things: the order in which
// write emits the fields, their positions in the array form, and which missing field is reported
// first. Inserting a field in the middle therefore shifts the array position of those after it.
TQ_JSON_RECORD(Plan, TQ_JSON_FIELD(id), TQ_JSON_FIELD(kind).or_default("text"),
               TQ_JSON_FIELD(note), TQ_JSON_FIELD(epochs), TQ_JSON_FIELD(artifacts),
               TQ_JSON_FIELD(spend), TQ_JSON_FIELD(rate), TQ_JSON_FIELD(mode).or_default(),
               TQ_JSON_FIELD(extra), TQ_JSON_KEY(offset, "offsetMs").or_default(),
               TQ_JSON_FIELD(ordinal).omitted_when_absent(), TQ_JSON_FIELD(tag).omitted_when_absent())

struct Payload {
  std::string text;
};
// Two settings are chained onto the record here: described_as sets the wording that messages use
// after `expected`, in place of the usual `struct` and type name, and object_only refuses the
// array form that the other records accept.
inline auto tq_json_record(const Payload*) {
  using Self = Payload;
  return tq::json::record<Payload>("Payload", TQ_JSON_FIELD(text))
      .described_as("struct variant Event::Payload")
      .object_only();
}

}  // namespace rec

namespace {

namespace json = tq::json;
using rec::Artifact;
using rec::Plan;

// Holds both forms of a nested record, since the second artifact is an array. spend is a whole
// number bound for a double, the keys of extra are unsorted, and kind, note, mode, offsetMs,
// ordinal and tag are left out so that their absent values can be checked.
const char* kPlan =
    R"({"id":"p1","epochs":3,"artifacts":[{"path":"a","rows":2},["b",5]],"spend":5,)"
    R"("rate":7.4,"extra":{"z":1,"a":[true]}})";

TEST(JsonRecord, ReadsObjectFormWithDefaultsAndOptionals) {
  Plan p = json::read<Plan>(kPlan).value();
  EXPECT_EQ(p.id, "p1");
  EXPECT_EQ(p.kind, "text");
  EXPECT_FALSE(p.note.has_value());
  EXPECT_EQ(p.epochs, 3u);
  ASSERT_EQ(p.artifacts.size(), 2u);
  EXPECT_EQ(p.artifacts[1].path, "b");
  EXPECT_EQ(p.artifacts[1].rows, 5u);
  EXPECT_EQ(p.spend, 5.0);
  EXPECT_EQ(p.rate, 7.4f);
  EXPECT_EQ(p.mode, rec::Mode::Append);
  // Tree equality ignores key order: the input has z before a, the expected tree a before z.
  EXPECT_EQ(p.extra, json::parse(R"({"a":[true],"z":1})").value());
  EXPECT_FALSE(p.ordinal.has_value());

  // Unknown keys of any shape are skipped, even nested far past the nesting cap.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  // Only their form is checked: numbers out of range, lone surrogates and bad UTF-8 pass.
  std::string text = R"({"unknown":)" + deep +
                     R"(,"big":[1e400,-99999999999999999999999],"lone":"\udc00\ud800x",)"
                     "\"raw\":{\"\xFF\":\"\xC3\"}," R"("id":"p1","note":null,"Epochs":"x","epochs":3,)"
                     R"("artifacts":[],"spend":1.5,"rate":1,"mode":"replace","extra":null,)"
                     R"("offsetMs":-4,"ordinal":9})";
  // `Epochs` with a capital is one more unknown key, so its string value is skipped and does not
  // clash with the number under `epochs`.
  Plan q = json::read<Plan>(text).value();
  EXPECT_FALSE(q.note.has_value());
  EXPECT_EQ(q.mode, rec::Mode::Replace);
  EXPECT_TRUE(q.extra.is_null());
  EXPECT_EQ(q.offset, -4);
  EXPECT_EQ(q.ordinal, 9u);
}

TEST(JsonRecord, TextAndValueReadsAgree) {
  json::Value tree = json::parse(kPlan).value();
  Plan from_text = json::read<Plan>(kPlan).value();
  Plan from_tree = json::from_value<Plan>(tree).value();
  // Plan declares no equality operator, so the two records are compared through their written
  // text.
  EXPECT_EQ(json::write(from_text), json::write(from_tree));
}

// Values under the unknown key x are skipped yet must be well formed, and the skip has its own
// wording: `[1,]` gives `expected value` where parse says `trailing comma`. A repeated key is
// refused before its value is read, and even ahead of the missing colon in `{"path":"a","path"}`.
TEST(JsonRecord, RefusesBadRecordsWithPositionedMessages) {
  struct Case {
    std::string input;
    // Floats are quoted in messages without an exponent and with at least one decimal, so 1e3
    // appears as `1000.0` and 2^64 as `18446744073709552000.0`.
    std::string want;
  };
  // A scalar of the wrong type is reported at its last byte, a wrong array just before its
  // bracket: in `{"path":"a","rows":[1]}` the bracket is byte 20 and the error says 19. A missing
  // field is reported at the closing brace, and a short array at its closing bracket.
  const Case cases[] = {
      {R"({"path":"a"})", "missing field `rows` at line 1 column 12"},
      {R"({"rows":1})", "missing field `path` at line 1 column 10"},
      {R"({"path":"a","path":"b","rows":1})", "duplicate field `path` at line 1 column 18"},
      {R"({"path":"a","path" :"b","rows":1})", "duplicate field `path` at line 1 column 19"},
      {R"({"path":"a","path"})", "duplicate field `path` at line 1 column 19"},
      {R"({"path":5,"rows":1})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"path":null,"rows":1})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"path":"a","rows":"a"})",
       "invalid type: string \"a\", expected u64 at line 1 column 22"},
      {R"({"path":"a","rows":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 39"},
      {R"({"path":"a","rows":-1.5e-7})",
       "invalid type: floating point `-0.00000015`, expected u64 at line 1 column 26"},
      {R"({"path":"a","rows":"e\u0301\u0000\ue000\u2028\u00a0 \u200d'x\u007f"})",
       "invalid type: string \"e\\u{301}\\0\\u{e000}\\u{2028}\\u{a0} \\u{200d}'x\\u{7f}\", "
       "expected u64 at line 1 column 67"},
      {R"({"x":[1,],"path":"a","rows":1})", "expected value at line 1 column 9"},
      {R"({"x":{"a":1,},"path":"a","rows":1})", "key must be a string at line 1 column 13"},
      {R"({"x":[1}],"path":"a","rows":1})", "expected `,` or `]` at line 1 column 8"},
      {R"({"x":{"a" 1},"path":"a","rows":1})", "expected `:` at line 1 column 11"},
      {R"({"x":"\u12"})", "invalid escape at line 1 column 11"},
      {R"({"x":"\u12)", "EOF while parsing a string at line 1 column 10"},
      {R"({"x":"\q"})", "invalid escape at line 1 column 8"},
      {"{\"x\":\"\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 6"},
      {R"({"x":1.})", "invalid number at line 1 column 8"},
      {R"({"x":1e})", "invalid number at line 1 column 8"},
      {R"({"x":-})", "invalid number at line 1 column 7"},
      {R"({"x":[)", "EOF while parsing a list at line 1 column 6"},
      {R"({"path":"a","rows":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 21"},
      {R"({"path":"a","rows":1.0})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 22"},
      {R"({"path":"a","rows":1e3})",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 22"},
      {R"({"path":"a","rows":[1]})", "invalid type: sequence, expected u64 at line 1 column 19"},
      {R"(["a"])", "invalid length 1, expected struct Artifact with 2 elements at line 1 column 5"},
      {R"([])", "invalid length 0, expected struct Artifact with 2 elements at line 1 column 2"},
      {R"(["a",1,2])", "trailing characters at line 1 column 8"},
      {R"("a")", "invalid type: string \"a\", expected struct Artifact at line 1 column 3"},
      {"\xEF\xBB\xBF{\"path\":\"a\",\"rows\":1}", "expected value at line 1 column 1"},
      {R"({"path":"a","rows":1} x)", "trailing characters at line 1 column 23"},
      {"{\"path\":\"a\",\n \"rows\":1", "EOF while parsing an object at line 2 column 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = json::read<Artifact>(c.input);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.want);
  }
  // This is the largest u64; one more is in the table above, refused as a floating point number.
  EXPECT_EQ(json::read<Artifact>(R"({"path":"a","rows":18446744073709551615})").value().rows,
            UINT64_MAX);
}

// A bad value is reported when it is met, before missing fields are looked for:
// `{"id":"p","kind":null}` also lacks epochs, yet the null is what gets named.
TEST(JsonRecord, RefusesBadPlanFieldsInDeclarationOrder) {
  struct Case {
    std::string input;
    std::string want;
  };
  // In the array case seven elements fill id to rate, the default of mode counts as the eighth,
  // and extra, the ninth, finds nothing: hence length 8 out of 12 fields.
  const Case cases[] = {
      // The first missing field in declared order wins, whatever the key order.
      {R"({"spend":1,"artifacts":[]})", "missing field `id`"},
      {R"({"id":"p","kind":null})", "invalid type: null, expected a string"},
      {R"({"id":"p","epochs":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"p","mode":"Append"})", "unknown variant `Append`, expected `append` or `replace`"},
      {R"({"id":"p","tag":[]})", "invalid length 0, expected struct Tag with 1 element"},
      {R"({"id":"p","mode":1})", "invalid type: integer `1`, expected string or map"},
      {R"({"id":"p","artifacts":{}})", "invalid type: map, expected a sequence"},
      {R"({"id":"p","artifacts":[["a"]]})",
       "invalid length 1, expected struct Artifact with 2 elements"},
      {R"({"id":"p","offsetMs":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      // A short array form takes the default of `mode` and stops at `extra`, which has none.
      {R"(["p","k",null,1,[],1.5,2])", "invalid length 8, expected struct Plan with 12 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = json::read<Plan>(c.input);
    ASSERT_FALSE(got.has_value());
    // The text error is the wanted message plus a position, so its start is compared and the
    // suffix looked for separately. The tree error has no position and must match whole.
    EXPECT_EQ(got.error().substr(0, c.want.size()), c.want);
    EXPECT_NE(got.error().find(" at line 1 column "), std::string::npos);
    auto tree = json::from_value<Plan>(json::parse(c.input).value());
    ASSERT_FALSE(tree.has_value());
    EXPECT_EQ(tree.error(), c.want);
  }
}

TEST(JsonRecord, ValueReadsRefuseSurplusElementsByLength) {
  // Reading text meets the surplus element one at a time and calls it trailing characters; a tree
  // knows its full length, 3 here, and reports that.
  auto got = json::from_value<Artifact>(json::parse(R"(["a",1,2])").value());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "invalid length 3, expected fewer elements in array");
  // A non-negative signed number in a tree reads as unsigned.
  EXPECT_EQ(json::from_value<Artifact>(json::Value{{"path", "a"}, {"rows", 4}}).value().rows, 4u);
}

TEST(JsonRecord, ObjectOnlyRecordsNameTheirDescription) {
  // The column is 0 because the array is refused before its opening bracket is consumed.
  auto got = json::read<rec::Payload>(R"(["x"])");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(),
            "invalid type: sequence, expected struct variant Event::Payload at line 1 column 0");
}

TEST(JsonRecord, DetailedFailuresCarryPathAndCategory) {
  // The path joins field names and zero-based indexes with dots, so `artifacts.1.path` is in the
  // second artifact. data is true when the JSON is well formed but does not fit the record.
  auto data = json::read_detailed<Plan>(R"({"id":"p","artifacts":[{"path":"a","rows":1},
                                            {"path":null,"rows":1}]})");
  ASSERT_FALSE(data.has_value());
  EXPECT_EQ(data.error().path, "artifacts.1.path");
  EXPECT_TRUE(data.error().data);
  auto missing = json::read_detailed<Plan>(R"({"id":"p","artifacts":[{"path":"a"}]})");
  ASSERT_FALSE(missing.has_value());
  // A missing field has no value to point at, so the path ends at the record that lacks it.
  EXPECT_EQ(missing.error().path, "artifacts.0");
  EXPECT_TRUE(missing.error().data);
  // The text breaks off after a comma, where a further key is due; this is a fault of form, so
  // data is false. The column, 10, is the length of the text.
  auto syntax = json::read_detailed<Plan>(R"({"id":"p",)");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_FALSE(syntax.error().data);
  EXPECT_EQ(syntax.error().message, "EOF while parsing a value at line 1 column 10");
  // The record itself is complete and fits; the text after it still makes this a failure of form,
  // not of data.
  auto trailing = json::read_detailed<Artifact>(R"({"path":"a","rows":1} x)");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_FALSE(trailing.error().data);
}

TEST(JsonRecord, WritesDeclaredOrderAndTreesSorted) {
  Plan p = json::read<Plan>(kPlan).value();
  // Declared order covers the record's own fields, while the tree inside extra comes out sorted, a
  // before z. The whole number in spend gains `.0`, and the empty ordinal and tag are left out.
  EXPECT_EQ(json::write(p),
            R"({"id":"p1","kind":"text","note":null,"epochs":3,"artifacts":[{"path":"a","rows":2},)"
            R"({"path":"b","rows":5}],"spend":5.0,"rate":7.4,"mode":"append",)"
            R"("extra":{"a":[true],"z":1},"offsetMs":0})");
  // With a value set, ordinal now appears in the output; tag stays empty and absent.
  p.ordinal = 12;
  json::Value tree = json::to_value(p);
  // rate has to stay 7.4 in the tree: a plain widening of 7.4f to double would print as
  // 7.400000095367432.
  EXPECT_EQ(json::write(tree),
            R"({"artifacts":[{"path":"a","rows":2},{"path":"b","rows":5}],"epochs":3,)"
            R"("extra":{"a":[true],"z":1},"id":"p1","kind":"text","mode":"append","note":null,)"
            R"("offsetMs":0,"ordinal":12,"rate":7.4,"spend":5.0})");
  // Reading the sorted tree back restores declared order, which shows that no field is lost on the
  // way.
  EXPECT_EQ(json::write(json::from_value<Plan>(tree).value()), json::write(p));
  EXPECT_EQ(json::write_pretty(Artifact{"a", 1}), "{\n  \"path\": \"a\",\n  \"rows\": 1\n}");
}

TEST(JsonRecord, WritingAsValueMatchesWritingTheTree) {
  // Numbers whose f32 and f64 forms differ, non-finite ones, omitted and present optionals and
  // a key with a capital letter (sorted before small ones) each take the tree's form.
  Plan base = json::read<Plan>(kPlan).value();
  struct Case {
    const char* what;
    float rate;
    double spend;
    // nullopt drops the key, while the 0 of the non-finite row is a present value and must be
    // written.
    std::optional<std::uint64_t> ordinal;
    std::optional<rec::Tag> tag;
  };
  const Case cases[] = {
      {"plain", 7.4f, 5, std::nullopt, std::nullopt},
      {"f32 small", 5e-6f, 1e-7, 3, rec::Tag{"t"}},
      {"f32 large", 3e14f, 2e16, std::nullopt, rec::Tag{""}},
      {"non-finite", std::numeric_limits<float>::infinity(), std::nan(""), 0, std::nullopt},
      {"negative", -0.1f, -0.0, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Plan p = base;
    p.rate = c.rate;
    p.spend = c.spend;
    p.ordinal = c.ordinal;
    p.tag = c.tag;
    p.offset = -4;
    EXPECT_EQ(json::write_as_value(p), json::write(json::to_value(p)));
    // The list puts the changed record beside the plain one, so neighbouring elements can differ
    // in which keys they write.
    const std::vector<Plan> list{p, base};
    EXPECT_EQ(json::write_as_value(list), json::write(json::to_value(list)));
  }
}

// Two records compare the same exactly when they write the same text: every written field of
// the nested records, lists and optionals, and floats bit for bit (0.0 and -0.0 write apart).
TEST(JsonRecord, SameWrittenIsTheSameText) {
  const Plan base = *json::read<Plan>(kPlan);
  struct Case {
    const char* name;
    // A plain function pointer, to which lambdas without captures convert, so a change can depend
    // on nothing but the Plan it is given.
    void (*change)(Plan&);
    bool same;
  };
  const Case cases[] = {
      {"unchanged", [](Plan&) {}, true},
      {"a text", [](Plan& p) { p.id = "p2"; }, false},
      {"an optional set", [](Plan& p) { p.note = ""; }, false},
      {"a nested record's number", [](Plan& p) { p.artifacts[1].rows = 6; }, false},
      {"a list one shorter", [](Plan& p) { p.artifacts.pop_back(); }, false},
      {"a zero's sign", [](Plan& p) { p.spend = -0.0; }, false},
      {"a float's last bit", [](Plan& p) { p.rate = std::nextafter(p.rate, 8.0f); }, false},
      {"an enum", [](Plan& p) { p.mode = rec::Mode::Replace; }, false},
      {"a tree member", [](Plan& p) { p.extra["z"] = 2; }, false},
      {"an omitted optional given", [](Plan& p) { p.ordinal = 0; }, false},
      {"a nested optional record", [](Plan& p) { p.tag = rec::Tag{"t"}; }, false},
  };
  Plan zero = base;
  // kPlan has spend 5. Starting from 0.0 instead lets the sign case differ in the sign bit alone,
  // which == would not notice.
  zero.spend = 0.0;
  for (const auto& c : cases) {
    Plan changed = zero;
    c.change(changed);
    // The comparison and the written texts are held to the same expected answer, so same_written
    // cannot drift away from write unnoticed.
    EXPECT_EQ(json::same_written(zero, changed), c.same) << c.name;
    EXPECT_EQ(json::write(zero) == json::write(changed), c.same) << c.name;
  }
  Plan nan = base, same_nan = base;
  // NaN is unequal to itself under ==, but here both sides hold the same bits and write the same
  // text, so they must count as the same.
  nan.rate = same_nan.rate = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(json::same_written(nan, same_nan));
}

TEST(JsonRecord, EnumNamesRoundTrip) {
  // name_of and variant_of undo each other. variant_of can fail on an unknown name, and its
  // message has no position because it is given a bare name, not a text.
  EXPECT_EQ(json::name_of(rec::Mode::Replace), "replace");
  EXPECT_EQ(json::variant_of<rec::Mode>("append").value(), rec::Mode::Append);
  EXPECT_EQ(json::variant_of<rec::Mode>("x").error(),
            "unknown variant `x`, expected `append` or `replace`");
  struct Case {
    std::vector<std::string_view> names;
    std::string want;
  };
  // The wording follows the number of names: none has its own ending, one stands alone, two are
  // joined by `or`, and three are listed after `one of`.
  const Case cases[] = {
      {{}, "unknown variant `x`, there are no variants"},
      {{"a"}, "unknown variant `x`, expected `a`"},
      {{"a", "b"}, "unknown variant `x`, expected `a` or `b`"},
      {{"a", "b", "c"}, "unknown variant `x`, expected one of `a`, `b`, `c`"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::unknown_variant("x", c.names), c.want);
}

}  // namespace
