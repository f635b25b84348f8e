// The host's terminal session manager seen through the wrapper's interface.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentspawn/manager.h"
#include "internal/agentwrapper/wrapper.h"

namespace juv::agentwrapper {

class SpawnSessions : public SessionManager {
 public:
  explicit SpawnSessions(agentspawn::Manager& m) : m_(m) {}
  bool IsRunning(const std::string& key) override { return m_.IsRunning(key); }
  Status Stop(const std::string& key) override { return m_.Stop(key); }
  std::vector<std::string> RunningIDs() override { return m_.RunningIDs(); }
  Status WriteInput(const std::string& key, std::string_view data) override { return m_.WriteInput(key, data); }
  Result<size_t> TryWriteInput(const std::string& key, std::string_view data) override {
    return m_.TryWriteInput(key, data);
  }
  Status SendPromptAgent(const std::string& key, const std::string& agentID, const std::string& text) override {
    return m_.SendPromptAgent(key, agentID, text);
  }
  Status ResizeTu(const std::string& key, const std::string& source, uint16_t cols, uint16_t rows) override {
    return m_.ResizeTu(key, source, cols, rows);
  }
  Status StartCmd(const std::string& key, const std::string& name, const std::string& agentID,
                  agentspawn::Cmd cmd) override {
    return m_.StartCmd(key, name, agentID, std::move(cmd));
  }
  Status Start(const std::string& cwd, const std::string& sid, const agentspawn::Record& rec) override {
    return m_.Start(cwd, sid, rec);
  }
  std::shared_ptr<agentspawn::AgentRecipes> Recipes() override { return m_.Recipes(); }

 private:
  agentspawn::Manager& m_;
};

}  // namespace juv::agentwrapper
