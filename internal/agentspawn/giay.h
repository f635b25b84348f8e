// Conversation passes: the random text an agent process carries in
// JUV_CONV_KEY so that the server knows which conversation a call comes from.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace juv::agentspawn {

// Sets the pass file (empty: memory only) and loads the passes kept there.
void NapGiay(const std::string& path);
// A new pass for the key (48 lower-case hex characters), replacing its old
// one; empty for an empty key or when randomness fails.
std::string CapGiay(const std::string& key);
// The key a pass was issued for; empty when unknown.
std::string ConvTheoGiay(const std::string& pass);
bool CoGiay(int64_t convID);
void ThuGiay(const std::string& key);
// Revokes the key's pass only while it is still this pass.
void ThuGiayNeuLa(const std::string& key, const std::string& pass);
// Drops the passes (scheduler keys aside) whose key keep rejects; keep runs
// under the pass lock and must not call back here. Returns how many went.
int DonGiayMoCoi(const std::function<bool(const std::string& key)>& keep);
void DatConvHenGio(const std::string& key, int64_t convID);
int64_t ConvCuaHenGio(const std::string& key);

// Forgets every pass and the file path (tests).
void XoaHetGiayChoTest();

}  // namespace juv::agentspawn
