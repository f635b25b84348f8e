#include "internal/safegate/approvals.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/safegate/chatdir.h"
#include "internal/safegate/grammar.h"
#include "internal/safegate/safeopen.h"

namespace juv::safegate {

Result<BanDuyet, LoiAn> LuuBanDuyet(const std::string& cfg, std::string_view id, std::string_view userID,
                                    const KeySet& keys, ThoiDiem now, std::string_view blob) {
  auto dir = ThuMucConv(cfg, id);
  if (!dir.ok()) return LoiAn(dir.error());
  auto d = KiemBanDuyet(blob, keys, userID, id, now);
  if (!d.ok()) return LoiAn(d.error().loai, fmt::format("bản duyệt không hợp lệ: {}", d.error().msg));
  if (MocChanSafe(docHwm(*dir), d->config_version, d->approvals_epoch, d->issued_at)) {
    return LoiAn(Err("bản duyệt cũ hơn mốc safe_off — từ chối"));
  }
  if (auto s = taoThuMuc(*dir); !s.ok()) return LoiAn(s.error());
  if (auto s = ghiTepNguyenTu(*dir, "approved.signed", blob); !s.ok()) return LoiAn(s.error());
  return std::move(*d);
}

namespace {

struct DiScript {
  const GocKin& root;
  const re2::RE2* re;
  int toiDa;
  int dem = 0;
  std::vector<UngVienScript> out;

  // The names of one folder in byte order; nullopt when it does not exist.
  Result<std::optional<std::vector<std::string>>> liet(const std::string& rel) {
    auto t = moAnToan(root, rel, 1, false);
    if (!t.ok()) {
      if (t.error().code == ENOENT) return std::optional<std::vector<std::string>>();
      return Err(t.error().msg);
    }
    DIR* d = fdopendir(t->fd.get());
    if (d == nullptr) return Err(fmt::format("đọc thư mục {}: {}", rel, std::strerror(errno)));
    t->fd.release();  // closedir closes it
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
      errno = 0;
    }
    const int loi = errno;
    closedir(d);
    if (loi != 0) return Err(fmt::format("đọc thư mục {}: {}", rel, std::strerror(loi)));
    std::sort(names.begin(), names.end());
    return std::optional<std::vector<std::string>>(std::move(names));
  }

  Status di(const std::string& rel) {
    auto names = liet(rel);
    if (!names.ok()) return names.error();
    if (!*names) return {};
    for (const auto& name : **names) {
      if (++dem > kMaxMucJuvSafe) return Err("quá nhiều mục dưới juv_safe/");
      const std::string p = rel + "/" + name;
      auto st = root.Lstat(p);
      if (!st.ok() || S_ISLNK(st->st_mode)) continue;
      if (S_ISDIR(st->st_mode)) {
        if (p == "juv_safe/docs" || p == "juv_safe/images") continue;
        if (auto s = di(p); !s.ok()) return s;
        continue;
      }
      if (!S_ISREG(st->st_mode) || static_cast<int>(out.size()) >= toiDa) continue;
      auto norm = ChuanHoaRel(p, false);
      if (!norm.ok() || *norm != p || !khopMauRe(re, p)) continue;
      auto data = docTepTrongRoot(root, p, kMaxScriptUngVien, true);
      if (!data.ok()) continue;
      out.push_back({p, sha256Hex(*data), std::move(*data)});
    }
    return {};
  }
};

}  // namespace

Result<std::vector<UngVienScript>> LietKeScriptUngVien(const std::string& cwd, std::string_view pattern, int toiDa) {
  auto re = KiemRegex(pattern);
  if (!re.ok()) return re.error();
  auto root = GocKin::Mo(cwd);
  if (!root.ok()) return Err(root.error().msg);
  DiScript w{*root, re->get(), toiDa, 0, {}};
  if (auto s = w.di("juv_safe"); !s.ok()) return s.error();
  return std::move(w.out);
}

}  // namespace juv::safegate
