// The pure pieces of a snapshot download: manifest records, checksum file, path rules, range
// headers, partial names and the wire form of the progress records.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "models/bootstrap.h"
#include "models/snapshot.h"
#include "models/transfer.h"
#include "support/helper_env.h"

namespace tq::bootstrap {
namespace {

namespace fs = std::filesystem;
using tq::testing::ScopedEnv;
using tq::testing::TempDir;
using tq::testing::write_file;

TEST(ContentRange, ReadsStartAndTotal) {
  // No start means that the header is refused as a whole; a start without a total means that it is
  // accepted but the full size is unknown.
  struct Case {
    std::string header;
    std::optional<std::uint64_t> start, total;
  };
  // The start decides: without a readable one there is no result. The end of the range is not
  // checked, and an unreadable total only leaves the total empty. The unit must be lower case with
  // exactly one space after it, while a plus sign is accepted. The last start is 2^64, one more
  // than 64 bits can hold, so it is refused instead of wrapping to 0.
  const Case cases[] = {
      {"bytes 100-199/200", 100, 200},
      {"bytes 100-199/*", 100, std::nullopt},
      {"bytes 100-/abc", 100, std::nullopt},
      {"bytes +7-9/+10", 7, 10},
      {"bytes */200", std::nullopt, std::nullopt},
      {"Bytes 100-199/200", std::nullopt, std::nullopt},
      {"bytes -5/200", std::nullopt, std::nullopt},
      {"bytes 100-199", std::nullopt, std::nullopt},
      {"bytes  100-199/200", std::nullopt, std::nullopt},
      {"bytes 18446744073709551616-1/2", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto got = content_range(c.header);
    ASSERT_EQ(got.has_value(), c.start.has_value());
    if (!got) continue;
    EXPECT_EQ(got->start, *c.start);
    EXPECT_EQ(got->total, c.total);
  }
}

TEST(ResumeResponse, AppendsOnlyForAMatching206) {
  // The arguments are the status, the Content-Range and the number of bytes already held. With
  // none held there is nothing to append to, so even a 206 starts the file from the beginning.
  EXPECT_EQ(resume_response_appends(206, "bytes 0-9/10", 0).value(), false);
  // A 200 carries the whole file, so appending it to the 1000 bytes held would corrupt the result.
  // This and the 416 are ordinary answers of false, not errors.
  EXPECT_EQ(resume_response_appends(200, std::nullopt, 1000).value(), false);
  EXPECT_EQ(resume_response_appends(416, "bytes */10", 1000).value(), false);
  EXPECT_EQ(resume_response_appends(206, "bytes 1000-4999/5000", 1000).value(), true);
  // A 206 must prove where it starts. Without a readable start, or with one other than the 1000
  // bytes held, appending would leave a gap or repeat bytes, so the response is an error.
  EXPECT_EQ(resume_response_appends(206, std::nullopt, 1000).error(), "resume response omitted a valid Content-Range");
  EXPECT_EQ(resume_response_appends(206, "bytes */5000", 1000).error(), "resume response omitted a valid Content-Range");
  EXPECT_EQ(resume_response_appends(206, "bytes 0-4999/5000", 1000).error(), "resume response started at 0, expected 1000");
}

TEST(PartialPath, AppendsPartToTheExtension) {
  // The suffix is glued to the last extension without a dot, so "a.tar.gz" becomes "a.tar.gzpart".
  // Names without an extension get ".part" instead; a leading dot doesn't begin an extension, and
  // a final dot leaves an empty one. An extension that isn't valid UTF-8 is replaced, so
  // "odd.\xff" becomes "odd.part".
  const std::pair<std::string, std::string> cases[] = {
      {"config.json", "config.jsonpart"},
      {"model-00001-of-00002.safetensors", "model-00001-of-00002.safetensorspart"},
      {"tokenizer.model", "tokenizer.modelpart"},
      {"README", "README.part"},
      {"weights/shard.bin", "weights/shard.binpart"},
      {".hidden", ".hidden.part"},
      {"a.tar.gz", "a.tar.gzpart"},
      {"trailing.", "trailing.part"},
      {"odd.\xff", "odd.part"},
  };
  for (const auto& [target, want] : cases) {
    SCOPED_TRACE(target);
    EXPECT_EQ(partial_path(fs::path("/m") / target), fs::path("/m") / want);
  }
}

TEST(SafeTarget, RefusesAbsoluteAndEscapingNames) {
  const fs::path dest = "/models/m";
  // The accepted path is returned as written, not normalised: path comparison goes component by
  // component, so "a/./b" would not equal "a/b". Three dots are an ordinary file name.
  EXPECT_EQ(safe_target(dest, "a/./b").value(), dest / "a/./b");
  EXPECT_EQ(safe_target(dest, "weights/x.bin").value(), dest / "weights/x.bin");
  EXPECT_EQ(safe_target(dest, "...").value(), dest / "...");
  EXPECT_EQ(safe_target(dest, "../outside").error(), "manifest path escapes destination: ../outside");
  EXPECT_EQ(safe_target(dest, "a/../../b").error(), "manifest path escapes destination: a/../../b");
  // Refused although it leads back to the destination itself and not outside, since a file can't
  // take the place of that directory.
  EXPECT_EQ(safe_target(dest, "a/..").error(), "manifest path escapes destination: a/..");
  EXPECT_EQ(safe_target(dest, "/etc/passwd").error(), "manifest path must be relative: /etc/passwd");
  // The length is passed explicitly because the literal would otherwise end at the zero byte.
  // System calls would stop there as well and open "a".
  EXPECT_EQ(safe_target(dest, std::string("a\0b", 3)).error(), "manifest path is invalid: \"a\\0b\"");
}

TEST(SumsNames, NormaliseAndRecogniseTheChecksumFile) {
  const std::pair<std::string, std::string> cases[] = {
      {"./SHA256SUMS", "SHA256SUMS"},     {"  *./weights/a.bin ", "weights/a.bin"},
      {"**name", "name"},                 {"././x", "x"},
      {"./*x", "*x"},                     {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_sums_name(in), want) << in;
  // The name is compared after normalising, with case respected, and only at the top level of the
  // snapshot.
  EXPECT_TRUE(is_sums_file("./SHA256SUMS"));
  EXPECT_TRUE(is_sums_file("SHA256SUMS"));
  EXPECT_FALSE(is_sums_file("sha256sums"));
  EXPECT_FALSE(is_sums_file("sub/SHA256SUMS"));
}

TEST(Sha256Sums, ParsesLinesByTheirRules) {
  const std::string h64(64, 'a');
  const std::string upper(64, 'B');
  // Digests of 63 and 65 characters, blank lines and a line without white space are skipped
  // without an error. config.json occurs twice and the later digest wins. The separator may be a
  // tab or a Unicode space, and blanks within a name stay part of it. The carriage return is not
  // kept, and the last line needs no line end.
  const std::string text = h64 + "  ./weights/model.safetensors\r\n" +
                           std::string(63, 'c') + "  short.bin\n" +
                           std::string(65, 'd') + "  long.bin\n" +
                           "\n   \n" + "nowhitespace\n" +
                           upper + " *config.json\n" +
                           std::string(64, 'e') + "\tconfig.json\n" +
                           std::string(64, 'f') + "\u2003spaced name";
  auto sums = parse_sha256sums_text(text);
  ASSERT_TRUE(sums) << sums.error();
  const SumsMap want{{"weights/model.safetensors", h64},
                     {"config.json", std::string(64, 'e')},
                     {"spaced name", std::string(64, 'f')}};
  EXPECT_EQ(*sums, want);
  // One invalid byte fails the whole text, even though the line before it is well formed.
  EXPECT_EQ(parse_sha256sums_text(std::string(64, 'a') + "  x\n\xff").error(),
            "read SHA256SUMS failed: stream did not contain valid UTF-8");
}

TEST(Sha256Sums, MissingFileIsEmptyAndUnreadableIsAnError) {
  TempDir dir;
  EXPECT_TRUE(parse_sha256sums(dir.path())->empty());
  EXPECT_TRUE(parse_sha256sums(dir.path() / "absent")->empty());
  write_file(dir.path() / "SHA256SUMS", std::string(64, 'A') + "  a\n");
  // Digests are stored in lower case, so a file written in capitals still compares equal.
  EXPECT_EQ(parse_sha256sums(dir.path())->at("a"), std::string(64, 'a'));
  fs::remove(dir.path() / "SHA256SUMS");
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "SHA256SUMS");
  // The link's target is a well-formed checksum file, so the error below comes from the link and
  // not from the content.
  write_file(dir.path() / "elsewhere", std::string(64, 'b') + "  b\n");
  auto through_link = parse_sha256sums(dir.path());
  ASSERT_FALSE(through_link);
  EXPECT_TRUE(through_link.error().starts_with("read SHA256SUMS failed: ")) << through_link.error();
}

TEST(SessionManifest, NameWinsOverPathAndSizeBytesOverSize) {
  // A name that is present wins even when empty, so the second entry's path is not used. A null
  // counts as absent, and with neither name nor path the result is an empty string. For sizes, 7
  // from size_bytes beats 5 from size. Unknown keys are ignored.
  auto manifest = json::read<SessionManifest>(R"({"files":[
      {"path":"p","url":"u","size":5},
      {"name":"","path":"p","url":"u","size_bytes":7,"size":5},
      {"name":null,"path":null,"url":"u","extra":[1]}],"other":1})");
  ASSERT_TRUE(manifest) << manifest.error();
  const auto& f = manifest->files;
  EXPECT_EQ(file_name(f[0]), "p");
  EXPECT_EQ(expected_size(f[0]), 5u);
  EXPECT_EQ(file_name(f[1]), "");
  EXPECT_EQ(expected_size(f[1]), 7u);
  EXPECT_EQ(file_name(f[2]), "");
  EXPECT_EQ(expected_size(f[2]), std::nullopt);

