/*
 * Checks saving and loading a conversation against real files in a temporary folder: the exact
 * text written, the file's mode, and what a refused save or a bad file reports and leaves behind.
 * Histories are built in memory, sent through chat_save and chat_load, and compared message by
 * message. Every test has its own fixture object and so its own folder. Many failures are compared
 * by their full display text, so a change of wording in the JSON reader or the file layer shows up
 * here.
 */
#include "chat/chat_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "os/files.h"
#include "testkit/temp_home.h"
#include "testkit/unprivileged.h"

namespace zorvi::chat {
namespace {

namespace fs = std::filesystem;
using model::PromptMessage;
using model::PromptRole;

// Takes the vector by value so that each message can be moved into the history, in the order
// given.
model::ChatHistory history_of(std::vector<PromptMessage> messages) {
  model::ChatHistory history;
  for (auto& message : messages) history.push(std::move(message));
  return history;
}

// The assertion returns from this helper only: a failed write marks the test as failed, but the
// caller still runs on.
void write(const fs::path& path, const std::string& text) {
  ASSERT_TRUE(os::replace_file(path, text, fs::perms::owner_read | fs::perms::owner_write));
}

fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions(); }

class ChatFileTest : public ::testing::Test {
 protected:
  testkit::TempDir dir_;
};

TEST_F(ChatFileTest, WritesTheLayoutAndReadsItBack) {
  // The user text holds a quote, a backslash, a line feed, multi-byte characters and the control
  // byte 0x01, so that escaping is covered both ways. The fourth message carries a ToolCall, which
  // std::get_if<Text> does not match.
  const model::ChatHistory history = history_of({
      PromptMessage::text(PromptRole::System, "Be brief."),
      PromptMessage::text(PromptRole::User, "quote \" backslash \\ line\nfeed é 😀 \x01"),
      PromptMessage::text(PromptRole::Assistant, ""),
      PromptMessage{{model::PromptContent::ToolCall{"1", "run", "{}"}}, PromptRole::Tool},
      PromptMessage::text(PromptRole::ToolResult, "out"),
  });
  EXPECT_EQ(chat_file_text(history),
            "[\n"
            "  {\n    \"role\": \"system\",\n    \"text\": \"Be brief.\"\n  },\n"
            "  {\n    \"role\": \"user\",\n"
            "    \"text\": \"quote \\\" backslash \\\\ line\\nfeed é 😀 \\u0001\"\n  },\n"
            "  {\n    \"role\": \"assistant\",\n    \"text\": \"\"\n  },\n"
            "  {\n    \"role\": \"tool\",\n    \"text\": \"\"\n  },\n"
            "  {\n    \"role\": \"tool_result\",\n    \"text\": \"out\"\n  }\n"
            "]");
  EXPECT_EQ(chat_file_text(model::ChatHistory()), "[]");

  // Neither `new` nor `folders` exists yet, so this save has to create two levels before it can
  // write.
  const fs::path path = dir_.path() / "new" / "folders" / "chat.json";
  ASSERT_TRUE(chat_save(history, path));
  auto loaded = chat_load(path);
  ASSERT_TRUE(loaded) << loaded.error().display();
  // The last two entries differ from what was saved. The file says `tool` and `tool_result`, but
  // role_of knows neither word and answers User for both; the call's arguments were never written,
  // so its text is empty.
  const std::vector<PromptMessage> expected = {
      PromptMessage::text(PromptRole::System, "Be brief."),
      PromptMessage::text(PromptRole::User, "quote \" backslash \\ line\nfeed é 😀 \x01"),
      PromptMessage::text(PromptRole::Assistant, ""),
      PromptMessage::text(PromptRole::User, ""),
      PromptMessage::text(PromptRole::User, "out"),
  };
  EXPECT_EQ(loaded->messages(), expected);
  EXPECT_FALSE(loaded->word_budget());
}

TEST_F(ChatFileTest, SavingReplacesTheFileAndKeepsItsMode) {
  const fs::path path = dir_.path() / "chat.json";
  ASSERT_TRUE(chat_save(history_of({PromptMessage::text(PromptRole::User, "first")}), path));
  // A new conversation file is its owner's only.
  EXPECT_EQ(mode_of(path), fs::perms::owner_read | fs::perms::owner_write);
  // Adding group read turns 0600 into 0640. Without that difference from a new file's mode, the
  // check after the second save could not tell a kept mode from a fresh one.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(chat_save(model::ChatHistory(), path));
  EXPECT_EQ(testkit::read_file(path), "[]");
  EXPECT_EQ(mode_of(path), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // The temporary file was renamed over the target, so nothing may remain under its name.
  EXPECT_FALSE(fs::exists(os::replace_temp_path(path)));
}

TEST_F(ChatFileTest, AFailedSaveIsAnIoErrorAndLeavesTheOldFile) {
  // A regular file stands where the parent folder should be. Creating the folders fails with `File
  // exists`, and chat_save returns before it checks or replaces anything.
  const fs::path blocked = dir_.path() / "file";
  write(blocked, "x");
  auto under_a_file = chat_save(model::ChatHistory(), blocked / "chat.json");
  ASSERT_FALSE(under_a_file);
  EXPECT_EQ(under_a_file.error().kind(), platform::ClientError::Kind::Io);
  EXPECT_EQ(under_a_file.error().display(), "I/O error: File exists");

  // Here the path itself is a folder. Only the kind of the error is fixed, not its text.
  auto onto_a_folder = chat_save(model::ChatHistory(), dir_.path());
  ASSERT_FALSE(onto_a_folder);
  EXPECT_EQ(onto_a_folder.error().kind(), platform::ClientError::Kind::Io);
  EXPECT_EQ(testkit::read_file(blocked), "x");
}

// A save never turns what stands at the path into a regular file: a FIFO, a socket or a device
// (through a link too) is refused and stays what it was, and so does a file its user may not
// write.
TEST_F(ChatFileTest, SavingOntoSomethingNotARegularFileIsRefused) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a UNIX socket", [](const fs::path& p) { testkit::make_socket_file(p); }},
      {"a link to /dev/null", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }},
  };
  for (const Case& c : cases) {
    // All cases share one path, so what the case before left there has to go first. fs::remove
    // deletes a link itself and not the device it points to; in the first round there is nothing
    // to remove, which is no error.
    const fs::path path = dir_.path() / "target";
    fs::remove(path);
    c.make(path);
    // symlink_status does not follow links, so the third case compares the link's own type and not
    // that of /dev/null.
    const fs::file_type before = fs::symlink_status(path).type();
    auto saved = chat_save(history_of({PromptMessage::text(PromptRole::User, "hi")}), path);
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(saved.error().display(), "I/O error: not a regular file") << c.name;
    EXPECT_EQ(fs::symlink_status(path).type(), before) << c.name;
  }

  const fs::path read_only = dir_.path() / "read-only.json";
  write(read_only, "[]");
  fs::permissions(read_only, fs::perms::owner_read);
  // Root passes permission checks whatever the mode says, so the save runs through
  // run_unprivileged. The lambda hands back a string, and the comparison is made outside it.
  const std::string got = testkit::run_unprivileged(dir_.path(), [&]() -> std::string {
    auto saved = chat_save(history_of({PromptMessage::text(PromptRole::User, "hi")}), read_only);
    return saved ? "saved" : saved.error().display();
  });
  EXPECT_EQ(got, "I/O error: Permission denied");
  EXPECT_EQ(testkit::read_file(read_only), "[]");
}

