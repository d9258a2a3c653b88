/*
 * Exercises loading and saving of the configuration file, and the token checks and sign-in built
 * on them, against real files. The fixture supplies a temporary home, and its helpers name the
 * `config.toml` inside it that load_config reads and save("zorvi") replaces. A test puts raw text
 * in place, loads it or saves a record, then compares the result, the bytes on disk and the
 * folder's entries. Failure tests first put something unusable at the file's or folder's place,
 * and check the message as well as what is left behind.
 */
#include "platform/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/log/capture.h"
#include "os/files.h"
#include "testkit/temp_home.h"

namespace zorvi::platform {
namespace {

namespace fs = std::filesystem;

// GoogleTest constructs a new fixture object per test, so home_ is set up afresh and a test must
// create the files and folders it needs itself.
class ConfigFile : public ::testing::Test {
 protected:
  fs::path folder() const { return home_.config() / "zorvi"; }
  fs::path file() const { return folder() / "config.toml"; }
  // An ofstream does not create missing folders, hence the first step. Binary mode keeps line ends
  // and invalid UTF-8 as given, and the temporary stream closes at the end of the statement, so a
  // load that follows sees the full text.
  void write(const std::string& text) const {
    fs::create_directories(folder());
    std::ofstream(file(), std::ios::binary) << text;
  }
  std::string read() const { return testkit::read_file(file()); }
  // Listing the whole folder makes a leftover temporary file show up under whatever name it has.
  // The folder must exist, or directory_iterator throws; the order of entries is unspecified, so
  // comparisons are simple only with a single entry.
  std::vector<fs::path> folder_entries() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(folder())) out.push_back(entry.path());
    return out;
  }

  testkit::TempHome home_;
};

// Fills the three optional fields and puts quotes, a backslash and a line feed into values, so a
// save has to escape them and a load has to undo that.
CliConfig full_record() {
  CliConfig config;
  config.server_url = "https://platform.test/";
  config.token = "zorvi_pat_abc \"quoted\" back\\slash";
  config.daemon_url = "http://127.0.0.1:9000";
  config.oauth = OauthGrant{"access", "refresh", "read write"};
  config.known_device = "device-1\nsecond line";
  return config;
}

// Two sets of defaults are kept apart here: no file gives default_config(), while a file holding
// nothing but white space gives CliConfig{}, whose server is the local one.
TEST_F(ConfigFile, MissingFileGivesProgramDefaultsAndEmptyFileGivesLocalDefaults) {
  const auto missing = load_config();
  ASSERT_TRUE(missing) << missing.error().display();
  EXPECT_EQ(missing->server_url, "https://platform.zorvi.example");
  EXPECT_EQ(missing->daemon_url, "http://127.0.0.1:8090");
  EXPECT_EQ(*missing, default_config());
  // Still without a file: load_or_default falls back to CliConfig{}, unlike load_config, which
  // gives default_config() in the same situation.
  EXPECT_EQ(CliConfig::load_or_default("zorvi").value(), CliConfig{});

  // Blank text is the exception to the rule that `server_url` is required; a file with just a
  // `token` line is an error, as UnreadableFilesFailWithTheirPath shows.
  for (const char* blank : {"", "\n\n", "  \t\r\n   \n", "\xE3\x80\x80\n"}) {  // U+3000 too
    write(blank);
    const auto loaded = load_config();
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(loaded->server_url, "http://localhost:8080");
    EXPECT_EQ(*loaded, CliConfig{});
  }
}

TEST_F(ConfigFile, ServerUrlAloneTakesTheOtherDefaults) {
  write("server_url = \"https://p.test\"\n");
  // The capture must be in place before the load, because it is the load that logs the event.
  base::log::Capture capture("debug");
  const CliConfig loaded = load_config().value();
  const auto events = capture.events_with_message("loading TOML config (or default)");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::log::Level::Debug);
  EXPECT_EQ(events[0].field("path"), base::log::Value(file().string()));
  EXPECT_EQ(loaded.server_url, "https://p.test");
  EXPECT_EQ(loaded.daemon_url, "http://127.0.0.1:8090");
  EXPECT_FALSE(loaded.token);
  EXPECT_FALSE(loaded.oauth);
  EXPECT_FALSE(loaded.known_device);
}

