// Cleaning of agent output before it is stored, shown or reported.
#pragma once
#include <string>
#include <string_view>

namespace juv::agentspawn {

// Credentials replaced by "***REDACTED***": bearer tokens, key-value secrets
// (also quoted JSON members such as "password":"…"), provider key forms and
// long random tokens.
std::string CheBiMat(std::string_view text);
// Runs of 40 or more token characters with at least 10 letters or digits,
// unless they follow "--" (an option name).
std::string cheTokenDai(std::string_view text);
// Home folders shortened to "~": Windows and macOS user folders, /home/<user>,
// /root and the value of $HOME.
std::string CheDuongNguoiDung(std::string_view text);
// Escape sequences and carriage returns removed, then both maskings, trimmed.
std::string LamSachDauRa(std::string_view text);
// Terminal escape sequences removed.
std::string GonAnsi(std::string_view text);

}  // namespace juv::agentspawn
