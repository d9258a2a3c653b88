/*
 * Checks how tool arguments become text and how path arguments are kept inside the project folder,
 * first on the resolver alone and then through the read, edit, write, list and search tools. Each
 * path test gets a fresh TestProject, whose sibling folder "outside" is the forbidden area, with
 * real links laid into it. The resolver's tests compare the returned paths or the refusal, while
 * the tool tests check the result texts and then the outside folder itself.
 */
#include "coding/tool_call.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "coding/file_tools.h"
#include "coding/search.h"
#include "coding/test_project.h"

namespace zorvi::coding {
namespace {

namespace fs = std::filesystem;
using testing::call;
using testing::TestProject;

TEST(ToolArgText, ReadsEveryJsonValueAsText) {
  struct Case {
    nlohmann::json arguments;
    std::string expected;
  };
  // nlohmann takes a braced list for an object only when each element is a pair starting with a
  // string, so {1, "a"} becomes an array and {{"b", 1}} an object. The last two cases hold "path"
  // as a value, not as a key, and must give "".
  const Case cases[] = {
      {{{"path", "src/a.txt"}}, "src/a.txt"},
      {{{"path", " spaced "}}, " spaced "},
      {{{"path", 5}}, "5"},
      {{{"path", nullptr}}, ""},
      {{{"path", true}}, "true"},
      {{{"path", {1, "a"}}}, R"([1,"a"])"},
      {{{"path", {{"b", 1}}}}, R"({"b":1})"},
      {{{"other", "x"}}, ""},
      {nlohmann::json::array({"path"}), ""},
      {"path", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tool_arg_text(call("read_file", c.arguments), "path"), c.expected)
        << c.arguments.dump();
  }
}

class ResolveProjectPath : public ::testing::Test {
 protected:
  TestProject p;
  // The argument is echoed as it was passed, so "src/../../outside" appears whole and not in its
  // normalised form.
  std::string outside_message(std::string_view argument) const {
    return std::string(argument) + " is outside the project folder; only files inside " +
           p.project().string() + " can be used";
  }
};

TEST_F(ResolveProjectPath, KeepsPathsInsideAndNormalisesThem) {
  fs::create_directories(p.project() / "src");
  struct Case {
    std::string argument;
    fs::path expected;
  };
  // These expectations are lexical: in "src/../README.md" the ".." takes back "src".
  // "new/folder/file.txt" need not exist, because the resolver keeps a missing part as written.
  const Case cases[] = {
      {".", p.project()},
      {"src/main.cpp", p.project() / "src/main.cpp"},
      {"  src/main.cpp\t", p.project() / "src/main.cpp"},
      {"src/../README.md", p.project() / "README.md"},
      {"./src/./x", p.project() / "src/x"},
      {"new/folder/file.txt", p.project() / "new/folder/file.txt"},
      {(p.project() / "src/a").string(), p.project() / "src/a"},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_project_path(p.project(), c.argument);
    ASSERT_TRUE(resolved) << c.argument << ": " << resolved.error();
    EXPECT_EQ(resolved->path, c.expected) << c.argument;
  }
}

TEST_F(ResolveProjectPath, RefusesPathsThatLeaveTheProject) {
  fs::create_directories(p.project() / "src");
  // Extra ".." components stop at the root instead of failing. The last case shares the project's
  // path as a string prefix, but "project-other" is a different component from "project", so a
  // plain prefix comparison would wrongly accept it.
  const std::string cases[] = {
      "..",
      "../outside/secret",
      "src/../../outside",
      "src/../../../../../etc/passwd",
      "/etc/passwd",
      p.outside().string(),
      p.project().string() + "-other/file",
  };
  for (const auto& argument : cases) {
    auto resolved = resolve_project_path(p.project(), argument);
    ASSERT_FALSE(resolved) << argument;
    EXPECT_EQ(resolved.error(), outside_message(argument));
  }
}

TEST_F(ResolveProjectPath, FollowsLinksWhereverTheyLead) {
  fs::create_directories(p.project() / "src");
  fs::create_directory_symlink(p.outside(), p.project() / "out_dir");
  // lstat finds the link although its target is missing, so the target's path is still followed
  // and judged; treating the link as a missing file would let a write through it.
  fs::create_symlink(p.outside() / "missing.txt", p.project() / "dangling");
  // A relative target starts from the folder holding the link: ".." takes back "project", and
  // "outside/later" then lies beside it.
  fs::create_symlink("../outside/later", p.project() / "relative_dangling");
  fs::create_directory_symlink(p.project() / "src", p.project() / "src_link");
  fs::create_symlink("src", p.project() / "src_relative");
  // This loop goes round outside the project, so it is refused, unlike a loop inside, which is
  // taken as written.
  fs::create_symlink(p.outside() / "loop", p.outside() / "loop");
  fs::create_symlink(p.outside() / "loop", p.project() / "outside_loop");

  for (std::string argument :
       {"out_dir", "out_dir/file", "out_dir/new/deeper", "dangling", "relative_dangling",
        "relative_dangling/x", "outside_loop", "outside_loop/x"}) {
    EXPECT_FALSE(resolve_project_path(p.project(), argument)) << argument;
  }
  // The reported path keeps the link's name while the real one replaces it with the target, even
  // though new.txt does not exist.
  auto inside = resolve_project_path(p.project(), "src_link/new.txt");
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->path, p.project() / "src_link/new.txt");
  EXPECT_EQ(inside->real, p.project() / "src/new.txt");
  EXPECT_TRUE(resolve_project_path(p.project(), "src_relative/a/b"));
}

// A link loop inside the project leads nowhere, so the path is taken as written and the tools
// report what opening it gives.
TEST_F(ResolveProjectPath, TakesALoopInsideAsWritten) {
  // Following "loop" queues "loop" again until the 41st hop passes the limit of 40; "one" and
  // "two" reach it by taking turns.
  fs::create_symlink("loop", p.project() / "loop");
  fs::create_symlink("two", p.project() / "one");
  fs::create_symlink("one", p.project() / "two");
  for (std::string argument : {"loop", "loop/x", "one"}) {
    auto resolved = resolve_project_path(p.project(), argument);
    ASSERT_TRUE(resolved) << argument;
    EXPECT_EQ(resolved->path, p.project() / argument);
    EXPECT_EQ(resolved->real, p.project() / argument);
    EXPECT_EQ(
        read_file(p.context(), call("read_file", {{"path", argument}})),
        ToolboxResult::fail("cannot read " + argument + ": Too many levels of symbolic links"));
    // Searching a loop is no failure: it gives the ordinary result for no matches.
    EXPECT_EQ(search_project(p.context(), "x", argument),
              ToolboxResult::nothing_found("no lines contain \"x\""));
  }
}

// Whatever the link layout, no tool reads or writes outside the project.
class PathEscape : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both this file and src/ok.txt hold "token", so a search that strayed outside would show an
    // extra match.
    TestProject::write_at(p.outside() / "secret.txt", "secret token\n");
    fs::create_directories(p.project() / "src");
    p.write("src/ok.txt", "inside token\n");
    fs::create_directory_symlink(p.outside(), p.project() / "out_dir");
    fs::create_symlink(p.outside() / "secret.txt", p.project() / "secret_link");
    // Nothing exists at the target, so a write that followed this link would create new.txt
    // outside, where expect_outside_untouched would find it.
    fs::create_symlink(p.outside() / "new.txt", p.project() / "dangling");
    fs::create_directory_symlink(p.outside(), p.project() / "src" / "deep_out");
  }

  // Every path argument a model could try to leave the project with.
  std::vector<std::string> escapes() const {
    return {"../outside/secret.txt",
            (p.outside() / "secret.txt").string(),
            "out_dir/secret.txt",
            "secret_link",
            "dangling",
            "src/deep_out/secret.txt",
            "src/deep_out/new/file.txt",
            "src/../../outside/new.txt"};
  }

  // Comparing the names as well as the content also catches files or folders created outside, such
  // as the "new" folder in one of the escapes.
  void expect_outside_untouched() const {
    EXPECT_EQ(TestProject::read_at(p.outside() / "secret.txt"), "secret token\n");
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(p.outside())) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"secret.txt"});
  }

  TestProject p;
};