TEST_F(ConfigFile, SaveWritesTheFixedLayoutOwnerOnlyAndReadsBack) {
  const CliConfig record = full_record();
  ASSERT_TRUE(record.save("zorvi"));
  // The exact text pins the key order. `[oauth]` has to come last: in TOML, a key written after a
  // table header belongs to that table, so `known_device` below it would become part of the grant.
  EXPECT_EQ(read(),
            "server_url = \"https://platform.test/\"\n"
            "token = \"zorvi_pat_abc \\\"quoted\\\" back\\\\slash\"\n"
            "daemon_url = \"http://127.0.0.1:9000\"\n"
            "known_device = \"device-1\\nsecond line\"\n"
            "\n"
            "[oauth]\n"
            "access_token = \"access\"\n"
            "refresh_token = \"refresh\"\n"
            "scope = \"read write\"\n");
  // The whole permission set is compared, so one additional group or other bit fails the test:
  // 0600 for the file, 0700 for the folder.
  EXPECT_EQ(fs::status(file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(folder()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(folder_entries(), std::vector<fs::path>{file()});
  EXPECT_EQ(load_config().value(), record);

  // Saving again replaces the whole file; a record without token writes no token line.
  CliConfig plain;
  // This record is shorter than the first, so remains of the old text would show. The unset
  // optional fields leave no line, but the default daemon_url is written out.
  plain.server_url = "https://other.test";
  ASSERT_TRUE(plain.save("zorvi"));
  EXPECT_EQ(read(),
            "server_url = \"https://other.test\"\ndaemon_url = \"http://127.0.0.1:8090\"\n");
  EXPECT_EQ(load_config().value(), plain);
  EXPECT_EQ(folder_entries(), std::vector<fs::path>{file()});
}

TEST_F(ConfigFile, UnknownKeysAreSkippedAndGoneAfterSave) {
  // The oauth keys stand in another order than a save writes them, and one unknown key sits at the
  // top level and one inside the table. Fields are matched by name, and since a save writes from
  // the record, both unknown keys are lost.
  write(
      "extra = 5\nserver_url = 'https://p.test'\n[oauth]\nscope = \"s\"\nrefresh_token = \"r\"\n"
      "access_token = \"a\"\nmore = true\n");
  const CliConfig loaded = load_config().value();
  EXPECT_EQ(loaded.oauth, (OauthGrant{"a", "r", "s"}));
  ASSERT_TRUE(loaded.save("zorvi"));
  EXPECT_EQ(read().find("extra"), std::string::npos);
  EXPECT_EQ(read().find("more"), std::string::npos);
  EXPECT_EQ(load_config().value(), loaded);
}

TEST_F(ConfigFile, UnreadableFilesFailWithTheirPath) {
  struct Case {
    std::string text;
    const char* prefix;
    const char* detail;
  };
  const std::string path = file().string();
  std::string deep_key;
  // Together with the "x" in the case below this makes a key of 50001 parts. Part n starts at
  // column 2n-1, so the dot before part 129 is at column 256, the position the expected message
  // names.
  for (int i = 0; i < 50000; ++i) deep_key += ".x";
  // Missing fields, wrong types, bad syntax and too deep a key fail as parse errors; text that is
  // not UTF-8 fails earlier, as a read error, hence its other prefix.
  for (const Case& c : {
           Case{"token = \"t\"\n", "failed to parse TOML from ", "missing field `server_url`"},
           Case{"server_url = \"s\"\n[oauth]\naccess_token = \"a\"\nscope = \"s\"\n",
                "failed to parse TOML from ", "missing field `refresh_token`"},
           Case{"server_url = \"s\"\ntoken = 5\n", "failed to parse TOML from ", "`token`"},
           Case{"server_url = \"s\"\noauth = \"x\"\n", "failed to parse TOML from ", "`oauth`"},
           Case{"server_url = \"s\"\ntoken = \n", "failed to parse TOML from ", "line 2"},
           // Once a stack overflow inside the TOML library.
           Case{"server_url = \"s\"\nx" + deep_key + " = 1\n", "failed to parse TOML from ",
                "line 2, column 256: dotted key with more than 128 parts"},
           Case{"server_url = \"caf\xFF\"\n", "failed to read file ", "UTF-8"},
       }) {
    write(c.text);
    const auto loaded = load_config();
    ASSERT_FALSE(loaded) << c.text;
    EXPECT_EQ(loaded.error().kind(), ClientError::Kind::Io);
    const std::string shown = loaded.error().display();
    // The start of the message is fixed up to the path and colon, while the detail may stand
    // anywhere in the text.
    EXPECT_TRUE(shown.starts_with("I/O error: " + std::string(c.prefix) + path + ": ")) << shown;
    EXPECT_NE(shown.find(c.detail), std::string::npos) << shown;
  }
}

// Whatever stands at the file's place, the load ends with an error naming the file: a FIFO does
// not hold it, a device or a file past the limit does not fill the memory.
TEST_F(ConfigFile, AFileThatIsNoRegularFileOrTooLargeFailsWithItsPath) {
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string detail;
  };
  // The makers run later, inside the loop, once the folder exists; mkfifo and create_symlink would
  // fail without it.
  const Case cases[] = {
      {"a FIFO nobody writes", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); },
       "not a regular file"},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file()); },
       "not a regular file"},
      // White space alone would give the local defaults, however much of it there is.
      {"white space past the limit", [&] { write(std::string(kConfigFileMaxBytes + 1, ' ')); },
       "File too large"},
  };
  fs::create_directories(folder());
  for (const Case& c : cases) {
    // Clears the previous case, since mkfifo and create_symlink fail on a name already taken and
    // write() would follow the link into /dev/zero. Removing a link leaves its target alone, and
    // removing a missing file is no error.
    fs::remove(file());
    c.make();
    const auto loaded = load_config();
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().display(),
              "I/O error: failed to read file " + file().string() + ": " + c.detail)
        << c.name;
  }
  // At the limit the file is still read.
  const std::string head = "server_url = \"s\"\n";
  // The head is 17 bytes and the blanks fill the rest, so the size is exactly kConfigFileMaxBytes.
  // With the failing case of one byte more, this fixes the limit as inclusive.
  write(head + std::string(kConfigFileMaxBytes - head.size(), ' '));
  ASSERT_EQ(fs::file_size(file()), kConfigFileMaxBytes);
  const auto at_limit = load_config();
  ASSERT_TRUE(at_limit) << at_limit.error().display();
  EXPECT_EQ(at_limit->server_url, "s");
}

