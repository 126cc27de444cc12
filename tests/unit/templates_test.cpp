// The page template files: which files are found under the prefix, how their
// bytes become the header and footer texts, and what a reload keeps.
#include "config/templates.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "scoped_directory.h"

namespace gabbleton {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Every test runs in a fresh directory of its own, which becomes the working
// directory while the test runs.
class TemplatesTest : public ::testing::Test {
 protected:
  static void Write(const fs::path& path, const std::string& bytes) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << bytes;
  }

  void Load(const std::string& HTMLPath = "\\") {
    settings.HTMLPath = HTMLPath;
    LoadTemplates(state, settings);
  }

  ServerState state;
  ServerSettings settings;
  testing::ScopedWorkingDirectory scoped_;
  fs::path directory_ = scoped_.path();
};

TEST_F(TemplatesTest, ReadingRuleForEveryForumId) {
  struct Case {
    int forum;
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, "<b>Main</b>", "<b>Main</b>"},
      {1, "  padded  ", "padded"},
      {2, "a\0b\0c"s, "a b c"},
      {3, " \0 \0 "s, ""},
      {4, "<p>top</p>\r\n", "<p>top</p>\r\n"},
      {5, "\t<i>x</i> \n", "\t<i>x</i> \n"},
      {6, "\0  lead"s, "lead"},
      {100, "last id", "last id"},
  };
  for (const Case& c : cases) Write("HEAD" + std::to_string(c.forum) + ".htm", c.bytes);
  Write("FOOT57.htm", " <hr> ");
  // Whatever an earlier loading left must not survive a missing file.
  state.ForumHeader.fill("stale");
  state.ForumFooter.fill("stale");
  state.LoginHeader = "old header";

  Load();

  std::vector<std::string> headers(StoreForums);
  for (const Case& c : cases) headers[c.forum] = c.text;
  for (int forum = 0; forum < StoreForums; ++forum) {
    EXPECT_EQ(state.ForumHeader[forum], headers[forum]) << "forum " << forum;
    EXPECT_EQ(state.ForumFooter[forum], forum == 57 ? "<hr>" : "") << "forum " << forum;
  }
  EXPECT_EQ(state.LoginHeader, "old header");
  EXPECT_EQ(state.LoginFooter, "");
}

TEST_F(TemplatesTest, ReloadKeepsLoginTextsButNotForumTexts) {
  Write("MAIN1.HTM", "<h1>Welcome</h1>");
  Write("MAIN2.HTM", "<p>bye</p>");
  Write("HEAD1.htm", "forum head");
  Write("FOOT1.htm", "forum foot");
  Load();
  EXPECT_EQ(state.LoginHeader, "<h1>Welcome</h1>");
  EXPECT_EQ(state.LoginFooter, "<p>bye</p>");
  EXPECT_EQ(state.ForumHeader[1], "forum head");
  EXPECT_EQ(state.ForumFooter[1], "forum foot");

  for (const char* name : {"MAIN1.HTM", "MAIN2.HTM", "HEAD1.htm", "FOOT1.htm"}) fs::remove(name);
  Load();
  EXPECT_EQ(state.LoginHeader, "<h1>Welcome</h1>");
  EXPECT_EQ(state.LoginFooter, "<p>bye</p>");
  EXPECT_EQ(state.ForumHeader[1], "");
  EXPECT_EQ(state.ForumFooter[1], "");

  Write("MAIN1.HTM", "<h1>New</h1>");
  Load();
  EXPECT_EQ(state.LoginHeader, "<h1>New</h1>");
}

TEST_F(TemplatesTest, LetterCaseMatchesWhenNoExactNameExists) {
  Write("head7.HTM", "seven");
  Write("Foot7.Htm", "seven foot");
  Write("main2.htm", "login foot");
  Write("HEAD8.htm", "exact");
  Write("head8.htm", "folded");
  Write("HEAD9.htm.bak", "not a template");
  Load();

  EXPECT_EQ(state.ForumHeader[7], "seven");
  EXPECT_EQ(state.ForumFooter[7], "seven foot");
  EXPECT_EQ(state.LoginFooter, "login foot");
  EXPECT_EQ(state.ForumHeader[8], "exact");
  EXPECT_EQ(state.ForumHeader[9], "");
  EXPECT_EQ(FindTemplateFile("\\", "HEAD7.htm"), fs::path("head7.HTM"));
  EXPECT_EQ(FindTemplateFile("\\", "HEAD8.htm"), fs::path("HEAD8.htm"));
  EXPECT_EQ(FindTemplateFile("\\", "HEAD9.htm"), fs::path());
}

TEST_F(TemplatesTest, SharedHeaderAndFooterServeForumsWithoutTheirOwn) {
  Write("sub/head.HTM", "  shared head\r\n");  // matched without regard to case, read by the rule
  Write("sub/FOOT.htm", "shared\0foot"s);
  Write("sub/HEAD3.htm", "own head");
  Write("sub/FOOT5.htm", "own foot");
  Write("sub/HEAD6.htm", "   ");  // a forum's own empty file still wins
  Write("HEAD.htm", "outside the prefix");

  Load("\\sub\\");

  for (int forum = 0; forum < StoreForums; ++forum) {
    const std::string header = forum == 3 ? "own head" : forum == 6 ? "" : "shared head\r\n";
    EXPECT_EQ(state.ForumHeader[forum], header) << "forum " << forum;
    EXPECT_EQ(state.ForumFooter[forum], forum == 5 ? "own foot" : "shared foot")
        << "forum " << forum;
  }
  // The login pages have their own two files; the shared pair is not theirs.
  EXPECT_EQ(state.LoginHeader, "");
  EXPECT_EQ(state.LoginFooter, "");

  // Removed shared files leave the forums without, at the next loading.
  fs::remove("sub/head.HTM");
  fs::remove("sub/FOOT.htm");
  Load("\\sub\\");
  EXPECT_EQ(state.ForumHeader[0], "");
  EXPECT_EQ(state.ForumFooter[0], "");
  EXPECT_EQ(state.ForumHeader[3], "own head");
}

