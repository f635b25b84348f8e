#include "internal/server/tables.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/server/guarded_client.h"

namespace juv::server {
namespace {

// ---------------------------------------------------------------------------
// Patterns

TEST(Patterns, EveryRowCompilesAndHasOneName) {
  std::set<std::string> names;
  size_t total = 0;
  for (const PatternTable* t : patternTables()) {
    for (size_t i = 0; i < t->rows().size(); ++i) {
      const PatternRow& row = t->rows()[i];
      RE2 re(row.text, RE2::Quiet);
      EXPECT_TRUE(re.ok()) << row.name << ": " << re.error();
      EXPECT_TRUE(names.insert(row.name).second) << "twice: " << row.name;
      EXPECT_EQ(t->at(i).pattern(), row.text) << row.name;
      ++total;
    }
  }
  EXPECT_GT(total, 150u);
  compileAllPatterns();  // would end the process on a bad row
}

// The host compiles every pattern on a background task while requests may
// already use them: every caller, first or not, gets the one complete pattern.
TEST(Patterns, FirstUseFromManyThreadsSeesOneCompiledPattern) {
  std::vector<PatternRow> rows;
  for (int i = 0; i < 40; ++i)
    rows.push_back({"p" + std::to_string(i), "(?i)(?:\\b[a-z]{2,40}\\s+){0,20}x" + std::to_string(i) + "$"});
  const PatternTable t(rows);
  constexpr int kThreads = 8;
  std::vector<std::vector<const RE2*>> seen(kThreads, std::vector<const RE2*>(rows.size()));
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k) {
    threads.emplace_back([&, k] {
      while (!go.load()) std::this_thread::yield();
      if (k == 0) t.compileAll();
      // Half the threads walk the rows backwards, so they meet the compiler.
      for (size_t j = 0; j < rows.size(); ++j) {
        size_t i = k % 2 ? rows.size() - 1 - j : j;
        seen[k][i] = &t.at(i);
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_TRUE(seen[0][i]->ok()) << rows[i].name;
    EXPECT_EQ(seen[0][i]->pattern(), rows[i].text);
    EXPECT_TRUE(RE2::FullMatch("hello world x" + std::to_string(i), *seen[0][i])) << rows[i].name;
    for (int k = 1; k < kThreads; ++k) EXPECT_EQ(seen[k][i], seen[0][i]) << rows[i].name << " thread " << k;
  }
  EXPECT_THROW((void)t.at(rows.size()), std::out_of_range);
}

TEST(Patterns, AccessorsAreTheTableRows) {
  EXPECT_EQ(&reAssetTinh(), &corePatterns().at(0));
  EXPECT_EQ(reLLMSo().pattern(), R"((?i)(\d[\d,]*)\s*(tokens|characters))");
  EXPECT_EQ(reViralRel().pattern(), morePatterns().rows().back().text);
}

struct Case {
  const char* what;
  const RE2& (*re)();
  std::string text;
  bool match;
};

TEST(Patterns, EdgeCases) {
  const std::string esc = "\x1b";
  const Case cases[] = {
      {"HH:MM 00:00", gioHopLe, "00:00", true},
      {"HH:MM 23:59", gioHopLe, "23:59", true},
      {"HH:MM 24:00", gioHopLe, "24:00", false},
      {"HH:MM 7:30", gioHopLe, "7:30", false},
      {"three tags", tinTagsRe, "a,b,c", true},
      {"four tags", tinTagsRe, "a,b,c,d", false},
      {"base32 id", reHuaID, "h_abcdefghijklmnopqrstuvwx27", true},
      {"base32 has 1", reHuaID, "h_abcdefghijklmnopqrstuvwx21", false},
      {"base32 has 8", reHuaID, "h_abcdefghijklmnopqrstuvwx28", false},
      {"base32 too short", reHuaID, "h_abcdefghijklmnopqrstuvwx2", false},
      {"playlist id", reLLMPLID, "pl-0a1b2c", true},
      {"preset playlist", reLLMPLID, "pl-preset-web", true},
      {"upper-case hex", reLLMPLID, "pl-0A1B2C", false},
      {"five hex digits", reLLMPLID, "pl-0a1b2", false},
      {"key with six", reKhoaLLM, "lỗi sk-abc123 ở đây", true},
      {"key with five", reKhoaLLM, "lỗi sk-abc12 ở đây", false},
      {"booking me", reBookingRel, "me", true},
      {"booking confirm", reBookingRel, "admin/slots/12/confirm", true},
      {"booking bad slot", reBookingRel, "admin/slots/x", false},
      {"booking escape", reBookingRel, "../me", false},
      {"viral job", reViralRel, "viec/42", true},
      {"viral other", reViralRel, "viec/42/xoa", false},
      {"asset", reAssetTinh, R"(<script src="/js/app.js"></script>)", true},
      {"asset stamped", reAssetTinh, R"(<script src="/js/app.js?v=1"></script>)", false},
      {"escape then CSI", reANSI, esc + "[31m", true},
      {"CSI without escape", reANSI, "[31m", false},
      {"colour kept", chanGiu, esc + "[1;31m", true},
      {"safe link kept", chanGiu, esc + "]8;;https://a.vn/x" + esc + "\\", true},
      {"script link dropped", chanGiu, esc + "]8;;javascript:alert(1)\x07", false},
      {"claude busy", claudeSpinnerRe, "✻ Thinking…", true},
      {"claude answer mark", claudeSpinnerRe, "⏺ Thinking…", false},
      {"cursor braille", cursorSpinnerRe, "⠋ Generating", true},
      {"codex working", codexWorkingRe, "• Working (12s • esc to interrupt)", true},
      {"prompt border", claudeBorderRe, "────────", true},
      {"short border", claudeBorderRe, "───────", false},
      {"system box", reHuaDaiHeThong, "🛡️ Hộp hệ thống", true},
      {"system box words", reHuaDaiHeThong, "hộp hệ thống", true},
      {"bearer", ccKhoaGiong, "Authorization: Bearer abcdef123456", true},
      {"opencode env", ccKhoaGiong, "OPENCODE_API_KEY=xyz", true},
      {"plain words", ccKhoaGiong, "không có khoá nào", false},
      {"media file", iosReFile, "clip 1.mp4", true},
      {"media file with slash", iosReFile, "../clip.mp4", false},
      {"item old", iosReItem, "i12", true},
      {"item new", iosReItem, "i0aAbCdEf", true},
      {"model tier empty", modelTierHopLe, "", true},
      {"model tier upper", modelTierHopLe, "Fast", false},
      {"html inline tag", chanLaHTML, "xin <B>chào</b>", true},
      {"markdown link", chanLaMD, "[a](https://b)", true},
      {"harness word", hcAnToan, "a=b,c^d", true},
      {"harness blank", hcAnToan, "a b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RE2::PartialMatch(c.text, c.re()), c.match) << c.what << ": " << c.text;
  }
}

TEST(Patterns, CapturesWhatTheFeaturesRead) {
  std::string got;
  EXPECT_TRUE(RE2::PartialMatch(R"(open C:\Users\x failed)", "(" + reDuongWin().pattern() + ")", &got));
  EXPECT_EQ(got, R"(C:\Users\x)");

  std::string lead, path;
  EXPECT_TRUE(RE2::PartialMatch("open /home/u/x.txt failed", reDuongAbs(), &lead, &path));
  EXPECT_EQ(path, "/home/u/x.txt");

  std::string body;
  EXPECT_TRUE(RE2::PartialMatch("```json\n{\"a\":1}\n```", reLLMRaoJSON(), &body));
  EXPECT_EQ(body, "{\"a\":1}");

  std::string url;
  EXPECT_TRUE(RE2::PartialMatch("xem https://a.vn/b|c", "(" + urlRe().pattern() + ")", &url));
  EXPECT_EQ(url, "https://a.vn/b");

  std::string id1, id2;
  EXPECT_TRUE(RE2::PartialMatch("x\n  #ab12 hỏi", qaTheDauDong(), &id1, &id2));
  EXPECT_EQ(id2, "ab12");
}

TEST(Patterns, LearnsTheLimitOnlyFromFourDigitsUp) {
  auto learn = [](const std::string& text) -> std::string {
    for (const RE2* re : reLLMHocGioiHan()) {
      std::string n;
      if (RE2::PartialMatch(text, *re, &n)) return n;
    }
    return "";
  };
  ASSERT_EQ(reLLMHocGioiHan().size(), 4u);
  EXPECT_EQ(learn("max_tokens must be less than or equal to 8192"), "8192");
  EXPECT_EQ(learn("Range of max_tokens should be [1, 16384]"), "16384");
  EXPECT_EQ(learn("max_tokens: 20000 > 4096, which is the maximum allowed"), "4096");
  EXPECT_EQ(learn("max_tokens must be less than or equal to 512"), "");
}

TEST(Patterns, OpenCodeServeAllowsMethodAndPathTogether) {
  auto allowed = [](std::string_view method, const std::string& path) {
    for (const auto& rule : ocServeChoPhep()) {
      if (rule.method == method && RE2::PartialMatch(path, *rule.path)) return true;
    }
    return false;
  };
  EXPECT_EQ(ocServeChoPhep().size(), 5u);
  EXPECT_TRUE(allowed("POST", "/session/abc_1/message"));
  EXPECT_FALSE(allowed("GET", "/session/abc_1/message"));
  EXPECT_FALSE(allowed("DELETE", "/session"));
  EXPECT_TRUE(allowed("DELETE", "/session/abc_1"));
  EXPECT_TRUE(allowed("GET", "/global/health"));
  EXPECT_FALSE(allowed("GET", "/global/health/x"));
}

TEST(Patterns, PairTagsRemoveDangerousElementsInOrder) {
  ASSERT_EQ(rePairTags().size(), dangerTags().size());
  EXPECT_EQ(dangerTags().front(), "script");
  EXPECT_EQ(dangerTags().back(), "form");
  std::string html = "a<ScRiPt src=x>\nalert(1)</script >b<form><input></form>c";
  for (const RE2* re : rePairTags()) RE2::GlobalReplace(&html, *re, "");
  EXPECT_EQ(html, "abc");
  // A prefix of another tag name is not that tag.
  std::string keep = "<linkx>a</linkx>";
  EXPECT_FALSE(RE2::PartialMatch(keep, *rePairTags()[4]));
}

TEST(Patterns, BuiltInWatchRows) {
  const auto& rows = canhMauMacDinh();
  ASSERT_EQ(rows.size(), 12u);
  ASSERT_EQ(canhMauMacDinhHang().size(), 12u);
  auto kindOf = [&](const std::string& screen) -> std::string {
    for (const auto& r : rows) {
      if (RE2::PartialMatch(screen, *r.re)) return r.loai;
    }
    return "";
  };
  EXPECT_EQ(kindOf("  ⎿  API Error: You've hit your usage limit · resets 5pm"), "het_luot");
  EXPECT_EQ(kindOf("⚠️ Claude usage limit reached"), "het_luot");
  EXPECT_EQ(kindOf("x\nERROR: Rate limit exceeded"), "het_luot");
  EXPECT_EQ(kindOf("API Error: 429 {\"type\":\"error\"}"), "het_luot");
  EXPECT_EQ(kindOf("Do you want to make this edit?"), "xac_nhan");
  EXPECT_EQ(kindOf("Tổng: $1.25"), "gia_tien");
  // A limit mentioned inside a sentence is not a quota message.
  EXPECT_EQ(kindOf("we talked about the usage limit reached yesterday"), "");
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& hang = canhMauMacDinhHang()[i];
    EXPECT_TRUE(hang.agent.empty() && hang.laRegex && hang.khongHoaThuong && hang.bat);
    // The rule compiler takes at most 200 code points.
    size_t codePoints = 0;
    for (unsigned char ch : hang.mau) codePoints += (ch & 0xC0) != 0x80;
    EXPECT_LE(codePoints, 200u) << i + 1;
    // The rule compiler refuses rows that match a blank or an ordinary screen.
    EXPECT_FALSE(RE2::PartialMatch("", *rows[i].re)) << i + 1;
    EXPECT_FALSE(RE2::PartialMatch("a b\n", *rows[i].re)) << i + 1;
  }
}

// ---------------------------------------------------------------------------
// Networks

std::vector<uint8_t> ip(const char* text) {
  auto b = parseIP(text);
  EXPECT_TRUE(b.has_value()) << text;
  return b.value_or(std::vector<uint8_t>{});
}

bool inRfc1918(const char* text) {
  auto b = ip(text);
  for (const IPNet& n : rfc1918()) {
    if (n.Contains(b)) return true;
  }
  return false;
}

TEST(Networks, CgnatHoldsItsEdgesOnly) {
  EXPECT_TRUE(cgnatDaiIP().Contains(ip("100.64.0.0")));
  EXPECT_TRUE(cgnatDaiIP().Contains(ip("100.64.0.1")));
  EXPECT_TRUE(cgnatDaiIP().Contains(ip("100.127.255.255")));
  EXPECT_FALSE(cgnatDaiIP().Contains(ip("100.63.255.255")));
  EXPECT_FALSE(cgnatDaiIP().Contains(ip("100.128.0.0")));
  // The same address in its IPv4-in-IPv6 form.
  EXPECT_TRUE(cgnatDaiIP().Contains(ip("::ffff:100.100.1.1")));
  EXPECT_FALSE(cgnatDaiIP().Contains(ip("64:ff9b::6464:101")));
}

TEST(Networks, Rfc1918HoldsItsEdgesOnly) {
  ASSERT_EQ(rfc1918().size(), 3u);
  EXPECT_EQ(rfc1918()[1].bits(), 12);
  for (const char* in : {"10.0.0.0", "10.255.255.255", "172.16.0.0", "172.31.255.255", "192.168.0.0", "192.168.255.255",
                         "::ffff:10.1.2.3"}) {
    EXPECT_TRUE(inRfc1918(in)) << in;
  }
  for (const char* out :
       {"9.255.255.255", "11.0.0.0", "172.15.255.255", "172.32.0.0", "192.167.255.255", "192.169.0.0", "fd00::1"}) {
    EXPECT_FALSE(inRfc1918(out)) << out;
  }
}

TEST(Networks, ParseRefusesNonNetworks) {
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "::/129", "x/8", "10.0.0.0/", "10.0.0.0/8a", "010.0.0.0/8"}) {
    EXPECT_FALSE(IPNet::Parse(bad).has_value()) << bad;
  }
  auto n = IPNet::Parse("10.1.2.3/8");  // host bits are dropped
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->Contains(ip("10.200.0.1")));
  EXPECT_FALSE(parseIP("1.2.3").has_value());
  EXPECT_FALSE(parseIP("fe80::1%eth0").has_value());
}

TEST(Networks, IpCamBlocksTheClassesAndLetsPublicAddressesPass) {
  for (const char* b : {"127.0.0.1", "127.255.0.9", "::1", "10.1.2.3", "172.16.0.1", "192.168.1.1", "fc00::1",
                        "fd12:3456::1", "169.254.169.254", "fe80::1", "224.0.0.1", "239.255.255.250", "ff02::1",
                        "ff0e::1", "0.0.0.0", "::", "::ffff:127.0.0.1", "::ffff:192.168.0.1"}) {
    EXPECT_TRUE(ipCam(ip(b))) << b;
  }
  for (const char* ok : {"8.8.8.8", "172.32.0.1", "100.64.0.1", "2001:4860:4860::8888", "1.1.1.1"}) {
    EXPECT_FALSE(ipCam(ip(ok))) << ok;
  }
  EXPECT_TRUE(ipCam(std::vector<uint8_t>{1, 2, 3}));
}

// ---------------------------------------------------------------------------
// Zone, replacers, sets and maps

TEST(Zone, SeventeenUtcIsMidnightOfTheNextDay) {
  using namespace std::chrono;
  const FixedZone& z = tinhNangNgayVN();
  EXPECT_EQ(z.name, "VN");
  sys_seconds t = sys_days{year{2026} / 3 / 8} + hours{17};
  local_seconds l = z.Local(t);
  auto day = floor<days>(l);
  EXPECT_EQ(year_month_day{local_days{day.time_since_epoch()}}, year{2026} / 3 / 9);
  EXPECT_EQ(l - day, seconds{0});
}

TEST(Replacers, ChanEscTurnsWrittenEscapesIntoReal) {
  EXPECT_EQ(chanEsc().Replace(R"(\033\\)"), "\x1b\\");
  EXPECT_EQ(chanEsc().Replace(R"(\033\\)").size(), 2u);
  EXPECT_EQ(chanEsc().Replace(R"(\e[31mđỏ\x1b[0m)"), "\x1b[31mđỏ\x1b[0m");
  EXPECT_EQ(chanEsc().Replace(R"(\e]8;;https://a.vn\e\\a\e]8;;\x1b\\)"), "\x1b]8;;https://a.vn\x1b\\a\x1b]8;;\x1b\\");
  EXPECT_EQ(chanEsc().Replace(R"(\x1c \03 \)"), R"(\x1c \03 \)");
}

TEST(Replacers, MentionBoDauFoldsLowerCaseOnly) {
  EXPECT_EQ(mentionBoDau().size(), 67u);
  EXPECT_EQ(mentionBoDau().Replace("đ"), "d");
  EXPECT_EQ(mentionBoDau().Replace("Đ"), "Đ");
  EXPECT_EQ(mentionBoDau().Replace("Đọc tệp ở ưu ỹ"), "Đoc tep o uu y");
  EXPECT_EQ(mentionBoDau().Replace("ÁÀ"), "ÁÀ");
  EXPECT_EQ(mentionBoDau().Replace("ăâêôơư"), "aaeoou");
}

TEST(SetsAndMaps, Members) {
  EXPECT_EQ(phimThoLive().size(), 27u);
  EXPECT_TRUE(phimThoLive().contains(std::string_view("cmdorctrl+shift+z")));
  EXPECT_TRUE(phimThoLive().contains(std::string_view("shift+cmdorctrl+z")));
  EXPECT_TRUE(phimThoLive().contains(std::string_view("shift+pagedown")));
  EXPECT_FALSE(phimThoLive().contains(std::string_view("ctrl+z")));
  EXPECT_EQ(agentSetupIDs().size(), 10u);
  EXPECT_TRUE(agentSetupIDs().contains(std::string_view("keppo-medium")));
  EXPECT_TRUE(moDunKhoaNgoai().empty());
  EXPECT_EQ(giuNhan().at("1h"), "Tự tắt sau 1 giờ");
  EXPECT_EQ(huaXNChu().at("ep-khoa").tieuDe, "Nhập khoá endpoint của Radar");
  EXPECT_EQ(huaXNChotHD().size(), 5u);
  EXPECT_EQ(slashGhim().at("batngochua"), "easter_egg");
  EXPECT_EQ(tinAnhMienCho().size(), 4u);
  EXPECT_EQ(voiceActivePrt().load(), 8790);
  EXPECT_EQ(errPkgAlreadyDone.message(), "đã đạt sẵn");
  EXPECT_EQ(errQDKhongCo.message(), "không có bảng việc");
}

TEST(OncePerProcess, ValuesAreFixed) {
  prepareTables();
  EXPECT_EQ(hostStartedAt(), qdBootAt());
  EXPECT_EQ(hostStartedAt(), hostLenLuc());
  EXPECT_LE(hostStartedAt(), std::chrono::system_clock::now());
  EXPECT_EQ(&iosBiMat(), &iosBiMat());
  std::array<uint8_t, 32> zero{};
  EXPECT_NE(iosBiMat(), zero);
  EXPECT_EQ(&tenHeDieuHanhMotLan(), &tenHeDieuHanhMotLan());
  EXPECT_FALSE(tenHeDieuHanhMotLan().empty());
}

TEST(OncePerProcess, PrettyNameOfOsRelease) {
  std::string path = ::testing::TempDir() + "/os-release-test";
  auto write = [&](const std::string& body) { std::ofstream(path) << body; };
  write("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n");
  EXPECT_EQ(prettyNameTuTep(path), "Debian GNU/Linux 12 (bookworm)");
  write("PRETTY_NAME=  \"\"  \n");
  EXPECT_EQ(prettyNameTuTep(path), "");
  write("XPRETTY_NAME=x\n");
  EXPECT_EQ(prettyNameTuTep(path), "");
  std::remove(path.c_str());
  EXPECT_EQ(prettyNameTuTep(path), "");
}

TEST(Template, ChoEscapesAndShowsSubOnlyWhenSet) {
  std::string page = choMau("<b>chờ</b> & \"x\"", "");
  EXPECT_NE(page.find("<html lang=\"vi\">"), std::string::npos);
  EXPECT_NE(page.find("<title>&lt;b&gt;chờ&lt;/b&gt; &amp; &#34;x&#34;</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1>&lt;b&gt;chờ"), std::string::npos);
  EXPECT_EQ(page.find("<p>"), std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  std::string withSub = choMau("a", "dòng 1\ndòng 2");
  EXPECT_NE(withSub.find("<p>dòng 1\ndòng 2</p>"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Guarded clients

TEST(GuardedRules, PictureUrls) {
  struct {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://media.juv.example/a.png", true},
      {"HTTPS://media.juv.example/a.png", true},
      {"https://i.ytimg.com/vi/x/hq.jpg", true},
      {"https://www.juv.example/api/public/tin/anh/1.png", true},
      {"https://www.juv.example/api/public/tin/khac.png", false},
      {"https://www.juv.example/api/public/tin/anh/../../khac", false},
      {"https://www.juv.example/api/public/tin/anh/%2e%2e/x", false},
      {"http://media.juv.example/a.png", false},
      {"https://media.juv.example:443/a.png", false},
      {"https://media.juv.example:/a.png", false},
      {"https://u@media.juv.example/a.png", false},
      {"https://MEDIA.juv.example/a.png", false},
      {"https://media.juv.example.evil.vn/a.png", false},
      {"https:media.juv.example/a.png", false},
      {"https://media.juv.example/a b.png", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tinAnhURLHopLe(c.url), c.ok) << c.url;

  EXPECT_TRUE(khungAvaChuyenHuong("https://a.vn/x", 1));
  EXPECT_TRUE(khungAvaChuyenHuong("https://a.vn/x", 2));
  EXPECT_FALSE(khungAvaChuyenHuong("https://a.vn/x", 3));
  EXPECT_FALSE(khungAvaChuyenHuong("http://a.vn/x", 1));
  EXPECT_TRUE(tinAnhChuyenHuong("https://media.juv.example/a.png", 2));
  EXPECT_FALSE(tinAnhChuyenHuong("https://media.juv.example/a.png", 3));
  EXPECT_FALSE(tinAnhChuyenHuong("https://a.vn/x.png", 1));
}

// A small HTTP server on 127.0.0.1 that counts connections and answers by path.
class LocalServer {
 public:
  using Handler = std::function<std::string(const std::string& path)>;
  explicit LocalServer(Handler h) : handler_(std::move(h)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~LocalServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  int connections() const { return connections_; }
  std::string url(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }

 private:
  void loop() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++connections_;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      size_t sp = req.find(' ');
      std::string path = sp == std::string::npos ? "" : req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
      std::string answer = handler_(path);
      send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      close(c);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

std::string ok200(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string redirectTo(const std::string& location) {
  return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

bool onlyLoopbackOne(std::span<const uint8_t> a) {
  static const std::vector<uint8_t> one = {127, 0, 0, 1};
  return !std::equal(a.begin(), a.end(), one.begin(), one.end());
}

GuardedClient::Options openTo127(RedirectRule rule) {
  GuardedClient::Options o;
  o.redirect = std::move(rule);
  o.blocked = onlyLoopbackOne;
  return o;
}

httpclient::Request get(const std::string& url) {
  httpclient::Request r;
  r.url = url;
  return r;
}

TEST(GuardedClient, RefusesLoopbackWhileAServerListensThere) {
  LocalServer srv([](const std::string&) { return ok200("ảnh"); });
  // The server answers a client that is allowed to reach it ...
  GuardedClient open(openTo127(nullptr));
  auto reached = open.Do(get(srv.url("127.0.0.1", "/a.png")));
  ASSERT_TRUE(reached.ok()) << reached.error().message();
  EXPECT_EQ(reached->status, 200);
  EXPECT_EQ(reached->body, "ảnh");
  ASSERT_EQ(srv.connections(), 1);

  // ... while both picture clients refuse it before dialling, by address and by name.
  for (const GuardedClient* c : {&khungAvaClient(), &tinAnhHTTP()}) {
    for (const char* host : {"127.0.0.1", "localhost"}) {
      auto r = c->Do(get(srv.url(host, "/a.png")));
      ASSERT_FALSE(r.ok()) << host;
      EXPECT_EQ(r.error().kind, httpc::Kind::Blocked) << r.error().message();
    }
  }
  auto byAddr = khungAvaClient().Do(get(srv.url("127.0.0.1", "/")));
  ASSERT_FALSE(byAddr.ok());
  EXPECT_EQ(byAddr.error().message(), "đích bị chặn: 127.0.0.1");
  EXPECT_EQ(srv.connections(), 1);
}

TEST(GuardedClient, EveryRedirectHopIsDialledThroughTheGuard) {
  LocalServer srv([](const std::string&) { return std::string(); });
  LocalServer hop([&srv](const std::string&) { return redirectTo(srv.url("127.0.0.2", "/x")); });
  GuardedClient c(openTo127([](const std::string&, int) { return true; }));
  auto r = c.Do(get(hop.url("127.0.0.1", "/")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, httpc::Kind::Blocked);
  EXPECT_EQ(r.error().message(), "đích bị chặn: 127.0.0.2");
  EXPECT_EQ(hop.connections(), 1);
  EXPECT_EQ(srv.connections(), 0);
}

TEST(GuardedClient, AvatarRuleRefusesARedirectToHttp) {
  int port = 0;
  LocalServer srv([&](const std::string& path) {
    return path == "/a" ? redirectTo("http://127.0.0.1:" + std::to_string(port) + "/b") : ok200("b");
  });
  port = srv.port();
  GuardedClient c(openTo127(khungAvaChuyenHuong));
  auto r = c.Do(get(srv.url("127.0.0.1", "/a")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, httpc::Kind::RedirectRefused);
  EXPECT_EQ(r.error().message(), "chuyển hướng bị chặn");
  EXPECT_EQ(srv.connections(), 1);
}

TEST(GuardedClient, FollowsTwoRedirectsAndRefusesTheThird) {
  // /rN redirects to /r(N-1); /r0 answers.
  LocalServer srv([](const std::string& path) {
    int n = std::stoi(path.substr(2));
    return n == 0 ? ok200("xong") : redirectTo("/r" + std::to_string(n - 1));
  });
  // The avatar client's count, without its https condition (tests have no TLS).
  GuardedClient c(
      openTo127([](const std::string& url, int made) { return made < 3 && url.rfind("http://127.0.0.1:", 0) == 0; }));
  auto two = c.Do(get(srv.url("127.0.0.1", "/r2")));
  ASSERT_TRUE(two.ok()) << two.error().message();
  EXPECT_EQ(two->body, "xong");
  EXPECT_EQ(srv.connections(), 3);

  auto three = c.Do(get(srv.url("127.0.0.1", "/r3")));
  ASSERT_FALSE(three.ok());
  EXPECT_EQ(three.error().kind, httpc::Kind::RedirectRefused);
  EXPECT_EQ(three.error().message(), "chuyển hướng bị chặn");
  EXPECT_EQ(srv.connections(), 6);
}

TEST(GuardedClient, KeepsTheBodyCapAndTheTimeLimit) {
  LocalServer srv([](const std::string&) { return ok200(std::string(1000, 'x')); });
  GuardedClient c(openTo127(nullptr));
  auto req = get(srv.url("127.0.0.1", "/"));
  req.maxBody = 100;
  auto r = c.Do(req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body.size(), 100u);
  EXPECT_TRUE(r->truncated);

  // A server that never answers is cut at the client's limit.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 1);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  GuardedClient::Options o = openTo127(nullptr);
  o.timeout = std::chrono::milliseconds(300);
  GuardedClient slow(o);
  auto start = std::chrono::steady_clock::now();
  auto t = slow.Do(get("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/"));
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().kind, httpc::Kind::Timeout) << t.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  close(fd);
}

}  // namespace
}  // namespace juv::server
