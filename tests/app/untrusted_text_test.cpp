// Text from links and from the server: the launch URL's rules (allow-list
// tricks, userinfo, escapes, huge input) and log lines that no text can break
// or forge, written only to a private regular file, never interleaved.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "app/LaunchUrl.h"
#include "base/Log.h"
#include "platform/fake/FakePlatform.h"

namespace mv {
namespace {

std::string Read(const std::string& path) {
  std::stringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

class UntrustedTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/mv-text-XXXXXX";
    root_ = mkdtemp(pattern);
    setenv("XDG_STATE_HOME", (root_ + "/state").c_str(), 1);
    SetCurrentPlatform(&platform_);
  }
  void TearDown() override {
    SetCurrentPlatform(nullptr);
    std::filesystem::remove_all(root_);
  }
  std::string root_;
  FakePlatform platform_;
};

TEST_F(UntrustedTextTest, LaunchUrlTakesOnlyAnAllowedHostAndAHexSessionId) {
  const std::string me = "morrowvanenativehost://morrowvane.me", huge(100000, 'x');
  // Each row: a URL and "server session", or "" when refused.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"morrowvanenativehost://meet.morrowvane.com:8443/abc123?x=1#f", "meet.morrowvane.com abc123"},
      {"morrowvanenativehost://evil.org@x.morrowvane.com/12", "x.morrowvane.com 12"},
      {"morrowvanenativehost://staging.morrowvane.net/1", "staging.morrowvane.net 1"},
      {me + "//abc/def/", "morrowvane.me abc"},
      {me + "/abC123", "morrowvane.me ab"},
      {me + "/%61%62c", "morrowvane.me abc"},  // escapes are decoded first
      {me + "/ab%2Fcd", "morrowvane.me ab"},   // a decoded slash ends the run
      {me + "/ABC123", ""}, {me + "/", ""}, {me, ""}, {"", ""},
      {"MORROWVANENATIVEHOST://morrowvane.me/abc", ""}, {"https://morrowvane.me/abc", ""},
      {"morrowvanenativehost://morrow vane.me/abc", ""}, {"morrowvanenativehost://[::1/abc", ""},
      {std::string("morrowvanenativehost://morrowvane.me/ab\0c", 40), ""},
      {"morrowvanenativehost://morrowvane.com/abc", ""}, {"morrowvanenativehost://evilmorrowvane.com/a", ""},
      {"morrowvanenativehost://test.morrowvane.com.evil.example/a", ""},
      {"morrowvanenativehost://test.morrowvane.com@evil.example/a", ""},
      {"morrowvanenativehost://test.morrowvane.com:443@evil.example/a", ""},
      {"morrowvanenativehost://test%2Emorrowvane.com/a", ""}, {"morrowvanenativehost://a.Morrowvane.com/a", ""},
      {"morrowvanenativehost://a.morrowvane.com./a", ""}, {"morrowvanenativehost://sub.morrowvane.me/a", ""},
      {"morrowvanenativehost://" + huge + "/a", ""},
  };
  for (const auto& [url, expected] : rows) {
    const auto target = parseLaunchURL(url);
    EXPECT_EQ(target ? target->server + " " + target->session_id : "", expected) << url.substr(0, 80);
  }
  const auto log = platform_.SystemLogLines();
  EXPECT_THAT(log, ::testing::Contains("MorrowvaneHelper: server not allowed: test.morrowvane.com.evil.example"));
  EXPECT_THAT(log, ::testing::Contains("MorrowvaneHelper: server not allowed: evil.example"));
  EXPECT_THAT(log, ::testing::Contains(::testing::EndsWith("xxx [cut at 4096 of 100038 bytes]")));
}

TEST_F(UntrustedTextTest, LogIsAPrivateFileWithOneEscapedLinePerMessage) {
  // No control character, C1 control or invalid byte gets through raw, and a
  // huge message is cut on a character boundary.
  const std::string huge = std::string(kMaxLoggedBytes - 1, 'a') + "\xC3\xA9" + "tail";
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"100% %s %@ %d", "100% %s %@ %d"},
      {"two\nlines\r\t\x01\x7F", "two\\nlines\\r\\t\\x01\\x7F"},
      {"x\nMorrowvaneHelper: forged", "x\\nMorrowvaneHelper: forged"},
      {"caf\xC3\xA9 \xC2\x85 \xFF\xC3", "caf\xC3\xA9 \\xC2\\x85 \\xFF\\xC3"},
      {huge, std::string(kMaxLoggedBytes - 1, 'a') + " [cut at 4095 of 4101 bytes]"},
  };
  std::string file;
  std::vector<std::string> system_log;
  for (const auto& [message, logged] : rows) {
    MVLogWrite(message);
    file += "D  " + logged + "\n";
    system_log.push_back(logged);
  }
  const std::string path = root_ + "/state/MorrowvaneHelper/MorrowvaneHelper.log";
  ASSERT_EQ(LogFilePath(), path);
  EXPECT_EQ(std::regex_replace(Read(path), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+0000  )"), "D  "), file);
  EXPECT_EQ(platform_.SystemLogLines(), system_log);
  EXPECT_EQ(Mode(root_ + "/state"), 0700u);
  EXPECT_EQ(Mode(root_ + "/state/MorrowvaneHelper"), 0700u);
  EXPECT_EQ(Mode(path), 0600u);
}

TEST_F(UntrustedTextTest, LogWritesOnlyThroughAPrivateRegularFileAndNeverInterleaves) {
  MVLogWrite("x");  // makes the folder
  const std::string path = LogFilePath(), other = root_ + "/other";
  // Each row puts something at the log's path; `written` says whether the
  // line may land there.
  const std::vector<std::pair<std::function<void()>, bool>> rows = {
      {[&] { std::filesystem::create_symlink(other, path); }, false},
      {[&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, false},  // would block
      {[&] { std::ofstream(path) << "old\n"; chmod(path.c_str(), 0644); }, true},
  };
  ::testing::internal::CaptureStderr();
  for (const auto& [put, written] : rows) {
    std::filesystem::remove(path);
    std::ofstream(other) << "other\n";
    put();
    MVLogWrite("line");
    EXPECT_EQ(Read(other), "other\n");
    if (written) {
      EXPECT_THAT(Read(path), ::testing::MatchesRegex("old\n.*  line\n"));
    }
  }
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::MatchesRegex("morrowvane-helper: not writing the log file [^\n]*\n"));

  std::filesystem::remove(path);
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([t] {
        for (int i = 0; i < 200; ++i) MVLogWrite("w" + std::to_string(t) + std::string(200, 'x'));
      });
    }
  }
  std::ifstream in(path);
  int count = 0;
  for (std::string l; std::getline(in, l); ++count) ASSERT_TRUE(std::regex_match(l, std::regex(R"(.{25}  w\dx{200})"))) << l;
  EXPECT_EQ(count, 800);
}

}  // namespace
}  // namespace mv
