// The owner's login to the makers' cloud: the authorization-code sign-in with
// a PKCE proof, and token.json in the configuration directory with rotating
// backups from which a damaged file is repaired. LoadToken is the
// system-wide login test.
#pragma once
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/auth/loi.h"

namespace juv::auth {

struct User {
  std::string ID;                  // "id"
  std::string Name;                // "name"
  std::string Email;               // "email", left out when empty
  std::vector<std::string> Roles;  // "roles", left out when empty
  std::string Avatar;              // "avatar", left out when empty
};

struct Token {
  std::string AccessToken;   // "access_token"
  std::string RefreshToken;  // "refresh_token", left out when empty
  User user;                 // "user"
};

struct PKCE {
  std::string Verifier;   // 48 random bytes, base64url: 64 characters
  std::string Challenge;  // base64url SHA-256 of the verifier: 43 characters
  std::string State;      // 24 random bytes, base64url: 32 characters
};

nlohmann::ordered_json userJSON(const User& u);
// Reads a user record; fields of the wrong type fail.
KetQua<User> userFromJSON(const nlohmann::json& j);
std::string encodeToken(const Token& t);
KetQua<Token> decodeToken(const std::string& text);

// Unpadded base64url.
std::string base64URL(const std::string& bytes);

// --- sign-in ---
KetQua<PKCE> NewPKCE();
std::string AuthorizeURL(const std::string& redirectURI, const PKCE& pkce);
// Redeems the code brought back to the callback. Does not save the token.
KetQua<Token> Exchange(const std::string& redirectURI, const std::string& code, const PKCE& pkce);
// Asks for the token of a login by its state; ChuaCoMa while the cloud has no code yet.
KetQua<Token> ExchangeTheoState(const std::string& redirectURI, const PKCE& pkce);
// Whether the cloud answers at all before a sign-in sends the browser to it:
// any HTTP status counts; none within the limit gives "không gọi được máy
// chủ đăng nhập: " and the cause.
std::optional<Loi> MayChuDangNhapImLang(std::chrono::milliseconds limit);

// --- store ---
KetQua<std::string> tokenPath();
KetQua<Token> LoadToken();
TrangThai SaveToken(const Token& t);
// Logout; nguon says who asked (for the log only). An absent file is no error.
TrangThai ClearToken(const std::string& nguon);
// Keeps a backup copy of data beside path (at most three, one per content).
void ghiBak(const std::string& path, const std::string& data);
// Repairs a damaged token.json from the newest usable backup.
KetQua<Token> khoiPhucTuBak(const std::string& path, const Loi& loiDoc);
// The backups of path, oldest first.
std::vector<std::string> danhSachBak(const std::string& path);

// Reads the unverified exp claim: het = expired, ok = exp could be read.
struct HetHan {
  bool het = false;
  bool ok = false;
};
HetHan HetHanCucBo(const std::string& accessToken, std::time_t now);

// Hooks: KhiDoiToken runs in its own background task after each change of
// token.json; GhiVetDangXuat gets the source of each logout (it runs under
// the store's lock and must not touch the store).
void SetKhiDoiToken(std::function<void()> f);
void SetGhiVetDangXuat(std::function<void(const std::string&)> f);

// --- roles (each reads the store anew; any error gives false) ---
bool LaAdmin();
bool DuocRozu();
bool DuocHua();
bool DuocVTEmuCanary();
// The early-access account address of this deployment ("" = admins only).
extern const char* const kEarlyAccessEmail;

}  // namespace juv::auth