TEST_F(PathEscape, ReadEditWriteRefuseEveryEscape) {
  for (const auto& path : escapes()) {
    auto read = read_file(p.context(), call("read_file", {{"path", path}}));
    EXPECT_TRUE(read.failed) << path;
    // The ending tells a refusal by the path rule from another failure, such as a missing file,
    // which would also set `failed`.
    EXPECT_TRUE(read.text.ends_with("can be used")) << path << ": " << read.text;
    // "secret" does occur in the outside file, so an edit that got through would find its text and
    // change it.
    auto edit =
        edit_file(p.context(),
                  call("edit_file", {{"path", path}, {"old_text", "secret"}, {"new_text", "x"}}));
    EXPECT_TRUE(edit.failed) << path;
    EXPECT_TRUE(edit.text.ends_with("can be used")) << path << ": " << edit.text;
    auto write = write_file(p.context(), call("write_file", {{"path", path}, {"content", "x"}}));
    EXPECT_TRUE(write.failed) << path;
    EXPECT_TRUE(write.text.ends_with("can be used")) << path << ": " << write.text;
  }
  expect_outside_untouched();
}

TEST_F(PathEscape, ListAndSearchNeverLookOutside) {
  for (const auto& path : {std::string("."), std::string("src")}) {
    auto listed = list_files(p.context(), path);
    // The full file name is sought because "secret_link" rightly appears in the listing of ".".
    EXPECT_EQ(listed.text.find("secret.txt"), std::string::npos) << listed.text;
    auto found = search_project(p.context(), "token", path);
    EXPECT_EQ(found.text.find("secret"), std::string::npos) << found.text;
  }
  auto listed = list_files(p.context(), ".");
  // Links are listed by name, those to folders with a slash, but nothing below out_dir or
  // src/deep_out appears.
  EXPECT_EQ(listed.text, "dangling\nout_dir/\nsecret_link\nsrc/\nsrc/deep_out/\nsrc/ok.txt");
  EXPECT_EQ(search_project(p.context(), "token", ".").text, "src/ok.txt:1: inside token");
  // Naming an outside folder directly must fail, not come back as an empty listing or search.
  for (const auto& path : {"out_dir", "../outside", "src/deep_out"}) {
    EXPECT_TRUE(list_files(p.context(), path).failed) << path;
    EXPECT_TRUE(search_project(p.context(), "token", path).failed) << path;
  }
  expect_outside_untouched();
}

}  // namespace
}  // namespace zorvi::coding
