/*
 * Exercises the journal against real files in a temporary home: what an append writes, what a load
 * accepts and which entries forgetting removes. The fixture opens a journal on that home, and its
 * tests mix the journal's own calls with files, links and FIFOs planted by hand, to reach states
 * that a normal append does not leave behind. Naming is tested without a fixture, and so is a
 * journal that has no folder. Notes are collected in a RecordingNotices, so a test can assert that
 * a failure was told as well as that a success stayed silent.
 */
#include "session/run_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "session/test_notices.h"
#include "testkit/child.h"
#include "testkit/temp_home.h"

namespace zorvi::session {
namespace {

namespace fs = std::filesystem;
using model::ChatMessage;
using testing::RecordingNotices;

fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions(); }

TEST(FileStem, MapsEveryRunIdOntoSafeNamesOneToOne) {
  struct Case {
    std::string_view run_id;
    std::string_view stem;
  };
  // The escape works on bytes, not characters, so the two-byte "é" becomes two escapes. An empty
  // id is allowed and gives an empty stem.
  const Case cases[] = {
      {"a/b", "a_2fb"},
      {"A-1", "A-1"},
      {"", ""},
      {"run/42", "run_2f42"},
      {"a_b", "a_5fb"},
      {"a b", "a_20b"},
      {"../../etc/passwd", "_2e_2e_2f_2e_2e_2fetc_2fpasswd"},
      {"..", "_2e_2e"},
      {"\xc3\xa9", "_c3_a9"},
      {"0f0e5a3c-1b2d-4e5f-8a9b-0c1d2e3f4a5b", "0f0e5a3c-1b2d-4e5f-8a9b-0c1d2e3f4a5b"},
  };
  for (const auto& c : cases) EXPECT_EQ(run_journal::file_stem(c.run_id), c.stem) << c.run_id;
  // "_" is escaped itself, so an escaped id never meets a literal one.
  EXPECT_NE(run_journal::file_stem("a_2fb"), run_journal::file_stem("a/b"));
}

class RunJournalTest : public ::testing::Test {
 protected:
  fs::path runs() const { return home_.home() / ".zorvi" / "runs"; }

