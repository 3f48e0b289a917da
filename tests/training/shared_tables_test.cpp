/*
 * Checks parse_structured_dataset against expectations kept as JSON in the fixtures folder, so
 * another case is a data change, not a code change. One test reads whole table files and compares
 * format, field names and cells; the other builds a two-line CSV in memory for each candidate name
 * and compares only the field names. A failed ASSERT ends its test and leaves later cases
 * unchecked, while a failed EXPECT lets the loop go on.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "training/dataset_parse.h"

// The table cases that the command-line tool's reader is checked against too
// (resources/tarnquiver-cli/tables.test.mjs): both readers must give these names and cells.

namespace {

namespace rt = tq::remote_training;
using tq::json::Value;

// A file that cannot be opened gives an empty string, not an error.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(SharedTables, EveryFixtureGivesTheExpectedNamesAndCells) {
  const std::string dir = TQ_FIXTURES_DIR "/tables/";
  auto cases = tq::json::parse(read_bytes(dir + "cases.json"));
  ASSERT_TRUE(cases) << cases.error();
  ASSERT_TRUE(cases->is_array());
  for (const Value& c : *cases) {
    const std::string file = c.at("file").get<std::string>();
    SCOPED_TRACE(file);
    auto got = rt::parse_structured_dataset(dir + file, read_bytes(dir + file));
    ASSERT_TRUE(got) << got.error();
    Value records = Value::array();
    for (std::size_t r = 0; r < got->row_count(); ++r) records.push_back(got->row(r));
    SCOPED_TRACE(tq::json::write(Value{{"field_names", got->field_names}, {"records", records}}));
    EXPECT_EQ(got->source_format, c.at("source_format").get<std::string>());
    std::vector<std::string> names = c.at("field_names").get<std::vector<std::string>>();
    EXPECT_EQ(got->field_names, names);
    const Value& rows = c.at("rows");
    // The loop below indexes records by expected row, so a different count must stop the test
    // here.
    ASSERT_EQ(got->row_count(), rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        const Value& record = records[r];
        // A row without the column counts as null, so it matches an expected null.
        Value cell = record.is_object() && record.contains(names[i]) ? record.at(names[i]) : Value(nullptr);
        EXPECT_EQ(cell, rows[r][i]) << "row " << r + 1 << ", column " << names[i] << ": " << tq::json::write(cell);
      }
    }
  }
}

// A one-column file whose first row is the candidate: a header exactly when the name passes.
TEST(SharedTables, HeaderNamesFollowTheSharedUnicodeTable) {
  auto cases = tq::json::parse(read_bytes(TQ_FIXTURES_DIR "/tables/header-names.json"));
  ASSERT_TRUE(cases) << cases.error();
  ASSERT_TRUE(cases->is_array());
  for (const Value& c : *cases) {
    const std::string name = c.at(0).get<std::string>();
    SCOPED_TRACE(name);
    auto got = rt::parse_structured_dataset("names.csv", name + "\nvalue\n");
    ASSERT_TRUE(got) << got.error();
    // The pair ["x", true] expects the field x; ["x", false] expects column_1.
    EXPECT_EQ(got->field_names, std::vector<std::string>{c.at(1).get<bool>() ? name : "column_1"});
  }
}

}  // namespace
