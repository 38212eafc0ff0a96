// The top layer over the recording fake, for what the end-to-end tests cannot
// easily stage: the session controller facing links at the worst moment, a
// missing permission, teardown and a poll loop held back by batches not run
// yet; the launch URL's rules against hostile links; and log lines that no
// text can break or forge, written only to a private regular file.
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>

#include "app/AppDelegate.h"
#include "app/LaunchUrl.h"
#include "base/Log.h"
#include "platform/StateFile.h"
#include "platform/fake/FakePlatform.h"
#include "transport/Json.h"

namespace mv {
namespace {

using Lines = std::vector<std::string>;
using Answers = std::deque<std::pair<int, std::string>>;  // none left: the server closed
constexpr char kUrl[] = "morrowvanenativehost://test.morrowvane.com/abc123";
constexpr char kEvilUrl[] = "morrowvanenativehost://test.morrowvane.com.evil.example/abc123";
constexpr char kCaption[] = "Morrowvane Remote Control Helper";
const std::string kConsent = "alert " + std::string(kCaption) +
                             ": Do you want to enable remote control in your current screen sharing session?"
                             "\n\nServer: test.morrowvane.com (guarded) [Yes] [No]";
const std::string kPost = R"(post {"message":"nh_to_agent","payload":)";
const std::string kVersionPost = kPost + R"({"cmd":"version","result":"ok","version":"1.1"}})";

std::string Read(const std::string& path) { return {std::istreambuf_iterator<char>(std::ifstream(path).rdbuf()), {}}; }
unsigned Mode(const std::string& path) { return unsigned(std::filesystem::status(path).permissions()) & 0777; }
// The calls of a consented launch, then `then`.
Lines Start(Lines then) {
  then.insert(then.begin(), {"activate", kConsent, "client test.morrowvane.com", "initSession abc123"});
  return then;
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/mv-app-XXXXXX";
    root_ = mkdtemp(pattern);
    setenv("XDG_STATE_HOME", (root_ + "/state").c_str(), 1);  // the log stays out of the user's home
    SetCurrentPlatform(&platform_);
  }
  void TearDown() override {
    SetCurrentPlatform(nullptr);
    std::filesystem::remove_all(root_);
  }
  std::string root_;
  FakePlatform platform_;
};

// One launch with a link: its own fake platform, the session controller, and
// the session client this object plays, writing into the same call log.
struct Session final : SessionClient {
  explicit Session(size_t cap = AppDelegate::kMaxPendingBatchBytes)
      : delegate([this](const std::string& server) {
          platform.Call("client " + server);
          return std::shared_ptr<SessionClient>(std::shared_ptr<void>(), this);  // not owned
        }, cap) {
    SetCurrentPlatform(&platform);
    platform.arguments.push_back(kUrl);
  }
  ~Session() override { SetCurrentPlatform(nullptr); }
  bool initSession(const std::string& session_id) override { platform.Call("initSession " + session_id); return true; }
  int poll(PollBatch* batch) override {
    platform.Call("poll");
    if (answers.empty()) return kPollClosed;
    const auto [code, text] = answers.front();
    answers.pop_front();
    if (code == kPollBatch) ParseJson(batch->text = text, batch->doc);
    return code;
  }
  void close() override { platform.Call("close"); }
  void abortRequests() override { platform.Call("abort"); }
  void postBodyAsync(const std::string& body) override { platform.Call("post " + body); }

