// Small request and page helpers every feature may use.
#pragma once
#include <string>

#include "internal/httpd/http.h"

namespace juv::server {

// UI nonce kept in ~/.config/juv/ui_nonce.
std::string uiNonceDir();
std::string newUINonce();
// Reads the nonce file as the server would accept it ("" when missing or bad).
std::string docUINonce();

// A top-level page navigation (not a fetch or a sub-resource).
bool laDieuHuongTrang(const httpd::Request& r);
std::string chenSauHead(const std::string& html, const std::string& insert);
std::string stampCaller(const std::string& params, const std::string& caller, long long conv);
bool clientIsLoopback(const httpd::Request& r);
bool isLoopbackRequest(const httpd::Request& r);
std::string localURLPort(const std::string& baseURL);
// Cache headers of a static file: long-lived when the address carries a stamp.
void datCacheTinh(httpd::ResponseWriter& w, const httpd::Request& r);

}  // namespace juv::server