TEST_F(ChatFileTest, ReadsEveryAcceptedElementForm) {
  const fs::path path = dir_.path() / "chat.json";
  // Covers an unknown nested member, the two-string array form, members in reverse order and white
  // space around everything. `User` and the empty role match no word in role_of, which compares
  // exactly, and so come back as User by its last line.
  write(path,
        " [ {\"role\":\"system\",\"text\":\"s\",\"at\":{\"deep\":[1,2]}},\n"
        "   [\"assistant\",\"a\"], {\"text\":\"t\",\"role\":\"tool_result\"},\n"
        "   {\"role\":\"User\",\"text\":\"u\"}, {\"role\":\"\",\"text\":\"e\"} ]\n\t ");
  auto loaded = chat_load(path);
  ASSERT_TRUE(loaded) << loaded.error().display();
  const std::vector<PromptMessage> expected = {
      PromptMessage::text(PromptRole::System, "s"), PromptMessage::text(PromptRole::Assistant, "a"),
      PromptMessage::text(PromptRole::User, "t"),   PromptMessage::text(PromptRole::User, "u"),
      PromptMessage::text(PromptRole::User, "e"),
  };
  EXPECT_EQ(loaded->messages(), expected);
}

// Every case must give an error and no history. The columns count from 1 and point at the
// character where the reader noticed the problem: in the first case the `}` in column 18 that
// closes the object without a `text`, in the second the closing quote of the repeated key in
// column 19. Empty input and a wrong outermost type report column 0. The last case names no place,
// because the UTF-8 check runs before any parsing.
TEST_F(ChatFileTest, ABadFileFailsWholeWithThePlace) {
  struct Case {
    std::string contents;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"[\n  {\"role\": \"user\"}\n]", "I/O error: missing field `text` at line 2 column 18"},
      {"[{\"role\":\"a\",\"role\":\"b\",\"text\":\"\"}]",
       "I/O error: duplicate field `role` at line 1 column 19"},
      {"[[\"user\"]]",
       "I/O error: invalid length 1, expected struct StoredMessage with 2 elements at line 1 "
       "column 9"},
      {"[{\"role\":\"user\",\"text\":5}]",
       "I/O error: invalid type: integer `5`, expected a string at line 1 column 24"},
      {"[] x", "I/O error: trailing characters at line 1 column 4"},
      {"", "I/O error: EOF while parsing a value at line 1 column 0"},
      {"{}", "I/O error: invalid type: map, expected a sequence at line 1 column 0"},
      {"[\"\xff\"]", "I/O error: stream did not contain valid UTF-8"},
  };
  const fs::path path = dir_.path() / "chat.json";
  for (const Case& c : cases) {
    write(path, c.contents);
    auto loaded = chat_load(path);
    ASSERT_FALSE(loaded) << c.contents;
    EXPECT_EQ(loaded.error().display(), c.error) << c.contents;
  }
  // The error of the file layer arrives through the same ClientError::io wrapping as those of the
  // parser.
  auto missing = chat_load(dir_.path() / "missing.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "I/O error: No such file or directory");
}

TEST_F(ChatFileTest, DeepNestingInAnIgnoredMemberIsRefused) {
  const fs::path path = dir_.path() / "chat.json";
  // `x` is no member of StoredMessage, yet the reader has to get past its value. With 100000
  // opening brackets, a reader that recursed without a limit could run out of stack; the test
  // needs an error returned instead, whatever its text.
  write(path, "[{\"role\":\"u\",\"text\":\"t\",\"x\":" + std::string(100000, '[') + "]}]");
  auto loaded = chat_load(path);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), platform::ClientError::Kind::Io);
}

}  // namespace
}  // namespace zorvi::chat