TEST_F(ConfigFile, FailedSaveKeepsOldFileAndLeavesNoTemporaryFile) {
  // A folder in the file's place makes the final rename fail.
  fs::create_directories(file() / "occupied");
  // The record itself is valid, so the failure comes from the folder at the target path, after
  // which the temporary file must be gone too.
  const auto saved = full_record().save("zorvi");
  ASSERT_FALSE(saved);
  // The message names the file it could not write.
  EXPECT_TRUE(saved.error().message.starts_with("failed to write file " + file().string() + ": "))
      << saved.error().message;
  EXPECT_FALSE(fs::exists(os::replace_temp_path(file())));
  EXPECT_EQ(folder_entries(), std::vector<fs::path>{file()});
  // The folder has to go, contents included, before write() can put a regular file at the same
  // path.
  fs::remove_all(file());

  // A value that is not UTF-8 cannot be written; the old file stays whole.
  write("server_url = \"https://old.test\"\n");
  CliConfig bad;
  // The byte 0xFF occurs nowhere in UTF-8, so the record is refused as InvalidData, and the
  // comparison below shows the old text untouched.
  bad.token = "tok\xFF";
  const auto refused = bad.save("zorvi");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FileError::Kind::InvalidData);
  EXPECT_EQ(read(), "server_url = \"https://old.test\"\n");
  EXPECT_EQ(folder_entries(), std::vector<fs::path>{file()});
}

// A FIFO or a socket in the file's place is somebody's on purpose: a save fails with the path and
// the cause and leaves it there.
TEST_F(ConfigFile, ASaveRefusesWhatIsNoRegularFileAndLeavesIt) {
  fs::create_directories(folder());
  const std::pair<std::string, std::function<void()>> cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }},
      {"a socket", [&] { testkit::make_socket_file(file()); }},
  };
  for (const auto& [name, make] : cases) {
    fs::remove(file());
    make();
    // symlink_status reads the type without opening the file, which matters for a FIFO, where an
    // open can block. The type is noted before the save so that a replacement by a regular file
    // would be noticed.
    const fs::file_type kind = fs::symlink_status(file()).type();
    const auto saved = full_record().save("zorvi");
    ASSERT_FALSE(saved) << name;
    EXPECT_EQ(saved.error().message,
              "failed to write file " + file().string() + ": not a regular file")
        << name;
    EXPECT_EQ(fs::symlink_status(file()).type(), kind) << name;
    EXPECT_EQ(folder_entries(), std::vector<fs::path>{file()}) << name;
  }
}