  // In turn: no url, the same key twice, a negative size, files as an object, and no files at all.
  // Each refuses the whole manifest.
  for (const char* bad : {R"({"files":[{"name":"a"}]})", R"({"files":[{"url":"u","url":"v"}]})",
                          R"({"files":[{"url":"u","size":-1}]})", R"({"files":{}})", R"({})"}) {
    EXPECT_FALSE(json::read<SessionManifest>(bad)) << bad;
  }
}

TEST(DownloadEvents, WireFormKeepsEveryKeyInOrder) {
  // A missing total is written as null instead of being left out, so a reader finds the same keys
  // in every record of a type.
  const std::pair<DownloadEvent, std::string> cases[] = {
      {event::Plan{3, 300}, R"({"type":"Plan","files":3,"total":300})"},
      {event::Plan{2, std::nullopt}, R"({"type":"Plan","files":2,"total":null})"},
      {event::Log{"downloading a"}, R"({"type":"Log","message":"downloading a"})"},
      {event::Resume{"a", 40, 100}, R"({"type":"Resume","name":"a","bytes":40,"total":100})"},
      {event::File{"config.json", 1024, 2048}, R"({"type":"File","name":"config.json","downloaded":1024,"total":2048})"},
      {event::File{"x", 5, std::nullopt}, R"({"type":"File","name":"x","downloaded":5,"total":null})"},
      {event::Done{"/m/x", 0}, R"({"type":"Done","dest":"/m/x","files":0})"},
      {event::Error{"sha256 mismatch for a"}, R"({"type":"Error","message":"sha256 mismatch for a"})"},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(write_event(e), want);
}

TEST(SnapshotMetadata, WrittenPrettyInDeclaredOrder) {
  // The members are filled by position, and the JSON keys come out in the same order; moving a
  // member changes both this line and the file's layout.
  SnapshotMetadata m{"tarnquiver.model_snapshot.v1", "m", "M", "mlx_vlm", "http://h/session", "2026-01-02T03:04:05.123+00:00",
                     "/models/m", {FileMetadata{"a", 3, true, false}}};
  EXPECT_EQ(json::write_pretty(m), R"({
  "schema_version": "tarnquiver.model_snapshot.v1",
  "model_id": "m",
  "name": "M",
  "loader": "mlx_vlm",
  "session_url": "http://h/session",
  "pulled_at": "2026-01-02T03:04:05.123+00:00",
  "destination": "/models/m",
  "files": [
    {
      "name": "a",
      "bytes": 3,
      "cached": true,
      "resumed": false
    }
  ]
})");
}

TEST(ModelsDir, FallsBackToTheCurrentDirectory) {
  // This is the bootstrap version of the lookup. With neither variable set it yields a relative
  // path, so the download has a destination, whereas models::models_dir reports none.
  ScopedEnv env;
  env.unset("TARNQUIVER_MODEL_HOME").unset("HOME");
  EXPECT_EQ(models_dir(), fs::path("./.tarnquiver/models"));
  env.set("TARNQUIVER_MODEL_HOME", "/srv/models");
  EXPECT_EQ(models_dir(), fs::path("/srv/models"));
}

TEST(OpenUnder, NeverPassesThroughALink) {
  TempDir dir;
  TempDir outside;
  fs::create_directories(dir.path() / "real");
  fs::create_symlink(outside.path(), dir.path() / "linked");
  // The last argument says whether missing parent directories may be created. The file itself need
  // not exist: only the directories leading to it are opened.
  EXPECT_TRUE(open_under(dir.path(), "real/file", false));
  EXPECT_TRUE(open_under(dir.path(), "new/deeper/file", true));
  // Creation stops at the parent; the last component is left for the caller to open.
  EXPECT_TRUE(fs::is_directory(dir.path() / "new/deeper"));
  auto through = open_under(dir.path(), "linked/file", true);
  EXPECT_FALSE(through);
  // The refusal comes before anything is created, so nothing appears in the directory behind the
  // link.
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_FALSE(open_under(dir.path(), "missing/file", false));
  // A trailing slash leaves no file name to open, which is reported even though the directory
  // exists.
  EXPECT_EQ(open_under(dir.path(), "real/", true).error(), "Is a directory");

  // A link in place of the file itself is refused when opened.
  fs::create_symlink(outside.path() / "target", dir.path() / "real/file");
  // This step still succeeds, because it checks the directories only; the last component is
  // examined when open_at opens it.
  auto at = open_under(dir.path(), "real/file", false);
  ASSERT_TRUE(at);
  // The link dangles, and an ordinary open with O_CREAT would follow it and create the target
  // outside. The check after this one confirms that no such file appeared.
  EXPECT_FALSE(open_at(*at, at->leaf, O_WRONLY | O_CREAT | O_TRUNC));
  EXPECT_FALSE(fs::exists(outside.path() / "target"));
}

}  // namespace
}  // namespace tq::bootstrap
