// Who is calling: the UI nonce the page is given, loopback tests and the
// small request helpers the caller checks share.
#pragma once
#include <string>

#include "internal/httpd/http.h"

namespace juv::server {

// UI nonce kept in ~/.config/juv/ui_nonce.
std::string uiNonceDir();
std::string newUINonce();
// Reads the nonce file as the server would accept it ("" when missing or bad).
std::string docUINonce();
// The page offers the nonce as this subprotocol prefix (browsers cannot set
// headers on a WebSocket).
inline constexpr const char* kNonceSubprotocol = "juv-nonce.";
// Compared in constant time: any local program may probe a secret.
bool sameSecretCT(const std::string& a, const std::string& b);

bool laDieuHuongTrang(const httpd::Request& r);
std::string chenSauHead(const std::string& html, const std::string& insert);
std::string stampCaller(const std::string& params, const std::string& caller, long long conv);
bool clientIsLoopback(const httpd::Request& r);
// The signed-in account is the configured developer account
// (JUV_AFFIX_DEV_EMAIL): it alone is sent the inspection traces.
bool affixDuocSoi();
bool isLoopbackRequest(const httpd::Request& r);
std::string localURLPort(const std::string& baseURL);

}  // namespace juv::server
