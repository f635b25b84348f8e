// Temporary folders and small SQLite stores for the transcript tests.
#pragma once
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/juvagent/transcript.h"

namespace juv::juvagent::testing {

inline std::string docHet(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void ghi(const std::string& path, const std::string& data, bool append = false) {
  std::ofstream f(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  f << data;
}

inline std::string testdata(const std::string& name) { return std::string(JUV_JUVAGENT_TESTDATA) + "/" + name; }

class TmpDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (std::filesystem::temp_directory_path() / "juvagent-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    dir = t;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string at(const std::string& name) const { return dir + "/" + name; }
  // The folder's names, sorted: a reader must leave no file behind.
  std::vector<std::string> names() const {
    std::vector<std::string> v;
    for (const auto& e : std::filesystem::directory_iterator(dir)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  }
  std::string dir;
};

// A database made by the test: statements run in order, each with its
// bound values (texts, or blobs when marked).
struct Val {
  std::string s;
  bool blob = false;
  bool isInt = false;
  long long i = 0;
};
inline Val B(std::string s) { return {std::move(s), true, false, 0}; }
inline Val T(std::string s) { return {std::move(s), false, false, 0}; }
inline Val I(long long i) { return {"", false, true, i}; }

class Db {
 public:
  explicit Db(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK); }
  ~Db() { sqlite3_close(db_); }
  void exec(const std::string& q) {
    char* msg = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, q.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "") << " in " << q;
    sqlite3_free(msg);
  }
  void row(const std::string& q, const std::vector<Val>& vals) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, q.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    for (size_t i = 0; i < vals.size(); ++i) {
      int idx = static_cast<int>(i + 1);
      const Val& v = vals[i];
      if (v.isInt) {
        sqlite3_bind_int64(st, idx, v.i);
      } else if (v.blob) {
        sqlite3_bind_blob(st, idx, v.s.data(), static_cast<int>(v.s.size()), SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_text(st, idx, v.s.data(), static_cast<int>(v.s.size()), SQLITE_TRANSIENT);
      }
    }
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db_);
    sqlite3_finalize(st);
  }
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

inline std::vector<Luot> U(std::initializer_list<std::pair<bool, std::string>> v) {
  std::vector<Luot> out;
  for (const auto& [user, text] : v) {
    out.push_back({std::string(user ? kVaiNguoiDung : kVaiTroLy), text});
  }
  return out;
}

}  // namespace juv::juvagent::testing

namespace juv::juvagent {
inline void PrintTo(const Luot& l, std::ostream* os) { *os << "{" << l.Vai << ": " << l.Noi << "}"; }
}  // namespace juv::juvagent