  FakePlatform platform;
  Answers answers;
  AppDelegate delegate;
};

TEST_F(AppTest, SessionsFaceLinksAtTheWorstMomentAMissingPermissionAndTeardown) {
  struct Row {
    const char* name;
    Answers answers;
    std::string link;     // if any, delivered while the alert with caption `link_at` is open, or
    std::string link_at;  // when that is empty, 200 ms after a launch without a link or the permission;
                          // "bare": a launch without any link
    Lines calls;
    std::string logged;  // a line the log must hold
  };
  const Row rows[] = {
      {"a second link during consent keeps the consented target", {}, "morrowvanenativehost://eu.morrowvane.com/fed42",
       kCaption, Start({"poll", "terminate", "close", "abort"}),
       "MorrowvaneHelper: session already started; ignoring server=eu.morrowvane.com sessionId=fed42"},
      {"a refused link during consent starts nothing", {}, kEvilUrl, kCaption, {"activate", kConsent, "terminate"},
       "MorrowvaneHelper: URL rejected, terminating"},
      {"a refused link during a session is ignored", {{kPollBatch, R"({"messages":[{"payload":{"cmd":"messagebox",)"
                                                                   R"("caption":"Box"}}]})"}}, kEvilUrl, "Box",
       Start({"poll", "poll", "alert [Message from the remote participant — Morrowvane Remote Control Helper] Box: ",
              "terminate", "close", "abort"}),
       "MorrowvaneHelper: URL rejected; the running session goes on"},
      {"a bare launch shows its note and ends", {}, "", "bare",
       {"alert Morrowvane Remote Control Helper: Morrowvane Helper is installed. It launches automatically from your "
        "browser when you start remote control.", "terminate"}, ""},
      {"without the permission a link in the grace period prompts and goes on", {}, kUrl, "",
       {"activate", kConsent, "prompt", "settings", "client test.morrowvane.com", "initSession abc123", "poll",
        "terminate", "close", "abort"},
       "MorrowvaneHelper: session ended: server closed the session"},
      {"teardown releases the hot key before the close notice can block",
       {{kPollBatch, R"({"messages":[{"payload":{"cmd":"initcheck"}}]})"}}, "", "",
       Start({"poll", "poll", "hot key E 6656",
              "notify Remote control active — stop with Control+Alt+Shift+E [Stop remote control]",
              kPost + R"({"cmd":"initcheck","version":"1.6","result":"ok","hotkey":"E"}})", "terminate",
              "unregister hot key", "notify Remote control ended", "close", "abort"}),
       "MorrowvaneHelper: poll loop ending (result=3); terminating"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Session session;
    FakePlatform& platform = session.platform;
    session.answers = row.answers;
    if (row.link_at == "bare") platform.arguments.pop_back();
    if (!row.link.empty() && row.link_at.empty()) {
      platform.arguments.pop_back();
      platform.trusted = false;
      platform.PostToMainAfter(std::chrono::milliseconds(200), [&] { platform.DeliverOpenURL(row.link); });
    }
    platform.on_alert = [&](const AlertSpec& alert) {
      if (!row.link.empty() && alert.message_text == row.link_at) platform.DeliverOpenURL(row.link);
    };
    EXPECT_EQ(platform.RunApplication(session.delegate), 0);
    EXPECT_EQ(platform.calls, row.calls);
    if (!row.logged.empty()) {
      EXPECT_THAT(platform.SystemLogLines(), ::testing::Contains(row.logged));
    }
  }
}

TEST_F(AppTest, PollingWaitsWhileTooMuchBatchTextWaitsForTheMainThread) {
  Session session(1);  // every batch exceeds it: each poll waits until the batch before it ran
  session.answers.assign(3, {kPollBatch, R"({"messages":[{"payload":{"cmd":"version"}}]})"});
  session.delegate.ApplicationWillFinishLaunching();
  session.delegate.ApplicationDidFinishLaunching();
  auto worker = std::async(std::launch::async, [&] { session.platform.RunWorkerItems(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (worker.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    session.platform.RunMainQueue();
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the poll loop never ended";
      session.delegate.ApplicationWillTerminate();  // lets the worker go
    }
  }
  session.platform.RunMainQueue();  // the termination the end of the polls asked for
  EXPECT_EQ(session.platform.calls,
            Start({"poll", kVersionPost, "poll", kVersionPost, "poll", kVersionPost, "poll", "terminate"}));
}

TEST_F(AppTest, LaunchUrlTakesOnlyAnAllowedHostAndAHexSessionId) {
  const std::string me = "morrowvanenativehost://morrowvane.me", huge(100000, 'x');
  // Each row: a URL and "server session", or "" when refused.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"morrowvanenativehost://meet.morrowvane.com:8443/abc123?x=1#f", "meet.morrowvane.com abc123"},
      {"morrowvanenativehost://evil.org@x.morrowvane.com/12", "x.morrowvane.com 12"},
      {"morrowvanenativehost://staging.morrowvane.net/1", "staging.morrowvane.net 1"},
      {me + "//abc/def/", "morrowvane.me abc"}, {me + "/abC123", "morrowvane.me ab"},
      // Escapes are decoded first; a decoded slash ends the run.
      {me + "/%61%62c", "morrowvane.me abc"}, {me + "/ab%2Fcd", "morrowvane.me ab"},
      {me + "/ABC123", ""}, {me + "/", ""}, {me, ""}, {"", ""},
      {"MORROWVANENATIVEHOST://morrowvane.me/abc", ""}, {"https://morrowvane.me/abc", ""},
      {"morrowvanenativehost://morrow vane.me/abc", ""}, {"morrowvanenativehost://[::1/abc", ""},
      {std::string("morrowvanenativehost://morrowvane.me/ab\0c", 40), ""},
      {"morrowvanenativehost://morrowvane.com/abc", ""}, {"morrowvanenativehost://evilmorrowvane.com/a", ""},
      {"morrowvanenativehost://test.morrowvane.com.evil.example/a", ""},
      {"morrowvanenativehost://test.morrowvane.com@evil.example/a", ""},
      {"morrowvanenativehost://test.morrowvane.com:443@evil.example/a", ""},
      {"morrowvanenativehost://test%2Emorrowvane.com/a", ""}, {"morrowvanenativehost://e.org%2F.morrowvane.com/a", ""}, {"morrowvanenativehost://a.Morrowvane.com/a", ""},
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

TEST_F(AppTest, LogIsAPrivateRegularFileWithOneEscapedLinePerMessage) {
  // No control character, C1 control or invalid byte gets through raw, and a
  // huge message is cut on a character boundary.
  const std::string huge = std::string(kMaxLoggedBytes - 1, 'a') + "\xC3\xA9" + "tail";
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"100% %s %@ %d", "100% %s %@ %d"},
      {"two\nlines\r\t\x01\x7F", "two\\nlines\\r\\t\\x01\\x7F"},
      {"x\nMorrowvaneHelper: forged", "x\\nMorrowvaneHelper: forged"},
      {"caf\xC3\xA9 \xC2\x85 \xFF\xC3", "caf\xC3\xA9 \\xC2\\x85 \\xFF\\xC3"},
      {"a\u2028b\u2029c\u202Ad\u202Ee\u2066f\u2069g\u2027\u202F\u2065",
       "a\\xE2\\x80\\xA8b\\xE2\\x80\\xA9c\\xE2\\x80\\xAAd\\xE2\\x80\\xAEe\\xE2\\x81\\xA6f\\xE2\\x81\\xA9g\u2027\u202F\u2065"},
      {huge, std::string(kMaxLoggedBytes - 1, 'a') + " [cut at 4095 of 4101 bytes]"},
  };
  std::string file;
  for (const auto& [message, logged] : rows) {
    MVLogWrite(message);
    EXPECT_EQ(platform_.SystemLogLines().back(), logged);
    file += "D  " + logged + "\n";
  }
  const std::string path = root_ + "/state/MorrowvaneHelper/MorrowvaneHelper.log";
  ASSERT_EQ(LogFilePath(), path);
  EXPECT_EQ(std::regex_replace(Read(path), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+0000  )"), "D  "), file);
  EXPECT_EQ(Mode(root_ + "/state"), 0700u);
  EXPECT_EQ(Mode(root_ + "/state/MorrowvaneHelper"), 0700u);
  // Past the cap the file becomes the previous one (a link at that name is
  // replaced, not followed) and the one before goes: the last lines stay,
  // in order, in two files of at most the cap.
  const std::string previous = path + ".1", other = root_ + "/other";
  std::ofstream(other) << "other\n";
  std::filesystem::create_symlink(other, previous);
  const int count = 2 * kMaxLogFileBytes / 4000 + 100;
  for (int i = 0; i < count; ++i) MVLogWrite(std::to_string(i) + std::string(3960, 'x'));
  EXPECT_EQ(Read(other), "other\n");
  std::istringstream kept(Read(previous) + Read(path));
  std::vector<int> numbers;
  for (std::string line; std::getline(kept, line);) {
    std::from_chars(line.data() + std::min<size_t>(27, line.size()), line.data() + line.size(), numbers.emplace_back(-1));
  }
  ASSERT_GT(numbers.size(), kMaxLogFileBytes / 4000);
  for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], count - int(numbers.size() - i)) << i;
  EXPECT_LE(std::filesystem::file_size(path), kMaxLogFileBytes);
  EXPECT_GT(std::filesystem::file_size(previous), kMaxLogFileBytes - 4000);
  EXPECT_EQ(Mode(previous), 0600u);
}

TEST_F(AppTest, PrivateFilesTakeOnlyARegularFileOfTheUserAndAreReplacedWhole) {
  const std::string folder = root_ + "/state/MorrowvaneHelper", other = root_ + "/other";
  const std::string log = folder + "/MorrowvaneHelper.log", state = folder + "/token";
  std::ofstream(other) << "other\n";
  // What lies at both paths; whether the log appends to it and the state file
  // reads it. A link is never followed, a FIFO never blocks, a loose mode is mended.
  struct Row {
    const char* name;
    std::function<void(const std::string&)> make;
    bool taken;
  };
  const Row rows[] = {
      {"a symlink", [&](const std::string& p) { std::filesystem::create_symlink(other, p); }, false},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, false},
      {"a folder", [](const std::string& p) { std::filesystem::create_directory(p); }, false},
      // Only root can give a file away; for anyone else it stays theirs.
      {"another user's file", [](const std::string& p) {
         std::ofstream(p) << "old\n";
         if (geteuid() == 0) {
           ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
         }
       }, geteuid() != 0},
      {"a readable file", [](const std::string& p) { std::ofstream(p) << "old\n"; chmod(p.c_str(), 0644); }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    row.make(log);
    row.make(state);
    MVLogWrite("line");
    std::string problem;
    const auto read = ReadStateFile("token", 100, &problem);
    EXPECT_EQ(read.has_value(), row.taken);
    EXPECT_EQ(problem.empty(), row.taken);
    if (row.taken) {
      EXPECT_THAT(Read(log), ::testing::MatchesRegex("old\n.*  line\n"));
      EXPECT_EQ(Mode(log), 0600u);
      EXPECT_EQ(read, "old\n");
    }
    EXPECT_EQ(Read(other), "other\n");
  }
  // Written whole through a temporary file: a reader of the old file keeps it,
  // no temporary file stays, the folders are made private.
  std::filesystem::remove_all(root_ + "/state");
  std::string problem = "stale";
  EXPECT_EQ(ReadStateFile("token", 100, &problem), std::nullopt);
  EXPECT_EQ(problem, "");
  ASSERT_TRUE(WriteStateFile("token", "first"));
  EXPECT_EQ(Mode(root_ + "/state"), 0700u);
  EXPECT_EQ(Mode(folder), 0700u);
  std::ifstream old_reader(state);
  ASSERT_TRUE(WriteStateFile("token", "second"));
  EXPECT_EQ(Read(state), "second");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old_reader), {}), "first");
  EXPECT_EQ(Mode(state), 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
  EXPECT_EQ(ReadStateFile("token", 5, &problem), std::nullopt);
  EXPECT_EQ(problem, "larger than 5 bytes");
  EXPECT_FALSE(WriteStateFile("../escape", "x"));
  EXPECT_TRUE(RemoveStateFile("token"));
  EXPECT_FALSE(std::filesystem::exists(state));
  // A relative XDG_STATE_HOME is not a state home: the one under HOME is.
  const std::string home = std::getenv("HOME");
  setenv("XDG_STATE_HOME", "relative/state", 1);
  setenv("HOME", root_.c_str(), 1);
  EXPECT_EQ(StateFolder(), root_ + "/.local/state/MorrowvaneHelper");
  EXPECT_EQ(LogFilePath(), root_ + "/.local/state/MorrowvaneHelper/MorrowvaneHelper.log");
  setenv("HOME", home.c_str(), 1);
}

}  // namespace
}  // namespace mv
