// The host's private Node.js runtime and npm prefix: where they live, finding
// a usable Node.js, the version probe, the download-and-swap install that
// never leaves a half-installed runtime, and the npm operations run with it.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/result.h"
#include "internal/installkit/agentinstall.h"
#include "internal/installkit/giainen.h"

namespace juv::installkit {

inline constexpr std::string_view kNodePlatform = "linux/amd64";

std::string juvDir();
// JUV_NODE_ROOT, else <juvDir>/node; read on every call.
std::string NodeRoot();
// JUV_NPM_PREFIX, else <juvDir>/npm-global.
std::string NpmPrefix();
// The private node and npm (bin/node, bin/npm under NodeRoot).
std::pair<std::string, std::string> ourNodeBin();

struct NodePair {
  std::string node, npm;
};
// The private pair when both exist, else node and npm on PATH.
std::optional<NodePair> resolveNode();
// The private node when it exists, else "".
std::string TimNode();

Result<int> nodeMajor(const std::string& node, std::chrono::milliseconds limit);

struct ChayKQ {
  std::string out;  // standard output and error interleaved
  Status status;
};
// Runs prog with PATH led by the node's folder and the npm prefix's bin,
// each once; the process group is killed at the limit.
ChayKQ runWithNodeHan(const std::string& node, std::chrono::milliseconds limit, const std::string& prog,
                      const std::vector<std::string>& args);
// The PATH runWithNodeHan gives: front entries, then inherited ones without them.
std::string duongPathVoi(const std::vector<std::string>& front, const std::string& inherited);

Status npmCaiGoi(const AgentSpec& spec, const std::string& node, const std::string& npm, bool optional);
std::string timBinSauCai(const std::string& name, const std::string& kind, const std::string& os,
                         const std::string& npmDir, const std::function<std::string(const std::string&)>& lookup);

Result<NodePair> EnsureNode(const Registry& reg, const Progress& progress);
Status EnsureNodeMin(const Registry& reg, int minMajor);
Result<NodePair> taiNode(const Registry& reg, int minMajor, const Progress& progress);

}  // namespace juv::installkit
