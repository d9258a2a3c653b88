/*
 * Checks the extension table alone, then the search for attachments on real files and links, then
 * the whole path from request to appended text against a fake platform. The last group looks at
 * three results together: the text returned, the problem lines and the requests the platform
 * recorded. Files and replies must be in place before `read` is called. Expected lists are in the
 * order of mention in the request, so reordering a request's words changes them too.
 */
#include "coding/media_request.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/text/base64.h"
#include "coding/test_project.h"
#include "testkit/fake_platform.h"
#include "testkit/scoped_env.h"

namespace zorvi::coding {
namespace {

namespace fs = std::filesystem;
using testing::TestProject;
using testkit::FakePlatform;

TEST(MediaTypeForExtension, KnowsTheTable) {
  struct Case {
    std::string path;
    std::optional<std::string_view> type;
  };
  // The cases without a type each fail at a different point: "png" has no dot, ".png" has it in
  // front, "a.png." has nothing after it, ".." is no file name, and "\xff" is not valid UTF-8.
  const Case cases[] = {
      {"PHOTO.PNG", "image/png"},  {"a/b.jpeg", "image/jpeg"}, {"x.Jpg", "image/jpeg"},
      {"t.tif", "image/tiff"},     {"s.oga", "audio/ogg"},     {"v.m4a", "audio/mp4"},
      {"f.flac", "audio/flac"},    {"w.webm", "audio/webm"},   {"m.mp3", "audio/mpeg"},
      {"notes.txt", std::nullopt}, {".png", std::nullopt},     {"png", std::nullopt},
      {"a.png.", std::nullopt},    {"..", std::nullopt},       {"a/..", std::nullopt},
      {"x.\xff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(media_type_for_extension(c.path), c.type) << c.path;
}

TEST(FindMediaAttachments, FindsNamedFilesOnce) {
  TestProject p;
  testkit::TempHome home;
  const fs::path ws = p.project();
  p.write("cat.png", "png");
  p.write("dog.JPG", "jpg");
  p.write("notes.txt", "txt");
  p.write("clip.wav", "wav");
  p.write("paren.gif", "gif");
  fs::create_directories(ws / "pics.png");
  TestProject::write_at(home.home() / "voice.mp3", "mp3");
  // Names cat.png in several spellings and mixes in words that must drop out: "clip.wav." keeps
  // its full stop although clip.wav exists, pics.png is a folder, and missing.png does not exist.
  // A no-break space stands between the second cat.png and the absolute path. The last word is
  // built with its length, 7 + 1 + 4 = 12 bytes, because a plain literal would end at the NUL and
  // read as another cat.png.
  const std::string request =
      "look at \"cat.png\", `dog.JPG`; (paren.gif) and clip.wav. pics.png notes.txt missing.png "
      "cat.png\u00a0" +
      (ws / "cat.png").string() + " ./cat.png " + (ws / "." / "cat.png").string() +
      " ~/voice.mp3 " + std::string("cat.png\0.png", 12);
  EXPECT_EQ(find_media_attachments(request, ws),
            (std::vector<fs::path>{ws / "cat.png", ws / "dog.JPG", ws / "paren.gif",
                                   home.home() / "voice.mp3"}));
}

TEST(FindMediaAttachments, KeepsTheDotDotsOfAPath) {
  TestProject p;
  const fs::path ws = p.project();
  p.write("pic.png", "top");
  p.write("other/pic.png", "other");
  fs::create_directories(ws / "other" / "inner");
  // The folder must exist, or the system could not resolve "real/../pic.png".
  fs::create_directories(ws / "real");
  // "sublink/.." is "other", the folder above the link's target, not the project.
  fs::create_directory_symlink("other/inner", ws / "sublink");
  struct Case {
    std::string request;
    std::vector<fs::path> found;
  };
  // Spelling decides, not the file reached. "sublink/../pic.png" leads to other/pic.png and stays
  // apart from "pic.png". Doubled slashes and "." components make no difference, so the second
  // case yields one path. In the third, both words reach the same file, yet ".." is not folded
  // away and both are kept.
  const Case cases[] = {
      {"pic.png sublink/../pic.png", {ws / "pic.png", ws / "sublink/../pic.png"}},
      {"sublink/../pic.png sublink//../pic.png ./sublink/./../pic.png",
       {ws / "sublink/../pic.png"}},
      {"real/../pic.png pic.png", {ws / "real/../pic.png", ws / "pic.png"}},
      {"other/pic.png other//pic.png ./other/./pic.png", {ws / "other/pic.png"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(find_media_attachments(c.request, ws), c.found) << c.request;
}

// A link is found as what it leads to, so that reading it can say why it is not sent; one that
// leads to nothing or to a folder is no attachment, as those are not.
TEST(FindMediaAttachments, ALinkIsFoundAsWhatItLeadsTo) {
  TestProject p;
  const fs::path ws = p.project();
  p.write("cat.png", "png");
  TestProject::write_at(p.outside() / "secret.png", "secret");
  fs::create_directories(ws / "pics");
  fs::create_symlink(p.outside() / "secret.png", ws / "secret.png");
  fs::create_symlink("/dev/zero", ws / "zero.wav");
  // A relative target is resolved from the folder that holds the link, here the workspace.
  fs::create_symlink("cat.png", ws / "alias.png");
  fs::create_symlink("missing.png", ws / "dangling.png");
  fs::create_symlink("pics", ws / "folder.png");
  // /dev/zero exists and is no folder, so its link is found like those to files; the dangling link
  // and the link to a folder are not.
  EXPECT_EQ(find_media_attachments("secret.png zero.wav alias.png dangling.png folder.png", ws),
            (std::vector<fs::path>{ws / "secret.png", ws / "zero.wav", ws / "alias.png"}));
}

TEST(FindMediaAttachments, TakesATildeLiterallyWithoutHome) {
  TestProject p;
  // With HOME unset the word stays "~/clip.wav", a relative path that starts at a folder really
  // named "~".
  testkit::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_TRUE(find_media_attachments("~/clip.wav", p.project()).empty());
}

// GoogleTest builds a new fixture for each test, so `problems` starts empty and the recorded calls
// belong to one test.
class ReadAttachedMedia : public ::testing::Test {
 protected:
  // The token "tok" comes back in the Authorization header that a test below compares. Problem
  // lines add up if a test reads more than once.
  std::string read(std::string_view request, std::uint64_t max_bytes = kMediaMaxBytes) {
    const platform::HttpClient client(platform.url(), "tok");
    return read_attached_media(
        request, p.project(), client, [&](const std::string& line) { problems.push_back(line); },
        max_bytes);
  }
  std::vector<testkit::RecordedRequest> media_calls() const {
    std::vector<testkit::RecordedRequest> out;
    for (auto& r : platform.requests()) {
      if (r.path == "/api/v1/me/media/read") out.push_back(r);
    }
    return out;
  }

  TestProject p;
  FakePlatform platform;
  std::vector<std::string> problems;
};

TEST_F(ReadAttachedMedia, LeavesARequestWithoutMediaAsItIs) {
  EXPECT_EQ(read("fix the build in main.cpp."), "fix the build in main.cpp.");
  // Without a media file in the request the platform is not contacted at all.
  EXPECT_TRUE(platform.requests().empty());
}

TEST_F(ReadAttachedMedia, AppendsOneBlockPerFileRead) {
  // The explicit length keeps the NUL inside the content. That byte and the invalid UTF-8 at the
  // front show that the content reaches the body unchanged through base64.
  p.write("cat.png", std::string("\x89PNG\0\x01", 6));
  p.write("song.ogg", "ogg");
  // Replies are handed out in order, so the first belongs to cat.png and the second to song.ogg;
  // this relies on files being sent one after another in the order of mention.
  platform.server().on_sequence(
      "POST", "/api/v1/me/media/read",
      {testkit::reply_json(200, FakePlatform::kMediaText),
       testkit::reply_json(200, R"({"text":"Birdsong.","model":"ear","how":"heard"})")});
  EXPECT_EQ(read("what is in cat.png and song.ogg"),
            "what is in cat.png and song.ogg\n\n[Seen from cat.png by vision-model]\n"
            "A cat on a mat.\n\n[Heard from song.ogg by ear]\nBirdsong.");
  EXPECT_TRUE(problems.empty());
  const auto calls = media_calls();
  ASSERT_EQ(calls.size(), 2U);
  // The body is compared as text, so the order of the JSON keys matters here.
  EXPECT_EQ(calls[0].body, R"({"name":"cat.png","content_type":"image/png","data_base64":")" +
                               base::text::base64_encode(std::string("\x89PNG\0\x01", 6)) + "\"}");
  EXPECT_EQ(calls[0].header("Content-Type"), "application/json");
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer tok");
}

TEST_F(ReadAttachedMedia, ReportsFilesThatCannotBeSent) {
  p.write("refused.png", "a");
  p.write("odd.png", "c");
  p.write("fine.png", "b");
  // With the limit of 16 bytes passed below, this file just fits and large.gif, at 17, is one byte
  // over.
  p.write("exact.gif", std::string(16, 'x'));
  p.write("large.gif", std::string(17, 'x'));
  platform.server().on("POST", "/api/v1/me/media/read", [](const testkit::RecordedRequest& r) {
    if (r.body.find("refused.png") != std::string::npos) {
      return testkit::reply_json(422, R"({"error":{"message":"unsupported picture"}})");
    }
    if (r.body.find("odd.png") != std::string::npos) {
      // The reply lacks "how", which the client reports as a decoding error even though the status
      // is 200.
      return testkit::reply_json(200, R"({"text":"t","model":"m"})");
    }
    // "SEEN" in capitals is not the known word "seen", so the blocks are headed "Read".
    return testkit::reply_json(200, R"({"text":"t","model":"m","how":"SEEN"})");
  });
  // Failures come first in the request to show that later files are still sent.
  EXPECT_EQ(read("refused.png odd.png fine.png exact.gif large.gif", 16),
            "refused.png odd.png fine.png exact.gif large.gif\n\n[Read from fine.png by m]\nt\n\n"
            "[Read from exact.gif by m]\nt");
  EXPECT_EQ(
      problems,
      (std::vector<std::string>{
          (p.project() / "refused.png").string() + ": unsupported picture",
          (p.project() / "odd.png").string() + ": HTTP error: error decoding response body",
          (p.project() / "large.gif").string() + ": too large to send (about 6 MB at most)"}));
  // Four calls for five files: large.gif is refused before anything is sent.
  EXPECT_EQ(media_calls().size(), 4U);
}

TEST_F(ReadAttachedMedia, NeverWaitsOnAFileThatIsNotRegularNorUploadsThroughALink) {
  const auto path = p.project() / "pipe.wav";
  // Opening a FIFO for reading normally blocks until a writer comes, and /dev/zero has no end, so
  // a reader that took either as a plain file would hang this test.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", p.project() / "zero.wav");
  fs::create_symlink(TestProject::write_at(p.outside() / "secret.png", "secret"),
                     p.project() / "secret.png");
  EXPECT_EQ(read("listen to pipe.wav zero.wav secret.png"),
            "listen to pipe.wav zero.wav secret.png");
  const std::string link = ": a symbolic link (only a file named directly is sent)";
  // The FIFO is named directly and so gets a different reason from the two links.
  EXPECT_EQ(problems, (std::vector<std::string>{path.string() + ": not a regular file",
                                                (p.project() / "zero.wav").string() + link,
                                                (p.project() / "secret.png").string() + link}));
  EXPECT_TRUE(media_calls().empty());
}

// A link beside the file it leads to: the file is sent once, under its own name, and the link
// costs a problem line rather than vanishing without a word.
TEST_F(ReadAttachedMedia, ALinkToAFileInTheProjectIsReportedAndTheFileSentOnce) {
  p.write("sub/real.png", "real");
  fs::create_symlink("sub/real.png", p.project() / "link2.png");
  // Answers any number of uploads alike, so a second upload shows up in the call count and not as
  // a failed reply.
  platform.server().on("POST", "/api/v1/me/media/read", [](const testkit::RecordedRequest&) {
    return testkit::reply_json(200, FakePlatform::kMediaText);
  });
  // Both words are found, as their spellings differ, but only the direct one is uploaded. Its
  // block says "real.png", without the folder "sub".
  EXPECT_EQ(read("see link2.png and sub/real.png"),
            "see link2.png and sub/real.png\n\n[Seen from real.png by vision-model]\n"
            "A cat on a mat.");
  EXPECT_EQ(problems,
            (std::vector<std::string>{(p.project() / "link2.png").string() +
                                      ": a symbolic link (only a file named directly is sent)"}));
  const auto calls = media_calls();
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_NE(calls[0].body.find(R"("name":"real.png")"), std::string::npos);
}

}  // namespace
}  // namespace zorvi::coding
