#include "internal/agentspawn/redact.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace juv::agentspawn {
namespace {

struct RedactCase {
  const char* name;
  std::string in;
  std::string want;
};

TEST(Redact, CheBiMatMasksTheTokenShapes) {
  const std::string hex40 = "0123456789abcdef0123456789abcdef01234567";
  const RedactCase cases[] = {
      {"bearer then keyword", "Authorization: Bearer abcdef123", "Authorization: ***REDACTED*** ***REDACTED***"},
      {"lone bearer", "curl -H bearer tok.en_42", "curl -H Bearer ***REDACTED***"},
      {"api-key keeps key and separator", "api-key=s3cr3t rest", "api-key=***REDACTED*** rest"},
      {"keyword ending a longer word", "max_token = 4096", "max_token = ***REDACTED***"},
      {"keyword not followed by separator", "tokens: 12", "tokens: 12"},
      {"password colon", "PASSWORD: hunter2", "PASSWORD: ***REDACTED***"},
      {"quoted JSON password, spaces inside", R"({"password":"a b c","user":"x"})",
       R"({"password":"***REDACTED***","user":"x"})"},
      {"quoted JSON api_key with spaces around colon", R"({"api_key" : "sk-zz", "n": 1})",
       R"({"api_key" : "***REDACTED***", "n": 1})"},
      {"quoted JSON access_token with escaped quote", R"({"access_token":"ab\"cd"})",
       R"({"access_token":"***REDACTED***"})"},
      {"openai form", "key sk-proj_abcdEFGH1234 end", "key ***REDACTED*** end"},
      {"github classic", "ghp_" + std::string(24, 'a') + " x", "***REDACTED*** x"},
      {"github oauth", "gho_" + std::string(20, 'Z'), "***REDACTED***"},
      {"aws key id", "AKIAABCDEFGHIJKL", "***REDACTED***"},
      {"slack", "xoxb-1234567890-abc", "***REDACTED***"},
      {"commit id", "commit " + hex40, "commit ***REDACTED***"},
      {"dashes and underscores only", std::string(20, '-') + std::string(20, '_') + "abc",
       std::string(20, '-') + std::string(20, '_') + "abc"},
      {"long option name", "--" + std::string(45, 'o'), "--" + std::string(45, 'o')},
      {"39 letters stay", std::string(39, 'q'), std::string(39, 'q')},
  };
  for (const auto& c : cases) EXPECT_EQ(CheBiMat(c.in), c.want) << c.name;
}

TEST(Redact, CheDuongNguoiDungShortensEveryHomeForm) {
  const char* old = getenv("HOME");
  std::string saved = old ? old : "";
  setenv("HOME", "/srv/agent-home", 1);
  const RedactCase cases[] = {
      {"linux home", "open /home/lan/du-an/a.txt", "open ~/du-an/a.txt"},
      {"root", "cd /root/x && ls /root", "cd ~/x && ls ~"},
      {"root is a whole folder", "/rootfs/a /var/root/b", "/rootfs/a /var/root/b"},
      {"HOME outside /home", "at /srv/agent-home/w", "at ~/w"},
      {"HOME prefix of a longer name", "/srv/agent-home2/w", "/srv/agent-home2/w"},
      {"macOS", "/Users/minh/Library", "~/Library"},
      {"windows, case ignored", R"(C:\users\Minh\AppData)", R"(~\AppData)"},
      {"windows name with space is cut at the space", R"(D:/Users/Le Van/x)", "~ Van/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(CheDuongNguoiDung(c.in), c.want) << c.name;
  if (old)
    setenv("HOME", saved.c_str(), 1);
  else
    unsetenv("HOME");
}

TEST(Redact, LamSachDauRaStripsEscapesAndTrims) {
  const RedactCase cases[] = {
      {"empty", "", ""},
      {"only escapes and blanks", "\x1b[2J\x1b[?25l  \r\n ", ""},
      {"colour and CR", "\x1b[31mError\x1b[0m: token=abc\r\n", "Error: token=***REDACTED***"},
      {"OSC title ended by BEL", "\x1b]0;title\x07ok", "ok"},
      {"private parameter other than ? stays", "\x1b[>4mhi", "\x1b[>4mhi"},
      {"home folder", "  /home/u/x failed  ", "~/x failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(LamSachDauRa(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace juv::agentspawn