  // Must stay declared before journal_: members are built in order, and open() looks up the home
  // folder at once, so the temporary home has to be in place by then.
  testkit::TempHome home_;
  std::shared_ptr<RunJournal> journal_ = run_journal::open();
  RecordingNotices notices_;
};

TEST_F(RunJournalTest, AppendsWholeOwnerOnlyLinesAndLoadsThemBack) {
  ASSERT_EQ(journal_->folder(), runs());
  EXPECT_FALSE(fs::exists(runs()));  // opening makes nothing

  // Quotes, a line break and a control byte in one message: if the line break went out raw, the
  // message would be split over two lines and neither would load.
  run_journal::append(*journal_, "run/1", ChatMessage::user("fix \"the\" bug\n\x01"), notices_);
  run_journal::append(*journal_, "run/1", ChatMessage::assistant(""), notices_);

  // "/" is byte 2f, hence "run_2f1".
  const fs::path file = runs() / "run_2f1.jsonl";
  EXPECT_EQ(testkit::read_file(file),
            "{\"role\":\"user\",\"content\":\"fix \\\"the\\\" bug\\n\\u0001\"}\n"
            "{\"role\":\"assistant\",\"content\":\"\"}\n");
  EXPECT_EQ(mode_of(runs()), fs::perms::owner_all);
  EXPECT_EQ(mode_of(file), fs::perms::owner_read | fs::perms::owner_write);

  const std::vector<ChatMessage> want{ChatMessage::user("fix \"the\" bug\n\x01"),
                                      ChatMessage::assistant("")};
  EXPECT_EQ(run_journal::load(*journal_, "run/1"), want);
  // A run that was never written loads as empty, and the check below shows that this raises no
  // note.
  EXPECT_TRUE(run_journal::load(*journal_, "run/2").empty());
  EXPECT_TRUE(notices_.notes().empty());
}

TEST_F(RunJournalTest, LoadSkipsLinesThatDoNotReadAndATornLastLine) {
  // Three lines are meant to load: "one", once its carriage return is dropped, "two" in spite of
  // its reordered and unknown keys, and "three" with null for two optional keys. The others fail
  // in different ways: an empty line, JSON that stops early, a tool message with only a content, a
  // missing content, null parts, a repeated key, and a last line without its end.
  testkit::write_file(
      runs() / "r.jsonl",
      "{\"role\":\"user\",\"content\":\"one\"}\r\n"
      "\n"
      "{\"role\":\"user\",\"content\":\n"
      "{\"role\":\"tool\",\"content\":\"x\"}\n"
      "{\"role\":\"user\"}\n"
      "{\"role\":\"user\",\"content\":\"p\",\"parts\":null}\n"
      "{\"role\":\"user\",\"content\":\"r\",\"role\":\"user\"}\n"
      "{\"content\":\"two\",\"role\":\"assistant\",\"extra\":[1,{\"a\":2}]}\n"
      "{\"role\":\"user\",\"content\":\"three\",\"tool_call_id\":null,\"origin\":null}\n"
      "{\"role\":\"assistant\",\"content\":\"tor");
  const std::vector<ChatMessage> want{ChatMessage::user("one"), ChatMessage::assistant("two"),
                                      ChatMessage::user("three")};
  EXPECT_EQ(run_journal::load(*journal_, "r"), want);

  // The next append starts a line of its own instead of finishing the torn one.
  run_journal::append(*journal_, "r", ChatMessage::user("four"), notices_);
  // The torn text is still not expected here: with "four" on a line of its own, the fragment
  // remains a line that does not parse.
  auto after = want;
  after.push_back(ChatMessage::user("four"));
  EXPECT_EQ(run_journal::load(*journal_, "r"), after);
}

TEST_F(RunJournalTest, ALineCutInsideACharacterCostsOnlyThatLine) {
  run_journal::append(*journal_, "r", ChatMessage::user("one"), notices_);
  // A crash cut the next line inside "é" (0xC3 0xA9), and the session appended once more.
  const std::string whole = "{\"role\":\"assistant\",\"content\":\"caf\xc3\xa9\"}\n";
  // The cut falls just before 0xA9, so the file ends in a lone 0xC3 with no line break. The stream
  // is a temporary that closes at the end of this statement, which puts the bytes in the file
  // before the next append.
  std::ofstream(runs() / "r.jsonl", std::ios::app | std::ios::binary)
      << whole.substr(0, whole.find('\xa9'));
  run_journal::append(*journal_, "r", ChatMessage::user("two"), notices_);
  const std::vector<ChatMessage> want{ChatMessage::user("one"), ChatMessage::user("two")};
  EXPECT_EQ(run_journal::load(*journal_, "r"), want);

  // Invalid bytes inside a line that would otherwise read make that line unreadable too.
  testkit::write_file(
      runs() / "s.jsonl",
      "{\"role\":\"user\",\"content\":\"\xff\"}\n{\"role\":\"user\",\"content\":\"ok\"}\n");
  EXPECT_EQ(run_journal::load(*journal_, "s"), std::vector<ChatMessage>{ChatMessage::user("ok")});
}

// A journal file that is no regular file loads as nothing, at once: a FIFO does not hold the
// request that continues the run, a link to a device does not fill the memory.
TEST_F(RunJournalTest, AFileThatIsNoRegularFileLoadsAsNothing) {
  // The folder is made by hand because only an append would create it, and none runs in this test.
  fs::create_directories(runs());
  // An assertion, because with no FIFO there the load would come back empty as well and the test
  // would pass without testing anything.
  ASSERT_EQ(::mkfifo((runs() / "fifo.jsonl").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", runs() / "zero.jsonl");
  EXPECT_TRUE(run_journal::load(*journal_, "fifo").empty());
  EXPECT_TRUE(run_journal::load(*journal_, "zero").empty());
}

// Nor does an append write into one: a line into a FIFO that a process holds but never reads would
// be lost when the pipe is closed, or hold the session once the pipe is full. The note tells that
// the conversation is not kept.
TEST_F(RunJournalTest, AnAppendToAFileThatIsNoRegularFileIsToldAndWritesNothing) {
  fs::create_directories(runs());
  const fs::path file = runs() / "fifo.jsonl";
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  // While a reader holds the pipe, opening it for writing can succeed, so the append has to be
  // refused because of the file's type.
  const testkit::IdleFifoReader reader(file);
  run_journal::append(*journal_, "fifo", ChatMessage::user("x"), notices_);
  EXPECT_EQ(notices_.notes(),
            std::vector<std::string>{"(this conversation is not kept on this computer, so a "
                                     "resume after zorvi stops starts afresh: " +
                                     file.string() + ": not a regular file)"});
  EXPECT_EQ(reader.take(), "");
  // The refused append must also leave the FIFO in place rather than put a regular file there.
  EXPECT_TRUE(fs::is_fifo(file));
}

// On a full disk a message is not kept, and no part of it is: the file holds the lines it held,
// and the note tells that the conversation is not kept.
TEST_F(RunJournalTest, AnAppendThatFailsPartWayLeavesTheFileAsItWasAndIsTold) {
  run_journal::append(*journal_, "r", ChatMessage::user("first"), notices_);
  const fs::path file = runs() / "r.jsonl";
  const std::string before = testkit::read_file(file);
  ASSERT_FALSE(before.empty());
  // The first line takes 34 bytes, so the limit is 54. The second would need 4039 bytes, of which
  // only 20 fit, so the write breaks off in the middle of the line. The callback returns the notes
  // as one string, and the assertion compares that string.
  const std::string notes = testkit::run_with_file_size_limit(before.size() + 20, [&] {
    run_journal::append(*journal_, "r", ChatMessage::user(std::string(4010, 'x')), notices_);
    std::string all;
    for (const std::string& note : notices_.notes()) all += note;
    return all;
  });
  EXPECT_EQ(notes,
            "(this conversation is not kept on this computer, so a resume after zorvi stops starts "
            "afresh: " +
                file.string() + ": File too large)");
  // Equality with the earlier text shows that the 20 bytes that had room were not left behind.
  EXPECT_EQ(testkit::read_file(file), before);
}

TEST_F(RunJournalTest, KeepClearWritesNothing) {
  journal_->set_keep(false);
  run_journal::append(*journal_, "r", ChatMessage::user("x"), notices_);
  // That even the folder is absent shows the keep flag is looked at before anything is created.
  EXPECT_FALSE(fs::exists(runs()));
  EXPECT_TRUE(notices_.notes().empty());
}

TEST_F(RunJournalTest, AFailingAppendIsToldOncePerSession) {
  // A regular file called ".zorvi" makes it impossible to create "runs" below it, so both appends
  // fail in the same way.
  testkit::write_file(home_.home() / ".zorvi", "a file where the folder should be");
  run_journal::append(*journal_, "r", ChatMessage::user("x"), notices_);
  run_journal::append(*journal_, "r", ChatMessage::user("y"), notices_);
  // Has to be an assertion, since the next check reads element 0. Only the start of the note is
  // compared there, because the rest is the error text.
  ASSERT_EQ(notices_.notes().size(), 1u);
  EXPECT_TRUE(notices_.notes()[0].starts_with(
      "(this conversation is not kept on this computer, so a resume after zorvi stops starts "
      "afresh: "))
      << notices_.notes()[0];
}

TEST(RunJournalWithoutHome, AppendsFailWithTheNoHomeNoteAndTheRestSucceeds) {
  RunJournal journal(std::nullopt);
  RecordingNotices notices;
  run_journal::append(journal, "r", ChatMessage::user("x"), notices);
  EXPECT_EQ(notices.notes(),
            std::vector<std::string>{"(this conversation is not kept on this computer, so a "
                                     "resume after zorvi stops starts afresh: this computer has "
                                     "no home folder)"});
  EXPECT_TRUE(run_journal::load(journal, "r").empty());
  const std::vector<std::string> ids{"r"};
  // With no folder there is nothing to remove, which counts as success, unlike the append above.
  EXPECT_TRUE(run_journal::forget(journal, ids));
  EXPECT_TRUE(run_journal::forget_all(journal));
}

TEST_F(RunJournalTest, ForgetRemovesOnlyTheNamedRunsJournalFiles) {
  testkit::write_file(runs() / "a_2fb.jsonl", "");
  testkit::write_file(runs() / "keep.jsonl", "");
  testkit::write_file(runs() / ".jsonl", "");
  testkit::write_file(runs() / "a_2fb.json", "");
  testkit::write_file(runs() / "notes.txt", "");
  // "a/b" stands for a_2fb.jsonl and the empty id for ".jsonl"; "missing" has no file, and the
  // call must succeed all the same.
  const std::vector<std::string> ids{"a/b", "", "missing"};
  ASSERT_TRUE(run_journal::forget(*journal_, ids));
  EXPECT_FALSE(fs::exists(runs() / "a_2fb.jsonl"));
  EXPECT_FALSE(fs::exists(runs() / ".jsonl"));
  EXPECT_TRUE(fs::exists(runs() / "keep.jsonl"));
  EXPECT_TRUE(fs::exists(runs() / "a_2fb.json"));
  EXPECT_TRUE(fs::exists(runs() / "notes.txt"));
}

TEST_F(RunJournalTest, ARunIdThatTriesToLeaveTheFolderStaysInside) {
  // Lies one level above the runs folder, exactly where "../secret" plus ".jsonl" would lead if
  // the id were used unescaped.
  const fs::path outside = home_.home() / ".zorvi" / "secret.jsonl";
  testkit::write_file(outside, "{\"role\":\"user\",\"content\":\"secret\"}\n");
  EXPECT_TRUE(run_journal::load(*journal_, "../secret").empty());
  // From the runs folder, both ids would resolve to the outside file if taken as paths.
  const std::vector<std::string> ids{"../secret", "../../.zorvi/secret"};
  ASSERT_TRUE(run_journal::forget(*journal_, ids));
  // Comes after forget on purpose: in the other order, forget would delete the escaped file that
  // the last check looks for.
  run_journal::append(*journal_, "../secret", ChatMessage::user("x"), notices_);
  EXPECT_EQ(testkit::read_file(outside), "{\"role\":\"user\",\"content\":\"secret\"}\n");
  EXPECT_TRUE(fs::exists(runs() / "_2e_2e_2fsecret.jsonl"));
}

TEST_F(RunJournalTest, ForgetAllRemovesOnlyRegularJsonlFilesDirectlyInTheFolder) {
  testkit::write_file(runs() / "one.jsonl", "");
  testkit::write_file(runs() / "two.jsonl", "");
  testkit::write_file(runs() / "notes.txt", "");
  testkit::write_file(runs() / "old.json", "");
  // A folder with a journal-like name and a file inside it: the folder is passed over for its
  // type, and the inner file is not reached because the walk does not descend.
  testkit::write_file(runs() / "sub.jsonl" / "inner.jsonl", "");
  const fs::path target = home_.home() / "elsewhere.jsonl";
  testkit::write_file(target, "mine");
  // The target is a regular file outside the folder, so this entry is spared only because links
  // are tested for separately.
  fs::create_symlink(target, runs() / "link.jsonl");

  ASSERT_TRUE(run_journal::forget_all(*journal_));
  EXPECT_FALSE(fs::exists(runs() / "one.jsonl"));
  EXPECT_FALSE(fs::exists(runs() / "two.jsonl"));
  EXPECT_TRUE(fs::exists(runs() / "notes.txt"));
  EXPECT_TRUE(fs::exists(runs() / "old.json"));
  EXPECT_TRUE(fs::exists(runs() / "sub.jsonl" / "inner.jsonl"));
  EXPECT_TRUE(fs::is_symlink(runs() / "link.jsonl"));
  EXPECT_EQ(testkit::read_file(target), "mine");
}

TEST_F(RunJournalTest, ForgetWithoutAFolderSucceedsAndAnUnlistableFolderFails) {
  const std::vector<std::string> ids{"r"};
  EXPECT_TRUE(run_journal::forget(*journal_, ids));  // no folder yet
  // Listing a regular file fails with an error other than "no such file", so it is reported
  // instead of being taken for an empty journal.
  testkit::write_file(home_.home() / ".zorvi" / "runs", "not a folder");
  EXPECT_FALSE(run_journal::forget(*journal_, ids));
  EXPECT_FALSE(run_journal::forget_all(*journal_));
}

}  // namespace
}  // namespace zorvi::session
