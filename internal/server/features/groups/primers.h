// The texts a kickoff types into each chat of a group: its role, key and
// group, and the exact commands to delegate, ping, fetch results, finish and
// report; custom texts take the same tokens.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace juv::server {

// The host's loopback routes a primer names.
struct GroupPrimerURLs {
  std::string say, delegate, ping, result, done;
  std::string cloudBase;  // for members on another machine
};

// "  • <label> [LOCAL]" per member but the lead; titleOf gives a key's title.
std::string formatGroupSlaveList(const std::string& leadKey, const std::vector<std::string>& members,
                                 const std::string& device,
                                 const std::function<std::string(const std::string&)>& titleOf);
std::string substituteGroupPrimerTokens(std::string text, const std::string& groupID, const std::string& password,
                                        const std::string& slaveList);
// role "LEAD" or "SLAVE"; the slave list stays a token for the substitution.
std::string buildGroupMemberPrimer(const std::string& role, const std::string& memberKey, const std::string& leadKey,
                                   const std::string& groupID, int n, const GroupPrimerURLs& urls,
                                   const std::string& password, const std::string& device);
// 32 lower-case hexadecimal characters from 16 random bytes; "" when none could be had.
std::string randomGroupPassword();
std::string agentChatDoneLocalURL(const std::string& localURL);

}  // namespace juv::server
