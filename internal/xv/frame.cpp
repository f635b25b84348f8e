#include "internal/xv/frame.h"

#include <cstring>

#include "platform/child.h"

namespace juv::xv {

void PutU8(std::string& out, uint8_t v) { out += static_cast<char>(v); }

void PutU16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xFF);
}

void PutU32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xFF);
}

void PutI32(std::string& out, int32_t v) { PutU32(out, static_cast<uint32_t>(v)); }

void PutI64(std::string& out, int64_t v) {
  uint64_t u = static_cast<uint64_t>(v);
  for (int s = 56; s >= 0; s -= 8) out += static_cast<char>((u >> s) & 0xFF);
}

uint32_t GetU32(std::string_view in) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4 && i < in.size(); ++i) v = (v << 8) | static_cast<unsigned char>(in[i]);
  return v;
}

std::string EncodeFrame(uint8_t kind, uint32_t sid, std::string_view payload) {
  std::string f;
  f.reserve(9 + payload.size());
  PutU32(f, static_cast<uint32_t>(5 + payload.size()));
  PutU8(f, kind);
  PutU32(f, sid);
  f.append(payload);
  return f;
}

FrameReader::FrameReader(std::shared_ptr<platform::Child> c, size_t cap)
    : c_(std::move(c)), data_(cap < 16 ? 16 : cap) {}

bool FrameReader::Fill(size_t need) {
  while (end_ - begin_ < need) {
    // Move what is left to the front, then read as much as fits.
    if (begin_ > 0) {
      std::memmove(data_.data(), data_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (data_.size() < need) data_.resize(need);
    long n = c_->ReadStdout(data_.data() + end_, data_.size() - end_);
    if (n <= 0) return false;
    end_ += static_cast<size_t>(n);
  }
  return true;
}

Result<Frame> FrameReader::Next() {
  if (!Fill(4)) return Err("EOF");
  uint32_t len = GetU32(std::string_view(data_.data() + begin_, 4));
  if (len < 5 || len > kLargestFrame) return Err("khung dài " + std::to_string(len));
  if (!Fill(4 + static_cast<size_t>(len))) return Err("unexpected EOF");
  std::string_view f(data_.data() + begin_ + 4, len);
  Frame out;
  out.kind = static_cast<uint8_t>(f[0]);
  out.sid = GetU32(f.substr(1, 4));
  out.payload.assign(f.substr(5));
  begin_ += 4 + len;
  return out;
}

}  // namespace juv::xv
