#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/process/process.h"
#include "training/dataset_parse.h"

// Workbooks written by ordinary writers (openpyxl, xlsxwriter, pandas with each engine, odfpy,
// xlwt; rows with and without their optional references, shared and inline strings, styles,
// repeats), each read on the window's road (its reader worker, its answer) and compared cell by
// cell with what another reader finds in it.

namespace {

namespace fs = std::filesystem;
namespace rt = tq::remote_training;
using tq::json::Value;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The corpus, written once per build for this version of its script (the command-line tool's test
// of the same files shares it), in a folder of its own.
fs::path writers_corpus() {
  const fs::path script = fs::path(TQ_FIXTURES_DIR) / "workbooks" / "writers_corpus.py";
  const fs::path dir =
      fs::path(TQ_BUILD_DIR) / "workbook-corpus" / tq::crypto::sha256_hex(slurp(script)).substr(0, 16);
  if (fs::exists(dir / "expected.json")) return dir;
  const fs::path partial = dir.string() + fmt::format(".part-{}", ::getpid());
  fs::create_directories(partial);
  tq::process::RunOptions options;
  options.timeout = std::chrono::minutes(5);
  auto written = tq::process::run({"/usr/bin/python3", script.string(), partial.string()}, options);
  EXPECT_TRUE(written && written->status.success()) << (written ? written->err : written.error());
  std::error_code ec;
  fs::rename(partial, dir, ec);  // another test that wrote it first wins
  fs::remove_all(partial, ec);
  return dir;
}

TEST(WorkbookCorpus, EveryWorkbookFromAnOrdinaryWriterReadsAsAnotherReaderSeesIt) {
  const fs::path dir = writers_corpus();
  auto expected = tq::json::parse(slurp(dir / "expected.json"));
  ASSERT_TRUE(expected) << expected.error();
  ASSERT_GE(expected->size(), 12u);
  for (const Value& book : *expected) {
    const std::string file = book.at("file").get<std::string>();
    SCOPED_TRACE(file + " (" + book.at("writer").get<std::string>() + ")");
    auto got = rt::parse_structured_dataset((dir / file).string(), slurp(dir / file));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->field_names, book.at("fields").get<std::vector<std::string>>());
    const Value& rows = book.at("rows");
    ASSERT_EQ(got->row_count(), rows.size());
    std::size_t shown = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const Value row = got->row(r);
      for (std::size_t c = 0; c < got->field_names.size(); ++c) {
        const Value& want = rows[r][c];
        const Value& have = row.at(got->field_names[c]);
        // Numbers compare as the doubles both readers parse; everything else exactly.
        const bool same = want.is_number() && have.is_number() ? want.get<double>() == have.get<double>() : want == have;
        if (!same && shown++ < 5) {
          ADD_FAILURE() << "row " << r + 1 << ", " << got->field_names[c] << ": " << tq::json::write(have) << ", not "
                        << tq::json::write(want);
        }
      }
    }
    EXPECT_EQ(shown, 0u);
  }
}

}  // namespace
