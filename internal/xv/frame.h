// The frame protocol between the host and the emulator script: every
// message is a length (u32 BE, 5 + payload), a kind, a sid (u32 BE) and a
// payload; numbers inside payloads are big-endian.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace juv::platform {
class Child;
}

namespace juv::xv {

// Kinds the host sends (the script's OP).
enum Op : uint8_t {
  kW = 1,
  kR = 2,
  kSnap = 3,
  kHist = 4,
  kText = 5,
  kHost = 7,
  kWQ = 8,
  kKhung = 9,
  kOpen = 16,
  kClose = 17,
  kQuit = 127,
};

// Kinds the script sends (its RE).
enum Re : uint8_t {
  kReSnap = 131,
  kReHist = 132,
  kReReply = 133,
  kReOSC = 134,
  kReText = 135,
  kReKhung = 137,
  kReHello = 143,
  kReErr = 255,
};

constexpr uint32_t kLargestFrame = 268435456;  // 256 MiB
constexpr size_t kReadBuffer = 1048576;        // 1 MiB

struct Frame {
  uint8_t kind = 0;
  uint32_t sid = 0;
  std::string payload;
};

std::string EncodeFrame(uint8_t kind, uint32_t sid, std::string_view payload);

void PutU8(std::string& out, uint8_t v);
void PutU16(std::string& out, uint16_t v);
void PutU32(std::string& out, uint32_t v);
void PutI32(std::string& out, int32_t v);
void PutI64(std::string& out, int64_t v);
uint32_t GetU32(std::string_view in);  // the first 4 bytes

// A buffered reader over a child's standard output.
class FrameReader {
 public:
  explicit FrameReader(std::shared_ptr<platform::Child> c, size_t cap = kReadBuffer);
  // The next frame; an error at the end of the output or for a length
  // below 5 or above kLargestFrame ("khung dài %d").
  Result<Frame> Next();

 private:
  bool Fill(size_t need);
  std::shared_ptr<platform::Child> c_;
  std::vector<char> data_;
  size_t begin_ = 0, end_ = 0;
};

}  // namespace juv::xv
