// Projects and conversations live in the makers' cloud. cloudCore is the
// stateless client the server holds as its core store; it also carries the
// host's generic authenticated cloud call family that most features use.
#pragma once
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/auth/client.h"
#include "internal/auth/loi.h"

namespace juv::auth {

struct Project {
  int64_t ID = 0;
  std::string Name;
  std::string Cwd;
  std::string Created;  // the cloud's integer as decimal text
  int ConvCount = 0;    // filled by other features
  int StartedCount = 0;
};

struct Conversation {
  int64_t ID = 0;
  int64_t ProjectID = 0;
  std::string AgentID;
  std::string Title;
  std::string SessionID;
  std::string SessionCwd;
  std::string Created;
  int64_t LastPromptAt = 0;
  int64_t Position = 0;
  // Local run state, filled by the handlers that list conversations.
  std::string LastPrompt;
  bool RemoteInject = false;
  int GhepNoi = 0;
  int64_t GhepHetHan = 0;
  bool TimerEnabled = false;
  bool IsGroup = false;
  std::string GroupID;
  std::string GroupRole;
  std::string CanhBaoSafe;
  std::vector<std::string> ThongBaoScript;
  std::string ModelTier;
};

nlohmann::ordered_json projectJSON(const Project& p);
nlohmann::ordered_json conversationJSON(const Conversation& c);

// The fourteen store operations.
class CoreStore {
 public:
  virtual ~CoreStore() = default;
  virtual KetQua<std::vector<Project>> ListProjects() = 0;
  virtual KetQua<Project> CreateProject(const std::string& name, const std::string& cwd) = 0;
  virtual TrangThai UpdateProject(int64_t id, const std::string& name, const std::string& cwd) = 0;
  virtual KetQua<Project> GetProject(int64_t id) = 0;
  virtual TrangThai DeleteProject(int64_t id) = 0;
  virtual KetQua<std::vector<Conversation>> ListConversations(int64_t projectID) = 0;
  virtual KetQua<Conversation> CreateConversation(int64_t projectID, const std::string& agentID,
                                                  const std::string& title) = 0;
  virtual KetQua<Conversation> GetConversation(int64_t id) = 0;
  virtual TrangThai RenameConversation(int64_t id, const std::string& title) = 0;
  virtual TrangThai ReorderConversations(const std::vector<int64_t>& ids) = 0;
  virtual TrangThai SetSessionID(int64_t id, const std::string& sessionID) = 0;
  virtual TrangThai SetSessionCwd(int64_t id, const std::string& cwd) = 0;
  virtual TrangThai SetModelTier(int64_t id, const std::string& tier) = 0;
  virtual TrangThai DeleteConversation(int64_t id) = 0;
};

// Told of every cloud 401 with the method, a blank and the path as passed.
void SetKhiTokenBiTuChoi(std::function<void(const std::string&)> f);
// The default folder of a project without one (set by the projects feature).
void SetProjectDir(std::function<std::string(const std::string& name, int64_t id)> f);

class CloudCore : public CoreStore {
 public:
  // Body bytes of a 2xx answer; 404 is NotFound; another status the cloud's
  // "error" text or "cloud HTTP %d".
  KetQua<std::string> call(const std::string& method, const std::string& rel,
                           const std::optional<nlohmann::ordered_json>& body);
  // The raw forms: any status comes back; the error is set only when no
  // answer was had (no login, the gate, the transport).
  CloudAnswer callRaw(const std::string& method, const std::string& rel,
                      const std::optional<nlohmann::ordered_json>& body);
  CloudAnswer callRawBytes(const std::string& method, const std::string& rel, const std::optional<std::string>& body);
  CloudAnswer callRawBytesH(const std::string& method, const std::string& rel, const ExtraHeaders& hdr,
                            const std::optional<std::string>& body);
  CloudAnswer callRawBytesDev(const std::string& method, const std::string& rel, const std::string& contentType,
                              const std::string& targetDevice, const std::optional<std::string>& body);

  KetQua<std::vector<Project>> ListProjects() override;
  KetQua<Project> CreateProject(const std::string& name, const std::string& cwd) override;
  TrangThai UpdateProject(int64_t id, const std::string& name, const std::string& cwd) override;
  KetQua<Project> GetProject(int64_t id) override;
  TrangThai DeleteProject(int64_t id) override;
  KetQua<std::vector<Conversation>> ListConversations(int64_t projectID) override;
  KetQua<Conversation> CreateConversation(int64_t projectID, const std::string& agentID,
                                          const std::string& title) override;
  KetQua<Conversation> GetConversation(int64_t id) override;
  TrangThai RenameConversation(int64_t id, const std::string& title) override;
  TrangThai ReorderConversations(const std::vector<int64_t>& ids) override;
  TrangThai SetSessionID(int64_t id, const std::string& sessionID) override;
  TrangThai SetSessionCwd(int64_t id, const std::string& cwd) override;
  TrangThai SetModelTier(int64_t id, const std::string& tier) override;
  TrangThai DeleteConversation(int64_t id) override;
};

// Wire records to the host's records.
Project projectTuCloud(const nlohmann::json& j);
Conversation conversationTuCloud(const nlohmann::json& j);

}  // namespace juv::auth