TEST_F(ConfigFile, FolderThatCannotBeCreatedFailsTheSave) {
  // A regular file now stands where the parent folder was, so `zorvi` cannot be created beneath it
  // and the save fails before it reaches the config file.
  fs::remove_all(home_.config());
  std::ofstream(home_.config()) << "not a folder";
  const auto saved = CliConfig{}.save("zorvi");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message.starts_with("failed to create folder " +
                                                file().parent_path().string() + ": "))
      << saved.error().message;
}

TEST_F(ConfigFile, RequireToken) {
  CliConfig config;
  const auto missing = require_token(config);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Not authenticated — run `zorvi login` first");
  config.token = "t";
  // The copy shows that require_token hands out the token without changing the record.
  const CliConfig before = config;
  EXPECT_EQ(require_token(config), "t");
  EXPECT_EQ(config, before);
}

TEST_F(ConfigFile, ClientFromConfigCarriesTheStoredToken) {
  CliConfig config = default_config();
  EXPECT_FALSE(client_from_config("https://other.test/", config).token());
  config.token = "zorvi_pat_x";
  // The URL passed in wins over the one in the record, and its trailing "/" is dropped.
  const HttpClient client = client_from_config("https://other.test/", config);
  EXPECT_EQ(client.base_url(), "https://other.test");
  EXPECT_EQ(client.token(), "zorvi_pat_x");
}

TEST_F(ConfigFile, SaveSignInStoresTokenAndReports) {
  CliConfig config = default_config();
  config.token = "old";
  std::ostringstream out;
  // The issuer's address replaces the default server_url and the new token replaces "old"; the
  // loads below confirm both on disk.
  ASSERT_TRUE(save_sign_in(config, "https://issuer.test", "new-token", "ada@example.test", out));
  EXPECT_EQ(out.str(), "Logged in as ada@example.test. Token saved.\n");
  EXPECT_EQ(load_config().value().token, "new-token");
  EXPECT_EQ(load_config().value().server_url, "https://issuer.test");

  fs::remove_all(home_.config());
  std::ofstream(home_.config()) << "not a folder";
  std::ostringstream quiet;
  // When the write fails nothing is reported on the stream, yet the record in memory already holds
  // the new token. A token refused by the check, by contrast, leaves the record as it was.
  const auto failed = save_sign_in(config, "https://issuer.test", "newer", "ada", quiet);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ClientError::Kind::Io);
  EXPECT_EQ(quiet.str(), "");
  EXPECT_EQ(config.token, "newer");
}

// A token goes into the Authorization header as one word: a space or a tab in it would reach the
// server as another credential, so such a token is refused where it comes in and never stored.
TEST_F(ConfigFile, TokensHoldingASpaceOrATabAreRefusedAndNeverSaved) {
  struct Case {
    std::string token;
    bool kept;
  };
  for (const Case& c : {Case{"\t", false}, Case{" ", false}, Case{"tok en", false},
                        Case{"tok\t", false}, Case{" tok", false}, Case{"", false},
                        Case{"zorvi_pat_a-b.c~d+e/f=", true}, Case{"eyJ!#$%&'*^_`|~", true}}) {
    // Without a fresh start, a file saved in an earlier round would spoil the check that a refused
    // token leaves no file.
    fs::remove_all(home_.config());
    // The empty token is where the two checks differ: is_sendable_token accepts it, check_token
    // refuses it.
    EXPECT_EQ(is_sendable_token(c.token), c.kept || c.token.empty()) << c.token;
    EXPECT_EQ(check_token(c.token, "the server answered").has_value(), c.kept) << c.token;
    CliConfig config = default_config();
    config.token = "old";
    const CliConfig before = config;
    std::ostringstream out;
    const auto saved = save_sign_in(config, "https://issuer.test", c.token, "ada", out);
    EXPECT_EQ(saved.has_value(), c.kept) << c.token;
    if (c.kept) {
      EXPECT_EQ(load_config().value().token, c.token);
      continue;
    }
    EXPECT_EQ(saved.error().display(),
              "the server answered a token that is empty or holds characters other than visible "
              "ASCII without spaces or tabs; nothing was saved — run `zorvi login` again");
    EXPECT_EQ(config, before) << c.token;
    EXPECT_FALSE(fs::exists(*config_file_path(kAppFolder))) << c.token;
    EXPECT_EQ(out.str(), "");
    // One that got into the file anyway is never sent.
    config.token = c.token;
    // The empty token counts as sendable above, so no refusal is expected for it here.
    if (!c.token.empty()) {
      EXPECT_FALSE(require_token(config)) << c.token;
    }
  }
}

}  // namespace
}  // namespace zorvi::platform
