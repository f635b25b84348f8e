#include "internal/manhinh/resolver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <thread>

namespace juv::manhinh {
namespace {

namespace fs = std::filesystem;

const Clock::time_point T0 = Clock::time_point(std::chrono::seconds(1800000000));

std::string Read(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/manhinh_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    r_.Dir = dir_;
    r_.Now = [] { return T0; };
    r_.Getenv = [this](const std::string& k) { return env_.count(k) ? env_[k] : std::string(); };
    r_.UserID = [this] { return user_; };
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A fetch that answers after delay; counts its calls. One given up on
  // still runs after the test: it holds only its own state.
  void Answers(Result<Answer> a, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    r_.Fetch = [calls = calls_, a, delay](const Ctx&) {
      ++*calls;
      if (delay.count()) std::this_thread::sleep_for(delay);
      return a;
    };
  }
  void Record(const std::string& user, const std::string& mode, Clock::time_point at) {
    std::ofstream(dir_ + "/man_hinh_lkg.json") << ToJSON(LKG{user, mode, at});
  }

  Resolver r_;
  std::string dir_;
  std::map<std::string, std::string> env_;
  std::string user_ = "u1";
  std::shared_ptr<std::atomic<int>> calls_ = std::make_shared<std::atomic<int>>(0);
};

Answer A(std::string flow, std::string mode = "", std::string source = "") {
  return Answer{std::move(flow), std::move(mode), std::move(source)};
}

TEST_F(ResolveTest, EnvironmentWinsWithoutAskingAndAcceptsNoAliases) {
  Answers(A("gom"));
  env_["JUV_SCREENFLOW"] = "  TERM \t";
  user_ = "";
  EXPECT_EQ(r_.Resolve(), std::make_pair(std::string("term"), std::string("env")));
  EXPECT_EQ(calls_->load(), 0);
  env_["JUV_SCREENFLOW"] = "xterm";
  EXPECT_EQ(r_.Resolve().second, "chua-dang-nhap");
  user_ = "u1";
  EXPECT_EQ(r_.Resolve(), std::make_pair(std::string("gom"), std::string("server")));
}

TEST_F(ResolveTest, NobodyLoggedInOrNoFetchFailsClosedWithoutTheRecord) {
  Record("", "term", T0);
  user_ = "";
  Answers(A("term"));
  EXPECT_EQ(r_.Resolve(), std::make_pair(std::string("gom"), std::string("chua-dang-nhap")));
  EXPECT_EQ(calls_->load(), 0);
  user_ = "u1";
  r_.Fetch = nullptr;
  Record("u1", "term", T0);
  EXPECT_EQ(r_.Resolve(), std::make_pair(std::string("gom"), std::string("fail-closed")));
}

TEST_F(ResolveTest, CloudAnswersAreNormalisedAndRecorded) {
  struct Case {
    Answer a;
    std::string flow;
  };
  for (const Case& c : {Case{A("xterm"), "term"}, Case{A("", "gotmux"), "gom"}, Case{A("gom", "term"), "gom"},
                        Case{A("bogus", "xterm"), "term"}}) {
    Answers(c.a);
    EXPECT_EQ(r_.Resolve(), std::make_pair(c.flow, std::string("server")));
    auto rec = r_.loadLKG();
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->User, "u1");
    EXPECT_EQ(rec->Mode, c.flow);
    EXPECT_EQ(rec->At, T0);
  }
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/man_hinh_lkg.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Read(dir_ + "/man_hinh_lkg.json"), R"({"user":"u1","mode":"term","at":"2027-01-15T08:00:00Z"})");
}