TEST_F(TemplatesTest, PrefixMapsOntoTheFileSystem) {
  Write("HEAD0.htm", "root");
  Write("webHEAD0.htm", "web");
  Write("sub/HEAD0.htm", "sub");
  Write("sub/inHEAD0.htm", "sub in");
  Write("abs/HEAD0.htm", "absolute");
  const std::string absolute = (directory_ / "abs").string() + "/";
  struct Case {
    std::string prefix;
    std::string text;
    fs::path file;
  };
  const std::vector<Case> cases = {
      {"\\", "root", "HEAD0.htm"},
      {"", "root", "HEAD0.htm"},
      {"web", "web", "webHEAD0.htm"},
      {"\\sub\\", "sub", "sub/HEAD0.htm"},
      {"sub/", "sub", "sub/HEAD0.htm"},
      {"\\sub\\in", "sub in", "sub/inHEAD0.htm"},
      {absolute, "absolute", absolute + "HEAD0.htm"},
      {"\\nowhere\\", "", ""},
  };
  for (const Case& c : cases) {
    Load(c.prefix);
    EXPECT_EQ(state.ForumHeader[0], c.text) << "prefix " << c.prefix;
    EXPECT_EQ(FindTemplateFile(c.prefix, "HEAD0.htm"), c.file) << "prefix " << c.prefix;
  }

  // Letter case is matched inside the prefix's directory too.
  Write("sub/foot0.HTM", "sub foot");
  Load("\\sub\\");
  EXPECT_EQ(state.ForumFooter[0], "sub foot");
  EXPECT_EQ(FindTemplateFile("\\sub\\", "FOOT0.htm"), fs::path("sub/foot0.HTM"));
}

TEST_F(TemplatesTest, DirectoriesDoNotCount) {
  fs::create_directory("HEAD3.htm");
  fs::create_directory("MAIN1.HTM");
  // A directory under the exact name does not hide a file that differs in case.
  fs::create_directory("HEAD4.htm");
  Write("head4.htm", "four");
  state.LoginHeader = "old header";
  Load();

  EXPECT_EQ(state.ForumHeader[3], "");
  EXPECT_EQ(state.LoginHeader, "old header");
  EXPECT_EQ(state.ForumHeader[4], "four");
  EXPECT_EQ(FindTemplateFile("\\", "HEAD3.htm"), fs::path());
  EXPECT_EQ(FindTemplateFile("\\", "HEAD4.htm"), fs::path("head4.htm"));
}

// A file that opens but fails on reading, even for root: the memory file of
// the reading process has nothing mapped at offset 0.
TEST_F(TemplatesTest, FileThatCannotBeReadCountsAsMissing) {
  if (!fs::exists("/proc/self/mem")) GTEST_SKIP() << "no /proc/self/mem here";
  fs::create_symlink("/proc/self/mem", "HEAD5.htm");
  fs::create_symlink("/proc/self/mem", "MAIN1.HTM");
  state.LoginHeader = "old header";
  Load();

  EXPECT_EQ(state.ForumHeader[5], "");
  EXPECT_EQ(state.LoginHeader, "old header");
  EXPECT_EQ(FindTemplateFile("\\", "HEAD5.htm"), fs::path());
}

TEST_F(TemplatesTest, FileWithoutReadPermissionCountsAsMissing) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads files whatever their permissions";
  Write("HEAD6.htm", "secret");
  fs::permissions("HEAD6.htm", fs::perms::none);
  Load();

  EXPECT_EQ(state.ForumHeader[6], "");
  EXPECT_EQ(FindTemplateFile("\\", "HEAD6.htm"), fs::path());
}

TEST_F(TemplatesTest, HugeAndBinaryFiles) {
  const std::size_t mebibyte = 1024 * 1024;
  Write("HEAD0.htm", "<x>" + std::string(3 * mebibyte, 'a'));
  std::string allBytes;
  for (int byte = 0; byte < 256; ++byte) allBytes += static_cast<char>(byte);
  Write("HEAD1.htm", allBytes);
  Write("FOOT1.htm", "");
  Load();

  // Only the first MiB of a template is taken.
  ASSERT_EQ(state.ForumHeader[0].size(), mebibyte);
  EXPECT_EQ(state.ForumHeader[0].substr(0, 4), "<x>a");
  // Every byte stands as it is but the leading NUL, which became a space
  // and was trimmed away.
  EXPECT_EQ(state.ForumHeader[1], allBytes.substr(1));
  EXPECT_EQ(state.ForumFooter[1], "");
  EXPECT_EQ(FindTemplateFile("\\", "FOOT1.htm"), fs::path("FOOT1.htm"));
}

}  // namespace
}  // namespace gabbleton
