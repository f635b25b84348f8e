// The texts of group traffic: whether a member's report says something, the
// checks of a group message, the speaker header typed before a message, and
// the command lines members are given to send one.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/server/core/group_chat.h"

namespace juv::server {

bool isAgentChatTrivialReport(std::string_view text);
int agentChatMeaningfulWordCount(std::string_view text);
bool agentChatLooksLikeNumericReport(std::string_view text);
bool isSubstantiveReportResult(std::string_view text);
// The error text, or nullopt.
std::optional<std::string> validateGroupReportSource(std::string_view source);
std::optional<std::string> validateGroupSay(std::string_view type, std::string_view source, std::string_view target,
                                            std::string_view jobID, std::string_view fullReport);
bool isJobReportToLead(std::string_view type, std::string_view target, std::string_view jobID,
                       std::string_view leadKey);
bool findExistingGroupReport(const std::vector<CloudChatLogEntry>& entries, std::string_view jobID,
                             std::string_view source);

// "report", "question" or "status"; anything else is a report.
std::string normalizeSayType(std::string_view type);
std::string formatAgentChatPrompt(std::string_view source, std::string_view text);

// Sorted keys, no spaces, <>& escaped, and every ' made '\'' for a single-
// quoted shell word.
std::string sayJSONBody(const std::map<std::string, std::string>& m);
// "http://127.0.0.1:<port>/api/agent-chat/send" for the host's local URL.
std::string agentChatSayLocalURL(const std::string& localURL);
std::string buildLocalSayCurl(const std::string& url, const std::string& groupID, const std::string& from,
                              const std::string& to, const std::string& type, const std::string& shortReport,
                              const std::string& fullReport, const std::string& jobID);
std::string buildCloudSayCurl(const std::string& cloudBase, const std::string& groupID, const std::string& from,
                              const std::string& to, const std::string& type, const std::string& shortReport,
                              const std::string& fullReport, const std::string& password, const std::string& jobID);

}  // namespace juv::server