TEST_F(ResolveTest, TheRecordDecidesOnlyWhenFreshAndTheSameUsers) {
  struct Case {
    const char* name;
    std::string user, mode;
    Clock::time_point at;
    std::string flow, source;
  };
  using std::chrono::hours, std::chrono::minutes, std::chrono::nanoseconds;
  const Case cases[] = {
      {"exactly 24 h", "u1", "term", T0 - hours(24), "term", "lkg"},
      {"24 h and 1 ns", "u1", "term", T0 - hours(24) - nanoseconds(1), "gom", "fail-closed"},
      {"1 minute ahead", "u1", "term", T0 + minutes(1), "term", "lkg"},
      {"2 minutes ahead", "u1", "term", T0 + minutes(2), "gom", "fail-closed"},
      {"another user", "u2", "term", T0, "gom", "fail-closed"},
      {"alias in the record", "u1", "xterm", T0, "term", "lkg"},
      {"no valid mode", "u1", "Term", T0, "gom", "fail-closed"},
  };
  // An answer without a valid flow ("Term" with a capital) leaves it to the record.
  Answers(A("Term"));
  for (const auto& c : cases) {
    Record(c.user, c.mode, c.at);
    EXPECT_EQ(r_.Resolve(), std::make_pair(c.flow, c.source)) << c.name;
  }
  fs::remove(dir_ + "/man_hinh_lkg.json");
  EXPECT_EQ(r_.Resolve().second, "fail-closed");
  std::ofstream(dir_ + "/man_hinh_lkg.json") << "{not json";
  EXPECT_EQ(r_.Resolve().second, "fail-closed");
}

TEST_F(ResolveTest, CloudRefusalsSkipTheRecordOtherFailuresUseIt) {
  Record("u1", "term", T0 - std::chrono::hours(1));
  struct Case {
    Result<Answer> a;
    std::string source;
  };
  const Case cases[] = {
      {Err(KindNoAPI, ErrNoAPI), "fail-closed"},
      {Err(KindUnauth, ErrUnauth), "fail-closed"},
      {Err(KindUnauth, std::string("cloud: ") + ErrUnauth), "fail-closed"},  // wrapped
      {Err("man-hinh/me HTTP 500"), "lkg"},
      {Err("dial tcp: connection refused"), "lkg"},
      {Err(ErrUnauth), "lkg"},  // the text alone is no refusal
  };
  for (const auto& c : cases) {
    Answers(c.a);
    EXPECT_EQ(r_.Resolve().second, c.source) << (c.a ? "" : c.a.error().msg);
  }
}

TEST_F(ResolveTest, ASlowCloudIsNotWaitedForPastTheLimit) {
  Answers(A("gom"), std::chrono::milliseconds(1500));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(r_.Resolve(), std::make_pair(std::string("gom"), std::string("fail-closed")));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(790));
  EXPECT_LT(took, std::chrono::milliseconds(1300));
  Record("u1", "term", T0);
  EXPECT_EQ(r_.Resolve(), std::make_pair(std::string("term"), std::string("lkg")));
  // The late answer was dropped: the record still holds what we wrote.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(r_.loadLKG()->Mode, "term");

  // The parent's stop ends the wait at once.
  std::stop_source stop;
  std::thread([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  }).detach();
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(r_.Resolve(stop.get_token()).second, "lkg");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
}

