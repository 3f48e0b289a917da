// Chat image attachments: upload checks, private storage, hydration, deletion and the
// conversion of transcripts that embed images.

#include <sys/stat.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "chat/chat_attachments.h"
#include "core/crypto.h"
#include "store/db.h"
#include "support/store_fixture.h"

namespace tq {
namespace {

namespace ca = chat_attachments;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "png-bytes";
const std::string kJpeg = "\xFF\xD8\xFF" + std::string("jpeg");
const std::string kGif87 = "GIF87a....";
const std::string kGif89 = "GIF89a....";
const std::string kWebp("RIFF\x04\x00\x00\x00WEBPVP8 ", 16);

std::string data_url(std::string_view type, std::string_view bytes) {
  return fmt::format("data:{};base64,{}", type, crypto::base64_encode(bytes));
}

ChatAttachmentUpload upload(std::string type, std::string_view bytes, std::string name = "img") {
  return {std::move(name), type, data_url(type, bytes)};
}

class ChatAttachments : public testing::StoreTest {
 protected:
  std::filesystem::path session_dir(std::string_view session) {
    return *ca::attachment_root(*db_, session);
  }
  std::vector<std::string> files(std::string_view session) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& entry : std::filesystem::directory_iterator(session_dir(session), ec)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(ChatAttachments, SessionIdsAreBoundedAndHashedAsSent) {
  EXPECT_EQ(*ca::attachment_root(*db_, " s"),
            db_->data_dir() / "chat-attachments" / crypto::sha256_hex(" s"));
  EXPECT_TRUE(ca::attachment_root(*db_, std::string(200, 'x')));
  for (std::string bad : {std::string(201, 'x'), std::string("  "), std::string()}) {
    EXPECT_EQ(ca::attachment_root(*db_, bad).error(),
              "image attachment requires a bounded chat session id");
  }
}

TEST_F(ChatAttachments, UploadsAreCheckedInOrder) {
  const std::string prefix = "data:image/png;base64,";
  std::string exact_limit_png = kPng + std::string(8'388'608 - kPng.size(), '\0');
  struct Case {
    const char* name;
    ChatAttachmentUpload up;
    std::string want;  // empty: decodes to `bytes`
    std::string bytes;
  } cases[] = {
      {"png", upload("image/png", kPng), "", kPng},
      {"jpeg", upload("image/jpeg", kJpeg), "", kJpeg},
      {"gif87a", upload("image/gif", kGif87), "", kGif87},
      {"gif89a", upload("image/gif", kGif89), "", kGif89},
      {"webp", upload("image/webp", kWebp), "", kWebp},
      {"exactly 8 MiB", upload("image/png", exact_limit_png), "", exact_limit_png},
      {"empty filename", upload("image/png", kPng, ""), "image attachment has an invalid filename", ""},
      {"long filename", upload("image/png", kPng, std::string(201, 'f')),
       "image attachment has an invalid filename", ""},
      {"200 two-byte characters", upload("image/png", kPng, [] {
         std::string s;
         for (int i = 0; i < 200; ++i) s += "\xC3\xA9";
         return s;
       }()), "", kPng},
      {"type case", upload("image/PNG", kPng), "unsupported image type: image/PNG", ""},
      {"svg", upload("image/svg+xml", "<svg/>"), "unsupported image type: image/svg+xml", ""},
      {"prefix of another type", {"img", "image/png", data_url("image/jpeg", kPng)},
       "image attachment data does not match its media type", ""},
      {"line break", {"img", "image/png", prefix + "iVBO\nRw0K"}, "img is not valid base64 image data", ""},
      {"missing padding", {"img", "image/png", prefix + "iVBORw0KGgo"}, "img is not valid base64 image data", ""},
      {"trailing bits", {"img", "image/png", prefix + "iVBORw0KGgp="}, "img is not valid base64 image data", ""},
      {"empty data", {"img", "image/png", prefix}, "img must be a non-empty image no larger than 8 MB", ""},
      {"over 8 MiB decoded", upload("image/png", exact_limit_png + "x"),
       "img must be a non-empty image no larger than 8 MB", ""},
      {"base64 over its limit", {"img", "image/png", prefix + std::string(11'184'819, 'A')},
       "img is larger than the 8 MB image limit", ""},
      {"base64 at its limit is decoded", {"img", "image/png", prefix + std::string(11'184'818, 'A')},
       "img is not valid base64 image data", ""},
      {"webp of 11 bytes", upload("image/webp", kWebp.substr(0, 11)),
       "img does not contain valid image/webp image bytes", ""},
      {"jpeg labelled png", upload("image/png", kJpeg), "img does not contain valid image/png image bytes", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ca::decode_upload(c.up);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.bytes);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.want);
    }
  }
}

TEST_F(ChatAttachments, ReferencesAreCheckedInOrder) {
  const std::string id(64, 'a');
  struct Case {
    ChatAttachmentRef ref;
    std::string want;
  } cases[] = {
      {{id, "a.jpg", "image/jpeg"}, "jpg"},
      {{id, "a", "image/webp"}, "webp"},
      {{std::string(64, 'A'), "", "x"}, "image attachment has an invalid content id"},
      {{std::string(63, 'a'), "a", "image/png"}, "image attachment has an invalid content id"},
      {{id, std::string(201, 'f'), "x"}, "image attachment has an invalid filename"},
      {{id, "a", "Image/png"}, "unsupported image type: Image/png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = ca::validate_ref(c.ref);
    EXPECT_EQ(got ? *got : got.error(), c.want);
  }
}

TEST_F(ChatAttachments, StoresPrivateFilesNamedByContent) {
  auto refs = ca::store_uploads(*db_, "s", {upload("image/jpeg", kJpeg, "a.jpg"), upload("image/jpeg", kJpeg, "b.jpg")});
  ASSERT_TRUE(refs) << refs.error();
  const std::string id = crypto::sha256_hex(kJpeg);
  ASSERT_EQ(refs->size(), 2u);
  EXPECT_EQ((*refs)[0], (ChatAttachmentRef{id, "a.jpg", "image/jpeg"}));
  EXPECT_EQ((*refs)[1], (ChatAttachmentRef{id, "b.jpg", "image/jpeg"}));
  EXPECT_EQ(files("s"), std::vector<std::string>{id + ".jpg"});
  struct stat st {};
  ASSERT_EQ(::stat(session_dir("s").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((session_dir("s") / (id + ".jpg")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(json::write((*refs)[0]),
            R"({"id":")" + id + R"(","filename":"a.jpg","mediaType":"image/jpeg"})");
}

TEST_F(ChatAttachments, StoreCountsAndStopsAtTheFirstBadUpload) {
  for (std::size_t n : {0u, 5u}) {
    std::vector<ChatAttachmentUpload> uploads(n, upload("image/png", kPng));
    EXPECT_EQ(ca::store_uploads(*db_, "count", uploads).error(), "attach between 1 and 4 images at a time");
  }
  EXPECT_FALSE(std::filesystem::exists(session_dir("count")));

  auto partial = ca::store_uploads(*db_, "s", {upload("image/png", kPng), upload("image/gif", kPng, "bad.gif")});
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error(), "bad.gif does not contain valid image/gif image bytes");
  EXPECT_EQ(files("s"), std::vector<std::string>{crypto::sha256_hex(kPng) + ".png"});
}

TEST_F(ChatAttachments, AFileWithOtherBytesIsReplacedAndOneWithTheSameIsKept) {
  const std::string id = crypto::sha256_hex(kPng);
  ASSERT_TRUE(ca::store_uploads(*db_, "s", {upload("image/png", kPng)}));
  auto path = session_dir("s") / (id + ".png");
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_TRUE(ca::store_uploads(*db_, "s", {upload("image/png", kPng)}));
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not rewritten

  { std::ofstream(path, std::ios::trunc) << "damaged"; }
  ChatAttachmentRef ref{id, "img", "image/png"};
  EXPECT_EQ(ca::resolve_data_url(*db_, "s", ref).error(), "image attachment img failed its integrity check");
  ASSERT_TRUE(ca::store_uploads(*db_, "s", {upload("image/png", kPng)}));
  EXPECT_EQ(*ca::resolve_data_url(*db_, "s", ref), data_url("image/png", kPng));
  EXPECT_EQ(*ca::attachment_byte_count(*db_, "s", ref), kPng.size());
  EXPECT_EQ(files("s"), std::vector<std::string>{id + ".png"});  // no temporary file left
}

TEST_F(ChatAttachments, HydrationSkipsWhatCannotBeResolvedAndIsBounded) {
  auto refs = *ca::store_uploads(*db_, "s", {upload("image/png", kPng, "a"), upload("image/jpeg", kJpeg, "b")});
  ChatAttachmentRef missing{std::string(64, '0'), "gone", "image/png"};
  ChatAttachmentRef bad{"nope", "bad", "image/png"};
  auto hydrated = *ca::hydrate_attachments(*db_, "s", {refs[1], missing, bad, refs[0]});
  ASSERT_EQ(hydrated.size(), 2u);
  EXPECT_EQ(hydrated[0].filename, "b");
  EXPECT_EQ(hydrated[1].dataUrl, data_url("image/png", kPng));
  EXPECT_EQ(json::write(hydrated[1]),
            R"({"id":")" + refs[0].id + R"(","filename":"a","mediaType":"image/png","dataUrl":")" +
                data_url("image/png", kPng) + R"("})");

  EXPECT_TRUE(ca::hydrate_attachments(*db_, "", {refs[0]})->empty());
  EXPECT_EQ(ca::hydrate_attachments(*db_, "s", std::vector(40, refs[0]))->size(), 40u);
  EXPECT_EQ(ca::hydrate_attachments(*db_, "s", std::vector(41, refs[0])).error(),
            "restore at most 40 image previews at a time");
}

TEST_F(ChatAttachments, HydrationStopsAtThe32MebibyteTotal) {
  // Four images whose data URLs are just over 8 MiB each: three fit in 32 MiB, the fourth not.
  std::vector<ChatAttachmentRef> refs;
  for (char fill : {'a', 'b', 'c', 'd'}) {
    std::string bytes = kPng + std::string(6'300'000, fill);
    refs.push_back((*ca::store_uploads(*db_, "big", {upload("image/png", bytes)}))[0]);
  }
  EXPECT_EQ(ca::hydrate_attachments(*db_, "big", refs)->size(), 3u);
}

TEST_F(ChatAttachments, DeletingASessionRemovesOnlyItsDirectory) {
  EXPECT_TRUE(commands::chat_attachments_delete_session(*db_, "never-stored"));
  ASSERT_TRUE(ca::store_uploads(*db_, "a", {upload("image/png", kPng)}));
  ASSERT_TRUE(ca::store_uploads(*db_, "b", {upload("image/png", kPng)}));
  EXPECT_EQ(json::write(*commands::chat_attachments_delete_session(*db_, "a")), "null");
  EXPECT_FALSE(std::filesystem::exists(session_dir("a")));
  EXPECT_TRUE(std::filesystem::exists(session_dir("b")));
  EXPECT_EQ(commands::chat_attachments_delete_session(*db_, " ").error(),
            "image attachment requires a bounded chat session id");
}

TEST_F(ChatAttachments, CommandsRunOnTheBlockingPool) {
  auto stored = commands::chat_attachments_store(*db_, "s", {upload("image/png", kPng, "p")});
  ASSERT_TRUE(stored) << stored.error();
  auto refs = *ca::read_refs(json::Value::parse(json::write(*stored)));
  auto hydrated = commands::chat_attachments_hydrate(*db_, "s", refs);
  ASSERT_TRUE(hydrated) << hydrated.error();
  EXPECT_EQ((*hydrated)[0]["dataUrl"], data_url("image/png", kPng));
  EXPECT_EQ(commands::chat_attachments_store(*db_, "s", {}).error(),
            "attach between 1 and 4 images at a time");
}

TEST_F(ChatAttachments, RecordReadersTakeObjectsOrThreeStringArrays) {
  struct Case {
    const char* text;
    std::string want;  // empty: reads
  } cases[] = {
      {R"([{"id":"i","filename":"f","mediaType":"m","extra":1}])", ""},
      {R"([["i","f","m"]])", ""},
      {R"([{"filename":"f","mediaType":"m"}])", "missing field `id`"},
      {R"([{"id":"i","mediaType":"m"}])", "missing field `filename`"},
      {R"([{"id":1,"filename":"f","mediaType":"m"}])", "invalid type: integer `1`, expected a string"},
      {R"([["i","f"]])", "invalid length 2, expected struct ChatAttachmentRef with 3 elements"},
      {R"(["i"])", "invalid type: string \"i\", expected struct ChatAttachmentRef"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ca::read_refs(json::Value::parse(c.text));
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->at(0), (ChatAttachmentRef{"i", "f", "m"}));
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().starts_with(c.want)) << got.error();
    }
  }
  auto uploads = ca::read_uploads(json::Value::parse(R"([{"filename":"f","mediaType":"m","dataUrl":"d"}])"));
  ASSERT_TRUE(uploads);
  EXPECT_EQ(uploads->at(0).dataUrl, "d");
}

TEST_F(ChatAttachments, DataUrlContentIdLooksOnlyAfterTheComma) {
  EXPECT_EQ(ca::data_url_content_id("no comma"), std::nullopt);
  EXPECT_EQ(ca::data_url_content_id("anything,@@"), std::nullopt);
  EXPECT_EQ(ca::data_url_content_id("whatever," + crypto::base64_encode("abc")), crypto::sha256_hex("abc"));
}

TEST_F(ChatAttachments, MigrationRewritesEmbeddedImagesIntoReferences) {
  const std::string png_url = data_url("image/png", kPng);
  struct Case {
    const char* name;
    std::string transcript;
    std::string want;  // migrated JSON, or the error
    bool error;
  } cases[] = {
      {"object transcript", R"({"a":1})", "chat transcript must be an array", true},
      {"embedded image",
       R"([{"role":"user","x":1,"attachments":[{"filename":"p.png","media_type":"image/png","data_url":")" +
           png_url + R"(","note":"drop me"}]},"plain",{"attachments":[]}])",
       R"([{"attachments":[{"filename":"p.png","id":")" + crypto::sha256_hex(kPng) +
           R"(","mediaType":"image/png"}],"role":"user","x":1},"plain",{"attachments":[]}])",
       false},
      {"camel-case keys",
       R"([{"attachments":[{"filename":"p","mediaType":"image/png","dataUrl":")" + png_url + R"("}]}])",
       R"([{"attachments":[{"filename":"p","id":")" + crypto::sha256_hex(kPng) + R"(","mediaType":"image/png"}]}])",
       false},
      {"references stay", R"([{"attachments":[{"id":"x","filename":"f","mediaType":"image/png"}]}])",
       R"([{"attachments":[{"filename":"f","id":"x","mediaType":"image/png"}]}])", false},
      {"number data url is a reference", R"([{"attachments":[{"data_url":5}]}])",
       R"([{"attachments":[{"data_url":5}]}])", false},
      {"mixed",
       R"([{"attachments":[{"filename":"p","mediaType":"image/png","dataUrl":")" + png_url +
           R"("},{"id":"x"}]}])",
       "saved chat mixes embedded images and attachment references", true},
      {"string element", R"([{"attachments":["x"]}])", "saved image attachment is invalid", true},
      {"no filename", R"([{"attachments":[{"data_url":"d","media_type":"image/png"}]}])",
       "saved image attachment is missing its filename", true},
      {"no media type", R"([{"attachments":[{"data_url":"d","filename":"f"}]}])",
       "saved image attachment is missing its media type", true},
      {"five images",
       R"([{"attachments":[)" + [&] {
         std::string one = R"({"filename":"p","mediaType":"image/png","dataUrl":")" + png_url + R"("})";
         return one + "," + one + "," + one + "," + one + "," + one;
       }() + "]}]",
       "attach between 1 and 4 images at a time", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto input = json::Value::parse(c.transcript);
    const auto copy = input;
    auto got = ca::migrate_legacy_messages(*db_, "legacy", input);
    EXPECT_EQ(input, copy);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.want);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(json::write(*got), c.want);
    }
  }
  EXPECT_EQ(ca::migrate_legacy_messages(*db_, "", json::Value::array()).error(),
            "image attachment requires a bounded chat session id");
}

}  // namespace
}  // namespace tq
