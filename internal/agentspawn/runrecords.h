// The agent processes this host runs, kept in a file so that a host started
// after one that was killed outright ends what that one left running.
#pragma once
#include <map>
#include <mutex>
#include <string>

#include "platform/pty.h"

namespace juv::agentspawn {

// One running agent: its process and the digest of the tree mark its whole
// tree inherits (never the mark itself: it is the conversation's pass).
struct RunRecord {
  platform::ProcID proc;
  std::string markDigest;  // SHA-256 of the mark entry, lower-case hex; "" without a mark
};

// The file holds {"boot": <boot id>, "procs": [{"key","pid","start","mark"}]},
// rewritten whole at every change. Without a path nothing is kept.
class RunRecords {
 public:
  // Where the records go from now on (empty: nowhere); set before the first Add.
  void SetPath(std::string path);
  void Add(const std::string& key, const platform::ProcID& proc, const std::string& treeMark);
  // Removes the key's record while it still names proc.
  void Remove(const std::string& key, const platform::ProcID& proc);

 private:
  void saveLocked();

  std::mutex mu_;
  std::string path_;
  std::map<std::string, RunRecord> recs_;
};

// Ends every process tree the records at path name (a process checked by its
// id and start time, in this boot) and every process carrying one of their
// marks; then empties the file. Returns how many processes were found.
int EndLeftovers(const std::string& path);

// SHA-256 of the text in lower-case hex.
std::string MarkDigest(std::string_view mark);

}  // namespace juv::agentspawn