TEST_F(ResolveTest, NoDirectoryMeansNoRecord) {
  r_.Dir = "";
  Answers(A("term"));
  EXPECT_EQ(r_.Resolve().first, "term");
  EXPECT_FALSE(r_.loadLKG());
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST(Resolver, AnswerTextsAndNormaliser) {
  EXPECT_EQ(A("gotmux", "", "plan").String(), "gom(plan)");
  EXPECT_EQ(A("x", "y", "").String(), "()");
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{{"gom", "gom"},
                                                                         {"gotmux", "gom"},
                                                                         {"term", "term"},
                                                                         {"xterm", "term"},
                                                                         {"GOM", ""},
                                                                         {" gom", ""},
                                                                         {"", ""}}) {
    EXPECT_EQ(chuan(in), out) << in;
  }
  auto a = ParseAnswer(R"({"screenflow":"term","source":"admin","other":[1]})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Screenflow, "term");
  EXPECT_EQ(a->Source, "admin");
  EXPECT_FALSE(ParseAnswer(R"({"screenflow":3})"));
  EXPECT_FALSE(ParseAnswer("[1]"));
  EXPECT_FALSE(ParseAnswer("{"));
  EXPECT_TRUE(ParseAnswer("null"));
}

TEST(Resolver, TimesRoundTripWithNanoseconds) {
  auto t = T0 + std::chrono::nanoseconds(123456789);
  EXPECT_EQ(RFC3339(t), "2027-01-15T08:00:00.123456789Z");
  EXPECT_EQ(ParseRFC3339(RFC3339(t)), t);
  EXPECT_EQ(ParseRFC3339("2027-01-15T10:00:00.5+02:00"), T0 + std::chrono::milliseconds(500));
  EXPECT_FALSE(ParseRFC3339("2027-01-15 08:00:00Z"));
  EXPECT_FALSE(ParseRFC3339("2027-01-15T08:00:00"));
}

TEST(Resolver, FetchServerMapsTheCloudsAnswers) {
  struct Case {
    Result<CloudReply> reply;
    std::string want;  // "" = an answer of flow "term"
    const ErrorKind* kind = nullptr;
  };
  const Case cases[] = {
      {CloudReply{200, R"({"screenflow":"xterm"})"}, ""},
      {CloudReply{404, ""}, ErrNoAPI, &KindNoAPI},
      {CloudReply{401, ""}, ErrUnauth, &KindUnauth},
      {CloudReply{403, ""}, ErrUnauth, &KindUnauth},
      {CloudReply{500, "oops"}, "man-hinh/me HTTP 500"},
      {CloudReply{302, ""}, "man-hinh/me HTTP 302"},
      {CloudReply{200, "<html>"}, "man-hinh/me: JSON không đọc được"},
      {Err("cần cập nhật"), "cần cập nhật"},
  };
  for (const auto& c : cases) {
    std::string method, path, token;
    HostDeps deps;
    deps.LoadToken = [] { return std::optional<Login>(Login{"u1", "tok"}); };
    deps.AppAPIWithDevice = [&](const std::string& m, const std::string& p, const std::string& t) {
      method = m, path = p, token = t;
      return c.reply;
    };
    auto got = fetchServer(deps, Ctx{std::chrono::steady_clock::now() + std::chrono::seconds(1), {}});
    EXPECT_EQ(method, "GET");
    EXPECT_EQ(path, "/api/app/man-hinh/me");
    EXPECT_EQ(token, "tok");
    if (c.want.empty()) {
      ASSERT_TRUE(got);
      EXPECT_EQ(flow(*got), "term");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().msg, c.want);
      EXPECT_EQ(got.error().code, c.kind) << c.want;
    }
  }
  HostDeps none;
  none.LoadToken = [] { return std::optional<Login>(Login{"u1", ""}); };
  EXPECT_TRUE(fetchServer(none, Ctx{}).error().is(KindUnauth));
  none.LoadToken = [] { return std::optional<Login>(); };
  EXPECT_TRUE(fetchServer(none, Ctx{}).error().is(KindUnauth));
  none.LoadToken = [] { return std::optional<Login>(Login{"u1", "tok"}); };
  EXPECT_TRUE(fetchServer(none, Ctx{}).error().is(KindNoAPI));  // no cloud client

  HostDeps slow;
  slow.LoadToken = [] { return std::optional<Login>(Login{"u1", "tok"}); };
  slow.AppAPIWithDevice = [](const std::string&, const std::string&, const std::string&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return Result<CloudReply>(CloudReply{200, "{}"});
  };
  auto late = fetchServer(slow, Ctx{std::chrono::steady_clock::now() + std::chrono::milliseconds(50), {}});
  EXPECT_EQ(late.error().msg, "context deadline exceeded");
}

TEST(Resolver, NewHostReadsTheLoginForTheUser) {
  char tmpl[] = "/tmp/manhinh_cfg.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  setenv("XDG_CONFIG_HOME", tmpl, 1);
  HostDeps deps;
  std::optional<Login> login = Login{"u9", ""};
  deps.LoadToken = [&] { return login; };
  auto r = NewHost(deps);
  EXPECT_EQ(r->UserID(), "");  // a login without an access token is nobody
  login = Login{"u9", "tok"};
  EXPECT_EQ(r->UserID(), "u9");
  EXPECT_TRUE(r->Fetch);
  EXPECT_FALSE(r->Now);
  EXPECT_FALSE(r->Getenv);
  EXPECT_EQ(r->Dir, std::string(tmpl) + "/juv");
  unsetenv("XDG_CONFIG_HOME");
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace juv::manhinh
